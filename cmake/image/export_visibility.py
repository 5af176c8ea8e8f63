#!/usr/bin/env python3
"""Copies a static archive of the i386 runtime and makes named symbols exportable.

A static image can only export a symbol whose every reference and definition has
default visibility. Some runtime members declare functions that loaded code needs
(exit, getenv, ...) hidden, or define them hidden. This rewrites, in a copy of the
archive, the visibility byte of those symbols to default, and weakens the definitions
the image replaces. Only st_other / st_info bytes change, so the archive's layout and
index stay valid. Renames (old=new), for a replaced function that its replacement
still calls, are left to objcopy afterwards.
"""
import argparse
import shutil
import struct
import subprocess

STV_MASK = 0x3
STB_WEAK = 2


def read_names(path, first_word_only=False):
    names = []
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            names += words[:1] if first_word_only else words
    return names


def members(data):
    if data[:8] != b"!<arch>\n":
        raise SystemExit("not an archive")
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58].decode().strip())
        name = header[:16].decode().strip()
        yield name, pos + 60, size
        pos += 60 + size + (size & 1)


def patch_object(buf, start, size, unhide, weaken):
    if buf[start:start + 4] != b"\x7fELF" or buf[start + 4] != 1:
        return 0
    shoff, = struct.unpack_from("<I", buf, start + 32)
    shentsize, shnum = struct.unpack_from("<HH", buf, start + 46)
    if shoff == 0 or shoff + shnum * shentsize > size:
        return 0
    changed = 0
    for i in range(shnum):
        sh = start + shoff + i * shentsize
        sh_type, = struct.unpack_from("<I", buf, sh + 4)
        if sh_type != 2:  # SHT_SYMTAB
            continue
        sym_off, sym_size, link = struct.unpack_from("<IIIxxxx", buf, sh + 16)[:3]
        str_sh = start + shoff + link * shentsize
        str_off, = struct.unpack_from("<I", buf, str_sh + 16)
        for s in range(sym_size // 16):
            sym = start + sym_off + s * 16
            name_off, = struct.unpack_from("<I", buf, sym)
            name_start = start + str_off + name_off
            name_end = buf.index(b"\0", name_start)
            name = buf[name_start:name_end].decode(errors="replace")
            if name in unhide and buf[sym + 13] & STV_MASK:
                buf[sym + 13] &= ~STV_MASK & 0xFF
                changed += 1
            shndx, = struct.unpack_from("<H", buf, sym + 14)
            if name in weaken and shndx != 0 and buf[sym + 12] >> 4 == 1:
                buf[sym + 12] = (STB_WEAK << 4) | (buf[sym + 12] & 0xF)
                changed += 1
    return changed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--unhide", nargs="*", default=[])
    ap.add_argument("--weaken", nargs="*", default=[])
    ap.add_argument("--unhide-list", help="file of names (first word of a line, # comments)")
    ap.add_argument("--weaken-list", help="file of names (# comments)")
    ap.add_argument("--rename", nargs="*", default=[], help="OLD=NEW")
    ap.add_argument("--objcopy", default="objcopy")
    args = ap.parse_args()
    buf = bytearray(open(args.input, "rb").read())
    unhide, weaken = set(args.unhide), set(args.weaken)
    if args.unhide_list:
        unhide |= set(read_names(args.unhide_list, first_word_only=True))
    if args.weaken_list:
        weaken |= set(read_names(args.weaken_list))
    for name, start, size in members(buf):
        if name in ("/", "//", "/SYM64/"):
            continue
        patch_object(buf, start, size, unhide, weaken)
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as out:
        out.write(buf)
    if args.rename:
        command = [args.objcopy]
        for pair in args.rename:
            command += ["--redefine-sym", pair]
        subprocess.run(command + [tmp], check=True)
    shutil.move(tmp, args.output)


if __name__ == "__main__":
    main()

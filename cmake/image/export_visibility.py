#!/usr/bin/env python3
"""Copies a static archive of the i386 runtime and makes named symbols exportable.

A static image can only export a symbol whose every reference and definition has
default visibility. Some runtime members declare functions that loaded code needs
(exit, getenv, ...) hidden, or define them hidden. This rewrites, in a copy of the
archive, the visibility byte of those symbols to default, and weakens the definitions
the image replaces. Only st_other / st_info bytes change, so the archive's layout and
index stay valid. Renames (old=new), for a replaced function that its replacement
still calls, are left to objcopy afterwards: --rename renames a name everywhere,
--rename-definition only in the member that defines it, so that the archive's other
members keep calling the name, which the replacement then defines.
"""
import argparse
import shutil
import struct
import os
import subprocess
import tempfile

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


def symbols(buf, start, size):
    """(offset of the symbol entry, name, section index) of every symbol of the ELF32
    member at start; nothing for a member that is not one."""
    if buf[start:start + 4] != b"\x7fELF" or buf[start + 4] != 1:
        return
    shoff, = struct.unpack_from("<I", buf, start + 32)
    shentsize, shnum = struct.unpack_from("<HH", buf, start + 46)
    if shoff == 0 or shoff + shnum * shentsize > size:
        return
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
            name = buf[name_start:buf.index(b"\0", name_start)].decode(errors="replace")
            shndx, = struct.unpack_from("<H", buf, sym + 14)
            yield sym, name, shndx


def patch_object(buf, start, size, unhide, weaken):
    changed = 0
    for sym, name, shndx in symbols(buf, start, size):
        if name in unhide and buf[sym + 13] & STV_MASK:
            buf[sym + 13] &= ~STV_MASK & 0xFF
            changed += 1
        if name in weaken and shndx != 0 and buf[sym + 12] >> 4 == 1:
            buf[sym + 12] = (STB_WEAK << 4) | (buf[sym + 12] & 0xF)
            changed += 1
    return changed


def defines(buf, start, size, wanted):
    """True when the member at start defines the global or weak symbol wanted."""
    return any(name == wanted and shndx != 0 and buf[sym + 12] >> 4 in (1, STB_WEAK)
               for sym, name, shndx in symbols(buf, start, size))


def rename_definition(archive, buf, pair, ar, objcopy):
    old = pair.split("=", 1)[0]
    owners = [name.rstrip("/") for name, start, size in members(buf)
              if name not in ("/", "//", "/SYM64/") and defines(buf, start, size, old)]
    if len(owners) != 1:
        raise SystemExit("%s: %d members define %s" % (archive, len(owners), old))
    with tempfile.TemporaryDirectory() as work:
        path = os.path.abspath(archive)
        subprocess.run([ar, "x", path, owners[0]], cwd=work, check=True)
        subprocess.run([objcopy, "--redefine-sym", pair, owners[0]], cwd=work, check=True)
        subprocess.run([ar, "r", path, owners[0]], cwd=work, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--unhide", nargs="*", default=[])
    ap.add_argument("--weaken", nargs="*", default=[])
    ap.add_argument("--unhide-list", help="file of names (first word of a line, # comments)")
    ap.add_argument("--weaken-list", help="file of names (# comments)")
    ap.add_argument("--rename", nargs="*", default=[], help="OLD=NEW")
    ap.add_argument("--rename-definition", nargs="*", default=[], help="OLD=NEW")
    ap.add_argument("--objcopy", default="objcopy")
    ap.add_argument("--ar", default="ar")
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
    for pair in args.rename_definition:
        rename_definition(tmp, buf, pair, args.ar, args.objcopy)
    shutil.move(tmp, args.output)


if __name__ == "__main__":
    main()

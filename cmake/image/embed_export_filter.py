#!/usr/bin/env python3
"""Writes the loader's filter over an image's export table into the linked image.

The loader refuses a name the image does not export with one probe of a bit filter
(loader/symbol.cpp). For the thousands of runtime names the image exports, computing
it at run time would cost every start-up; this computes the same words from the
image's dynamic symbol table and stores them, with the mark and the table's size the
loader checks, into the image's `brolt_image_export_filter` record.
"""
import struct
import sys

MARK = 0x544C4946
RECORD = "brolt_image_export_filter"


def elf_hash(name):
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def sections(image):
    if image[:4] != b"\x7fELF" or image[4] != 1:
        sys.exit("not an ELF32 file")
    shoff, = struct.unpack_from("<I", image, 32)
    shentsize, shnum = struct.unpack_from("<HH", image, 46)
    result = []
    for i in range(shnum):
        name, kind, flags, addr, offset, size, link, info, align, entsize = struct.unpack_from(
            "<10I", image, shoff + i * shentsize)
        result.append({"type": kind, "addr": addr, "offset": offset, "size": size,
                       "link": link})
    return result


def symbols(image, table, strings):
    for i in range(table["size"] // 16):
        name, value, size, info, other, shndx = struct.unpack_from(
            "<IIIBBH", image, table["offset"] + i * 16)
        yield name, value, size


def name_at(image, strings, offset):
    start = strings["offset"] + offset
    return image[start:image.index(b"\0", start)]


def main():
    path = sys.argv[1]
    image = bytearray(open(path, "rb").read())
    secs = sections(image)
    dynsym = next(s for s in secs if s["type"] == 11)
    dynstr = secs[dynsym["link"]]
    symtab = next((s for s in secs if s["type"] == 2), None)
    if symtab is None:
        sys.exit(f"{path}: no symbol table to find {RECORD} in")
    strtab = secs[symtab["link"]]

    address, record_size = next(((value, size) for name, value, size in symbols(image, symtab, strtab)
                                 if name_at(image, strtab, name) == RECORD.encode()), (None, 0))
    if address is None:
        sys.exit(f"{path}: {RECORD} not found")
    filter_words = (record_size - 8) // 4
    if filter_words < 2 or filter_words & (filter_words - 1):
        sys.exit(f"{path}: {RECORD} holds {filter_words} words, not a power of two")
    word_shift = 32 - filter_words.bit_length() + 1
    holder = next(s for s in secs if s["type"] == 1 and
                  s["addr"] <= address < s["addr"] + s["size"])
    where = holder["offset"] + address - holder["addr"]

    count = dynsym["size"] // 16
    words = [0] * filter_words
    for index, (name, value, size) in enumerate(symbols(image, dynsym, dynstr)):
        if index == 0 or name >= dynstr["size"]:
            continue
        h = elf_hash(name_at(image, dynstr, name))
        words[((h * 0x9E3779B1) & 0xFFFFFFFF) >> word_shift] |= (1 << (h & 31)) | (
            1 << ((h >> 6) & 31))
    struct.pack_into(f"<II{filter_words}I", image, where, MARK, count, *words)
    with open(path, "r+b") as out:
        out.seek(where)
        out.write(image[where:where + 8 + 4 * filter_words])


if __name__ == "__main__":
    main()

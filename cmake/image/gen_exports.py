#!/usr/bin/env python3
"""Writes the image's version script and keep-table from the export lists.

api_exports.txt holds the system's own API (names or version-script patterns); the
runtime set (runtime_names.py: a name a line, "name tls" for thread-local ones) also
goes into the keep-table so that the static archives contribute those members. A
thread-local name cannot be the operand of a data word; its member comes in with the
functions that use it.
"""
import argparse
import pathlib


def read_list(path):
    names = []
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            names.extend(n for n in line.replace(";", " ").split())
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--api", required=True)
    ap.add_argument("--runtime", required=True)
    ap.add_argument("--version-script", required=True)
    ap.add_argument("--keep-table", required=True)
    args = ap.parse_args()

    api = read_list(args.api)
    runtime, thread_local = [], []
    for line in pathlib.Path(args.runtime).read_text().splitlines():
        words = line.split()
        if words:
            (thread_local if words[1:] == ["tls"] else runtime).append(words[0])

    script = ["{", "  global:"]
    script += [f"    {n};" for n in api + runtime + thread_local]
    script += ["  local: *;", "};", ""]
    out = pathlib.Path(args.version_script)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(script))

    keep = [
        "/* Generated: references that pull the exported runtime set into the image. */",
        "\t.section .data.brolt_runtime_keep,\"aw\"",
        "\t.p2align 2",
        "\t.globl brolt_runtime_keep",
        "brolt_runtime_keep:",
    ]
    keep += [f"\t.long {n}" for n in runtime]
    keep += [
        "",
        "/* The image's own thread-local module describes an empty block. */",
        "\t.p2align 3",
        "\t.globl _TLS_START_, _TLS_DATA_END_, _TLS_END_",
        "_TLS_START_:",
        "_TLS_DATA_END_:",
        "_TLS_END_:",
        "\t.long 0, 0",
        "",
        "\t.section .note.GNU-stack,\"\",@progbits",
        "",
    ]
    pathlib.Path(args.keep_table).write_text("\n".join(keep))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a C source that takes the address of every C library name.

The names are those the ISO C and POSIX headers declare (functions and objects with
external linkage) under one feature set, each under the symbol the compiler emits for
it in the build mode given (after the headers' asm redirections: large-file names,
scanf forms, ...), kept when the host's shared i386 C or math library publishes that
symbol (a public, default-version or unversioned dynamic definition). Every reference
is weak, so the object opens whatever is missing and its check names each name the
image does not define. The source defines `int FUNCTION(void)`, which returns 0 when
every address is non-null, or the line of its failed check after naming each name the
image does not export.

  every_name.py --cc clang --readelf readelf --sdk-include sdk/include \
      --feature gnu --function check_gnu_names \
      --output OUT.c -- MODE_FLAGS...
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ISO_C = """
assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h
math.h setjmp.h signal.h stdalign.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h
""".split()
POSIX = """
aio.h arpa/inet.h cpio.h dirent.h dlfcn.h fcntl.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h
iconv.h langinfo.h libgen.h monetary.h mqueue.h net/if.h netdb.h netinet/in.h
netinet/tcp.h nl_types.h poll.h pthread.h pwd.h regex.h sched.h search.h semaphore.h
spawn.h strings.h sys/ipc.h sys/mman.h sys/msg.h sys/resource.h sys/select.h sys/sem.h
sys/shm.h sys/socket.h sys/stat.h sys/statvfs.h sys/time.h sys/times.h sys/types.h
sys/uio.h sys/un.h sys/utsname.h sys/wait.h syslog.h tar.h termios.h ulimit.h unistd.h
utime.h utmpx.h wordexp.h
""".split()

# What a program asks the headers for: everything (as C++ compilers always do), or
# POSIX with the X/Open extensions, which picks other symbols for some names
# (strerror_r -> __xpg_strerror_r).
FEATURES = {"gnu": "_GNU_SOURCE 1", "posix": "_XOPEN_SOURCE 700"}


def prologue(feature):
    return f"#define {FEATURES[feature]}\n" + "".join(f"#include <{h}>\n" for h in ISO_C + POSIX)


def declarations(cc, include_dir, feature, flags):
    """name -> symbol for the external functions and objects the headers declare.

    The last declaration of a name decides its symbol: a later redeclaration may carry
    the asm label (fopen -> fopen64)."""
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.c")
        with open(probe, "w") as f:
            f.write(prologue(feature))
        dump = subprocess.run(
            [cc, "-m32", "-march=i686", "-fsyntax-only", "-w", "-isystem", include_dir, *flags,
             "-Xclang", "-ast-dump=json", probe], check=True, capture_output=True, text=True).stdout
    found = {}
    for decl in json.loads(dump).get("inner", []):
        if decl.get("kind") not in ("FunctionDecl", "VarDecl") or decl.get("isImplicit"):
            continue  # clang's own builtin declarations are not the headers'
        if decl.get("storageClass") == "static" or "name" not in decl:
            continue
        found[decl["name"]] = decl.get("mangledName", decl["name"])
    return found


def shared_library(cc, name):
    path = subprocess.run([cc, "-m32", f"-print-file-name={name}"], check=True,
                          capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(path):
        sys.exit(f"every_name.py: the i386 {name} is not installed")
    return path


def published(readelf, library):
    """Symbols a shared library defines for programs to link against."""
    out = subprocess.run([readelf, "--dyn-syms", "-W", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        cols = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(cols) < 8 or not cols[0][:-1].isdigit() or cols[6] == "UND":
            continue
        if cols[4] not in ("GLOBAL", "WEAK") or cols[5] != "DEFAULT":
            continue
        name, _, version = cols[7].partition("@")
        if version and (not version.startswith("@") or "PRIVATE" in version):
            continue  # a compatibility version, or the library's private set
        names.add(name)
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cc", required=True)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--sdk-include", required=True, help="the headers simcc puts first")
    ap.add_argument("--feature", choices=sorted(FEATURES), required=True)
    ap.add_argument("--function", required=True, help="name of the checking function")
    ap.add_argument("--output", required=True)
    ap.add_argument("flags", nargs="*", help="the build mode's compiler flags")
    args = ap.parse_args()

    public = set()
    for library in ("libc.so.6", "libm.so.6"):
        public |= published(args.readelf, shared_library(args.cc, library))
    declared = declarations(args.cc, args.sdk_include, args.feature, args.flags)
    chosen = sorted((name, symbol) for name, symbol in declared.items() if symbol in public)
    if len(chosen) < 1000:
        sys.exit(f"every_name.py: only {len(chosen)} names found; the header scan is broken")

    lines = [
        "/* Generated by tests/runtime/every_name.py: the address of every function and",
        " * object the ISO C and POSIX headers declare whose symbol the shared C library",
        " * publishes. */",
        "/* Taking the address of a deprecated name is the point here. */",
        '#pragma GCC diagnostic ignored "-Wdeprecated-declarations"',
        prologue(args.feature),
        "/* A name that is a macro too is taken as the declared name. */",
    ]
    lines += [f"#undef {name}" for name, _ in chosen]
    lines += ["", "/* Unresolved, a weak reference is null instead of failing the open. */"]
    lines += [f"#pragma weak {name}" for name, _ in chosen]
    lines += ["", "static const void *const addresses[] = {"]
    lines += [f"  (const void *)&{name}," for name, _ in chosen]
    lines += ["};", "static const char *const symbols[] = {"]
    lines += [f'  "{symbol}",' for _, symbol in chosen]
    lines += [
        "};",
        "",
        f"int {args.function}(void) {{",
        "  /* Read through a volatile pointer: the compiler cannot know the addresses. */",
        "  const void *const *volatile table = addresses;",
        "  int failed = 0;",
        "  for (unsigned i = 0; i < sizeof addresses / sizeof addresses[0]; ++i) {",
        "    if (table[i] == 0) {",
        '      printf("not exported by the image: %s\\n", symbols[i]);',
        "      failed = __LINE__;",
        "    }",
        "  }",
        f'  printf("{args.feature}: %u names\\n", (unsigned)(sizeof addresses / sizeof addresses[0]));',
        "  return failed;",
        "}",
        "",
    ]
    text = "\n".join(lines)
    if os.path.exists(args.output):
        with open(args.output) as old:
            if old.read() == text:
                return  # unchanged: the object is not rebuilt
    with open(args.output + ".tmp", "w") as out:
        out.write(text)
    os.replace(args.output + ".tmp", args.output)


if __name__ == "__main__":
    main()

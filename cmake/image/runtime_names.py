#!/usr/bin/env python3
"""Computes the runtime names the image exports, from the runtime libraries themselves.

C library: every function and object that the C library's headers declare (ISO C and
POSIX headers, under each feature set a program may ask for) under the name an object
then refers to (scanf redirections, large-file names, fortified forms, ...), kept when
the shared C library publishes it (its public, default-version names) and the static
archives define it (so the image can link it).
C++ library: every global the static C++ runtime archive defines (the standard library and
its ABI runtime), and the unwinder's and compiler support routines' public names (those of
the shared support library) that their static archives define.
Both are joined with the hand list of additions (names compilers emit on their own),
less the system's own API (the loader's dl functions and the like win over the C
library's) and the names the runtime layer replaces.

Writes one name a line: "name" or "name tls" for thread-local ones.

The platform runs one program, so every exported function that names a process, thread,
process group or user's processes (a parameter of type pid_t, id_t or idtype_t, or a
pidfd) must be answered by the image: replaced by the runtime layer, or passed to the C
library on purpose (listed with the reason). The build fails on one that is neither;
the functions found are written to --process-functions.
"""
import argparse
import fnmatch
import os
import re
import subprocess
import sys
import tempfile

# ISO C11 and POSIX headers the C library provides, and the C library's own headers
# that the C++ headers pull in.
HEADERS = """
assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h
math.h setjmp.h signal.h stdalign.h stdarg.h stdbool.h stddef.h stdint.h stdio.h
stdlib.h stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h
aio.h arpa/inet.h cpio.h dirent.h fcntl.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h iconv.h
langinfo.h libgen.h monetary.h mqueue.h net/if.h netdb.h netinet/in.h netinet/tcp.h
nl_types.h poll.h pthread.h pwd.h regex.h sched.h search.h semaphore.h spawn.h strings.h
sys/ipc.h sys/mman.h sys/msg.h sys/resource.h sys/select.h sys/sem.h sys/shm.h
sys/socket.h sys/stat.h sys/statvfs.h sys/time.h sys/times.h sys/types.h sys/uio.h
sys/un.h sys/utsname.h sys/wait.h syslog.h tar.h termios.h ulimit.h unistd.h utime.h
utmpx.h wordexp.h sys/single_threaded.h
""".split()

# Left out of the C++ runtime: parallel mode runs on OpenMP's runtime, which the platform
# does not have, and its settings member would add a constructor to every start.
NOT_EXPORTED = ["_ZN14__gnu_parallel*", "_ZNK14__gnu_parallel*"]

# Feature sets: the compiler's default, strict ISO C of three editions (the older ones
# still declare gets and name the scanf family differently), POSIX with XSI, and GNU
# (which C++ compilers always ask for); each plain, with 64-bit file offsets, 64-bit time
# and with fortified calls.
FEATURES = [[], ["-std=c11"], ["-std=c99"], ["-std=gnu89"], ["-D_XOPEN_SOURCE=700"],
            ["-D_GNU_SOURCE"]]
BUILDS = [[], ["-D_FILE_OFFSET_BITS=64"], ["-D_FILE_OFFSET_BITS=64", "-D_TIME_BITS=64"],
          ["-O2", "-D_FORTIFY_SOURCE=2"]]

TOP_DECL = re.compile(r"^[|`]-(FunctionDecl|VarDecl) 0x[0-9a-f]+ (.*)$")
DECL_NAME = re.compile(r" (\w+) '")
ASM_LABEL = re.compile(r'^\| [|`]-AsmLabelAttr .*?"([^"]+)"')
PARAMETER = re.compile(r"^\| [|`]-ParmVarDecl 0x[0-9a-f]+ .*?(?:col:\d+|line:\d+:\d+)(?: used)?(?: (\w+))? '([^']*)'")
# What names a process, thread, group or user: the identifier types, and pidfds (ints,
# known by their parameter's name).
PROCESS_TYPE = re.compile(r"\b(__)?(pid_t|id_t|idtype_t)\b")
PIDFD_NAME = re.compile(r"pid_?fd", re.IGNORECASE)


def read_list(path):
    names = []
    with open(path) as f:
        for line in f:
            names += line.split("#", 1)[0].replace(";", " ").split()
    return names


def declared_names(cc, sdk_include, flags, process_functions):
    """External functions and objects the headers declare: the name an object refers to
    (a redirection's label), and the declared name itself, which an object that declares
    the function on its own refers to. Functions with a process identifier among their
    parameters go into process_functions (name -> the parameter), under both names."""
    with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as probe:
        probe.write("".join(f"#include <{h}>\n" for h in HEADERS))
    try:
        dump = subprocess.run(
            [cc, "-m32", "-fsyntax-only", "-w", "-isystem", sdk_include, *flags, "-Xclang",
             "-ast-dump", "-fno-color-diagnostics", probe.name],
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(probe.name)
    labels = {}  # name -> label, from any declaration of it
    acting = {}  # function name -> its process parameter
    current = None
    is_function = False
    for line in dump.splitlines():
        top = TOP_DECL.match(line)
        if top:
            current = None
            is_function = top.group(1) == "FunctionDecl"
            rest = top.group(2)
            if " static" in rest.rsplit("'", 1)[-1]:
                continue
            found = DECL_NAME.search(rest)
            if found:
                current = found.group(1)
                labels.setdefault(current, current)
            continue
        label = ASM_LABEL.match(line)
        if label and current:
            labels[current] = label.group(1)
            continue
        parameter = PARAMETER.match(line)
        if parameter and current and is_function:
            name, kind = parameter.group(1) or "", parameter.group(2)
            if PROCESS_TYPE.search(kind) or PIDFD_NAME.search(name):
                acting.setdefault(current, f"{kind} {name}".strip())
    for name, parameter in acting.items():
        process_functions.setdefault(name, parameter)
        process_functions.setdefault(labels[name], parameter)
    return set(labels) | set(labels.values())


def public_names(readelf, library):
    """Default-version (or unversioned) defined names of a shared library: name -> type."""
    out = subprocess.run([readelf, "--dyn-syms", "-W", library], check=True,
                         capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(":") or f[6] in ("UND", "ABS"):
            continue  # ABS: the names of the library's versions
        if f[4] not in ("GLOBAL", "WEAK", "UNIQUE") or f[5] != "DEFAULT":
            continue
        name = f[7]
        if "@" in name:
            base, version = name.split("@", 1)
            if not version.startswith("@") or "PRIVATE" in version:
                continue
            name = base
        names[name] = f[3]
    return names


def archive_definitions(readelf, archive, hidden_too=False):
    """Global names an archive defines: name -> type (TLS, FUNC, OBJECT, ...). The static
    C library defines some of its interface hidden (atexit, at_quick_exit, ...); the image's
    copy of it makes those default (export_visibility.py)."""
    out = subprocess.run([readelf, "-sW", archive], check=True, capture_output=True,
                         text=True).stdout
    names = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(":") or f[6] == "UND" or "@" in f[7]:
            continue
        # UNIQUE: the C++ library's template statics (facet ids), one instance a process.
        if f[4] in ("GLOBAL", "WEAK", "UNIQUE") and (hidden_too or f[5] in ("DEFAULT", "PROTECTED")):
            names.setdefault(f[7], f[3])
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cc", required=True)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--sdk-include", required=True)
    ap.add_argument("--shared", nargs="+", required=True, help="shared C libraries")
    ap.add_argument("--nonshared", nargs="*", default=[],
                    help="archives whose definitions complete the shared libraries' interface")
    ap.add_argument("--c-archives", nargs="+", required=True)
    ap.add_argument("--whole-archives", nargs="+", required=True,
                    help="archives whose every global is exported (C++ runtime)")
    ap.add_argument("--support-shared", nargs="*", default=[],
                    help="shared support libraries (the unwinder's) whose public names are exported")
    ap.add_argument("--support-archives", nargs="*", default=[],
                    help="their static archives, which define those names hidden")
    ap.add_argument("--additions", required=True)
    ap.add_argument("--api", required=True, help="the system's own API (patterns)")
    ap.add_argument("--replaced", required=True, help="names the runtime layer replaces")
    ap.add_argument("--passed", required=True,
                    help="process functions passed to the C library on purpose")
    ap.add_argument("--output", required=True)
    ap.add_argument("--process-functions", required=True,
                    help="output: the exported functions that name a process")
    args = ap.parse_args()

    declared = set()
    process_functions = {}
    for features in FEATURES:
        for build in BUILDS:
            declared |= declared_names(args.cc, args.sdk_include, features + build,
                                       process_functions)

    public = {}
    for library in args.shared:
        public.update(public_names(args.readelf, library))
    for archive in args.nonshared:
        public.update(archive_definitions(args.readelf, archive, hidden_too=True))
    defined = {}
    for archive in args.c_archives:
        defined.update(archive_definitions(args.readelf, archive, hidden_too=True))

    # Fortified forms are declared by the compiler's builtins as much as by headers.
    declared |= {n for n in public if n.startswith("__") and n.endswith("_chk")}
    c_names = {n for n in declared if n in public and n in defined}
    if len(c_names) < 1000:
        sys.exit(f"only {len(c_names)} C library names found: the header scan is broken")

    whole = {}
    for archive in args.whole_archives:
        whole.update(archive_definitions(args.readelf, archive))
    # The unwinder and the compiler's support routines: their archives define everything
    # hidden; the shared library's public names say which are interface.
    support_public = {}
    for library in args.support_shared:
        support_public.update(public_names(args.readelf, library))
    for archive in args.support_archives:
        for name, kind in archive_definitions(args.readelf, archive, hidden_too=True).items():
            if name in support_public:
                whole.setdefault(name, kind)

    api = read_list(args.api)
    replaced = set(read_list(args.replaced))
    additions = read_list(args.additions)
    types = {**defined, **whole}
    chosen = (c_names | set(whole) | set(additions) | replaced)
    chosen = {n for n in chosen if not any(fnmatch.fnmatchcase(n, p) for p in api + NOT_EXPORTED)}

    missing = [n for n in additions if n not in types and n not in replaced]
    if missing:
        sys.exit("runtime additions not defined by the runtime archives: " + " ".join(missing))

    # No exported function may reach another process unanswered.
    acting = {n: p for n, p in process_functions.items() if n in chosen}
    passed = set(read_list(args.passed))
    unanswered = sorted(n for n in acting if n not in replaced and n not in passed)
    if unanswered:
        sys.exit("exported functions that name a process, not answered by the image "
                 f"(replace them or list them in {os.path.basename(args.passed)}): "
                 + " ".join(f"{n} ({acting[n]})" for n in unanswered))
    both = sorted(passed & replaced)
    if both:
        sys.exit("process functions both replaced and passed: " + " ".join(both))

    with open(args.output + ".tmp", "w") as out:
        for name in sorted(chosen):
            out.write(f"{name} tls\n" if types.get(name) == "TLS" else f"{name}\n")
    with open(args.process_functions + ".tmp", "w") as out:
        for name in sorted(acting):
            how = "passed" if name in passed else "replaced"
            out.write(f"{name} {how} {acting[name]}\n")
    os.replace(args.process_functions + ".tmp", args.process_functions)
    os.replace(args.output + ".tmp", args.output)


if __name__ == "__main__":
    main()

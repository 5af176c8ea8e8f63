#!/usr/bin/env python3
"""Checks an image's export table: every name of the runtime set and of the
runtime layer's and services' API is exported as a plain function or object, and the
exported allocator entry points are the heap-limited ones."""
import re
import subprocess
import sys

API = """
ftruncate sys_ftrunc sys_get_cmdline sys_Mtxinit sys_Mtxdst sys_Mtxlock sys_Mtxunlock
lockMutex unlockMutex PYX_debug PYX_debug_v2 __android_log_print rtld_msg PYX_debug_runtime
atomic_CompareAndExchange atomic_CompareAndExchangeUP atomic_Add atomic_Exchange
atomic_CompareOrAdd atomic_spin_lock atomic_spin_unlock
""".split()
# Names compilers emit calls to or data references of on their own (no header declares
# them): exceptions, RTTI, guards, operator new and delete, the unwinder, 64-bit division.
COMPILER_EMITTED = """
_Unwind_Resume __gxx_personality_v0 __cxa_allocate_exception __cxa_free_exception __cxa_throw
__cxa_begin_catch __cxa_end_catch __cxa_rethrow __cxa_get_exception_ptr __cxa_call_unexpected
__cxa_guard_acquire __cxa_guard_release __cxa_guard_abort __cxa_pure_virtual
__cxa_deleted_virtual __cxa_atexit __cxa_thread_atexit __dynamic_cast _ZSt9terminatev
_ZTVN10__cxxabiv117__class_type_infoE _ZTVN10__cxxabiv120__si_class_type_infoE
_ZTVN10__cxxabiv121__vmi_class_type_infoE _Znwj _Znaj _ZdlPv _ZdaPv _ZdlPvj _ZnwjSt11align_val_t
_ZdlPvSt11align_val_t __divdi3 __udivdi3 __moddi3 __umoddi3 memcpy memmove memset memcmp bcmp
__stack_chk_fail
""".split()
LIMITED = "malloc free calloc realloc memalign aligned_alloc posix_memalign".split()
# The C library's allocator under the heap limit and its own loader's entry points: loaded
# code must see one heap and one loader.
UNEXPOSED = re.compile(r"__libc_(malloc|calloc|realloc|free|memalign|valloc|pvalloc)|"
                       r"_dl_find_object|dl_iterate_phdr|_dl_open|__libc_dlopen_mode")


def symbols(readelf, image, table):
    out = subprocess.run([readelf, table, "-W", image], check=True, capture_output=True,
                         text=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and re.fullmatch(r"\d+:", fields[0]):
            found.setdefault(fields[7].split("@")[0], (fields[1], fields[3]))
    return found


def main():
    readelf, image, runtime_list = sys.argv[1:4]
    names = []
    for line in open(runtime_list):
        names += line.split("#", 1)[0].split()[:1]
    exported = symbols(readelf, image, "--dyn-syms")
    every = symbols(readelf, image, "--syms")
    problems = [f"not exported: {n}" for n in names + API + COMPILER_EMITTED if n not in exported]
    for name in LIMITED:
        limited = every.get(f"sys_heap_{name}")
        if name in exported and (limited is None or exported[name][0] != limited[0]):
            problems.append(f"{name} is not the heap-limited entry point")
    problems += [f"exported: {n}" for n in exported if UNEXPOSED.fullmatch(n)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

# Build rules for the simulator side: i386 code, static images run under qemu-i386,
# the image link recipe, and loadable objects built with tools/simcc.

find_program(BROLT_QEMU qemu-i386 REQUIRED)
find_program(BROLT_READELF NAMES llvm-readelf readelf REQUIRED)

set(BROLT_SIM_CFLAGS -m32 -march=i686 -fno-pie)
set(BROLT_SIM_LDFLAGS -m32 -static -fuse-ld=lld -pthread)

# Compile and link flags of every simulator target.
function(brolt_sim_target target)
  target_compile_options(${target} PRIVATE ${BROLT_SIM_CFLAGS})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${BROLT_SIM_LDFLAGS})
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${BROLT_QEMU})
  endif()
endfunction()

# A static library of image code. Components of the image register themselves so
# that the image recipe links every one of their members (all are exported API).
function(brolt_image_component target)
  add_library(${target} STATIC ${ARGN})
  brolt_sim_target(${target})
  set_property(GLOBAL APPEND PROPERTY BROLT_IMAGE_COMPONENTS ${target})
endfunction()

# GoogleTest for i386, built from the sources Debian installs.
set(BROLT_GTEST_SRC /usr/src/googletest)
if(NOT EXISTS ${BROLT_GTEST_SRC}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources missing: run tools/setup")
endif()
add_library(brolt_sim_gtest STATIC
  ${BROLT_GTEST_SRC}/googletest/src/gtest-all.cc
  ${BROLT_GTEST_SRC}/googlemock/src/gmock-all.cc)
target_include_directories(brolt_sim_gtest SYSTEM PUBLIC
  ${BROLT_GTEST_SRC}/googletest/include ${BROLT_GTEST_SRC}/googlemock/include)
target_include_directories(brolt_sim_gtest PRIVATE
  ${BROLT_GTEST_SRC}/googletest ${BROLT_GTEST_SRC}/googlemock)
target_compile_options(brolt_sim_gtest PRIVATE -w)
brolt_sim_target(brolt_sim_gtest)
add_library(brolt_sim_gtest_main STATIC ${BROLT_GTEST_SRC}/googletest/src/gtest_main.cc)
target_link_libraries(brolt_sim_gtest_main PUBLIC brolt_sim_gtest)
brolt_sim_target(brolt_sim_gtest_main)

set(BROLT_IMAGE_DIR ${CMAKE_SOURCE_DIR}/cmake/image)

# The runtime archives the image links, and the shared C libraries whose public names
# tell which of the archives' definitions are the C library's interface.
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libc.a
  OUTPUT_VARIABLE BROLT_SIM_LIBC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libm.a
  OUTPUT_VARIABLE BROLT_SIM_LIBM OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libgcc_eh.a
  OUTPUT_VARIABLE BROLT_SIM_LIBGCC_EH OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-file-name=libstdc++.a
  OUTPUT_VARIABLE BROLT_SIM_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libc.so.6
  OUTPUT_VARIABLE BROLT_SIM_LIBC_SO OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libm.so.6
  OUTPUT_VARIABLE BROLT_SIM_LIBM_SO OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libc_nonshared.a
  OUTPUT_VARIABLE BROLT_SIM_LIBC_NONSHARED OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libgcc.a
  OUTPUT_VARIABLE BROLT_SIM_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libgcc_s.so.1
  OUTPUT_VARIABLE BROLT_SIM_LIBGCC_S OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(runtime_file IN ITEMS ${BROLT_SIM_LIBC} ${BROLT_SIM_LIBM} ${BROLT_SIM_LIBGCC_EH}
                              ${BROLT_SIM_LIBSTDCXX} ${BROLT_SIM_LIBC_SO} ${BROLT_SIM_LIBM_SO}
                              ${BROLT_SIM_LIBC_NONSHARED} ${BROLT_SIM_LIBGCC} ${BROLT_SIM_LIBGCC_S})
  if(NOT IS_ABSOLUTE ${runtime_file} OR NOT EXISTS ${runtime_file})
    message(FATAL_ERROR "i386 runtime file missing (${runtime_file}): run tools/setup")
  endif()
endforeach()

# The runtime set the image exports, derived from the runtime libraries, and the
# exported functions among them that name a process (each answered by the image).
set(BROLT_IMAGE_RUNTIME_SET ${CMAKE_BINARY_DIR}/image/runtime_set.txt)
set(BROLT_IMAGE_PROCESS_FUNCTIONS ${CMAKE_BINARY_DIR}/image/process_functions.txt)
add_custom_command(
  OUTPUT ${BROLT_IMAGE_RUNTIME_SET} ${BROLT_IMAGE_PROCESS_FUNCTIONS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image
  COMMAND python3 ${BROLT_IMAGE_DIR}/runtime_names.py
          --cc ${CMAKE_C_COMPILER} --readelf ${BROLT_READELF}
          --sdk-include ${CMAKE_SOURCE_DIR}/sdk/include
          --shared ${BROLT_SIM_LIBC_SO} ${BROLT_SIM_LIBM_SO} --nonshared ${BROLT_SIM_LIBC_NONSHARED}
          --c-archives ${BROLT_SIM_LIBC} ${BROLT_SIM_LIBM}
          --whole-archives ${BROLT_SIM_LIBSTDCXX}
          --support-shared ${BROLT_SIM_LIBGCC_S}
          --support-archives ${BROLT_SIM_LIBGCC_EH} ${BROLT_SIM_LIBGCC}
          --additions ${BROLT_IMAGE_DIR}/runtime_exports.txt
          --replaced ${BROLT_IMAGE_DIR}/runtime_replaced.txt
          --passed ${BROLT_IMAGE_DIR}/process_functions_passed.txt
          --api ${BROLT_IMAGE_DIR}/api_exports.txt
          --output ${BROLT_IMAGE_RUNTIME_SET}
          --process-functions ${BROLT_IMAGE_PROCESS_FUNCTIONS}
  DEPENDS ${BROLT_IMAGE_DIR}/runtime_names.py ${BROLT_IMAGE_DIR}/runtime_exports.txt
          ${BROLT_IMAGE_DIR}/runtime_replaced.txt ${BROLT_IMAGE_DIR}/api_exports.txt
          ${BROLT_IMAGE_DIR}/process_functions_passed.txt
          ${BROLT_SIM_LIBC} ${BROLT_SIM_LIBM} ${BROLT_SIM_LIBSTDCXX} ${BROLT_SIM_LIBGCC_EH}
          ${BROLT_SIM_LIBGCC}
  COMMENT "Deriving the image's runtime export set")

# Generated from it: the version script (what the image exports) and the keep-table
# (pulls the runtime set out of the static archives).
set(BROLT_IMAGE_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/image/exports.map)
set(BROLT_IMAGE_KEEP_TABLE ${CMAKE_BINARY_DIR}/image/runtime_keep.S)
add_custom_command(
  OUTPUT ${BROLT_IMAGE_VERSION_SCRIPT} ${BROLT_IMAGE_KEEP_TABLE}
  COMMAND python3 ${BROLT_IMAGE_DIR}/gen_exports.py
          --api ${BROLT_IMAGE_DIR}/api_exports.txt
          --runtime ${BROLT_IMAGE_RUNTIME_SET}
          --version-script ${BROLT_IMAGE_VERSION_SCRIPT}
          --keep-table ${BROLT_IMAGE_KEEP_TABLE}
  DEPENDS ${BROLT_IMAGE_DIR}/gen_exports.py ${BROLT_IMAGE_DIR}/api_exports.txt
          ${BROLT_IMAGE_RUNTIME_SET}
  COMMENT "Generating the image export list")
add_custom_target(brolt_image_exports DEPENDS ${BROLT_IMAGE_VERSION_SCRIPT} ${BROLT_IMAGE_KEEP_TABLE})
add_library(brolt_image_keep OBJECT ${BROLT_IMAGE_KEEP_TABLE})
target_compile_options(brolt_image_keep PRIVATE -m32)

# Copies of the static runtime made for the image: every exported runtime name gets
# default visibility (the archives declare some hidden, and a static image cannot
# export those); the C library's own dl entry points, its 32-bit directory reader and
# the functions the runtime layer replaces are weakened so the image's definitions win
# (standins/rtlib/replaced/); a replaced function that its replacement still calls, and
# that has no other name in the C library, is renamed (OLD=NEW) so the replacement can
# call it: wordexp with command substitution off, syscall for every number not filtered,
# prlimit and the 64-bit-time sched_rr_get_interval for this program's own threads, the
# 64-bit-time clock functions for every clock but another process's CPU time. The
# definitions alone of exit, quick_exit, __cxa_atexit and __cxa_finalize are renamed, so
# that the runtime layer's (the end of the program; loaded objects' exit handlers) can go
# on to them while every other caller in the C library reaches the runtime layer's.
set(BROLT_IMAGE_LIBC_DIR ${CMAKE_BINARY_DIR}/image/lib)
set(BROLT_LIBC_WEAKENED __dlopen __dlclose __dlsym __dlerror __dladdr __dlinfo __getdents)
set(BROLT_LIBC_RENAMED wordexp=__host_wordexp syscall=__host_syscall prlimit=__host_prlimit
    __sched_rr_get_interval64=__host_sched_rr_get_interval64
    __clock_gettime64=__host_clock_gettime64 __clock_getres64=__host_clock_getres64
    __clock_nanosleep_time64=__host_clock_nanosleep_time64)
set(BROLT_LIBC_RENAMED_DEFINITIONS exit=__host_exit quick_exit=__host_quick_exit
    __cxa_atexit=__host_cxa_atexit __cxa_finalize=__host_cxa_finalize)
set(visibility_tool ${BROLT_IMAGE_DIR}/export_visibility.py)
set(image_archives libc.a libm.a libgcc_eh.a libgcc.a libstdc++.a)
set(BROLT_IMAGE_ARCHIVES)
foreach(archive IN LISTS image_archives)
  list(APPEND BROLT_IMAGE_ARCHIVES ${BROLT_IMAGE_LIBC_DIR}/${archive})
endforeach()
add_custom_command(
  OUTPUT ${BROLT_IMAGE_ARCHIVES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BROLT_IMAGE_LIBC_DIR}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBC} ${BROLT_IMAGE_LIBC_DIR}/libc.a
          --unhide-list ${BROLT_IMAGE_RUNTIME_SET} --weaken ${BROLT_LIBC_WEAKENED}
          --weaken-list ${BROLT_IMAGE_DIR}/runtime_replaced.txt
          --rename ${BROLT_LIBC_RENAMED} --rename-definition ${BROLT_LIBC_RENAMED_DEFINITIONS}
          --objcopy ${CMAKE_OBJCOPY} --ar ${CMAKE_AR}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBM} ${BROLT_IMAGE_LIBC_DIR}/libm.a
          --unhide-list ${BROLT_IMAGE_RUNTIME_SET}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBGCC_EH} ${BROLT_IMAGE_LIBC_DIR}/libgcc_eh.a
          --unhide-list ${BROLT_IMAGE_RUNTIME_SET}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBGCC} ${BROLT_IMAGE_LIBC_DIR}/libgcc.a
          --unhide-list ${BROLT_IMAGE_RUNTIME_SET}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBSTDCXX} ${BROLT_IMAGE_LIBC_DIR}/libstdc++.a
          --unhide-list ${BROLT_IMAGE_RUNTIME_SET}
  DEPENDS ${BROLT_SIM_LIBC} ${BROLT_SIM_LIBM} ${BROLT_SIM_LIBGCC_EH} ${BROLT_SIM_LIBGCC}
          ${BROLT_SIM_LIBSTDCXX}
          ${visibility_tool} ${BROLT_IMAGE_RUNTIME_SET} ${BROLT_IMAGE_DIR}/runtime_replaced.txt
  COMMENT "Preparing the image's runtime archives")
add_custom_target(brolt_image_libc DEPENDS ${BROLT_IMAGE_ARCHIVES})

# The image link recipe: a static, non-PIE i386 executable with a real export
# table (SysV hash) limited to the system's API and the runtime libraries.
#   brolt_link_image(target [WITHOUT component...])  (a left-out component's
#   place is taken by the caller's own build of it; without brolt_rtlib_replaced,
#   by the C library's own functions)
function(brolt_link_image target)
  cmake_parse_arguments(L "" "" "WITHOUT" ${ARGN})
  brolt_sim_target(${target})
  get_property(components GLOBAL PROPERTY BROLT_IMAGE_COMPONENTS)
  if(L_WITHOUT)
    list(REMOVE_ITEM components ${L_WITHOUT})
  endif()
  if(brolt_rtlib_replaced IN_LIST L_WITHOUT)
    # The C library's own process functions and exit stay (the renamed ones under
    # their new names).
    foreach(renamed IN LISTS BROLT_LIBC_RENAMED BROLT_LIBC_RENAMED_DEFINITIONS)
      string(REPLACE "=" ";" names ${renamed})
      list(GET names 0 old_name)
      list(GET names 1 new_name)
      target_link_options(${target} PRIVATE -Wl,--defsym=${old_name}=${new_name})
    endforeach()
  endif()
  foreach(component IN LISTS components)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${component}>")
  endforeach()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:brolt_image_keep>)
  # The C++ runtime and libm are part of the exported runtime set.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${target} PRIVATE m)
  add_dependencies(${target} brolt_image_exports brolt_image_libc)
  target_link_directories(${target} PRIVATE ${BROLT_IMAGE_LIBC_DIR})
  target_link_options(${target} PRIVATE
    -Wl,--export-dynamic
    -Wl,--version-script=${BROLT_IMAGE_VERSION_SCRIPT}
    -Wl,--hash-style=sysv
    -Wl,-z,norelro
    -Wl,--wrap=main
    -Wl,--wrap=_ZN9__gnu_cxx27__verbose_terminate_handlerEv
    -Wl,--wrap=_dl_find_object)  # the unwinder asks the loader about loaded objects' frames
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BROLT_IMAGE_VERSION_SCRIPT}
    ${BROLT_IMAGE_ARCHIVES})
  # A loaded object bound to an IFUNC would call its resolver: refuse the image. Then
  # the loader's filter over the export table goes into the image.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/image/check_no_ifunc ${BROLT_READELF} $<TARGET_FILE:${target}>
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/image/embed_export_filter.py $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# An i386 GoogleTest program run under qemu; each test case runs in its own process.
#   brolt_sim_test(NAME SOURCES ... [LIBS ...] [IMAGE] [TIMEOUT s] [PROPERTIES ...])
function(brolt_sim_test name)
  cmake_parse_arguments(T "IMAGE" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BROLT_TEST_DIR})
  if(T_IMAGE)
    # A test program is a host of the loader, not a simulated program: it keeps the
    # C library's process functions (death tests and child processes need them).
    brolt_link_image(${name} WITHOUT brolt_rtlib_replaced)
  else()
    brolt_sim_target(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} brolt_sim_gtest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${BROLT_TEST_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# A native GoogleTest program that runs the launcher image (or other images) under
# qemu-i386 as child processes. It is told where the emulator, the launcher and the
# built objects are (QEMU_PATH, LAUNCHER_PATH, OBJECT_DIR); each test case is
# registered with ctest under its own name.
#   brolt_image_test(NAME SOURCES ... [DEFINITIONS ...] [DEPENDS targets...] [TIMEOUT s])
function(brolt_image_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEFINITIONS;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main brolt_test_child_process)
  target_compile_definitions(${name} PRIVATE
    LAUNCHER_PATH="$<TARGET_FILE:brolt_launcher>"
    QEMU_PATH="${BROLT_QEMU}"
    OBJECT_DIR="${BROLT_OBJECT_DIR}"
    ${T_DEFINITIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BROLT_TEST_DIR})
  add_dependencies(${name} brolt_launcher ${T_DEPENDS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${BROLT_TEST_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# A loadable object for the simulator, built with tools/simcc into build/objects/.
#   brolt_sim_object(NAME SOURCES ... [OUTPUT file] [FLAGS ...] [DEPENDS targets...])
function(brolt_sim_object name)
  cmake_parse_arguments(O "" "OUTPUT" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  if(NOT O_OUTPUT)
    set(O_OUTPUT lib${name}.so)
  endif()
  set(out ${BROLT_OBJECT_DIR}/${O_OUTPUT})
  set(srcs)
  foreach(s IN LISTS O_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/simcc -o ${out} -L${BROLT_OBJECT_DIR} ${O_FLAGS} ${srcs}
    DEPENDS ${srcs} ${CMAKE_SOURCE_DIR}/tools/simcc ${CMAKE_SOURCE_DIR}/tools/stubs/object_start.c
            ${CMAKE_SOURCE_DIR}/tools/stubs/object_exit.c ${CMAKE_SOURCE_DIR}/tools/stubs/object_sections.ld brolt_elfconv brolt_sim_stubs ${O_DEPENDS}
    COMMENT "simcc ${O_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES OUTPUT_FILE ${out})
endfunction()

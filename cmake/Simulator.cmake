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

# Generated once: the version script (what the image exports) and the keep-table
# (pulls the curated runtime set out of the static archives).
set(BROLT_IMAGE_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/image/exports.map)
set(BROLT_IMAGE_KEEP_TABLE ${CMAKE_BINARY_DIR}/image/runtime_keep.S)
add_custom_command(
  OUTPUT ${BROLT_IMAGE_VERSION_SCRIPT} ${BROLT_IMAGE_KEEP_TABLE}
  COMMAND python3 ${BROLT_IMAGE_DIR}/gen_exports.py
          --api ${BROLT_IMAGE_DIR}/api_exports.txt
          --runtime ${BROLT_IMAGE_DIR}/runtime_exports.txt
          --version-script ${BROLT_IMAGE_VERSION_SCRIPT}
          --keep-table ${BROLT_IMAGE_KEEP_TABLE}
  DEPENDS ${BROLT_IMAGE_DIR}/gen_exports.py ${BROLT_IMAGE_DIR}/api_exports.txt
          ${BROLT_IMAGE_DIR}/runtime_exports.txt
  COMMENT "Generating the image export list")
add_custom_target(brolt_image_exports DEPENDS ${BROLT_IMAGE_VERSION_SCRIPT} ${BROLT_IMAGE_KEEP_TABLE})
add_library(brolt_image_keep OBJECT ${BROLT_IMAGE_KEEP_TABLE})
target_compile_options(brolt_image_keep PRIVATE -m32)

# Copies of the static C runtime made for the image: the C library's own dl entry
# points are weakened so the loader's win, and runtime functions that the archives
# declare hidden (so a static image could not export them) get default visibility.
set(BROLT_IMAGE_LIBC_DIR ${CMAKE_BINARY_DIR}/image/lib)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libc.a
  OUTPUT_VARIABLE BROLT_SIM_LIBC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libgcc_eh.a
  OUTPUT_VARIABLE BROLT_SIM_LIBGCC_EH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BROLT_LIBC_WEAKENED __dlopen __dlclose __dlsym __dlerror __dladdr __dlinfo)
set(BROLT_RUNTIME_UNHIDDEN exit getenv __cxa_atexit _Unwind_Resume)
set(visibility_tool ${BROLT_IMAGE_DIR}/export_visibility.py)
add_custom_command(
  OUTPUT ${BROLT_IMAGE_LIBC_DIR}/libc.a ${BROLT_IMAGE_LIBC_DIR}/libgcc_eh.a
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BROLT_IMAGE_LIBC_DIR}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBC} ${BROLT_IMAGE_LIBC_DIR}/libc.a
          --unhide ${BROLT_RUNTIME_UNHIDDEN} --weaken ${BROLT_LIBC_WEAKENED}
  COMMAND python3 ${visibility_tool} ${BROLT_SIM_LIBGCC_EH} ${BROLT_IMAGE_LIBC_DIR}/libgcc_eh.a
          --unhide ${BROLT_RUNTIME_UNHIDDEN}
  DEPENDS ${BROLT_SIM_LIBC} ${BROLT_SIM_LIBGCC_EH} ${visibility_tool}
  COMMENT "Preparing the image's C runtime archives")
add_custom_target(brolt_image_libc
  DEPENDS ${BROLT_IMAGE_LIBC_DIR}/libc.a ${BROLT_IMAGE_LIBC_DIR}/libgcc_eh.a)

# The image link recipe: a static, non-PIE i386 executable with a real export
# table (SysV hash) limited to the system's API and the curated runtime set.
#   brolt_link_image(target [WITHOUT component...])  (a left-out component's
#   place is taken by the caller's own build of it)
function(brolt_link_image target)
  cmake_parse_arguments(L "" "" "WITHOUT" ${ARGN})
  brolt_sim_target(${target})
  get_property(components GLOBAL PROPERTY BROLT_IMAGE_COMPONENTS)
  if(L_WITHOUT)
    list(REMOVE_ITEM components ${L_WITHOUT})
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
    -Wl,--wrap=_dl_find_object)  # the unwinder asks the loader about loaded objects' frames
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BROLT_IMAGE_VERSION_SCRIPT}
    ${BROLT_IMAGE_LIBC_DIR}/libc.a)
  # A loaded object bound to an IFUNC would call its resolver: refuse the image.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/image/check_no_ifunc ${BROLT_READELF} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# An i386 GoogleTest program run under qemu; each test case runs in its own process.
#   brolt_sim_test(NAME SOURCES ... [LIBS ...] [IMAGE] [TIMEOUT s] [PROPERTIES ...])
function(brolt_sim_test name)
  cmake_parse_arguments(T "IMAGE" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BROLT_TEST_DIR})
  if(T_IMAGE)
    brolt_link_image(${name})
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
    DEPENDS ${srcs} ${CMAKE_SOURCE_DIR}/tools/simcc brolt_elfconv brolt_sim_stubs ${O_DEPENDS}
    COMMENT "simcc ${O_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES OUTPUT_FILE ${out})
endfunction()

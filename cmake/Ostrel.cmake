# Helpers shared by every area, test folder and benchmark.

set(OSTREL_WARNINGS -Wall -Wextra)

# Compile definitions of every Windows build: the wide-character API by default, and no
# min/max macros from <windows.h> to break std::min and std::max.
set(OSTREL_WIN32_DEFINITIONS UNICODE _UNICODE NOMINMAX)

# ostrel_platform_sources(<list-var> <system>)
# Keeps the files of <list-var> that a build for <system> (a CMAKE_SYSTEM_NAME: Linux,
# Windows, Darwin) compiles: _win files only on Windows, _mac only on macOS, _linux only on
# Linux, _posix everywhere but Windows. scripts/test-extra/windows-syntax.sh lists the Windows
# sources through the same rule (cmake/list-sources.cmake).
function(ostrel_platform_sources var system)
  set(srcs ${${var}})
  if(system STREQUAL "Windows")
    list(FILTER srcs EXCLUDE REGEX "_posix\\.(cpp|h)$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.(cpp|h)$")
  endif()
  if(NOT system STREQUAL "Darwin")
    list(FILTER srcs EXCLUDE REGEX "_mac\\.(cpp|h|mm)$")
  endif()
  if(NOT system STREQUAL "Linux")
    list(FILTER srcs EXCLUDE REGEX "_linux\\.(cpp|h)$")
  endif()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

# ostrel_sources(<var> [EXCLUDE <regex>...])
# Every .cpp, .h and .qrc of the current source folder (sub-folders included) that belongs to
# this platform (ostrel_platform_sources).
# A glob, so that adding a file never means editing a list that other branches edit too.
#
# Ninja's moc step re-runs only when a file it saw last time changed, so a Q_OBJECT header
# that arrives later through the glob (a merge, a new file) would never be moc'ed. The step
# does depend on the folder's CMake files, so the list is also written to a file this folder
# includes: a new source changes that file and the moc step runs again.
function(ostrel_sources out)
  cmake_parse_arguments(S "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  ostrel_platform_sources(srcs "${CMAKE_SYSTEM_NAME}")
  foreach(re IN LISTS S_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${re}")
  endforeach()
  string(REPLACE ";" "\n# " listing "${srcs}")
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(track "${CMAKE_CURRENT_BINARY_DIR}/${folder}_sources.cmake")
  file(CONFIGURE OUTPUT "${track}" CONTENT "# ${listing}\n")
  include("${track}")
  set(${out} "${srcs}" PARENT_SCOPE)
endfunction()

# ostrel_area(<area> [DEPS <targets...>] [PUBLIC_LIBS <targets...>])
# One library `ostrel_<area>` from the sources of src/<area> (see ostrel_sources): shared where
# OSTREL_SHARED_LIBS is on, so that each area is linked once and not again into every test.
function(ostrel_area area)
  cmake_parse_arguments(A "" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  ostrel_sources(srcs)
  set(target ostrel_${area})
  if(srcs)
    ostrel_library(${target} ${srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${A_DEPS} ${A_PUBLIC_LIBS})
    ostrel_precompiled(${target} PROGRAM)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${A_DEPS} ${A_PUBLIC_LIBS})
  endif()
endfunction()

# ostrel_library(<target> <sources...>)
# A library of the program or the test kit: shared (OSTREL_SHARED_LIBS) or static. A shared
# one must resolve every symbol against what it links, so an area that reaches into a later
# area fails to link (as it would in a static build's tests), except under the sanitizers,
# whose run-time comes only with the executable.
function(ostrel_library target)
  if(OSTREL_SHARED_LIBS)
    add_library(${target} SHARED ${ARGN})
    # No <target>_EXPORTS macro: nothing reads it, and a definition that differs between
    # targets keeps them from sharing a precompiled header.
    set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    if(NOT OSTREL_SANITIZE AND NOT OSTREL_FUZZ AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
      target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
  else()
    add_library(${target} STATIC ${ARGN})
  endif()
endfunction()

# ostrel_precompiled(<target> PROGRAM|TESTS)
# Compiles the target's sources with a precompiled header: cmake/precompiled/program.h for the
# program and the benchmarks, tests.h for the test kit and the test programs. Each is built
# once, by ostrel_core and ostrel_testkit, and the other targets reuse it, so a target must
# compile with the same options as its donor (the tests' optimisation level included: GCC
# cannot read a header precompiled at another level). Call it in the folder that made the
# target. Sources that include <Python.h>, directly or through a header of their own folder,
# are compiled without it: Python's headers must come before Qt's (a member named `slots`).
function(ostrel_precompiled target kind)
  if(NOT OSTREL_PCH)
    return()
  endif()
  if(kind STREQUAL "PROGRAM")
    set(donor ostrel_core)
    set(header "${PROJECT_SOURCE_DIR}/cmake/precompiled/program.h")
  else()
    set(donor ostrel_testkit)
    set(header "${PROJECT_SOURCE_DIR}/cmake/precompiled/tests.h")
  endif()
  if(target STREQUAL donor)
    target_precompile_headers(${target} PRIVATE "${header}")
  else()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
  if(kind STREQUAL "TESTS")
    # A test's moc output is included by its own source; the target's moc file is empty.
    set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp"
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    get_filename_component(src_dir "${src}" DIRECTORY)
    file(STRINGS "${src}" includes REGEX "^#include [<\"]")
    set(python_first OFF)
    foreach(inc IN LISTS includes)
      if(inc MATCHES "^#include <Python\\.h>")
        set(python_first ON)
      elseif(inc MATCHES "^#include \"([^\"]+)\"")
        set(local "${src_dir}/${CMAKE_MATCH_1}")
        if(EXISTS "${local}")
          file(STRINGS "${local}" python REGEX "^#include <Python\\.h>")
          if(python)
            set(python_first ON)
          endif()
        endif()
      endif()
    endforeach()
    if(python_first)
      set_source_files_properties("${src}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# ostrel_test_options(<target>)
# What the test kit and every test program compile with: the tests' precompiled header, and
# -O1 in optimised builds. The program under test keeps the build type's optimisation; the
# tests' own code needs no more than -O1, and the compiler's time is mostly spent on -O3.
function(ostrel_test_options target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  endif()
  ostrel_precompiled(${target} TESTS)
endfunction()

# ostrel_add_qtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [ENV <VAR=value...>] [TIMEOUT <seconds>] [X11])
# One QtTest executable registered with CTest. Every test runs offscreen with its own
# HOME and XDG_CONFIG_HOME (the test kit sets them up at start). X11 tests run under
# xvfb-run with openbox, inside a private D-Bus session.
function(ostrel_add_qtest name)
  cmake_parse_arguments(T "X11" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_testkit ${T_LIBS} Qt5::Test)
  ostrel_test_options(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_X11)
    add_test(NAME ${name}
             COMMAND "${PROJECT_SOURCE_DIR}/tests/support/run-x11.sh" $<TARGET_FILE:${name}>)
    list(APPEND T_LABELS x11)
    set(platform "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(platform "QT_QPA_PLATFORM=offscreen")
  endif()
  # Until CTest has timed a run of its own, a test's time-out stands for its length: the long
  # ones start first, so that a parallel run does not end waiting on one that started last.
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    COST ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${platform};OSTREL_BUILD_DIR=${PROJECT_BINARY_DIR};OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENV}")
endfunction()

# ostrel_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(ostrel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  ostrel_precompiled(${name} PROGRAM)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# ostrel_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target over one parser of outside bytes, built only with OSTREL_FUZZ (clang).
# Its seeds live in corpus/<name>/ beside the source, an optional libFuzzer dictionary in
# <name>.dict (else the folder's fuzz.dict) and optional extra libFuzzer flags (one line) in <name>.options;
# scripts/fuzz.sh runs every target listed in <build>/fuzzers.txt.
function(ostrel_add_fuzzer name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${OSTREL_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZERS "${name}|${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# ostrel_fuzzers_target()
# After every fuzz target is declared: the target `fuzzers` builds them all, and
# <build>/fuzzers.txt lists each one as "<name> <program> <source folder>".
function(ostrel_fuzzers_target)
  get_property(entries GLOBAL PROPERTY OSTREL_FUZZERS)
  if(NOT entries)
    return()
  endif()
  set(names "")
  set(listing "")
  foreach(e IN LISTS entries)
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 name)
    list(GET parts 1 dir)
    list(APPEND names ${name})
    string(APPEND listing "${name} $<TARGET_FILE:${name}> ${dir}\n")
  endforeach()
  add_custom_target(fuzzers DEPENDS ${names})
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzzers.txt" CONTENT "${listing}")
endfunction()

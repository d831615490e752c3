# Helpers shared by every area, test folder and benchmark.

set(OSTREL_WARNINGS -Wall -Wextra)

# Ninja's moc step re-runs only when a file it saw last time changed, so a header that arrives
# later through the glob (a merge, a new file) would never be moc'ed. Writing the file list
# into a file this folder includes makes it part of what the moc step depends on.
macro(ostrel_track_sources_for_moc target files)
  string(REPLACE ";" "\n# " _ostrel_list "${files}")
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.cmake" CONTENT "# ${_ostrel_list}\n")
  include("${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.cmake")
endmacro()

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

# ostrel_area(<area> [DEPS <targets...>] [PUBLIC_LIBS <targets...>])
# One static library `ostrel_<area>` from every .cpp in src/<area> (sub-folders included),
# less the files of other platforms (ostrel_platform_sources).
function(ostrel_area area)
  cmake_parse_arguments(A "" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  ostrel_platform_sources(srcs "${CMAKE_SYSTEM_NAME}")
  set(target ostrel_${area})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${A_DEPS} ${A_PUBLIC_LIBS})
    # Ninja's moc step only tracks the headers it saw last time: a header that arrives later
    # (a merge, a new file) must make it run again, or its Q_OBJECT class never gets moc'ed.
    ostrel_track_sources_for_moc(${target} "${srcs}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${A_DEPS} ${A_PUBLIC_LIBS})
  endif()
endfunction()

# ostrel_add_qtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [ENV <VAR=value...>] [TIMEOUT <seconds>] [X11])
# One QtTest executable registered with CTest. Every test runs offscreen with its own
# HOME and XDG_CONFIG_HOME (the test kit sets them up at start). X11 tests run under
# xvfb-run with openbox, inside a private D-Bus session.
function(ostrel_add_qtest name)
  cmake_parse_arguments(T "X11" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ostrel_testkit ${T_LIBS} Qt5::Test)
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
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${platform};OSTREL_BUILD_DIR=${PROJECT_BINARY_DIR};OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENV}")
endfunction()

# ostrel_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(ostrel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

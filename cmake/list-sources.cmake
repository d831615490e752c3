# Prints, one a line, what a build for another system compiles, by the rules the build itself
# uses (Ostrel.cmake), so checks run on this machine follow the build when files come and go.
#   cmake -DSYSTEM=Windows -P cmake/list-sources.cmake              every .cpp of src/, relative
#   cmake -DSYSTEM=Windows -DWHAT=headers -P cmake/list-sources.cmake   every .h of src/ (moc's input)
#   cmake -DSYSTEM=Windows -DWHAT=definitions -P cmake/list-sources.cmake
#                                                                   the compile definitions
cmake_minimum_required(VERSION 3.16)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
include("${CMAKE_CURRENT_LIST_DIR}/Ostrel.cmake")
if(NOT SYSTEM)
  message(FATAL_ERROR "list-sources: give -DSYSTEM=<Windows|Darwin|Linux>")
endif()

if(WHAT STREQUAL "definitions")
  if(SYSTEM STREQUAL "Windows")
    set(out ${OSTREL_WIN32_DEFINITIONS})
  endif()
else()
  if(WHAT STREQUAL "headers")
    file(GLOB_RECURSE out RELATIVE "${root}" "${root}/src/*.h")
  else()
    file(GLOB_RECURSE out RELATIVE "${root}" "${root}/src/*.cpp")
  endif()
  ostrel_platform_sources(out "${SYSTEM}")
  list(SORT out)
endif()
string(JOIN "\n" text ${out})
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${text}")

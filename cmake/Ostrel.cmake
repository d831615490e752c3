# Helpers shared by every area, test folder and benchmark.

set(OSTREL_WARNINGS -Wall -Wextra)

# How many source files of a program library share one compile (ostrel_unity); 0 or 1: each
# file compiles alone.
set(OSTREL_UNITY_BATCH 16 CACHE STRING "Source files per unity compile of the program's libraries (0: none)")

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
# One static library `ostrel_<area>` from the sources of src/<area> (see ostrel_sources).
function(ostrel_area area)
  cmake_parse_arguments(A "" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  ostrel_sources(srcs)
  set(target ostrel_${area})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${A_DEPS} ${A_PUBLIC_LIBS})
    ostrel_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${A_DEPS} ${A_PUBLIC_LIBS})
  endif()
endfunction()

# ostrel_test_code(<target>)
# What the test kit and every test program compile with. In optimised builds their own code
# is compiled at -O1: the program's libraries they test keep the build type's level, while the
# tests' own code (large QtTest files, fakes) needs no more than -O1, and a heavy test file
# takes the compiler about 40 % longer at -O3. Every file also compiles with -pthread (RtMidi's
# flags bring it to the tests that link it), so that all of them agree with the test kit's
# precompiled header (see _ostrel_test_precompiled).
function(ostrel_test_code target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1> -pthread)
  endif()
  _ostrel_test_precompiled(${target})
endfunction()

# _ostrel_test_precompiled(<target>)
# The test kit precompiles tests/support/precompiled.h and every test program reads that same
# file (REUSE_FROM), so it is parsed once per build instead of once per test file. GCC ignores a
# precompiled header made with other options (-Winvalid-pch, which CMake adds, says so), hence
# the one set of options in ostrel_test_code. Left out: the target's moc file, empty when the
# test includes its own moc output (reading a precompiled header still costs a second or two),
# and files that read <Python.h> first, directly or through a header of their folder (Python's
# headers must come before Qt's, which define `slots`). Call it in the folder that made the
# target.
function(_ostrel_test_precompiled target)
  if(NOT OSTREL_TEST_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang stamps a precompiled header with its time, which would keep ccache from reusing it.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  if(target STREQUAL "ostrel_testkit")
    # Named through the include path, not by its absolute path, so that the generated header
    # (and so the compiler cache's key) is the same in every clone.
    target_precompile_headers(${target} PRIVATE <support/precompiled.h>)
  else()
    target_precompile_headers(${target} REUSE_FROM ostrel_testkit)
  endif()
  set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp"
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  _ostrel_sources_including(python ${target} "<Python\\.h>")
  if(python)
    set_source_files_properties(${python} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# _ostrel_sources_including(<out> <target> <regex>)
# The .cpp files of <target> that include a header matching <regex> (the text between
# "#include " and the end of the line), themselves or through a header of their own folder.
# Call it in the folder that made the target.
function(_ostrel_sources_including out target regex)
  get_target_property(srcs ${target} SOURCES)
  set(files "")
  foreach(src IN LISTS srcs)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${src}")
  endforeach()
  _ostrel_files_including(found "${files}" "${regex}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# _ostrel_files_including(<out> <files> <regex>): the same for a list of absolute paths.
function(_ostrel_files_including out files regex)
  set(found "")
  foreach(src IN LISTS files)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(src_dir "${src}" DIRECTORY)
    set(scan "${src}")
    file(STRINGS "${src}" locals REGEX "^#include \"[^\"/]+\"")
    foreach(inc IN LISTS locals)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${inc}")
      if(EXISTS "${src_dir}/${inc}")
        list(APPEND scan "${src_dir}/${inc}")
      endif()
    endforeach()
    foreach(f IN LISTS scan)
      file(STRINGS "${f}" hit REGEX "^#include ${regex}")
      if(hit)
        list(APPEND found "${src}")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The files that keep a compile of their own in a unity build (ostrel_unity).
set(OSTREL_UNITY_ALONE_REGEX "<(Python\\.h|X11/)")

# ostrel_unity(<target>)
# The program's libraries compile as unity builds: OSTREL_UNITY_BATCH source files of a
# library share one compile, so the Qt and library headers they all read are parsed once per
# batch instead of once per file (about a third of the compile time from an empty cache).
# Files that read <Python.h> (it must come before Qt's headers, which define `slots`) or X11's
# headers (their macros None, Bool, Status, Cursor, ... break every Qt header read after
# them) stay out of those batches. X11's keep a compile of their own; a library's files that
# read <Python.h> share one (_ostrel_python_unity): each reads Python first, so Python's
# headers come before Qt's in it as well. Names at file scope must then differ between the
# files of a library, as in any unity build. Call it in the folder that made the target.
function(ostrel_unity target)
  if(NOT OSTREL_UNITY_BATCH OR OSTREL_UNITY_BATCH LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a file included into a batch for a header, and warns of a lambda that captures
    # a type of the file's anonymous namespace; compiled alone, the same file never warned.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  _ostrel_sources_including(alone ${target} "${OSTREL_UNITY_ALONE_REGEX}")
  if(alone)
    set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  _ostrel_python_group(python "${alone}")
  if(python)
    _ostrel_python_unity(unit "${CMAKE_CURRENT_BINARY_DIR}/${target}_python.cpp" "${python}")
    set_source_files_properties(${python} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE "${unit}")
    set_source_files_properties("${unit}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# _ostrel_python_group(<out> <alone>)
# Of a library's files kept out of its unity batches (<alone>, absolute paths), those that read
# <Python.h>, sorted, when there are two or more to share a compile; else nothing. The build
# (ostrel_unity) and the Windows stage's list (cmake/list-sources.cmake) group by this rule.
function(_ostrel_python_group out alone)
  _ostrel_files_including(python "${alone}" "<Python\\.h>")
  list(LENGTH python n)
  if(n LESS 2)
    set(python "")
  endif()
  list(SORT python)
  set(${out} "${python}" PARENT_SCOPE)
endfunction()

# _ostrel_python_unity(<out> <file> <sources>)
# Writes <file>, one compile of <sources> (absolute paths under src/, in the order given),
# each named from src/ so that the text is the same in every clone; <out> is <file>.
function(_ostrel_python_unity out file sources)
  set(text "")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${src}")
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}")
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# ostrel_add_qtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [ENV <VAR=value...>] [TIMEOUT <seconds>] [X11] [INCLUDES <folders...>]
#                  [DEPENDS <targets...>] [DEFINES <definitions...>])
# One QtTest program registered with CTest. Every test runs offscreen with its own
# HOME and XDG_CONFIG_HOME (the test kit sets them up at start). X11 tests run under
# xvfb-run with openbox, inside a private D-Bus session. DEPENDS: programs the test starts.
# With OSTREL_TEST_BUNDLES, a test whose file the bundle rule accepts (_ostrel_bundle_file)
# is compiled into its folder's bundle instead (_ostrel_make_bundle); CTest still runs it
# alone, in a process of its own, under its own name.
function(ostrel_add_qtest name)
  cmake_parse_arguments(T "X11" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;INCLUDES;DEPENDS;DEFINES" ${ARGN})
  _ostrel_bundle_file(main mocs "${T_SOURCES}" "${T_DEFINES}")
  if(main)
    _ostrel_bundle_add(${name} "${main}" "${mocs}" "${T_SOURCES}" "${T_LIBS}" "${T_INCLUDES}" "${T_DEPENDS}")
    get_property(bundle DIRECTORY PROPERTY OSTREL_BUNDLE)
    _ostrel_register_qtest(${name} "${bundle};${name}" "${T_X11}" "${T_TIMEOUT}" "${T_LABELS}" "${T_ENV}")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  ostrel_test_code(${name})
  _ostrel_test_moc(${name})
  target_link_libraries(${name} PRIVATE ostrel_testkit ${T_LIBS} Qt5::Test)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set_property(GLOBAL PROPERTY OSTREL_TEST_COMMAND_${name} ${name})
  _ostrel_register_qtest(${name} ${name} "${T_X11}" "${T_TIMEOUT}" "${T_LABELS}" "${T_ENV}")
endfunction()

# Test programs compiled together: the test files of one folder share a program and, in
# batches of OSTREL_TEST_BUNDLE_BATCH files, a compile, so the headers and the template
# instances they have in common (Qt, the JSON library, the program's own headers, the test
# kit) are compiled once a batch instead of once a file. Each file still defines one test
# program: the bundle's main runs the program its first argument names, in a process of its
# own with its own private HOME, as a separate program would.

# _ostrel_bundle_file(<out> <mocs-out> <sources> <defines>)
# The test file of a test that can join its folder's bundle, or empty, and the files moc
# compiles for it (the test file or nothing): with bundles on, no
# definitions of its own, and one .cpp that defines its program with OSTREL_QTEST_MAIN or
# OSTREL_QTEST_CORE_MAIN, or a main of its own between OSTREL_TEST_MAIN_BEGIN and
# OSTREL_TEST_MAIN_END (not a plain main); its other sources are headers or .cpp
# files without moc work; the file's own moc work, if any, is in the form _ostrel_test_moc
# compiles on the file alone.
function(_ostrel_bundle_file out mocs_out sources defines)
  set(${out} "" PARENT_SCOPE)
  if(NOT OSTREL_TEST_BUNDLES OR defines)
    return()
  endif()
  _ostrel_moc_plan(plan "${sources}")
  if(plan STREQUAL "AUTOMOC")
    return()
  endif()
  set(main "")
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT abs MATCHES "\\.cpp$")
      continue()
    endif()
    file(READ "${abs}" text)
    if(text MATCHES "OSTREL_QTEST_(CORE_)?MAIN\\(|OSTREL_TEST_MAIN_BEGIN\\(")
      if(main OR text MATCHES "int main\\(")
        return()
      endif()
      set(main "${abs}")
    elseif(abs IN_LIST plan)
      return()  # moc work in a file besides the test's own
    endif()
  endforeach()
  set(${out} "${main}" PARENT_SCOPE)
  set(${mocs_out} "${plan}" PARENT_SCOPE)
endfunction()

# _ostrel_bundle_add(<name> <file> <mocs> <sources> <libs> <includes> <depends>)
# Records a test for its folder's bundle, made when the folder's list has been read.
function(_ostrel_bundle_add name main mocs sources libs includes depends)
  get_property(bundle DIRECTORY PROPERTY OSTREL_BUNDLE)
  if(NOT bundle)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" rel "${rel}")
    set(bundle "ostrel_tests_${rel}")
    set_property(DIRECTORY PROPERTY OSTREL_BUNDLE ${bundle})
    cmake_language(DEFER CALL _ostrel_make_bundle)
  endif()
  set(others "")
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT abs STREQUAL main)
      list(APPEND others "${abs}")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY OSTREL_BUNDLE_TESTS ${name})
  set_property(DIRECTORY PROPERTY OSTREL_BUNDLE_FILE_${name} "${main}")
  set_property(DIRECTORY APPEND PROPERTY OSTREL_BUNDLE_SOURCES ${others})
  set_property(DIRECTORY APPEND PROPERTY OSTREL_BUNDLE_MOCS ${mocs})
  set_property(DIRECTORY APPEND PROPERTY OSTREL_BUNDLE_LIBS ${libs})
  set_property(DIRECTORY APPEND PROPERTY OSTREL_BUNDLE_INCLUDES ${includes})
  set_property(DIRECTORY APPEND PROPERTY OSTREL_BUNDLE_DEPENDS ${depends})
  set_property(GLOBAL PROPERTY OSTREL_TEST_COMMAND_${name} ${bundle} ${name})
endfunction()

# _ostrel_make_bundle()
# The folder's bundle program from what _ostrel_bundle_add recorded. A generated file per
# batch includes the batch's test files, each under its program's name (OSTREL_TEST_PROGRAM,
# which OSTREL_QTEST_MAIN registers it by). The files that read <Python.h> (it must come
# before Qt's headers, so they cannot share the precompiled header) share a compile of their
# own; a file that reads X11's headers (whose macros break headers read after them) keeps one
# to itself. Names at file scope must differ between the test files of a folder, as in any
# unity build.
function(_ostrel_make_bundle)
  get_property(bundle DIRECTORY PROPERTY OSTREL_BUNDLE)
  get_property(tests DIRECTORY PROPERTY OSTREL_BUNDLE_TESTS)
  get_property(others DIRECTORY PROPERTY OSTREL_BUNDLE_SOURCES)
  get_property(libs DIRECTORY PROPERTY OSTREL_BUNDLE_LIBS)
  get_property(includes DIRECTORY PROPERTY OSTREL_BUNDLE_INCLUDES)
  get_property(depends DIRECTORY PROPERTY OSTREL_BUNDLE_DEPENDS)
  get_property(mocs DIRECTORY PROPERTY OSTREL_BUNDLE_MOCS)
  list(REMOVE_DUPLICATES others)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${bundle}_batches")
  set(moc_dir "${CMAKE_CURRENT_BINARY_DIR}/${bundle}_moc")
  set(batch_files "")
  set(alone_files "")
  set(python_files "")
  set(python_text "")
  set(entries "")
  foreach(name IN LISTS tests)
    get_property(main DIRECTORY PROPERTY OSTREL_BUNDLE_FILE_${name})
    # Named from the tests folder (on the kit's include path), so that the text is the same in
    # every clone.
    file(RELATIVE_PATH inc "${PROJECT_SOURCE_DIR}/tests" "${main}")
    set(entry "#define OSTREL_TEST_PROGRAM \"${name}\"\n#include \"${inc}\"\n#undef OSTREL_TEST_PROGRAM\n")
    _ostrel_files_including(alone "${main}" "${OSTREL_UNITY_ALONE_REGEX}")
    set(python "")
    if(alone)
      _ostrel_files_including(python "${main}" "<Python\\.h>")
    endif()
    if(python)
      string(APPEND python_text "${entry}")
    elseif(alone)
      set(out "${gen}/${name}.cpp")
      file(CONFIGURE OUTPUT "${out}" CONTENT "${entry}")
      list(APPEND alone_files "${out}")
    else()
      string(REPLACE ";" "\\;" entry "${entry}")
      list(APPEND entries "${entry}")
    endif()
  endforeach()
  # The files that read <Python.h> share one compile without the precompiled header: each
  # reads Python first, so Python's headers come before Qt's in it as well.
  if(python_text)
    file(CONFIGURE OUTPUT "${gen}/python.cpp" CONTENT "${python_text}")
    list(APPEND alone_files "${gen}/python.cpp")
    list(APPEND python_files "${gen}/python.cpp")
  endif()
  # As few batches as the size allows, of even sizes: a folder of 19 files makes batches of 10
  # and 9 rather than 16 and 3.
  list(LENGTH entries total)
  if(total GREATER 0)
    math(EXPR batches "(${total} + ${OSTREL_TEST_BUNDLE_BATCH} - 1) / ${OSTREL_TEST_BUNDLE_BATCH}")
    set(text "")
    set(count 0)
    set(index 0)
    foreach(entry IN LISTS entries)
      string(APPEND text "${entry}")
      math(EXPR count "${count} + 1")
      # Batch `index` ends after file ((index + 1) * total / batches).
      math(EXPR end "(${index} + 1) * ${total} / ${batches}")
      if(count GREATER_EQUAL end)
        file(CONFIGURE OUTPUT "${gen}/batch_${index}.cpp" CONTENT "${text}")
        list(APPEND batch_files "${gen}/batch_${index}.cpp")
        math(EXPR index "${index} + 1")
        set(text "")
      endif()
    endforeach()
  endif()
  # Batches of an earlier configuration (another batch size, a test since moved) go.
  file(GLOB stale "${gen}/*.cpp")
  list(REMOVE_ITEM stale ${batch_files} ${alone_files})
  if(stale)
    file(REMOVE ${stale})
  endif()
  add_executable(${bundle} ${batch_files} ${alone_files} ${others})
  ostrel_test_code(${bundle})
  if(python_files)
    set_source_files_properties(${python_files} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  target_compile_definitions(${bundle} PRIVATE OSTREL_TEST_BUNDLE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A lambda of one file capturing a type of its anonymous namespace is, to GCC, a type
    # another file of the batch could see; the files compiled alone never warned.
    target_compile_options(${bundle} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${bundle} PRIVATE ${includes})
  target_link_libraries(${bundle} PRIVATE ostrel_test_bundle_main ostrel_testkit ${libs} Qt5::Test)
  _ostrel_moc_files(${bundle} "${moc_dir}" "${mocs}")
  if(depends)
    list(REMOVE_DUPLICATES depends)
    add_dependencies(${bundle} ${depends})
  endif()
endfunction()

# _ostrel_test_moc(<target>)
# A test file declares its test class itself and includes "<file>.moc". Automatic moc would
# run moc with every include path of the target and Qt's predefined macros: moc then reads
# Qt's test library whole, about 1.5 s a test program, and each program also pays for the
# automatic moc's own set-up and an empty moc unit. moc knows Q_OBJECT, signals and slots by
# itself, so these files get moc on the file alone (the output is the same; what moc learns
# only from headers is which argument types of signals and slots are declared metatypes,
# and a test class whose queued signals carry such a type registers it itself). A program
# with a Q_OBJECT class anywhere else (a header beside a source, a .cpp that includes
# "moc_*.cpp" or no moc output at all) keeps automatic moc.
function(_ostrel_test_moc target)
  get_target_property(srcs ${target} SOURCES)
  _ostrel_moc_plan(plan "${srcs}")
  if(NOT plan STREQUAL "AUTOMOC")
    _ostrel_moc_files(${target} "${CMAKE_CURRENT_BINARY_DIR}/${target}_moc" "${plan}")
  endif()
endfunction()

# _ostrel_moc_plan(<out> <sources>)
# The .cpp files among <sources> that moc compiles alone (see _ostrel_test_moc), or AUTOMOC
# when they need automatic moc.
function(_ostrel_moc_plan out sources)
  set(${out} "AUTOMOC" PARENT_SCOPE)
  set(qobject "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
  set(mocs "")
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(base "${abs}" NAME_WE)
    if(NOT EXISTS "${abs}")
      return()  # made by the build: automatic moc sees it when it exists
    endif()
    file(READ "${abs}" text)
    if(NOT abs MATCHES "\\.cpp$")
      if(text MATCHES "${qobject}")
        return()
      endif()
      continue()
    endif()
    if(text MATCHES "#include \"moc_")
      return()
    endif()
    if(EXISTS "${dir}/${base}.h")
      file(READ "${dir}/${base}.h" header)
      if(header MATCHES "${qobject}")
        return()
      endif()
    endif()
    if(text MATCHES "${qobject}")
      if(NOT text MATCHES "#include \"${base}\\.moc\"")
        return()
      endif()
      list(APPEND mocs "${abs}")
    endif()
  endforeach()
  set(${out} "${mocs}" PARENT_SCOPE)
endfunction()

# _ostrel_moc_files(<target> <folder> <files>)
# Instead of automatic moc: moc on each test file alone, its output "<file>.moc" in <folder>,
# which the target's include path gets.
function(_ostrel_moc_files target out_dir files)
  foreach(abs IN LISTS files)
    get_filename_component(base "${abs}" NAME_WE)
    set(out "${out_dir}/${base}.moc")
    add_custom_command(OUTPUT "${out}"
                       COMMAND Qt5::moc "${abs}" -o "${out}"
                       DEPENDS "${abs}" Qt5::moc
                       COMMENT "moc ${base}.cpp"
                       VERBATIM)
    target_sources(${target} PRIVATE "${out}")
    set_source_files_properties("${out}" PROPERTIES HEADER_FILE_ONLY ON SKIP_AUTOMOC ON)
  endforeach()
  target_include_directories(${target} PRIVATE "${out_dir}")
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

# ostrel_add_qtest_run(<name> PROGRAM <target> [LABELS <labels...>] [ENV <VAR=value...>]
#                      [TIMEOUT <seconds>] [X11])
# One more CTest run of a program ostrel_add_qtest made, with its own environment (a second
# desktop language, say): the same offscreen platform and folders as the program's own run.
function(ostrel_add_qtest_run name)
  cmake_parse_arguments(T "X11" "PROGRAM;TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT T_PROGRAM)
    message(FATAL_ERROR "ostrel_add_qtest_run(${name}): PROGRAM is required")
  endif()
  get_property(command GLOBAL PROPERTY OSTREL_TEST_COMMAND_${T_PROGRAM})
  if(NOT command)
    message(FATAL_ERROR "ostrel_add_qtest_run(${name}): no test program ${T_PROGRAM} (declare it first)")
  endif()
  _ostrel_register_qtest(${name} "${command}" "${T_X11}" "${T_TIMEOUT}" "${T_LABELS}" "${T_ENV}")
endfunction()

# _ostrel_register_qtest(<name> <program;arguments...> <x11> <timeout> <labels> <env>)
function(_ostrel_register_qtest name command x11 timeout labels env)
  list(POP_FRONT command program)
  if(NOT timeout)
    set(timeout 120)
  endif()
  # The time-out a test names is a bound on a hang, like every wait inside the tests, not a
  # speed goal: a machine with a busy loop on every core, or the whole suite on two cores, runs
  # a test several times slower (the waits inside stretch up to eight times), so CTest waits
  # three times as long before it calls the test hung. The time-out named still stands for the
  # test's length below. QtTest's own bound on one test function (five minutes unless a test
  # names another) is the same: a function that hangs is named just before CTest ends it.
  math(EXPR hang_bound "${timeout} * 3")
  math(EXPR function_bound "(${hang_bound} - 5) * 1000")
  if(x11)
    add_test(NAME ${name}
             COMMAND "${PROJECT_SOURCE_DIR}/tests/support/run-x11.sh" $<TARGET_FILE:${program}> ${command})
    list(APPEND labels x11)
    set(platform "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${program}> ${command})
    set(platform "QT_QPA_PLATFORM=offscreen")
  endif()
  # Until CTest has timed a run of its own (Testing/Temporary/CTestCostData.txt), a test's
  # time-out stands for its length, so that a parallel run starts the long tests first rather
  # than ending on one that started last.
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${hang_bound}
    COST ${timeout}
    LABELS "${labels}"
    ENVIRONMENT "${platform};QTEST_FUNCTION_TIMEOUT=${function_bound};OSTREL_BUILD_DIR=${PROJECT_BINARY_DIR};OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${env}")
  # Each JACK test has a server of its own, but a client's sockets are named after the client
  # alone, machine-wide: two tests opening the program's client at once refuse each other.
  if("jack" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK jack_clients)
  endif()
endfunction()

# ostrel_add_bench(<name> SOURCES <files...> LIBS <targets...>)
# Not part of the default build: the target `benches` builds them all (make bench; make test
# builds them beside the tests, see scripts/run-tests.sh).
function(ostrel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  # No benchmark declares a Qt object of its own: automatic moc would only read Qt's headers.
  _ostrel_test_moc(${name})
  set_property(GLOBAL APPEND PROPERTY OSTREL_BENCHES ${name})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench")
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
  _ostrel_test_moc(${name})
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

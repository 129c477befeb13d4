# Helpers shared by every directory.

# A test binary's own sources are not hot code (the simulated PC's libraries are), yet they are the
# costliest objects to compile (large test bodies, mostly code generation): they are built unoptimised,
# with line tables only (-g1: backtraces and sanitizer reports keep files and lines), in every build type;
# -O0 compiles them in about half the time -O1 takes (and under the sanitizers in a quarter). A fixture
# or test double taken out of the tests' sources into a library of its own takes these options through
# tessivo_test_support.
set(TESSIVO_TEST_COMPILE_OPTIONS "-O0;-g1")

# The test framework's headers take a test program's compiler a few seconds to read: they are precompiled
# once, by a target that takes the test programs' options, and every test program reuses them. Not under a
# compiler cache (CMAKE_CXX_COMPILER_LAUNCHER naming ccache, as a working tree's builds set it): the cache
# would stop caching the test programs' objects.
set(TESSIVO_TEST_PCH OFF)
if(NOT "${CMAKE_CXX_COMPILER_LAUNCHER}" MATCHES "ccache")
  set(TESSIVO_TEST_PCH ON)
  add_executable(tessivo_test_pch "${CMAKE_CURRENT_LIST_DIR}/tessivo_test_pch.cpp")
  target_link_libraries(tessivo_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(tessivo_test_pch PRIVATE ${TESSIVO_TEST_COMPILE_OPTIONS})
  target_precompile_headers(tessivo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# tessivo_test_support(<targets...>)
# Libraries of test code only (fixtures, kits, doubles): compiled as the tests are.
function(tessivo_test_support)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE ${TESSIVO_TEST_COMPILE_OPTIONS})
  endforeach()
endfunction()

# tessivo_one_unit(<targets...>)
# Each target's own sources compiled as one unit (a program of a few files that share heavy headers);
# their file-local names must then be unique among them.
function(tessivo_one_unit)
  foreach(t ${ARGN})
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

# tessivo_test_program(<targets...>)
# Programs of test code (tessivo_test's, a test program CTest runs in parts): compiled as the tests are,
# with the test framework's precompiled headers.
function(tessivo_test_program)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE ${TESSIVO_TEST_COMPILE_OPTIONS})
    if(TESSIVO_TEST_PCH)
      target_precompile_headers(${t} REUSE_FROM tessivo_test_pch)
    endif()
  endforeach()
endfunction()

# tessivo_test(<name> SOURCES <files...> [LIBS <targets...>] [ALONE])
# One test file. Parsing the headers costs most of a test's compile, so the test files of one directory
# that end up with the same build settings (link libraries, include directories, definitions, options)
# are compiled as one translation unit into one binary, which CTest runs as one test of the binary's name
# (the test names' shared start, then "tests": "vandrelk_dal_tests"). One process runs all of them: a
# process start costs more kernel time than most test files take in all. `<binary>
# --tessivo_only=<source file>` runs one file's tests, with --gtest_filter as usual. A new test file joins
# its directory's unit with no further edit; its file-local names must then not clash with those of the
# other files in the unit. A file left on its own (ALONE, a test of more than one source file, or the only
# one of its settings) is its own binary and CTest test named <name>. The target <name> stays defined for
# per-test settings (target_include_directories, add_dependencies, ...) and can be built on its own
# (`ninja <name>`) for a quick edit-compile cycle; it is left out of `all` when its file went into a unit.
# Tests are added once the directory is done, so per-test settings go on targets, not on CTest tests.
function(tessivo_test name)
  cmake_parse_arguments(T "ALONE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock tessivo_test_main Threads::Threads)
  tessivo_test_program(${name})
  get_property(tests DIRECTORY PROPERTY TESSIVO_TESTS)
  if(NOT tests)
    cmake_language(DEFER CALL _tessivo_test_units)
  endif()
  set_property(DIRECTORY APPEND PROPERTY TESSIVO_TESTS ${name})
  list(LENGTH T_SOURCES count)
  if(NOT T_ALONE AND count GREATER 1)
    tessivo_one_unit(${name})  # a test of several files is one unit of its own
  endif()
  if(NOT T_ALONE AND count EQUAL 1)
    set_property(DIRECTORY APPEND PROPERTY TESSIVO_UNIT_CANDIDATES ${name})
  endif()
endfunction()

# A test binary as CTest runs it.
function(_tessivo_add_test name binary)
  add_test(NAME ${name} COMMAND "$<TARGET_FILE:${binary}>" --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TESSIVO_IMAGE_DIR=${TESSIVO_IMAGE_DIR}")
endfunction()

# The build settings a test file must share with another to be compiled in one unit with it.
set(_TESSIVO_UNIT_SETTINGS LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
    LINK_OPTIONS LINK_DIRECTORIES PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM)

# The name of a unit: the part of its files' test names before the last '_' they all share, then "tests"
# ("vandrelk_dal_rules_test" and "vandrelk_dal_i2c_test" make "vandrelk_dal_tests"), with a number after
# it where another target has that name.
function(_tessivo_unit_name out first)
  set(prefix "${first}")
  foreach(name ${ARGN})
    string(LENGTH "${prefix}" n)
    while(n GREATER 0)
      string(SUBSTRING "${name}" 0 ${n} head)
      if(head STREQUAL prefix)
        break()
      endif()
      math(EXPR n "${n} - 1")
      string(SUBSTRING "${prefix}" 0 ${n} prefix)
    endwhile()
  endforeach()
  string(FIND "${prefix}" "_" cut REVERSE)
  if(cut GREATER 0)
    string(SUBSTRING "${prefix}" 0 ${cut} prefix)
    set(base "${prefix}_tests")
  else()
    set(base "${first}_unit")
  endif()
  set(unit "${base}")
  set(i 2)
  while(TARGET ${unit})
    set(unit "${base}_${i}")
    math(EXPR i "${i} + 1")
  endwhile()
  set(${out} "${unit}" PARENT_SCOPE)
endfunction()

# Called once at the end of a directory that has tessivo_test files: groups them by identical settings,
# builds each group of two or more as one unit, and adds the CTest tests (one per unit, one per file left
# on its own).
function(_tessivo_test_units)
  get_property(names DIRECTORY PROPERTY TESSIVO_UNIT_CANDIDATES)
  set(keys "")
  set(in_units "")
  foreach(name ${names})
    get_target_property(sources ${name} SOURCES)
    list(LENGTH sources count)
    if(NOT count EQUAL 1)
      continue()  # sources were added after the call: the test stays a binary of its own
    endif()
    set(key "")
    foreach(p ${_TESSIVO_UNIT_SETTINGS})
      get_target_property(v ${name} ${p})
      string(APPEND key "${p}=${v}|")
    endforeach()
    string(MD5 key "${key}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
    endif()
    list(APPEND members_${key} ${name})
  endforeach()
  foreach(key ${keys})
    list(LENGTH members_${key} count)
    if(count LESS 2)
      continue()
    endif()
    list(GET members_${key} 0 first)
    _tessivo_unit_name(unit ${members_${key}})
    _tessivo_add_test(${unit} ${unit})
    set(body "// Generated: the test files built as one translation unit.\n")
    set(files "")
    foreach(name ${members_${key}})
      get_target_property(src ${name} SOURCES)
      get_filename_component(src "${src}" ABSOLUTE)
      list(APPEND files "${src}")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      list(APPEND in_units ${name})
    endforeach()
    list(SORT files)
    foreach(src ${files})
      string(APPEND body "#include \"${src}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${unit}.cpp" CONTENT "${body}")
    add_executable(${unit} "${CMAKE_CURRENT_BINARY_DIR}/${unit}.cpp")
    foreach(p ${_TESSIVO_UNIT_SETTINGS})
      get_target_property(v ${first} ${p})
      if(v)
        set_property(TARGET ${unit} PROPERTY ${p} "${v}")
      elseif(NOT p MATCHES "^PRECOMPILE_HEADERS")  # a header set and its reuse exclude each other
        set_property(TARGET ${unit} PROPERTY ${p} "")
      endif()
    endforeach()
    if(TESSIVO_TEST_PCH)
      add_dependencies(${unit} tessivo_test_pch)
    endif()
    # A fixture in an anonymous namespace used by tests outside it is fine in a file of its own; here the
    # file is an included one, which the compiler would otherwise warn about.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${unit} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(name ${members_${key}})
      get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
      if(deps)
        add_dependencies(${unit} ${deps})
      endif()
    endforeach()
  endforeach()
  get_property(tests DIRECTORY PROPERTY TESSIVO_TESTS)
  foreach(name ${tests})
    if(NOT name IN_LIST in_units)
      _tessivo_add_test(${name} ${name})
    endif()
  endforeach()
endfunction()

# tessivo_image(<target> FILE <file name> LIBS <static libs...> EXPORTS <symbols...> [ALSO <second file name>]
#               [PLATFORM <simulated-PC libraries beyond sim_nt...>])
# A deliverable as a loadable image: the static library linked whole into a shared object whose only
# visible names are EXPORTS, written to the image directory under its system file name. It links the
# simulated PC's libraries (sim_nt always; PLATFORM adds sim_gdi, sim_videoport, ...) as an image links
# the system it runs on.
function(tessivo_image target)
  cmake_parse_arguments(I "" "FILE;ALSO" "LIBS;EXPORTS;PLATFORM" ${ARGN})
  set(vs "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  list(JOIN I_EXPORTS "; " syms)
  file(WRITE "${vs}" "{ global: ${syms}; local: *; };\n")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp" "// image: ${I_FILE}\n")
  add_library(${target} MODULE "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp")
  target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${I_LIBS} "-Wl,--no-whole-archive"
                        "-Wl,--version-script=${vs}" ${TESSIVO_LINK_ALL_DEFINED} sim_nt ${I_PLATFORM})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME "${I_FILE}"
                        LIBRARY_OUTPUT_DIRECTORY "${TESSIVO_IMAGE_DIR}" LINK_DEPENDS "${vs}")
  if(I_ALSO)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy "${TESSIVO_IMAGE_DIR}/${I_FILE}" "${TESSIVO_IMAGE_DIR}/${I_ALSO}")
  endif()
endfunction()

# tessivo_deliverable_code(<target> [PLATFORM <simulated-PC libraries...>])
# Code of a deliverable: hidden by default, exports marked explicitly. It sees the platform's
# declarations (sim/include) and the shared records (include), never a header of the simulator:
# PLATFORM names the libraries of the simulated PC it runs on, linked without their headers. Targets
# under drivers/, tools/ and include/ get a test that proves it (tessivo_layer_checks).
function(tessivo_deliverable_code target)
  cmake_parse_arguments(D "" "" "PLATFORM" ${ARGN})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/sim/include" "${PROJECT_SOURCE_DIR}/include")
  foreach(lib ${D_PLATFORM})
    target_link_libraries(${target} INTERFACE "$<LINK_ONLY:${lib}>")
  endforeach()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "^(drivers|tools|include)(/|$)")
    set_property(GLOBAL APPEND PROPERTY TESSIVO_DELIVERABLE_TARGETS ${target})
  endif()
endfunction()

# One test for every deliverable target: with a target's include path (its own directories and what its
# links bring), the platform's declarations and the shared records are reachable, and no header of the
# simulator is. A quoted include looks in the including file's directory, then in each directory of the
# path, then in the compiler's own, none of which holds a header of this tree: so a header is reachable
# exactly when one of the path's directories holds it. One C++ preprocessor run asks that of every target
# (a run per target would spend most of the test's time starting the preprocessor): an error names each
# target whose path misses a platform header or reaches a simulator header. GNU's preprocessor starts at
# a third of the cost of the build compiler's (whose libraries are large to load), so it runs the probe
# where it is installed. Called once, after every directory is added.
find_program(TESSIVO_LAYER_PREPROCESSOR NAMES g++ DOC "C++ compiler whose preprocessor runs the layer checks")
function(tessivo_layer_checks)
  set(cxx "${TESSIVO_LAYER_PREPROCESSOR}")
  if(NOT cxx)
    set(cxx "${CMAKE_CXX_COMPILER}")
  endif()
  set(reachable win/types.h win/video.h mp_ioctl.h)
  set(forbidden nt/kernel.h nt/videoport/video_port.h hw/pc.h gdi/engine.h machine/machine.h)
  get_property(targets GLOBAL PROPERTY TESSIVO_DELIVERABLE_TARGETS)
  set(text "")
  foreach(t ${targets})
    set(dirs "$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>")
    # __has_include("<dir 1>/<h>") || __has_include("<dir 2>/<h>") || ... (false for an empty path)
    foreach(h ${reachable} ${forbidden})
      set(found_${h} "(__has_include(\"$<JOIN:${dirs},/${h}\") || __has_include(\">/${h}\"))")
    endforeach()
    foreach(h ${reachable})
      string(APPEND text "#if !${found_${h}}\n#error LAYER: ${t}: \"${h}\" cannot be included\n#endif\n")
    endforeach()
    foreach(h ${forbidden})
      string(APPEND text "#if ${found_${h}}\n#error LAYER: ${t}: \"${h}\" can be included\n#endif\n")
    endforeach()
  endforeach()
  set(probe "${CMAKE_BINARY_DIR}/layer_check/probe.cpp")
  file(GENERATE OUTPUT "${probe}" CONTENT "${text}")
  add_test(NAME layers COMMAND ${cxx} -x c++ -std=c++20 -E -o /dev/null "${probe}")
endfunction()

# The main of every test binary: the test framework's, plus --tessivo_only=<source file> to run only the
# tests defined in that file (empty: all of them).
add_library(tessivo_test_main STATIC "${CMAKE_CURRENT_LIST_DIR}/tessivo_test_main.cpp")
target_link_libraries(tessivo_test_main PUBLIC GTest::gtest)
target_compile_options(tessivo_test_main PRIVATE ${TESSIVO_TEST_COMPILE_OPTIONS})

# tessivo_unity(<directory>)
# The library targets of <directory> and the directories below it are compiled in units of
# TESSIVO_UNITY_BATCH sources each: most of a library object's compile is reading the same headers, which
# a unit reads once. Names private to a file (anonymous namespace, static) must therefore be unique
# within its library. A file that cannot be compiled beside the others (or that a test links alone) is
# set SKIP_UNITY_BUILD_INCLUSION, with a comment why; a target whose UNITY_BUILD is set already keeps it
# (a library whose tests link single files of it beside doubles of the others stays file by file). What
# an image exports is its export list, so units do not change it. Called at the end of a directory,
# after its targets have their sources.
set(TESSIVO_UNITY_BATCH 16 CACHE STRING "Sources per unit of a library target (0: one unit per target)")
function(tessivo_unity dir)
  tessivo_library_targets("${dir}" targets)
  foreach(t ${targets})
    get_property(chosen TARGET ${t} PROPERTY UNITY_BUILD SET)
    if(NOT chosen)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSIVO_UNITY_BATCH})
      # A type of a file's anonymous namespace used by one of its non-local types is fine in the
      # file's own unit; here the file is an included one, which GCC would otherwise warn about.
      target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()

# tessivo_library_targets(<directory> <out-var>)
# The library targets (static, shared, module, object) of <directory> and the directories below it.
function(tessivo_library_targets dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    tessivo_library_targets("${d}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

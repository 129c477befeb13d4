# Helpers shared by every directory.

# A test binary's own sources are not hot code (the simulated PC's libraries are), yet they are the
# costliest objects to compile: where the build type optimises they are built at -O1 with line tables
# only (-g1: backtraces keep files and lines), about a third cheaper than -O2 -g. Debug (the sanitizer
# preset) keeps its -O0 -g so that failures there stay fully debuggable. A fixture taken out of the tests'
# sources into a library of its own keeps these options.
set(TESSIVO_TEST_COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O1;-g1>")

# tessivo_test(<name> SOURCES <files...> [LIBS <targets...>])
# One test binary, run by CTest as one test.
function(tessivo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${TESSIVO_TEST_COMPILE_OPTIONS})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TESSIVO_IMAGE_DIR=${TESSIVO_IMAGE_DIR}")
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
                        "-Wl,--version-script=${vs}" "-Wl,-z,defs" sim_nt ${I_PLATFORM})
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

# One test per deliverable target: with that target's include path (its own directories and what its
# links bring), the platform's declarations and the shared records are reachable, and no header of the
# simulator is. Called once, after every directory is added.
function(tessivo_layer_checks)
  get_property(targets GLOBAL PROPERTY TESSIVO_DELIVERABLE_TARGETS)
  foreach(t ${targets})
    add_test(NAME layers_${t}
             COMMAND ${CMAKE_COMMAND} "-DCXX=${CMAKE_CXX_COMPILER}" "-DTARGET=${t}"
                     "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>,|>"
                     "-DWORK=${CMAKE_BINARY_DIR}/layer_checks/${t}" -P "${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake")
  endforeach()
endfunction()

# The sanitizer run (make sanitize) builds the target sanitized_tests in the
# debug preset and runs the CTest label `sanitize`. A test executable joins it
# through vorpix_sanitized_tests(<target>) and LABELS sanitize among the
# properties of its gtest_discover_tests().
add_custom_target(sanitized_tests)
function(vorpix_sanitized_tests target)
  add_dependencies(sanitized_tests ${target})
endfunction()

# vorpix_subsystem(NAME DIR <dir> [DEPS ...] [TEST_DEPS ...] [SANITIZE])
# Builds every .cpp of <dir> except *_test.cpp into the static library
# vorpix_<NAME>, and the *_test.cpp files into <NAME>_tests for CTest.
# SANITIZE puts <NAME>_tests in the sanitizer run.
function(vorpix_subsystem name)
  cmake_parse_arguments(ARG "SANITIZE" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(vorpix_${name} STATIC ${sources})
    target_include_directories(vorpix_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(vorpix_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vorpix_${name} INTERFACE)
    target_include_directories(vorpix_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(vorpix_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(sources)
    vorpix_target_options(vorpix_${name})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE vorpix_${name} vorpix_testing ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    vorpix_target_options(${name}_tests)
    set(labels)
    if(ARG_SANITIZE)
      set(labels LABELS sanitize)
      vorpix_sanitized_tests(${name}_tests)
    endif()
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      PROPERTIES ${labels}
                 ENVIRONMENT "VORPIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

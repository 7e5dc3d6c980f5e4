# The sanitizer run (make sanitize) builds the target sanitized_tests in the
# debug preset and runs the CTest label `sanitize`.
add_custom_target(sanitized_tests)

# vorpix_discover_tests(<target> [SANITIZE] [TIMEOUT <seconds>])
# Registers the GoogleTest cases of <target> with CTest, run from the source
# folder with VORPIX_SOURCE_DIR naming it. SANITIZE puts them in the sanitizer
# run; TIMEOUT replaces ctest's time-out for each case.
function(vorpix_discover_tests target)
  cmake_parse_arguments(ARG "SANITIZE" "TIMEOUT" "" ${ARGN})
  set(extra)
  if(ARG_SANITIZE)
    list(APPEND extra LABELS sanitize)
    add_dependencies(sanitized_tests ${target})
  endif()
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    PROPERTIES ${extra}
               ENVIRONMENT "VORPIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# vorpix_subsystem(NAME DIR <dir> [DEPS ...] [TEST_DEPS ...] [EXCLUDE <folder>...] [SANITIZE])
# Builds every .cpp of <dir> except *_test.cpp into the static library
# vorpix_<NAME>, and the *_test.cpp files into <NAME>_tests for CTest.
# SANITIZE puts <NAME>_tests in the sanitizer run. EXCLUDE names folders
# under <dir> that are built apart (a program of their own).
function(vorpix_subsystem name)
  cmake_parse_arguments(ARG "SANITIZE" "DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(folder ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/${folder}/")
  endforeach()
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
    if(ARG_SANITIZE)
      vorpix_discover_tests(${name}_tests SANITIZE)
    else()
      vorpix_discover_tests(${name}_tests)
    endif()
  endif()
endfunction()

# vorpix_subsystem(NAME DIR <dir> [DEPS ...] [TEST_DEPS ...])
# Builds every .cpp of <dir> except *_test.cpp into the static library
# vorpix_<NAME>, and the *_test.cpp files into <NAME>_tests for CTest.
function(vorpix_subsystem name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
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
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      PROPERTIES ENVIRONMENT "VORPIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};VORPIX_BUILD_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

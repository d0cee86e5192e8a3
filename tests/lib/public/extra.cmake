# A library user's program: it sees the shared headers of lib/public and nothing else, so a
# declaration that a caller needs and that lies elsewhere breaks its build. It links the
# library without taking the library's include path (LINK_ONLY), and runs as a test.
add_executable(test_lib_public_publicHeadersOnly
               ${CMAKE_CURRENT_LIST_DIR}/programs/publicHeadersOnly.cpp
               ${CMAKE_SOURCE_DIR}/tests/common/testEnvironment.cpp)
target_include_directories(test_lib_public_publicHeadersOnly PRIVATE ${CMAKE_SOURCE_DIR}/lib/public)
target_link_libraries(test_lib_public_publicHeadersOnly PRIVATE "$<LINK_ONLY:ombrel_lib>"
                      GTest::gtest_main)
target_compile_definitions(test_lib_public_publicHeadersOnly PRIVATE
                           OMBREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           OMBREL_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
gtest_discover_tests(test_lib_public_publicHeadersOnly
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300)

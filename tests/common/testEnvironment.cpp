// Linked into every test program, before main runs:
// - standard input comes from /dev/null: console posts and questions read it, so a test run
//   from a terminal would wait for a key press (tests that feed input set up their own);
// - OMBREL_SOURCE_DIR, OMBREL_TEST_DATA and OMBREL_BUILD_DIR are set (unless already set), so a
//   test program run by hand finds its fixtures as it does under CTest.
#include <cstdio>
#include <cstdlib>

namespace {
struct TestEnvironment {
   TestEnvironment()
   {
      (void)!std::freopen("/dev/null", "r", stdin);
      setenv("OMBREL_SOURCE_DIR", OMBREL_TEST_SOURCE_DIR, 0);
      setenv("OMBREL_TEST_DATA", OMBREL_TEST_SOURCE_DIR "/tests/data", 0);
      setenv("OMBREL_BUILD_DIR", OMBREL_TEST_BUILD_DIR, 0);
   }
} testEnvironment;
}  // namespace

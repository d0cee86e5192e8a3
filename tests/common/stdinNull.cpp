// Linked into every test program: console posts and questions read standard input, so a test
// run from a terminal would wait for a key press. Tests that feed input set up their own.
#include <cstdio>

namespace {
struct StdinFromDevNull {
   StdinFromDevNull() { (void)!std::freopen("/dev/null", "r", stdin); }
} stdinFromDevNull;
}  // namespace

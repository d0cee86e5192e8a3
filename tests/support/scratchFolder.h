/*
 * Scratch folders for tests: what a test writes goes into one, and goes away with it, whether
 * the test passes, fails or stops at an assertion.
 *
 * 1. Every scratch folder of a test program lies inside one program folder
 *    "$TMPDIR/<program>-XXXXXX" (TMPDIR unset or empty: /tmp). CTest points TMPDIR at
 *    <build>/test-tmp, which `make test` checks is empty after the run.
 * 2. The process that makes the program folder removes it, with everything in it, when it
 *    exits. Its children (forked or re-run death tests, programs it starts) find the folder
 *    through OMBREL_TEST_SCRATCH_ROOT and make theirs inside it, so what a child leaves behind
 *    (one that dies in its death test never runs its destructors) goes with the parent's.
 * 3. A ScratchFolder is removed by the process that made it, never by a forked copy of it.
 * 4. Removal opens up folders a test left unreadable or unwritable first.
 */
#pragma once

#include <sys/types.h>

#include <string>

namespace ombrel_test {

/* Where temporary files go: $TMPDIR, or /tmp when it is unset or empty. */
std::string TemporaryDirectory();

/* Removes path with everything below it, whatever the modes inside; TRUE when it is gone. */
bool RemoveTree(const std::string &path);

class ScratchFolder {
public:
   /* A fresh, empty folder "<name>-XXXXXX" of mode 0700; throws std::runtime_error when none
    * can be made. */
   explicit ScratchFolder(const std::string &name = "scratch");
   ~ScratchFolder();
   ScratchFolder(const ScratchFolder &) = delete;
   ScratchFolder &operator=(const ScratchFolder &) = delete;

   const std::string &Path() const { return path; }
   std::string operator/(const std::string &name) const { return path + "/" + name; }

private:
   std::string path;
   pid_t owner;
};

}  // namespace ombrel_test

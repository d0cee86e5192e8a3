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
 * 5. A folder that a test hands to another user (ScratchReach::OtherUsers) lies where every
 *    user can pass: in the program folder when every folder above it lets others search,
 *    else in a root "<program>-XXXXXX" (mode 0711) of its own in the first of /tmp and
 *    /var/tmp that does. That root is made, inherited (OMBREL_TEST_SCRATCH_ROOT_FOR_ALL) and
 *    removed as the program folder is (points 1 and 2), so a checkout below a private home
 *    or a mktemp -d folder passes as well.
 */
#pragma once

#include <sys/types.h>

#include <string>

namespace ombrel_test {

/* Where temporary files go: $TMPDIR, or /tmp when it is unset or empty. */
std::string TemporaryDirectory();

/* Removes path with everything below it, whatever the modes inside; TRUE when it is gone. */
bool RemoveTree(const std::string &path);

/* Who must reach a scratch folder: its owner, or also the other users a test becomes. */
enum class ScratchReach { Owner, OtherUsers };

class ScratchFolder {
public:
   /* A fresh, empty folder "<name>-XXXXXX" of mode 0700 (point 5 for OtherUsers); throws
    * std::runtime_error when none can be made. */
   explicit ScratchFolder(const std::string &name = "scratch",
                          ScratchReach reach = ScratchReach::Owner);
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

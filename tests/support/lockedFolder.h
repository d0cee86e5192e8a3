/*
 * A folder made unwritable for a test: entries can be neither added, removed nor renamed.
 * A normal user gets mode 0555; the super user, whom modes do not stop, gets the immutable
 * attribute (chattr), where the file system has it. Undone on destruction.
 */
#pragma once

#include <string>
#include <vector>

namespace ombrel_test {

class LockedFolder {
public:
   explicit LockedFolder(const std::string &folder);
   ~LockedFolder();
   LockedFolder(const LockedFolder &) = delete;
   LockedFolder &operator=(const LockedFolder &) = delete;

   /* FALSE when the folder could not be locked here (the test should skip). */
   bool Locked() const { return locked; }

private:
   std::string folder;
   bool locked = false;
   bool immutable = false;
};

/* args run without a shell, output discarded; TRUE when the program exited with 0. */
bool RunQuietly(const std::vector<std::string> &args);

}  // namespace ombrel_test

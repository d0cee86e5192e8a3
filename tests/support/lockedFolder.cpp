/*
 * Denies changes in a folder from a LockedFolder's construction to its destruction, by mode bits
 * for a normal user and, since those do not stop root, by the immutable flag that RunQuietly sets
 * and clears through chattr.
 */
#include "support/lockedFolder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ombrel_test {

// True only when the program started, was waited for and exited with 0. A missing program or a
// death by signal gives false, which for root leaves locked false.
bool
RunQuietly(const std::vector<std::string> &args)
{
   std::vector<std::string> copies = args;
   std::vector<char *> argv;
   for (std::string &a : copies) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   for (int fd = 0; fd <= 2; fd++) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
   }
   pid_t pid;
   int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   int status = 0;
   return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0;
}

LockedFolder::LockedFolder(const std::string &folder) : folder(folder)
{
   if (geteuid() != 0) {
      locked = chmod(folder.c_str(), 0555) == 0;
   } else {
      immutable = RunQuietly({"chattr", "+i", folder});
      locked = immutable;
   }
}

LockedFolder::~LockedFolder()
{
   if (immutable) {
      (void)RunQuietly({"chattr", "-i", folder});
   } else if (locked) {
      (void)chmod(folder.c_str(), 0755);
   }
}

}  // namespace ombrel_test

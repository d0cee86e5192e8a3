#include "benchSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "file.h"

extern char **environ;

namespace bench {

namespace {

const int rounds = 3;

/* Makes the file's data durable, as qemu-img does with its output before it exits. */
bool
SyncFile(const char *name, const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY);
   bool ok = fd >= 0 && fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   if (!ok) {
      fprintf(stderr, "%s: fsync: %m\n", name);
   }
   return ok;
}

double
Seconds(std::chrono::steady_clock::duration d)
{
   return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string
MakeScratchDir(const char *name, int argc, char **argv)
{
   const char *tmp = getenv("TMPDIR");
   std::string parent = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
   std::string pattern = parent + "/" + name + "-XXXXXX";
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (mkdtemp(buffer.data()) == nullptr) {
      fprintf(stderr, "%s: mkdtemp: %m\n", name);
      return "";
   }
   return buffer.data();
}

bool
Run(const char *name, const std::vector<std::string> &args)
{
   std::vector<std::string> copy = args;
   std::vector<char *> argv;
   for (std::string &a : copy) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   pid_t pid;
   int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (spawned != 0) {
      fprintf(stderr, "%s: cannot run %s\n", name, args[0].c_str());
      return false;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s: %s failed\n", name, args[0].c_str());
      return false;
   }
   return true;
}

Bool
Quiet(int, void *)
{
   return TRUE;
}

bool
RaceQemu(const Race &race)
{
   double bestOurs = 1e30;
   double bestQemu = 1e30;
   bool ok = true;
   for (int round = 0; ok && round < rounds; round++) {
      sync();
      auto start = std::chrono::steady_clock::now();
      if (!race.convert() || !SyncFile(race.name, race.ours)) {
         return false;
      }
      double t = Seconds(std::chrono::steady_clock::now() - start);
      bestOurs = t < bestOurs ? t : bestOurs;
      printf("round %d ours: %.3f s (%lld MiB written)\n", round + 1, t,
             (long long)(File_GetSize(race.ours.c_str()) >> 20));
      if (round == 0 && race.checkFirst && !race.checkFirst()) {
         return false;
      }
      unlink(race.ours.c_str());

      sync();
      start = std::chrono::steady_clock::now();
      ok = Run(race.name, race.qemuConvert);
      t = Seconds(std::chrono::steady_clock::now() - start);
      bestQemu = t < bestQemu ? t : bestQemu;
      printf("round %d qemu: %.3f s (%lld MiB written)\n", round + 1, t,
             (long long)(File_GetSize(race.theirs.c_str()) >> 20));
      unlink(race.theirs.c_str());
   }
   if (!ok) {
      return false;
   }
   printf("best ours %.3f s, best qemu-img %.3f s\n", bestOurs, bestQemu);
   printf("ratio ours/qemu: %.3f\n", bestOurs / bestQemu);
   return true;
}

}  // namespace bench

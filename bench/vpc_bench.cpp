/*
 * vpc_bench [folder]: converts a 4 GiB dynamic Virtual PC disk, half of its blocks
 * allocated, into a monolithicSparse VMDK disk, once through the importer's Virtual PC disk
 * and once with `qemu-img convert -f vpc -O vmdk` of the same file, in the same run. Each
 * side runs several times in alternation (so both see the same page cache) and keeps its
 * best time. qemu-img flushes its output before it exits, so our time includes an fsync of
 * ours; each timed run starts with the dirty pages of the previous one written out. The
 * last line is the ratio of the two best times, ours / qemu.
 *
 * The files go to folder (default: $TMPDIR or /tmp) and are removed at the end; about
 * 6 GiB must be free there.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diskLib.h"
#include "file.h"
#include "foreignVmImport/vpcDisk.h"

extern char **environ;

namespace {

const int rounds = 3;
const uint64 diskBytes = 4ull << 30;
const uint64 blockBytes = 2ull << 20;   /* the dynamic disk's block */

bool
Run(const std::vector<std::string> &args)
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
      fprintf(stderr, "vpc_bench: cannot run %s\n", args[0].c_str());
      return false;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "vpc_bench: %s failed\n", args[0].c_str());
      return false;
   }
   return true;
}

/* The source: every other block written with its own pattern, so no block is all zeros. */
bool
MakeSource(const std::string &base)
{
   if (!Run({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic,force_size=on",
             base, std::to_string(diskBytes)})) {
      return false;
   }
   std::vector<std::string> args = {"qemu-io", "-f", "vpc"};
   for (uint64 block = 0; block < diskBytes / blockBytes; block += 2) {
      args.push_back("-c");
      args.push_back("write -P " + std::to_string(1 + block % 250) + " " +
                     std::to_string(block * blockBytes) + " " + std::to_string(blockBytes));
   }
   args.push_back(base);
   return Run(args);
}

Bool
Quiet(int, void *)
{
   return TRUE;
}

/* Makes the file's data durable, as qemu-img does with its output before it exits. */
bool
SyncFile(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY);
   bool ok = fd >= 0 && fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   if (!ok) {
      perror("vpc_bench: fsync");
   }
   return ok;
}

double
Seconds(std::chrono::steady_clock::duration d)
{
   return std::chrono::duration<double>(d).count();
}

}  // namespace

int
main(int argc, char **argv)
{
   const char *tmp = getenv("TMPDIR");
   std::string parent = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
   std::string pattern = parent + "/vpc_bench-XXXXXX";
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (mkdtemp(buffer.data()) == nullptr) {
      perror("vpc_bench: mkdtemp");
      return 1;
   }
   const std::string dir = buffer.data();
   const std::string package = dir + "/Disk.vhdp";
   const std::string base = package + "/BaseDrive.vhd";
   const std::string ours = dir + "/ours.vmdk";
   const std::string theirs = dir + "/qemu.vmdk";

   int result = 1;
   mkdir(package.c_str(), 0777);
   if (DiskLib_Init() && MakeSource(base)) {
      printf("source: %s, %llu MiB virtual, %lld MiB in the file\n", base.c_str(),
             (unsigned long long)(diskBytes >> 20), (long long)(File_GetSize(base.c_str()) >> 20));
      double bestOurs = 1e30;
      double bestQemu = 1e30;
      bool ok = true;
      ImportOptions options = {FALSE, FALSE, FALSE};   /* monolithicSparse */
      for (int round = 0; ok && round < rounds; round++) {
         sync();
         auto start = std::chrono::steady_clock::now();
         try {
            VpcDisk(package).ConvertToVmdk(ours.c_str(), options, Quiet, nullptr);
         } catch (const ImportException &e) {
            fprintf(stderr, "vpc_bench: conversion failed with status %d\n", e.status);
            ok = false;
            break;
         }
         if (!SyncFile(ours)) {
            ok = false;
            break;
         }
         double t = Seconds(std::chrono::steady_clock::now() - start);
         bestOurs = t < bestOurs ? t : bestOurs;
         printf("round %d ours: %.3f s (%lld MiB written)\n", round + 1, t,
                (long long)(File_GetSize(ours.c_str()) >> 20));
         /* A fast wrong copy proves nothing: the first one is checked (untimed). */
         if (round == 0 && !Run({"qemu-img", "compare", "-q", "-f", "vpc", base, "-F", "vmdk",
                                 ours})) {
            ok = false;
            break;
         }
         unlink(ours.c_str());

         sync();
         start = std::chrono::steady_clock::now();
         ok = Run({"qemu-img", "convert", "-f", "vpc", "-O", "vmdk", base, theirs});
         t = Seconds(std::chrono::steady_clock::now() - start);
         bestQemu = t < bestQemu ? t : bestQemu;
         printf("round %d qemu: %.3f s (%lld MiB written)\n", round + 1, t,
                (long long)(File_GetSize(theirs.c_str()) >> 20));
         unlink(theirs.c_str());
      }
      if (ok) {
         printf("best ours %.3f s, best qemu-img %.3f s\n", bestOurs, bestQemu);
         printf("ratio ours/qemu: %.3f\n", bestOurs / bestQemu);
         result = 0;
      }
      DiskLib_Exit();
   }
   File_DeleteDirectoryTree(dir.c_str());
   return result;
}

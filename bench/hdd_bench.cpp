/*
 * hdd_bench [folder]: converts a 4 GiB expanding Parallels disk, every other track
 * allocated, into a monolithicSparse VMDK disk, once through the importer's Parallels disk
 * and once with `qemu-img convert -f parallels -O vmdk` of the same file, in the same run.
 * Each side runs several times in alternation (so both see the same page cache) and keeps
 * its best time. The last line is the ratio of the two best times, ours / qemu.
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
#include <cstring>
#include <string>
#include <vector>

#include "diskLib.h"
#include "file.h"
#include "foreignVmImport/parallelsDisk.h"

extern char **environ;

namespace {

const int rounds = 3;
/* The usual geometry of the format: 16 heads, 63 sectors per track; 4 GiB in all, so the
 * capacity ends 32 sectors past the last whole cylinder. */
const uint32 heads = 16;
const uint32 sectorsPerTrack = 63;
const uint32 totalSectors = 4u << 21;
const uint32 cylinders = totalSectors / (heads * sectorsPerTrack);
const uint32 tracks = (totalSectors + sectorsPerTrack - 1) / sectorsPerTrack;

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
      fprintf(stderr, "hdd_bench: cannot run %s\n", args[0].c_str());
      return false;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "hdd_bench: %s failed\n", args[0].c_str());
      return false;
   }
   return true;
}

void
PutLE32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

/* The source: header, bitmap, then every even track with data of its own. */
bool
MakeSource(const std::string &path)
{
   const size_t trackBytes = (size_t)sectorsPerTrack * 512;
   std::vector<uint8> head((64 + (size_t)tracks * 4 + 511) / 512 * 512, 0);
   memcpy(head.data(), "WithoutFreeSpace", 16);
   PutLE32(&head[16], 2);
   PutLE32(&head[20], heads);
   PutLE32(&head[24], cylinders);
   PutLE32(&head[28], sectorsPerTrack);
   PutLE32(&head[32], tracks);
   PutLE32(&head[36], totalSectors);
   uint32 sector = (uint32)(head.size() / 512);
   for (uint32 t = 0; t < tracks; t += 2) {
      PutLE32(&head[64 + 4 * (size_t)t], sector);
      sector += sectorsPerTrack;
   }

   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      perror("hdd_bench: source");
      return false;
   }
   bool ok = fwrite(head.data(), 1, head.size(), f) == head.size();
   std::vector<uint64> track(trackBytes / 8);
   for (uint32 t = 0; ok && t < tracks; t += 2) {
      for (size_t i = 0; i < track.size(); i++) {
         track[i] = ((uint64)t << 32 | i) * 0x9E3779B97F4A7C15ull;
      }
      ok = fwrite(track.data(), 1, trackBytes, f) == trackBytes;
   }
   ok = fclose(f) == 0 && ok;
   if (!ok) {
      perror("hdd_bench: writing the source");
   }
   return ok;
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
      perror("hdd_bench: fsync");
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
   std::string pattern = parent + "/hdd_bench-XXXXXX";
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (mkdtemp(buffer.data()) == nullptr) {
      perror("hdd_bench: mkdtemp");
      return 1;
   }
   const std::string dir = buffer.data();
   const std::string source = dir + "/disk.hdd";
   const std::string ours = dir + "/ours.vmdk";
   const std::string theirs = dir + "/qemu.vmdk";

   int result = 1;
   if (DiskLib_Init() && MakeSource(source)) {
      printf("source: %s, %llu MiB virtual, %lld MiB in the file\n", source.c_str(),
             (unsigned long long)totalSectors >> 11,
             (long long)(File_GetSize(source.c_str()) >> 20));
      double bestOurs = 1e30;
      double bestQemu = 1e30;
      bool ok = true;
      ImportOptions options = {FALSE, FALSE, FALSE};   /* monolithicSparse */
      for (int round = 0; ok && round < rounds; round++) {
         sync();
         auto start = std::chrono::steady_clock::now();
         try {
            ParallelsDisk(source).ConvertToVmdk(ours.c_str(), options, Quiet, nullptr);
         } catch (const ImportException &e) {
            fprintf(stderr, "hdd_bench: conversion failed with status %d\n", e.status);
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
         unlink(ours.c_str());

         sync();
         start = std::chrono::steady_clock::now();
         ok = Run({"qemu-img", "convert", "-f", "parallels", "-O", "vmdk", source, theirs});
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

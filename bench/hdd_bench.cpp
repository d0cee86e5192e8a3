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
#include <cstdio>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "diskLib.h"
#include "file.h"
#include "foreignVmImport/parallelsDisk.h"

namespace {

/* 4 GiB in all, so the capacity ends 32 sectors past the last whole cylinder of the usual
 * geometry (16 heads, 63 sectors per track). */
const uint32 totalSectors = 4u << 21;

}  // namespace

int
main(int argc, char **argv)
{
   const std::string dir = bench::MakeScratchDir("hdd_bench", argc, argv);
   if (dir.empty()) {
      return 1;
   }
   const std::string source = dir + "/disk.hdd";

   int result = 1;
   if (DiskLib_Init() &&
       bench::WriteExpandingHdd("hdd_bench", source, totalSectors,
                                [](uint32 track) { return track % 2 == 0; })) {
      printf("source: %s, %llu MiB virtual, %lld MiB in the file\n", source.c_str(),
             (unsigned long long)totalSectors >> 11,
             (long long)(File_GetSize(source.c_str()) >> 20));
      bench::Race race;
      race.name = "hdd_bench";
      race.ours = dir + "/ours.vmdk";
      race.theirs = dir + "/qemu.vmdk";
      race.convert = [&] {
         ImportOptions options = {FALSE, FALSE, FALSE};   /* monolithicSparse */
         try {
            ParallelsDisk(source).ConvertToVmdk(race.ours.c_str(), options, bench::Quiet,
                                                nullptr);
         } catch (const ImportException &e) {
            fprintf(stderr, "hdd_bench: conversion failed with status %d\n", e.status);
            return false;
         }
         return true;
      };
      race.qemuConvert = {"qemu-img", "convert", "-f", "parallels", "-O", "vmdk", source,
                          race.theirs};
      result = bench::RaceQemu(race) ? 0 : 1;
      DiskLib_Exit();
   }
   File_DeleteDirectoryTree(dir.c_str());
   return result;
}

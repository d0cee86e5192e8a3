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
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "diskLib.h"
#include "file.h"
#include "foreignVmImport/vpcDisk.h"

namespace {

const uint64 diskBytes = 4ull << 30;
const uint64 blockBytes = 2ull << 20;   /* the dynamic disk's block */

/* The source: every other block written with its own pattern, so no block is all zeros. */
bool
MakeSource(const std::string &base)
{
   if (!bench::Run("vpc_bench", {"qemu-img", "create", "-q", "-f", "vpc", "-o",
                                 "subformat=dynamic,force_size=on", base,
                                 std::to_string(diskBytes)})) {
      return false;
   }
   std::vector<std::string> args = {"qemu-io", "-f", "vpc"};
   for (uint64 block = 0; block < diskBytes / blockBytes; block += 2) {
      args.push_back("-c");
      args.push_back("write -P " + std::to_string(1 + block % 250) + " " +
                     std::to_string(block * blockBytes) + " " + std::to_string(blockBytes));
   }
   args.push_back(base);
   return bench::Run("vpc_bench", args);
}

}  // namespace

int
main(int argc, char **argv)
{
   const std::string dir = bench::MakeScratchDir("vpc_bench", argc, argv);
   if (dir.empty()) {
      return 1;
   }
   const std::string package = dir + "/Disk.vhdp";
   const std::string base = package + "/BaseDrive.vhd";

   int result = 1;
   mkdir(package.c_str(), 0777);
   if (DiskLib_Init() && MakeSource(base)) {
      printf("source: %s, %llu MiB virtual, %lld MiB in the file\n", base.c_str(),
             (unsigned long long)(diskBytes >> 20), (long long)(File_GetSize(base.c_str()) >> 20));
      bench::Race race;
      race.name = "vpc_bench";
      race.ours = dir + "/ours.vmdk";
      race.theirs = dir + "/qemu.vmdk";
      race.convert = [&] {
         ImportOptions options = {FALSE, FALSE, FALSE};   /* monolithicSparse */
         try {
            VpcDisk(package).ConvertToVmdk(race.ours.c_str(), options, bench::Quiet, nullptr);
         } catch (const ImportException &e) {
            fprintf(stderr, "vpc_bench: conversion failed with status %d\n", e.status);
            return false;
         }
         return true;
      };
      race.qemuConvert = {"qemu-img", "convert", "-f", "vpc", "-O", "vmdk", base, race.theirs};
      /* A fast wrong copy proves nothing. */
      race.checkFirst = [&] {
         return bench::Run("vpc_bench",
                           {"qemu-img", "compare", "-q", "-f", "vpc", base, "-F", "vmdk",
                            race.ours});
      };
      result = bench::RaceQemu(race) ? 0 : 1;
      DiskLib_Exit();
   }
   File_DeleteDirectoryTree(dir.c_str());
   return result;
}

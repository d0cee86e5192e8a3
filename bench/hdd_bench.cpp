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
#include <cstring>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "diskLib.h"
#include "file.h"
#include "foreignVmImport/parallelsDisk.h"

namespace {

/* The usual geometry of the format: 16 heads, 63 sectors per track; 4 GiB in all, so the
 * capacity ends 32 sectors past the last whole cylinder. */
const uint32 heads = 16;
const uint32 sectorsPerTrack = 63;
const uint32 totalSectors = 4u << 21;
const uint32 cylinders = totalSectors / (heads * sectorsPerTrack);
const uint32 tracks = (totalSectors + sectorsPerTrack - 1) / sectorsPerTrack;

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
   if (DiskLib_Init() && MakeSource(source)) {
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

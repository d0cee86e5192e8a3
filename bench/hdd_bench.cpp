/*
 * hdd_bench [folder]: converts 4 GiB expanding Parallels disks, every other track (or
 * cluster) allocated, into monolithicSparse VMDK disks, once through the importer's
 * Parallels disk and once with `qemu-img convert -f parallels -O vmdk` of the same file, in
 * the same run. Two sources, one after the other:
 *  1. the geometry the format was first read for: 16 heads, 63 sectors per track, one
 *     bitmap entry per track, data right after the bitmap;
 *  2. the layout real products write: 2048-sector (1 MiB) clusters in the header's
 *     sectors-per-track field, 16 heads, a header geometry far beyond the capacity, data
 *     from the first cluster boundary on.
 * Each side runs several times in alternation (so both see the same page cache) and keeps
 * its best time. Each source ends with the ratio of the two best times, ours / qemu; the
 * last line is that of the 2048-sector clusters.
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

const uint32 totalSectors = 4u << 21;   /* 4 GiB */

/* An expanding source: its header fields and where its data starts. */
struct Source {
   const char *label;
   uint32 heads;
   uint32 cylinders;
   uint32 clusterSectors;   /* the header's sectors per track */
   bool alignData;          /* data from a cluster boundary on, as real images have it */

   uint32 Entries() const { return (totalSectors + clusterSectors - 1) / clusterSectors; }
};

/* 16/63: the capacity ends 32 sectors past the last whole cylinder. */
const Source tracks63 = {"16 heads, 63 sectors per track", 16, totalSectors / (16 * 63), 63,
                         false};
/* As Parallels Desktop writes it: cylinders counted in 16 x 32 sectors. */
const Source clusters2048 = {"2048-sector clusters, header geometry beyond the capacity", 16,
                             totalSectors / (16 * 32), 2048, true};

void
PutLE32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

/* The source: header, bitmap, then every even cluster with data of its own. */
bool
MakeSource(const Source &source, const std::string &path)
{
   const uint32 entries = source.Entries();
   const size_t clusterBytes = (size_t)source.clusterSectors * 512;
   size_t headBytes = (64 + (size_t)entries * 4 + 511) / 512 * 512;
   if (source.alignData) {
      headBytes = (headBytes + clusterBytes - 1) / clusterBytes * clusterBytes;
   }
   std::vector<uint8> head(headBytes, 0);
   memcpy(head.data(), "WithoutFreeSpace", 16);
   PutLE32(&head[16], 2);
   PutLE32(&head[20], source.heads);
   PutLE32(&head[24], source.cylinders);
   PutLE32(&head[28], source.clusterSectors);
   PutLE32(&head[32], entries);
   PutLE32(&head[36], totalSectors);
   if (source.alignData) {
      PutLE32(&head[48], (uint32)(headBytes / 512));
   }
   uint32 sector = (uint32)(head.size() / 512);
   for (uint32 t = 0; t < entries; t += 2) {
      PutLE32(&head[64 + 4 * (size_t)t], sector);
      sector += source.clusterSectors;
   }

   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      perror("hdd_bench: source");
      return false;
   }
   bool ok = fwrite(head.data(), 1, head.size(), f) == head.size();
   std::vector<uint64> cluster(clusterBytes / 8);
   for (uint32 t = 0; ok && t < entries; t += 2) {
      for (size_t i = 0; i < cluster.size(); i++) {
         cluster[i] = ((uint64)t << 32 | i) * 0x9E3779B97F4A7C15ull;
      }
      ok = fwrite(cluster.data(), 1, clusterBytes, f) == clusterBytes;
   }
   ok = fclose(f) == 0 && ok;
   if (!ok) {
      perror("hdd_bench: writing the source");
   }
   return ok;
}

/* One source against qemu-img; the source is removed afterwards. */
bool
RaceSource(const Source &source, const std::string &dir)
{
   const std::string path = dir + "/disk.hdd";
   printf("== %s\n", source.label);
   bool ok = MakeSource(source, path);
   if (ok) {
      printf("source: %s, %llu MiB virtual, %lld MiB in the file\n", path.c_str(),
             (unsigned long long)totalSectors >> 11, (long long)(File_GetSize(path.c_str()) >> 20));
      bench::Race race;
      race.name = "hdd_bench";
      race.ours = dir + "/ours.vmdk";
      race.theirs = dir + "/qemu.vmdk";
      race.convert = [&] {
         ImportOptions options = {FALSE, FALSE, FALSE};   /* monolithicSparse */
         try {
            ParallelsDisk(path).ConvertToVmdk(race.ours.c_str(), options, bench::Quiet,
                                              nullptr);
         } catch (const ImportException &e) {
            fprintf(stderr, "hdd_bench: conversion failed with status %d\n", e.status);
            return false;
         }
         return true;
      };
      race.qemuConvert = {"qemu-img", "convert", "-f", "parallels", "-O", "vmdk", path,
                          race.theirs};
      ok = bench::RaceQemu(race);
   }
   (void)File_UnlinkIfExists(path.c_str());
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
   int result = 1;
   if (DiskLib_Init()) {
      bool ok = RaceSource(tracks63, dir);
      ok = RaceSource(clusters2048, dir) && ok;
      result = ok ? 0 : 1;
      DiskLib_Exit();
   }
   File_DeleteDirectoryTree(dir.c_str());
   return result;
}

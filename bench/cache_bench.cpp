/*
 * cache_bench [folder]: the page cache against no cache on one sparse disk opened uncached
 * (the "Unbuf" back end, as every data open is), in the same run. Three workloads run with
 * the default cache and with cacheSize 0, alternating, several rounds, best times kept:
 * sequential 4 KiB reads of 64 MiB, 4 KiB re-reads in random order within a 1 MiB set, and
 * the importer's 32 KiB track writes over 64 MiB. Each line prints the ratio of the best
 * times, cached / uncached (below 1: the cache is faster); the sequential-read ratio is
 * last. Uncached I/O needs a file system that takes it (not tmpfs); there the extent falls
 * back to buffered I/O and the reads measure the system cache instead.
 *
 * The disk (128 MiB, every grain written) goes to folder (default: $TMPDIR or /tmp) and is
 * removed at the end.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "disklib/diskLibInt.h"

namespace {

const char *const kName = "cache_bench";
const int kRounds = 5;
const uint64 kDiskSectors = 128ull << 11;   /* 128 MiB */
const uint64 kSpanSectors = 64ull << 11;    /* 64 MiB read or written per workload */
const uint64 kSetSectors = 2048;            /* the 1 MiB re-read set */
const int kSetPasses = 64;

/* The chain module is reached weakly by the library; this program needs it. */
const DiskChainOpsTable *volatile chainModule = &DiskChainOps;

bool
MakeDisk(const std::string &path)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.descriptorFile = path.c_str();
   p.u.sparse.capacity = kDiskSectors;
   p.u.sparse.grainSize = 128;
   DiskLibHandle h = NULL;
   if (DISKLIB_FAILED(DiskLib_Create(&p, NULL, NULL)) ||
       DISKLIB_FAILED(DiskLib_Open(path.c_str(), 0, NULL, &h))) {
      fprintf(stderr, "%s: cannot make %s\n", kName, path.c_str());
      return false;
   }
   std::vector<uint8> chunk(2048 * 512);
   bool ok = true;
   for (uint64 s = 0; ok && s < kDiskSectors; s += 2048) {
      for (size_t k = 0; k < chunk.size(); k++) {
         chunk[k] = (uint8)(s + k * 31);
      }
      ok = !DISKLIB_FAILED(DiskLib_Write(h, s, 2048, chunk.data(), NULL, NULL));
   }
   ok = !DISKLIB_FAILED(DiskLib_Close(h)) && ok;
   if (!ok) {
      fprintf(stderr, "%s: writing %s failed\n", kName, path.c_str());
   }
   return ok;
}

typedef std::function<bool(DiskLibHandle, uint8 *)> Workload;

bool
SequentialReads(DiskLibHandle h, uint8 *buf)
{
   for (uint64 s = 0; s < kSpanSectors; s += 8) {
      if (DISKLIB_FAILED(DiskLib_Read(h, s, 8, buf, NULL, NULL))) {
         return false;
      }
   }
   return true;
}

bool
SetRereads(DiskLibHandle h, uint8 *buf)
{
   std::vector<uint64> order;
   for (uint64 s = 0; s < kSetSectors; s += 8) {
      order.push_back(kDiskSectors / 2 + s);
   }
   std::mt19937 rng(5);
   for (int pass = 0; pass < kSetPasses; pass++) {
      std::shuffle(order.begin(), order.end(), rng);
      for (uint64 s : order) {
         if (DISKLIB_FAILED(DiskLib_Read(h, s, 8, buf, NULL, NULL))) {
            return false;
         }
      }
   }
   return true;
}

bool
TrackWrites(DiskLibHandle h, uint8 *buf)
{
   for (uint64 s = 0; s < kSpanSectors; s += 64) {
      if (DISKLIB_FAILED(DiskLib_Write(h, s, 64, buf, NULL, NULL))) {
         return false;
      }
   }
   return true;
}

/* One timed run of work on a fresh open with the given cache size; < 0 on failure. */
double
TimeOnce(const std::string &path, uint64 cacheSize, const Workload &work)
{
   DiskLibGetOptions()->cacheSize = cacheSize;
   DiskLibHandle h = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), 0, NULL, &h))) {
      fprintf(stderr, "%s: cannot open %s\n", kName, path.c_str());
      return -1;
   }
   if ((h->dataCache != NULL) != (cacheSize != 0)) {
      fprintf(stderr, "%s: the open did not %s a page cache\n", kName,
              cacheSize != 0 ? "make" : "skip");
      DiskLib_Close(h);
      return -1;
   }
   void *buf = NULL;
   if (posix_memalign(&buf, 4096, 64 * 512) != 0) {
      DiskLib_Close(h);
      return -1;
   }
   memset(buf, 0xA5, 64 * 512);
   auto start = std::chrono::steady_clock::now();
   bool ok = work(h, (uint8 *)buf);
   double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                       .count();
   ok = !DISKLIB_FAILED(DiskLib_Close(h)) && ok;
   free(buf);
   if (!ok) {
      fprintf(stderr, "%s: a request failed\n", kName);
      return -1;
   }
   return seconds;
}

bool
Compare(const std::string &path, const char *what, const Workload &work)
{
   const uint64 cached = DiskLibGetOptions()->cacheSize;
   double best[2] = {1e30, 1e30};
   for (int round = 0; round < kRounds; round++) {
      for (int side = 0; side < 2; side++) {
         double t = TimeOnce(path, side == 0 ? cached : 0, work);
         if (t < 0) {
            return false;
         }
         best[side] = std::min(best[side], t);
      }
   }
   DiskLibGetOptions()->cacheSize = cached;
   printf("%s: %s: cached %.3f s, uncached %.3f s, ratio cached/uncached: %.3f\n", kName, what,
          best[0], best[1], best[0] / best[1]);
   return true;
}

}  // namespace

int
main(int argc, char **argv)
{
   std::string dir = bench::MakeScratchDir(kName, argc, argv);
   if (dir.empty() || !DiskLib_Init()) {
      return 1;
   }
   std::string path = dir + "/cached.vmdk";
   bool ok = MakeDisk(path) && Compare(path, "32 KiB track writes", TrackWrites) &&
             Compare(path, "4 KiB re-reads of a 1 MiB set", SetRereads) &&
             Compare(path, "sequential 4 KiB reads", SequentialReads);
   DiskLib_Exit();
   unlink(path.c_str());
   rmdir(dir.c_str());
   return ok ? 0 : 1;
}

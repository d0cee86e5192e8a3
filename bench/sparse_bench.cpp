/*
 * sparse_bench [folder]: writes a 2 GiB monolithicSparse disk through the disk library,
 * every other MiB of it (so half of it is allocated), then reads the whole disk back, and
 * does the same with a raw file of the same 2 GiB of bytes written and read sequentially,
 * in the same run. Each side runs several times in alternation and keeps its best times.
 * Reads run from the page cache, so both sides measure the software rather than the
 * device; but how a file was written shapes its cached pages (the library's grain-sized
 * appends leave a layout that plain read(2) copies measurably slower than the one left by
 * 1 MiB writes), so before the reads every file is written back, dropped from the cache
 * and read once sequentially: each side then reads pages cached the same way. The disk is
 * opened buffered ("Simple" back end) as the raw file is.
 * Reading the whole disk includes its holes, which cost no I/O; so the data alone is also
 * compared: the allocated half read through the library against a raw file of just
 * those bytes. The last line is that ratio of the best read times, ours / raw.
 *
 * The files go to folder (default: $TMPDIR or /tmp) and are removed at the end; about
 * 4.5 GiB must be free there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "benchSupport.h"

namespace {

const int rounds = 5;
const uint64 diskSectors = 4ull << 20;   /* 2 GiB */
const uint64 chunkSectors = 2048;        /* 1 MiB */

/* The chain module is reached weakly by the library; this program needs it. */
const DiskChainOpsTable *volatile chainModule = &DiskChainOps;

using bench::Seconds;

bool
Allocated(uint64 index)
{
   return index % 2 == 0;
}

/* Writes the disk through the library; false on failure. */
bool
WriteOurs(const std::string &path, double *seconds)
{
   unlink(path.c_str());
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.descriptorFile = path.c_str();
   p.u.sparse.capacity = diskSectors;
   p.u.sparse.grainSize = 128;
   auto start = std::chrono::steady_clock::now();
   if (DISKLIB_FAILED(DiskLib_Create(&p, NULL, NULL))) {
      fprintf(stderr, "sparse_bench: create failed\n");
      return false;
   }
   DiskLibHandle h = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_FLAG_BUFFERED_IO, NULL, &h))) {
      fprintf(stderr, "sparse_bench: open failed\n");
      return false;
   }
   std::vector<uint8> chunk(chunkSectors * 512);
   bool ok = true;
   for (uint64 i = 0; ok && i < diskSectors / chunkSectors; i++) {
      if (Allocated(i)) {
         bench::FillChunk(&chunk, i);
         ok = !DISKLIB_FAILED(DiskLib_Write(h, i * chunkSectors, chunkSectors, chunk.data(),
                                            NULL, NULL));
      }
   }
   ok = !DISKLIB_FAILED(DiskLib_Close(h)) && ok;
   *seconds = Seconds(std::chrono::steady_clock::now() - start);
   return ok;
}

bool
ReadOurs(const std::string &path, bool dataOnly, double *seconds, uint64 *check)
{
   auto start = std::chrono::steady_clock::now();
   DiskLibHandle h = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY |
                                                    DISKLIB_FLAG_BUFFERED_IO, NULL, &h))) {
      return false;
   }
   std::vector<uint8> chunk(chunkSectors * 512);
   bool ok = true;
   *check = 0;
   for (uint64 i = 0; ok && i < diskSectors / chunkSectors; i++) {
      if (dataOnly && !Allocated(i)) {
         continue;
      }
      ok = !DISKLIB_FAILED(DiskLib_Read(h, i * chunkSectors, chunkSectors, chunk.data(), NULL,
                                        NULL));
      *check += chunk[i % chunk.size()];
   }
   DiskLib_Close(h);
   *seconds = Seconds(std::chrono::steady_clock::now() - start);
   return ok;
}

bool
WriteRaw(const std::string &path, bool dataOnly, double *seconds)
{
   auto start = std::chrono::steady_clock::now();
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   std::vector<uint8> chunk(chunkSectors * 512);
   bool ok = fd >= 0;
   for (uint64 i = 0; ok && i < diskSectors / chunkSectors; i++) {
      if (Allocated(i)) {
         bench::FillChunk(&chunk, i);
      } else if (dataOnly) {
         continue;
      } else {
         std::fill(chunk.begin(), chunk.end(), 0);
      }
      ok = write(fd, chunk.data(), chunk.size()) == (ssize_t)chunk.size();
   }
   ok = fd >= 0 && close(fd) == 0 && ok;
   *seconds = Seconds(std::chrono::steady_clock::now() - start);
   return ok;
}

/*
 * Writes path back, drops it from the page cache and reads it once in 1 MiB pieces, so
 * that the timed reads find it cached as a sequential read leaves it; false on failure.
 */
bool
Settle(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY);
   if (fd < 0) {
      return false;
   }
   bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
   std::vector<uint8> chunk(chunkSectors * 512);
   ssize_t r = 1;
   while (ok && (r = read(fd, chunk.data(), chunk.size())) > 0) {
   }
   close(fd);
   return ok && r == 0;
}

bool
ReadRaw(const std::string &path, bool dataOnly, double *seconds, uint64 *check)
{
   auto start = std::chrono::steady_clock::now();
   int fd = open(path.c_str(), O_RDONLY);
   std::vector<uint8> chunk(chunkSectors * 512);
   bool ok = fd >= 0;
   *check = 0;
   for (uint64 i = 0; ok && i < diskSectors / chunkSectors; i++) {
      if (dataOnly && !Allocated(i)) {
         continue;
      }
      ok = read(fd, chunk.data(), chunk.size()) == (ssize_t)chunk.size();
      *check += chunk[i % chunk.size()];
   }
   if (fd >= 0) {
      close(fd);
   }
   *seconds = Seconds(std::chrono::steady_clock::now() - start);
   return ok;
}

}  // namespace

int
main(int argc, char **argv)
{
   const char *tmp = getenv("TMPDIR");
   std::string parent = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
   std::string pattern = parent + "/sparse_bench-XXXXXX";
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (chainModule == nullptr || mkdtemp(buffer.data()) == nullptr) {
      perror("sparse_bench: mkdtemp");
      return 1;
   }
   const std::string dir = buffer.data();
   const std::string ours = dir + "/ours.vmdk";
   const std::string raw = dir + "/raw.img";
   const std::string rawData = dir + "/data.img";
   const double mib = (double)(diskSectors * 512) / (1 << 20);

   int result = 1;
   if (DiskLib_Init()) {
      double bestWriteOurs = 1e30, bestReadOurs = 1e30, bestWriteRaw = 1e30, bestReadRaw = 1e30;
      double bestDataOurs = 1e30, bestDataRaw = 1e30;
      bool ok = true;
      for (int round = 0; ok && round < rounds; round++) {
         double w = 0, r = 0, rw = 0, rr = 0, d = 0, dr = 0, unused = 0;
         uint64 checkOurs = 0, checkRaw = 0, checkData = 0, checkDataRaw = 0;
         ok = WriteOurs(ours, &w) && WriteRaw(raw, false, &rw) &&
              WriteRaw(rawData, true, &unused) && Settle(ours) && Settle(raw) &&
              Settle(rawData) && ReadOurs(ours, false, &r, &checkOurs) &&
              ReadRaw(raw, false, &rr, &checkRaw) && ReadOurs(ours, true, &d, &checkData) &&
              ReadRaw(rawData, true, &dr, &checkDataRaw);
         if (!ok) {
            fprintf(stderr, "sparse_bench: round %d failed\n", round);
         }
         if (ok && (checkOurs != checkRaw || checkData != checkDataRaw)) {
            fprintf(stderr, "sparse_bench: the disk does not read back what was written\n");
            ok = false;
         }
         bestWriteOurs = std::min(bestWriteOurs, w);
         bestReadOurs = std::min(bestReadOurs, r);
         bestWriteRaw = std::min(bestWriteRaw, rw);
         bestReadRaw = std::min(bestReadRaw, rr);
         bestDataOurs = std::min(bestDataOurs, d);
         bestDataRaw = std::min(bestDataRaw, dr);
      }
      if (ok) {
         printf("disk: %.0f MiB virtual, half allocated, in %.0f MiB of file\n", mib,
                (double)(diskSectors * 512 / 2) / (1 << 20));
         printf("write: library %.0f MiB/s, raw %.0f MiB/s (%.2fx)\n", mib / bestWriteOurs,
                mib / bestWriteRaw, bestWriteOurs / bestWriteRaw);
         printf("read, whole disk: library %.0f MiB/s, raw %.0f MiB/s (%.2fx)\n",
                mib / bestReadOurs, mib / bestReadRaw, bestReadOurs / bestReadRaw);
         printf("read, data only: library %.0f MiB/s, raw %.0f MiB/s\n",
                mib / 2 / bestDataOurs, mib / 2 / bestDataRaw);
         printf("read ratio (library / raw, data only): %.2f\n", bestDataOurs / bestDataRaw);
         result = 0;
      }
      DiskLib_Exit();
   }
   unlink(ours.c_str());
   unlink(raw.c_str());
   unlink(rawData.c_str());
   rmdir(dir.c_str());
   return result;
}

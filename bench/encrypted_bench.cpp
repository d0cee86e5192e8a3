/*
 * encrypted_bench [folder]: writes 1 GiB of data into a new monolithicSparse disk through
 * the disk library and reads it back, once for a plain disk and once for a disk created
 * encrypted (a password ring), in alternation for a few rounds of the same run, keeping
 * each side's best times. Every read is checked against what was written. Both disks are
 * opened buffered ("Simple" back end), so the page cache serves both alike and the
 * difference is the software: the sector cipher and the private buffer of every request.
 * The last line gives the ratios encrypted / plain of the best write and read times.
 *
 * The files go to folder (default: $TMPDIR or /tmp) and are removed at the end; about
 * 2.2 GiB must be free there.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "keySafe.h"
#include "disklib/diskLibInt.h"
#include "keySafe/userRingOps.h"
#include "benchSupport.h"

namespace {

const char *const name = "encrypted_bench";
const int rounds = 3;
const uint64 diskSectors = 2ull << 20;   /* 1 GiB */
const uint64 chunkSectors = 2048;        /* 1 MiB */

/* The chain module is reached weakly by the library; this program needs it. */
const DiskChainOpsTable *volatile chainModule = &DiskChainOps;

using bench::Seconds;

/* Creates the disk (encrypted with ring), writes every chunk and closes it. */
bool
Write(const std::string &path, struct UserRing *ring, double *seconds)
{
   unlink(path.c_str());
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.descriptorFile = path.c_str();
   p.u.sparse.capacity = diskSectors;
   p.u.sparse.grainSize = 128;
   DiskLibEncryptParam *enc = NULL;
   if (ring != NULL) {
      enc = Encryption_NewEncryptParam(TRUE);
      if (enc == NULL) {
         fprintf(stderr, "%s: no cipher\n", name);
         return false;
      }
      Encryption_SetEncryptRing(enc, ring);
      p.encryption = enc;
   }
   auto start = std::chrono::steady_clock::now();
   DiskLibError err = DiskLib_Create(&p, NULL, NULL);
   Encryption_FreeEncryptParam(enc);
   if (DISKLIB_FAILED(err)) {
      fprintf(stderr, "%s: create failed: %s\n", name, DiskLib_Err2String(err));
      return false;
   }
   DiskLibHandle h = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_FLAG_BUFFERED_IO, ring, &h))) {
      fprintf(stderr, "%s: open failed\n", name);
      return false;
   }
   std::vector<uint8> chunk(chunkSectors * 512);
   bool ok = true;
   for (uint64 i = 0; ok && i < diskSectors / chunkSectors; i++) {
      bench::FillChunk(&chunk, i);
      ok = !DISKLIB_FAILED(
         DiskLib_Write(h, i * chunkSectors, chunkSectors, chunk.data(), NULL, NULL));
   }
   ok = !DISKLIB_FAILED(DiskLib_Close(h)) && ok;
   *seconds = Seconds(std::chrono::steady_clock::now() - start);
   if (!ok) {
      fprintf(stderr, "%s: write failed\n", name);
   }
   return ok;
}

/* Reads every chunk back and compares it (outside the timing) with what was written. */
bool
Read(const std::string &path, struct UserRing *ring, double *seconds)
{
   std::vector<uint8> chunk(chunkSectors * 512), expected(chunkSectors * 512);
   std::chrono::steady_clock::duration spent{};
   DiskLibHandle h = NULL;
   auto start = std::chrono::steady_clock::now();
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(),
                                   DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_BUFFERED_IO, ring,
                                   &h))) {
      fprintf(stderr, "%s: open for reading failed\n", name);
      return false;
   }
   bool ok = true;
   for (uint64 i = 0; ok && i < diskSectors / chunkSectors; i++) {
      ok = !DISKLIB_FAILED(
         DiskLib_Read(h, i * chunkSectors, chunkSectors, chunk.data(), NULL, NULL));
      spent += std::chrono::steady_clock::now() - start;
      bench::FillChunk(&expected, i);
      ok = ok && chunk == expected;
      start = std::chrono::steady_clock::now();
   }
   DiskLib_Close(h);
   spent += std::chrono::steady_clock::now() - start;
   *seconds = Seconds(spent);
   if (!ok) {
      fprintf(stderr, "%s: read back failed or differs\n", name);
   }
   return ok;
}

}  // namespace

int
main(int argc, char **argv)
{
   std::string dir = bench::MakeScratchDir(name, argc, argv);
   if (chainModule == nullptr || dir.empty()) {
      return 1;
   }
   if (!DiskLib_Init()) {
      fprintf(stderr, "%s: DiskLib_Init failed\n", name);
      return 1;
   }
   struct UserRing *ring = NULL;
   if (UserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS ||
       UserRing_AddPassword(ring, "bench password") != KEYSAFE_ERROR_SUCCESS) {
      fprintf(stderr, "%s: no password ring\n", name);
      return 1;
   }

   const std::string plain = dir + "/plain.vmdk", encrypted = dir + "/encrypted.vmdk";
   double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};   /* [plain, encrypted][write, read] */
   bool ok = true;
   for (int r = 0; ok && r < rounds; r++) {
      for (int side = 0; ok && side < 2; side++) {
         const std::string &path = side == 0 ? plain : encrypted;
         struct UserRing *key = side == 0 ? NULL : ring;
         double w = 0, rd = 0;
         ok = Write(path, key, &w) && Read(path, key, &rd);
         if (ok) {
            printf("%s: round %d %-9s write %.3f s (%.0f MiB/s), read %.3f s (%.0f MiB/s)\n",
                   name, r + 1, side == 0 ? "plain" : "encrypted", w, 1024 / w, rd,
                   1024 / rd);
            best[side][0] = std::min(best[side][0], w);
            best[side][1] = std::min(best[side][1], rd);
         }
         unlink(path.c_str());
      }
   }
   UserRing_Destroy(ring);
   DiskLib_Exit();
   rmdir(dir.c_str());
   if (!ok) {
      return 1;
   }
   printf("%s: best plain write %.3f s read %.3f s; encrypted write %.3f s read %.3f s\n",
          name, best[0][0], best[0][1], best[1][0], best[1][1]);
   printf("ratio encrypted/plain: write %.2f read %.2f\n", best[1][0] / best[0][0],
          best[1][1] / best[0][1]);
   return 0;
}

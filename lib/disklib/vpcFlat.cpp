/*
 * The Virtual PC fixed disk extent.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vpcFlat.h"
#include "aiomgr/aioMgrFile.h"
#include "link.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

// Serves reads from a fixed VHD through the ExtentOps table at the end, which is how the link and
// chain layers reach it. Open loads the footer, derives the capacity from it and keeps the file
// handle in the extent; the other slots work from that state. A read arrives in RWv, which cuts it
// into runs and hands them to the link layer, and IO queues a run on the file handle. Results of
// both travel through the completion object, so even a refused write is answered with ASYNC.
#define LGPFX "DISKLIB-VPCFLAT: "

namespace {

VpcFlatExtent *
FromObject(DiskLibObject *extent)
{
   // Comparing the ops pointer proves that the object was allocated as a VpcFlatExtent; head is
   // its first member, so the cast is valid.
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT &&
          extent->ops == &VpcFlatExtentOps);
   return (VpcFlatExtent *)extent;
}

} // namespace

// Keeps "not a fixed VHD" apart from "could not be read": the first is success with a NULL footer,
// the second an error. Callers must therefore test both before using the footer.
DiskLibError
VpcFlat_LoadFooter(AIOMgrHandle *aio, VpcFooter **footer)
{
   ASSERT(aio != NULL && footer != NULL);
   *footer = NULL;
   uint64 size = 0;
   AIOMgrError aioErr = AIOMgr_GetSize(aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   // Without this test the offset size - 512 would wrap around for a tiny file. A file of 1049088
   // bytes has its footer at byte 1048576.
   if (size < VPC_FOOTER_BYTES) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   uint8 *bytes = (uint8 *)Util_SafeCalloc(1, VPC_FOOTER_BYTES);
   DiskLibError err = VpcUtil_SyncIO(aio, VPC_FOOTER_BYTES, 0, bytes, size - VPC_FOOTER_BYTES);
   if (!DISKLIB_FAILED(err)) {
      VpcFooter *decoded = (VpcFooter *)Util_SafeCalloc(1, sizeof *decoded);
      Vpc_DecodeFooter(bytes, decoded);
      // The footer passes to the caller only if both the type and the cookie match; otherwise the
      // decoded copy is released here.
      if (decoded->diskType == VPC_DISK_TYPE_FIXED && decoded->cookieOk) {
         *footer = decoded;
      } else {
         free(decoded);
      }
   }
   free(bytes);
   return err;
}

// Folds every failure into FALSE, so a read error looks the same as a file of another format. The
// outputs are written only on TRUE.
Bool
VpcFlat_Probe(AIOMgrHandle *aio, int *out1, int *out2)
{
   VpcFooter *footer = NULL;
   if (DISKLIB_FAILED(VpcFlat_LoadFooter(aio, &footer)) || footer == NULL) {
      return FALSE;
   }
   free(footer);
   if (out1 != NULL) {
      *out1 = 1;
   }
   if (out2 != NULL) {
      *out2 = 1;
   }
   return TRUE;
}

DiskLibError
VpcFlatExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                   const char *baseDirectory, uint32 privSize, uint64 startSector,
                   uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent)
{
   // privSize must be at least 1, and locking and encryption must have been ruled out by the
   // caller. Access, start sector and sector count are ignored, since the size comes from the
   // footer.
   ASSERT(fileInfo != NULL && extent != NULL && privSize >= 1);
   ASSERT(!(flags & DISKLIB_FLAG_LOCK) && dataKey == NULL);
   (void)access;
   (void)startSector;
   (void)numSectors;
   *extent = NULL;

   char *path = NULL;
   AIOMgrHandle *aio = NULL;
   const char *message = "";
   DiskLibError err = VpcUtil_OpenFile(LGPFX, flags, fileInfo, baseDirectory, &path, &aio,
                                       &message);
   if (DISKLIB_FAILED(err)) {
      // Whether path was set tells the two failures apart: without it the file information could
      // not be parsed, with it the file could not be opened.
      Log(LGPFX "\"%s\" : failed to %s (%d): %s\n", path != NULL ? path : fileInfo,
          path != NULL ? "open" : "parse", (int)err, message);
      free(path);
      return err;
   }

   VpcFlatExtent *e = (VpcFlatExtent *)DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, &VpcFlatExtentOps,
                                                          sizeof(VpcFlatExtent), privSize);
   // From here on path and aio belong to the extent, so later failures release them through
   // VpcFlatExtent_Close and not one by one.
   e->path = path;
   e->baseDirectory = Util_SafeStrdup(baseDirectory != NULL ? baseDirectory : "");
   e->aio = aio;

   uint64 fileBytes = 0;
   AIOMgrError aioErr;
   err = VpcFlat_LoadFooter(aio, &e->footer);
   // The order of these branches matters: the footer is dereferenced only once it is known to be
   // there and the file size has been read.
   if (!DISKLIB_FAILED(err) && e->footer == NULL) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      message = "Failed to load header.";
   } else if (!DISKLIB_FAILED(err) &&
              !AIOMGR_ERROR_IS_SUCCESS(aioErr = AIOMgr_GetSize(aio, &fileBytes))) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
      message = "Failed to determine file size.";
   } else if (!DISKLIB_FAILED(err)) {
      // Rounds down to whole sectors. For a current size of 1048576 bytes the capacity is 2048
      // sectors, and the file must hold at least 1049088 bytes. VpcFlat_LoadFooter has already
      // turned down files under 512 bytes, which keeps the subtraction below from wrapping.
      e->capacity = e->footer->currentSize / VPC_SECTOR_BYTES;
      /* A short data part would turn the last sectors into end-of-file errors mid-copy. */
      if (e->footer->currentSize > fileBytes - VPC_FOOTER_BYTES) {
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         message = "The file is shorter than the footer's current size and the footer.";
      }
   }
   if (DISKLIB_FAILED(err)) {
      // Logged before the close, because path is freed by it.
      Log(LGPFX "\"%s\" : failed to open (%d): %s\n", path, (int)err, message);
      (void)VpcFlatExtent_Close(&e->head);
      return err;
   }
   *extent = &e->head;
   return err;
}

// Also used by Open on a partly set up extent, where the footer may still be NULL; free accepts
// that.
DiskLibError
VpcFlatExtent_Close(DiskLibObject *extent)
{
   VpcFlatExtent *e = FromObject(extent);
   if (e->aio != NULL) {
      AIOMgr_Close(e->aio);
   }
   free(e->footer);
   free(e->path);
   free(e->baseDirectory);
   free(e);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

namespace {

/*
 * Where the data part's next change between data and hole lies, at or after sector: the
 * first sector of the other kind (capacity when none comes). A file system that cannot
 * tell holes answers everything as data.
 */
uint64
NextBoundary(int fd, uint64 sector, uint64 capacity, Bool inData)
{
   // SEEK_DATA returns the given offset itself when it already lies in data, and SEEK_HOLE does so
   // when it lies in a hole. The end of the file counts as a hole.
   off_t at = lseek(fd, (off_t)(sector * VPC_SECTOR_BYTES), inData ? SEEK_HOLE : SEEK_DATA);
   if (at < 0) {
      /* ENXIO looking for data: only holes follow; any other failure: data. */
      return !inData && errno == ENXIO ? capacity : (inData ? capacity : sector);
   }
   /* Data starts are rounded down and hole starts up, so no data sector is skipped. */
   uint64 next = inData ? ((uint64)at + VPC_SECTOR_BYTES - 1) / VPC_SECTOR_BYTES
                        : (uint64)at / VPC_SECTOR_BYTES;
   // With a change at byte 1000, a hole start gives (1000 + 511) / 512 = sector 2 and a data start
   // gives 1000 / 512 = sector 1, so the mixed sector 1 counts as data both ways. The limit at
   // capacity keeps the footer, which is data to the file system, out of the answer.
   return MIN(MAX(next, sector), capacity);
}

} // namespace

// Consumes piece: its sectors are split off into runs, and the emptied vector is freed at the end.
// The outcome of a run is reported through completion, never through the return value.
DiskLibError
VpcFlatExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                  IOVector *piece, DiskLibCompletion *completion,
                  struct DiskChainOverride *override, Bool fillReadCache)
{
   VpcFlatExtent *e = FromObject(extent);
   ASSERT(link != NULL && link->kind == DISKLIB_OBJ_LINK);
   ASSERT(chain != NULL && chain->kind == DISKLIB_OBJ_CHAIN);
   ASSERT(piece != NULL && DiskLib_CheckIov(piece) && completion != NULL);
   ASSERT(piece->numSectors > 0);
   if (!piece->read) {
      return VpcUtil_RefuseWrite(piece, completion);
   }
   /*
    * A read without buffer (a copy asking where the data lies) learns the holes of the
    * file, which read as zeros: a fixed disk that is mostly empty is not read whole.
    */
   const Bool noBuffer = piece->numEntries > 0 && piece->entries[0].iov_base == IOV_NO_BUFFER;
   /* The open file's own holes: its path may name another file by now (SetFileName, a file
    * replaced under the disk). */
   const int fd = noBuffer ? AIOMgr_FileDescriptor(e->aio) : -1;
   // With a real buffer fd stays -1, so this initial value holds and the whole piece goes out as a
   // single present run.
   Bool inData = TRUE;
   if (fd >= 0) {
      // If the next data begins exactly at the first sector, the piece starts in data; a later
      // answer means it starts in a hole. Where holes cannot be queried, NextBoundary returns the
      // sector itself, which selects data.
      inData = NextBoundary(fd, piece->startSector, e->capacity, FALSE) == piece->startSector;
   }
   while (piece->numSectors > 0) {
      const uint64 start = piece->startSector;
      const uint64 end = start + piece->numSectors;
      uint64 next = fd >= 0 ? NextBoundary(fd, start, e->capacity, inData) : end;
      // Looking for data from inside a hole can give the current sector again, because data starts
      // are rounded down. Switching to data without consuming anything avoids sending that sector
      // as zeros.
      if (next <= start && !inData) {
         inData = TRUE;   /* data begins inside this sector */
         continue;
      }
      // At least one sector is taken each round, or the loop would not end. If sector 5 starts as
      // a hole but has data further in, SEEK_HOLE answers 5; the run becomes sector 5 alone, and
      // the next round looks again from 6.
      next = MIN(MAX(next, start + 1), end);
      IOVector *run = IOV_Split(piece, next - start, VPC_SECTOR_BYTES);
      DiskLibError err = DiskLinkForwardRun(link, chain, extent, run, completion,
                                            inData ? DISKRUN_PRESENT : DISKRUN_ZERO, override,
                                            fillReadCache);
      ASSERT(DISKLIB_IS_ASYNC(err));
      // Only a first guess for the next round; the check at the top of the loop corrects it if
      // data follows directly.
      inData = !inData;
   }
   IOV_Free(piece);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
VpcFlatExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                 DiskLibCompletion *completion)
{
   VpcFlatExtent *e = FromObject(extent);
   ASSERT(run != NULL && DiskLib_CheckIov(run) && completion != NULL);
   (void)chain;
   if (!run->read) {
      // The refusal completes the run's full byte count, so the request's accounting ends just as
      // it would for a read.
      DiskLink_CompleteIO(completion, run->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   // The sub-I/O ties this run's byte count to the shared completion and is handed to
   // DiskLink_AIOCompletion as its argument when the read ends.
   DiskLinkSubIO *sub = DiskLinkNewSubIO(completion, run->numBytes);
   // Disk sectors map straight to file offsets, as the data part starts at byte 0: sector 3 is
   // read from byte 1536.
   AIOMgrError err = AIOMgr_Queue(e->aio, run->entries, run->numEntries, 0,
                                  run->startSector * VPC_SECTOR_BYTES, run->numBytes, NULL,
                                  DiskLink_AIOCompletion, sub);
   ASSERT(AIOMGR_ERROR_CLASS(err) == AIOMGR_ERROR_ASYNC);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
VpcFlatExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   VpcFlatExtent *e = FromObject(extent);
   ASSERT(info != NULL);
   // Reports the capacity taken from the footer at open. The path may be NULL here after a rename.
   return VpcUtil_NewInfo(e->path, e->aio, e->capacity, EXTENT_VPCFLAT, info);
}

DiskLibError
VpcFlatExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info)
{
   // Changes the recorded name only. Reads go on through the handle opened earlier.
   VpcUtil_SetPath(&FromObject(extent)->path, info);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
VpcFlatExtent_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info)
{
   VpcFlatExtent *e = FromObject(extent);
   ASSERT(info != NULL && e->footer != NULL);
   *info = VpcUtil_NewLegacyInfo(e->capacity);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

Bool
VpcFlatExtent_Poll(DiskLibObject *extent)
{
   VpcFlatExtent *e = FromObject(extent);
   return AIOMgr_Poll(e->aio, 0, 0);
}

// The entries are positional, so their order must follow the members of ExtentOps. The address of
// this table also identifies the type in FromObject, so a copy of it would not pass that
// assertion. Slots this read-only format has no code for take the shared DoNothing functions.
const ExtentOps VpcFlatExtentOps = {
   "vpcFlat",
   VpcFlatExtent_Open,
   VpcFlatExtent_Close,
   VpcFlatExtent_RWv,
   VpcFlatExtent_IO,
   DoNothing_CheckCreateParams,
   DoNothing_CheckCreateSpace,
   DoNothing_Create,
   DoNothing_MakeDescriptorLine,
   DoNothing_GetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset,
   VpcFlatExtent_GetInfo,
   VpcFlatExtent_SetFileName,
   DoNothing_GetFragmentation,
   DoNothing_Defragment,
   DoNothing_Shrink,
   DoNothing_GetAllocatedSectors,
   DoNothing_Check,
   DoNothing_Repair,
   DoNothing_FreeCheckResult,
   VpcFlatExtent_GetLegacyInfo,
   DoNothing_SetLegacyInfo,
   VpcFlatExtent_Poll,
   DoNothing_IOControl,
   DoNothing_IdleFlush,
   DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

/*
 * The zero extent: the head and the link's node, nothing else.
 */
#include <cstdlib>

#include "zeroExtent.h"
#include "link.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// Implements an extent without backing storage, whose reads give zeros and whose writes are
// dropped. ZeroExtent_RWv passes a request to the link as a present run, and ZeroExtent_IO serves
// a run by completing it on the spot. The object holds no handle or buffer, so opening is one
// allocation and closing one free. Methods that take an open extent first check its kind and that
// its table is ZeroExtentOps.
void
AssertZeroExtent(const DiskLibObject *extent)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT &&
          extent->ops == &ZeroExtentOps);
}

} // namespace

DiskLibError
ZeroExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                const char *baseDirectory, uint32 privSize, uint64 startSector,
                uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent)
{
   (void)flags;
   (void)access;
   (void)fileInfo;
   (void)baseDirectory;
   (void)startSector;
   (void)numSectors;
   (void)dataKey;
   // The size passed is that of the bare DiskLibObject, as this extent has no fields of its own;
   // privSize is handed on for the caller's private part.
   ASSERT(extent != NULL);
   *extent = DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, &ZeroExtentOps, sizeof(DiskLibObject),
                                privSize);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
ZeroExtent_Close(DiskLibObject *extent)
{
   AssertZeroExtent(extent);
   free(extent);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
ZeroExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
               IOVector *piece, DiskLibCompletion *completion,
               struct DiskChainOverride *override, Bool fillReadCache)
{
   AssertZeroExtent(extent);
   // The piece is not split, because every sector has the same answer. The result of the
   // forwarding is dropped and ASYNC returned, so callers must look to the completion for the
   // outcome.
   ASSERT(link != NULL && chain != NULL && piece != NULL && completion != NULL);
   (void)DiskLinkForwardRun(link, chain, extent, piece, completion, DISKRUN_PRESENT,
                            override, fillReadCache);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
ZeroExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
              DiskLibCompletion *completion)
{
   AssertZeroExtent(extent);
   ASSERT(run != NULL && completion != NULL);
   (void)chain;
   if (run->read) {
      IOV_Zero(run);
   } else {
      // A write is still completed below as a success with its full byte count, so the requester
      // sees no error, only the log shows it.
      Log("DISKLIB-ZERO  : Writing to Zero extent!\n");
   }
   // Completion happens inside this call, before ASYNC is returned, so a caller must be ready for
   // its completion to run first.
   DiskLink_CompleteIO(completion, run->numBytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
ZeroExtent_MakeDescriptorLine(const struct DiskLibExtentCreateParam *param,
                              const char *baseDirectory, char **line)
{
   (void)param;
   (void)baseDirectory;
   ASSERT(line != NULL);
   *line = Util_SafeStrdup("ZERO\n");
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
ZeroExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   AssertZeroExtent(extent);
   ASSERT(info != NULL);
   // Zeroed memory supplies the NULL file name and the zero sizes.
   ExtentInfo *record = (ExtentInfo *)Util_SafeCalloc(1, sizeof *record);
   record->type = EXTENT_ZERO;
   *info = record;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

Bool
ZeroExtent_Poll(DiskLibObject *extent)
{
   AssertZeroExtent(extent);
   // ZeroExtent_IO leaves no request open, so there is nothing to drive forward.
   return FALSE;
}

// The entries are matched by position, so their order must follow the fields of ExtentOps. The
// address of this table also identifies a zero extent in AssertZeroExtent.
const ExtentOps ZeroExtentOps = {
   "Zero",
   ZeroExtent_Open,
   ZeroExtent_Close,
   ZeroExtent_RWv,
   ZeroExtent_IO,
   DoNothing_CheckCreateParams,
   DoNothing_CheckCreateSpace,
   DoNothing_Create,
   ZeroExtent_MakeDescriptorLine,
   DoNothing_GetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset,
   ZeroExtent_GetInfo,
   DoNothing_SetFileName,
   DoNothing_GetFragmentation,
   DoNothing_Defragment,
   DoNothing_Shrink,
   DoNothing_GetAllocatedSectors,
   DoNothing_Check,
   DoNothing_Repair,
   DoNothing_FreeCheckResult,
   DoNothing_GetLegacyInfo,
   DoNothing_SetLegacyInfo,
   ZeroExtent_Poll,
   DoNothing_IOControl,
   DoNothing_IdleFlush,
   DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

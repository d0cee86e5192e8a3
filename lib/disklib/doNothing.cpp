/*
 * The shared default extent operations: what a format puts in every slot it has nothing of
 * its own for. The fatal ones guard slots that only the formats with text descriptors of
 * their own (sparse) or with legacy headers are ever asked for.
 */
#include <stdlib.h>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "extentOps.h"
#include "link.h"

// Accepts whatever it is given: param is never read, so a format with rules of its own for sizes
// or types needs its own check in this slot.
DiskLibError
DoNothing_CheckCreateParams(const struct DiskLibExtentCreateParam *param)
{
   (void)param;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Adds nothing to spaceList and overwrites *enough with TRUE whatever it held before, so the
// answer is not combined with an earlier one.
void
DoNothing_CheckCreateSpace(const struct DiskLibExtentCreateParam *param,
                           struct DiskLibSpaceNode **spaceList, Bool *enough)
{
   (void)param;
   (void)spaceList;
   ASSERT(enough != NULL);
   *enough = TRUE;
}

// Makes no file and leaves progress untouched. param is only checked for NULL; its contents have
// no influence on the result.
DiskLibError
DoNothing_Create(const struct DiskLibExtentCreateParam *param, struct CryptoSector *dataKey,
                 uint64 startSector, DiskLibProgressRecord *progress)
{
   (void)dataKey;
   (void)startSector;
   (void)progress;
   ASSERT(param != NULL);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Has no return statement and never sets *line, so it depends on NOT_REACHED not coming back.
DiskLibError
DoNothing_MakeDescriptorLine(const struct DiskLibExtentCreateParam *param,
                             const char *baseDirectory, char **line)
{
   (void)param;
   (void)baseDirectory;
   (void)line;
   NOT_REACHED();
}

// Hands out a heap copy rather than a literal, so the caller can free the result just as it would
// a real name.
char *
DoNothing_GetDescriptorFileName(DiskLibObject *extent)
{
   (void)extent;
   return Util_SafeStrdup("");
}

uint64
DoNothing_GetEmbeddedDescriptorOffset(const struct DiskLibExtentCreateParam *param)
{
   (void)param;
   NOT_REACHED();
}

DiskLibError
DoNothing_SetFileName(DiskLibObject *extent, const ExtentInfo *info)
{
   (void)extent;
   (void)info;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Both counts are set to 0, which adds nothing to a caller's sums; a caller that divides by
// allocated must handle 0 itself.
DiskLibError
DoNothing_GetFragmentation(DiskLibObject *extent, uint32 *fragmented, uint32 *allocated)
{
   (void)extent;
   ASSERT(fragmented != NULL);
   ASSERT(allocated != NULL);
   *fragmented = 0;
   *allocated = 0;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

/*
 * There is nothing to move, so the request is finished at once; the byte count must be the
 * extent's whole capacity because that is what the caller's completion waits for.
 */
static DiskLibError
CompleteWholeExtent(DiskLibObject *extent, DiskLibCompletion *completion)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT);
   ASSERT(completion != NULL);

   // The capacity comes through the format's own table, so a format using this helper needs a
   // working GetInfo.
   const ExtentOps *ops = (const ExtentOps *)extent->ops;
   ExtentInfo *info = NULL;
   DiskLibError err = ops->GetInfo(extent, &info);
   uint64 bytes = 0;

   if (!DISKLIB_FAILED(err) && info != NULL) {
      // Capacity is in sectors while completions count bytes: 2048 sectors become 1048576 bytes.
      bytes = info->capacity * 512;
   }
   // Tested apart from err, so a record handed back along with a failure is released too. The
   // capacity has already been copied into bytes.
   if (info != NULL) {
      free(info->fileName);
      free(info->extraText1);
      free(info->extraText2);
      free(info);
   }
   // The callback may run inside this call and the record may be freed after it, so completion
   // must not be touched from here on.
   DiskLink_CompleteIO(completion, bytes, err);
   // ASYNC although the work is over: any other answer would mean that the completion never runs.
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
DoNothing_Defragment(DiskLibObject *extent, DiskLibCompletion *completion,
                     DiskLibProgressRecord *progress)
{
   (void)progress;
   return CompleteWholeExtent(extent, completion);
}

// isChild and mode make no difference here; the completion is handled exactly as for
// DoNothing_Defragment.
DiskLibError
DoNothing_Shrink(DiskLibObject *extent, DiskLibCompletion *completion,
                 DiskLibProgressRecord *progress, Bool isChild, int mode)
{
   (void)progress;
   (void)isChild;
   (void)mode;
   return CompleteWholeExtent(extent, completion);
}

Bool
DoNothing_GetAllocatedSectors(int mode, DiskLibObject *extent, uint64 *sectors)
{
   (void)extent;
   ASSERT(sectors != NULL);
   // Only modes 0 and 1 are accepted, though both give the same count.
   ASSERT(mode >= 0 && mode < 2);
   *sectors = 0;
   return TRUE;
}

DiskLibError
DoNothing_Check(DiskLibObject *extent, struct DiskLibCheckSummary *summary, void **result)
{
   (void)extent;
   (void)summary;
   ASSERT(result != NULL);
   // The caller must pass in a NULL result. It stays NULL, so DoNothing_FreeCheckResult has
   // nothing to release.
   ASSERT(*result == NULL);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
DoNothing_Repair(DiskLibObject *extent, void *result)
{
   (void)extent;
   (void)result;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Fits only a Check that allocates nothing; a format whose own Check returns a record needs its
// own release function, or the record leaks.
void
DoNothing_FreeCheckResult(void *result)
{
   (void)result;
}

DiskLibError
DoNothing_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info)
{
   (void)extent;
   (void)info;
   NOT_REACHED();
}

DiskLibError
DoNothing_SetLegacyInfo(DiskLibObject *extent, const ExtentLegacyInfo *info)
{
   (void)extent;
   (void)info;
   NOT_REACHED();
}

// Every mode value is accepted and ignored, including unknown ones.
DiskLibError
DoNothing_IOControl(DiskLibObject *extent, uint32 mode)
{
   (void)extent;
   (void)mode;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
DoNothing_IdleFlush(DiskLibObject *extent)
{
   (void)extent;
}

DiskLibError
DoNothing_InvalidateGrains(DiskLibObject *extent, uint64 sectorsPerBit,
                           DiskLibProgressRecord *progress, struct BitVector *map)
{
   (void)extent;
   (void)sectorsPerBit;
   (void)progress;
   (void)map;
   // An error, unlike most defaults here: success would tell the caller that grains had been
   // invalidated when nothing was.
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

DiskLibError
DoNothing_GetAllocationMap(DiskLibObject *extent, uint64 sectorsPerBit, struct BitVector *map,
                           uint64 *count)
{
   (void)extent;
   (void)sectorsPerBit;
   (void)map;
   (void)count;
   NOT_TESTED();
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
DoNothing_UnreachableClose(DiskLibObject *extent)
{
   (void)extent;
   NOT_REACHED();
}

// Stops instead of answering an error, so the completion is neither called nor left pending.
DiskLibError
DoNothing_UnreachableRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                         IOVector *piece, DiskLibCompletion *completion,
                         struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)extent;
   (void)link;
   (void)chain;
   (void)piece;
   (void)completion;
   (void)override;
   (void)fillReadCache;
   NOT_REACHED();
}

DiskLibError
DoNothing_UnreachableIO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                        DiskLibCompletion *completion)
{
   (void)extent;
   (void)chain;
   (void)run;
   (void)completion;
   NOT_REACHED();
}

// A format with this in its GetInfo slot cannot use DoNothing_Defragment or DoNothing_Shrink,
// because both call GetInfo through the table.
DiskLibError
DoNothing_UnreachableGetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   (void)extent;
   (void)info;
   NOT_REACHED();
}

// The fatal counterpart of DoNothing_SetFileName, which ignores the new name and reports success.
DiskLibError
DoNothing_UnreachableSetFileName(DiskLibObject *extent, const ExtentInfo *info)
{
   (void)extent;
   (void)info;
   NOT_REACHED();
}

Bool
DoNothing_UnreachablePoll(DiskLibObject *extent)
{
   (void)extent;
   NOT_REACHED();
}

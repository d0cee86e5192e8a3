/*
 * The public hierarchy-maintenance calls: fragmentation, defragment, shrink, check and
 * repair, combine, invalidation, allocation maps, generation sync and the background step.
 * Each is a checked front to a chain operation; synchronous ones wait for the chain.
 */
#include <stdlib.h>
#include <string.h>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "file.h"
#include "bitvector.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "diskLibCreate.h"
#include "create.h"
#include "sparseChecker.h"
#include "chain.h"
#include "link.h"

// Checks the arguments of each maintenance call and passes the work to the operations table of the
// handle's chain. Links are numbered from the top of the chain towards the base, and a range is a
// first link plus a count. Long operations get a small heap record that says where the final
// status goes; a synchronous call points it at a local variable and drives DiskLib_Wait until that
// variable is no longer ASYNC. Calls that work on a range first fetch the chain info, which they
// must give back with FreeInfo, and derive from it the unit that one bitmap bit stands for.
#define LGPFX "DISKLIB-LIB   : "

namespace {

DiskLibError
CheckHandle(DiskLibHandle handle)
{
   // The library state comes first, so a call made before initialization answers NOINIT whatever
   // the handle holds.
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   return DiskLibHandleIsValid(handle) ? DISKLIBERR_SUCCESS : DISKLIBERR_INVAL;
}

const DiskChainOpsTable *
Ops(DiskLibHandle handle)
{
   return DISKLIB_CHAIN_OPS(handle->chain);
}

/* Waits for a chain operation that answered ASYNC and stores into *result. */
DiskLibError
WaitFor(DiskLibHandle handle, DiskLibError answer, const DiskLibError *result)
{
   if (!DISKLIB_IS_ASYNC(answer)) {
      // An operation passed here must either go asynchronous or fail. Immediate success is not an
      // expected answer and stops at this assertion.
      ASSERT(DISKLIB_FAILED(answer));
      return answer;
   }
   // The status variable doubles as the pending flag: it starts as ASYNC and the loop ends when
   // the completion stores something else. DiskLib_Wait may need several rounds, and its own
   // answer doesn't matter.
   while (DISKLIB_IS_ASYNC(*result)) {
      (void)DiskLib_Wait(handle);
   }
   return *result;
}

// The record starts out set to store the status into *result, so that variable has to outlive the
// operation. Callers that wait can use a local; a caller that returns early must redirect the
// record first.
DiskLibBulkOpRecord *
NewBulkRecord(DiskLibHandle handle, DiskLibError *result)
{
   DiskLibBulkOpRecord *rec = static_cast<DiskLibBulkOpRecord *>(Util_SafeMalloc(sizeof *rec));
   *rec = DiskLibBulkOpRecord{DiskLibStoreResult, result, handle};
   return rec;
}

/* Checks first..first + numLinks - 1 (numLinks 0: to the base) against the chain. */
DiskLibError
ResolveRange(DiskChainInfo *info, uint32 first, uint32 *numLinks)
{
   // With 5 links, first 2 and a count of 0, the count becomes 3 and the last link is 4, which is
   // accepted. A count of 4 would end at link 5 and answers INVAL. The resolved count is written
   // back for the caller.
   if (first >= info->numLinks) {
      return DISKLIBERR_INVAL;
   }
   if (*numLinks == 0) {
      *numLinks = info->numLinks - first;
   }
   if (first + *numLinks - 1 >= info->numLinks) {
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

uint32
BitsFor(uint64 capacity, uint64 sectorsPerBit)
{
   // Rounds up so that a partial unit at the end of the disk gets a bit of its own: 1000 sectors
   // at 128 per bit give 1127 / 128 = 8 bits, where plain division would give 7.
   return (uint32)((capacity + sectorsPerBit - 1) / sectorsPerBit);
}

}  // namespace

DiskLibError
DiskLib_GetFragmentation(DiskLibHandle handle, uint32 *percent)
{
   DiskLibError err = CheckHandle(handle);
   if (DISKLIB_FAILED(err) || percent == NULL) {
      // A handle error takes precedence over a missing output pointer.
      return DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_INVAL;
   }
   return Ops(handle)->GetFragmentation(handle->chain, percent);
}

DiskLibError
DiskLib_Defragment(DiskLibHandle handle, DiskLibProgressFunc progressFn, void *progressData)
{
   DiskLibError err = CheckHandle(handle);
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_IOControl(handle, 1);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Log(LGPFX "Defragment chain %p.\n", (void *)handle);
   // Must be ASYNC before the operation starts, because WaitFor takes any other value as the final
   // status.
   DiskLibError result = DISKLIBERR_ASYNC;
   err = Ops(handle)->Defragment(handle->chain, progressFn, progressData, DiskLibBulkOpDone,
                                 NewBulkRecord(handle, &result));
   if (!DISKLIB_IS_ASYNC(err)) {
      (void)DiskLib_IOControl(handle, 0);
   }
   return WaitFor(handle, err, &result);
}

DiskLibError
DiskLib_Shrink(DiskLibHandle handle, DiskLibProgressFunc progressFn, void *progressData,
               DiskLibCompletionFunc doneFn, void *doneData, int mode)
{
   DiskLibError err = CheckHandle(handle);
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_IOControl(handle, 1);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Log(LGPFX "Shrink (%s) chain %p.\n", doneFn != NULL ? "Asynchronous" : "Synchronous",
       (void *)handle);
   (void)DiskLib_IOControl(handle, 3);
   DiskLibError result = DISKLIBERR_ASYNC;
   DiskLibBulkOpRecord *rec = NewBulkRecord(handle, &result);
   // An asynchronous shrink outlives this call, so its record must not keep pointing at the local
   // result. The redirection has to happen before the operation starts, as completion may come at
   // any time after that.
   if (doneFn != NULL) {
      rec->callback = doneFn;
      rec->data = doneData;
   }
   err = Ops(handle)->Shrink(handle->chain, progressFn, progressData, DiskLibBulkOpHintDone,
                             rec, mode);
   // An asynchronous caller gets the start's own answer, normally ASYNC, and learns the outcome
   // through doneFn.
   if (doneFn != NULL || !DISKLIB_IS_ASYNC(err)) {
      return err;
   }
   return WaitFor(handle, err, &result);
}

DiskLibError
DiskLib_Check(const char *path, struct UserRing *keyRing, DiskLibCheckResult **out)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (out == NULL) {
      return DISKLIBERR_INVAL;
   }
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY |
                                      DISKLIB_FLAG_LOCK, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibCheckResult *result = static_cast<DiskLibCheckResult *>(
      Util_SafeCalloc(1, sizeof *result));
   *out = result;
   // The result was handed to the caller before the check ran, so it exists even when the check
   // fails and must then be released with DiskLib_FreeCheckResult too. If the open failed, *out
   // was not touched.
   err = Ops(handle)->Check(handle->chain, &result->summary, &result->chainResult);
   DiskLibError closed = DiskLib_Close(handle);
   // A failed close is only logged, so the caller still gets the outcome of the check itself.
   if (DISKLIB_FAILED(closed)) {
      Log(LGPFX "Failed to close disk '%s' after check: %s (%d).\n", path,
          DiskLib_Err2String(closed), (int)closed);
   }
   return err;
}

DiskLibError
DiskLib_FreeCheckResult(DiskLibCheckResult *result)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (result != NULL) {
      // The chain's part goes first, since the pointer to it lives inside result.
      DiskChainFreeCheckResult(result->chainResult);
      free(result);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Repair(const char *path, struct UserRing *keyRing, DiskLibCheckResult *result)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   // With no findings there is nothing to repair, and this succeeds without opening the disk.
   if (result == NULL || result->chainResult == NULL || !result->summary.errorsFound) {
      return DISKLIBERR_SUCCESS;
   }
   if (result->summary.unrepairable) {
      Log(LGPFX "Can't repair unrepairable disk\n");
      return DISKLIBERR_INVAL;
   }
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_DESCRIBE_ONLY, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Works from the findings of an earlier DiskLib_Check. That call closed its handle, so the disk
   // is opened again by path, this time without the read-only flag.
   err = Ops(handle)->Repair(handle->chain, result->chainResult);
   DiskLibError closed = DiskLib_Close(handle);
   if (DISKLIB_FAILED(closed)) {
      Log(LGPFX "Failed to close disk '%s' after repair : %s (%d).\n", path,
          DiskLib_Err2String(closed), (int)closed);
   }
   return err;
}

// Estimates how much the lowest link of the range, the destination, would grow in a combine. It
// counts the units allocated in the links above it but not in the destination, since the others
// already have room there. The answer stays 0 for fewer than two links and for a destination that
// has no grains or is ARFS. *bytes is meaningful only on success.
DiskLibError
DiskLibSpaceNeededForCombine(DiskLibHandle handle, uint32 first, uint32 numLinks,
                             uint64 *bytes)
{
   if (bytes == NULL || !DiskLibHandleIsValid(handle)) {
      return DISKLIBERR_INVAL;
   }
   DiskChainInfo *info = NULL;
   DiskLibError err = Ops(handle)->GetInfo(handle->chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = ResolveRange(info, first, &numLinks);
   uint32 last = first + numLinks - 1;
   *bytes = 0;
   if (!DISKLIB_FAILED(err) && numLinks >= 2 &&
       DiskLibCreateTypeHasGrains(info->linkInfo[last]->createType) &&
       !DiskLibCreateTypeIsARFS(info->linkInfo[last]->createType)) {
      uint64 g = DiskLibMinGrainSize(info, last, first);
      uint64 capacity = info->linkInfo[0]->capacity;
      BitVector *sources = BitVector_Alloc(BitsFor(capacity, g));
      BitVector *destination = BitVector_Alloc(BitsFor(capacity, g));
      ASSERT_MEM_ALLOC(sources);
      ASSERT_MEM_ALLOC(destination);
      // Covers the range without its last link, which is queried separately below. Both maps use
      // the same unit and length, so bit i means the same sectors in each.
      err = Ops(handle)->GetAllocationMap(handle->chain, first, numLinks - 1, g, sources, NULL);
      if (!DISKLIB_FAILED(err)) {
         err = Ops(handle)->GetAllocationMap(handle->chain, last, 1, g, destination, NULL);
      }
      uint64 count = 0;
      for (uint32 i = 0; i < sources->numBits; i++) {
         count += BitVector_Test(sources, i) && !BitVector_Test(destination, i) ? 1 : 0;
      }
      *bytes = (g * count + DiskLibGetOptions()->createSpaceReserve) * 512;
      BitVector_Free(sources);
      BitVector_Free(destination);
   }
   Ops(handle)->FreeInfo(info);
   return err;
}

DiskLibError
DiskLib_Combine(DiskLibHandle handle, uint32 first, uint32 numLinks,
                DiskLibProgressFunc progressFn, void *progressData, DiskLibCompletionFunc doneFn,
                void *doneData, void (*nextFn)(void *nextData), void *nextData,
                Bool updateReadCache, Bool readCacheHeldOnly)
{
   // The two callbacks come as a pair: both for an asynchronous combine, neither for a synchronous
   // one.
   ASSERT((doneFn == NULL) == (nextFn == NULL));
   DiskLibError err = CheckHandle(handle);
   if (!DISKLIB_FAILED(err) && numLinks < 2) {
      err = DISKLIBERR_INVAL;
   }
   uint64 needed = 0;
   if (!DISKLIB_FAILED(err)) {
      err = DiskLibSpaceNeededForCombine(handle, first, numLinks, &needed);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Combine: Failed to get space requirements.\n");
      }
   }
   if (!DISKLIB_FAILED(err)) {
      DiskChainInfo *info = NULL;
      err = Ops(handle)->GetInfo(handle->chain, &info);
      if (!DISKLIB_FAILED(err)) {
         // The space calculation has already refused a range outside the chain, so this index
         // fits. Free space is measured where the destination's descriptor lies.
         const char *path = info->linkInfo[first + numLinks - 1]->descriptorFileName;
         uint64 have = DiskLibFreeSpace(path);
         if (have == (uint64)-1) {
            Log(LGPFX "Combine: Could not get free space on disk using %s.\n", path);
            err = DISKLIBERR_INVAL;
         } else if (have < needed) {
            Log(LGPFX "Insufficient space for combine. Have %lld bytes, need %lld bytes.\n",
                (long long)have, (long long)needed);
            // The error carries the needed space in units of 65536 bytes, rounded up: 100000 bytes
            // are reported as 2.
            err = DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32)((needed + 65535) / 65536));
         }
         Ops(handle)->FreeInfo(info);
      }
   }
   if (!DISKLIB_FAILED(err)) {
      /* Parents open read-only; the combine writes data, keys and content IDs into them. */
      err = DiskChainReopenRangeWritable(handle->chain, first, numLinks);
   }
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   Log(LGPFX "Combine %d links at offset %d in chain %p.\n", (int)numLinks, (int)first,
       (void *)handle);

   Bool async = doneFn != NULL;
   DiskLibError result = DISKLIBERR_ASYNC;
   // Only the synchronous form sets up its own completion record and a placeholder for nextFn. The
   // asynchronous form passes the caller's functions through unchanged.
   if (!async) {
      err = DiskLib_IOControl(handle, 1);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
         return err;
      }
      (void)DiskLib_IOControl(handle, 3);
      doneFn = DiskLibBulkOpHintDone;
      doneData = NewBulkRecord(handle, &result);
      nextFn = reinterpret_cast<void (*)(void *)>(DiskLibNeverCalledNext);
      nextData = NULL;
   }
   err = Ops(handle)->CombineStart(handle->chain, first, numLinks, 0, progressFn, progressData,
                                   doneFn, doneData, nextFn, nextData, async, updateReadCache,
                                   readCacheHeldOnly);
   // The synchronous path undoes its set-up here, sending the IOControl codes 2 and 0 after the
   // earlier 1 and 3.
   if (DISKLIB_FAILED(err)) {
      if (!async) {
         /* A refused start never calls doneFn: its record is still ours. */
         free(doneData);
         (void)DiskLib_IOControl(handle, 2);
         (void)DiskLib_IOControl(handle, 0);
      }
      Log(LGPFX "Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   // Success here means only that the combine has started. Its outcome arrives through doneFn.
   if (async) {
      return DISKLIBERR_SUCCESS;
   }
   while (DISKLIB_IS_ASYNC(result)) {
      (void)DiskLib_Wait(handle);
   }
   if (DISKLIB_FAILED(result)) {
      Log(LGPFX "Failed to combine : %s (%d).\n", DiskLib_Err2String(result), (int)result);
   }
   return result;
}

DiskLibError
DiskLibCombineSync(DiskLibHandle handle, uint32 first, uint32 numLinks,
                   DiskLibProgressFunc progressFn, void *progressData)
{
   return DiskLib_Combine(handle, first, numLinks, progressFn, progressData, NULL, NULL, NULL,
                          NULL, FALSE, FALSE);
}

DiskLibError
DiskLibCombineLinks(DiskLibHandle handle, uint32 first, uint32 numLinks,
                    DiskLibProgressFunc progressFn, void *progressData)
{
   return DiskLibCombineSync(handle, first, numLinks, progressFn, progressData);
}

DiskLibError
DiskLibCombineUpdatingReadCache(DiskLibHandle handle, uint32 first, uint32 numLinks,
                                DiskLibProgressFunc progressFn, void *progressData,
                                Bool readCacheHeldOnly)
{
   return DiskLib_Combine(handle, first, numLinks, progressFn, progressData, NULL, NULL, NULL,
                          NULL, TRUE, readCacheHeldOnly);
}

// Advances a combine by one CombineNext call on the chain. An invalid handle is a fatal assertion
// here, not an INVAL answer.
DiskLibError
DiskLib_CombineStep(DiskLibHandle handle)
{
   ASSERT(DiskLibHandleIsValid(handle));
   return Ops(handle)->CombineNext(handle->chain);
}

DiskLibError
DiskLib_CancelCombine(DiskLibHandle handle)
{
   ASSERT(DiskLibHandleIsValid(handle));
   DiskLibError err = Ops(handle)->CombineCancel(handle->chain);
   // A refused cancel returns at once; only an accepted one runs the wait.
   if (!DISKLIB_FAILED(err)) {
      (void)DiskLib_Wait(handle);
   }
   return err;
}

DiskLibError
DiskLib_InvalidateGrains(DiskLibHandle handle, uint32 first, uint32 numLinks,
                         DiskLibProgressFunc progressFn, void *progressData,
                         uint64 sectorsPerBit, BitVector *bits)
{
   ASSERT(bits != NULL);
   DiskLibError err = CheckHandle(handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A power of two has a single bit set, so clearing the lowest one leaves 0: 128 & 127 is 0,
   // while 96 & 95 is 64 and is refused. Zero is tested separately because it would pass the mask
   // test.
   if (sectorsPerBit == 0 || (sectorsPerBit & (sectorsPerBit - 1)) != 0) {
      return DISKLIBERR_INVAL;
   }
   DiskChainInfo *info = NULL;
   err = Ops(handle)->GetInfo(handle->chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = ResolveRange(info, first, &numLinks);
   if (DISKLIB_FAILED(err)) {
      Ops(handle)->FreeInfo(info);
      return err;
   }
   uint32 last = first + numLinks - 1;
   uint64 g = sectorsPerBit;
   // Picks the unit the chain works in. A last link without grains is left out of the minimum, and
   // if it is the only link, the caller's own unit stays.
   if (DiskLibCreateTypeHasGrains(info->linkInfo[last]->createType)) {
      g = DiskLibMinGrainSize(info, last, first);
   } else if (numLinks > 1) {
      g = DiskLibMinGrainSize(info, last - 1, first);
   }
   uint64 capacity = info->linkInfo[0]->capacity;
   BitVector *handed = bits;
   if (g != sectorsPerBit) {
      handed = BitVector_Alloc(BitsFor(capacity, g));
      ASSERT_MEM_ALLOC(handed);
      for (uint32 i = 0; i < bits->numBits; i++) {
         if (!BitVector_Test(bits, i)) {
            continue;
         }
         // Going to a coarser unit, several caller bits fold into one: with 16 sectors per bit and
         // g 128, bits 8 to 15 all set bit 1. A single set bit therefore marks the whole larger
         // unit.
         if (g > sectorsPerBit) {
            uint64 target = i / (g / sectorsPerBit);
            if (target < handed->numBits) {
               BitVector_Set(handed, (int64)target);
            }
         } else {
            // Going to a finer unit, each bit spreads out: with 128 sectors per bit and g 16, r is
            // 8 and bit 3 sets bits 24 to 31. The bound on numBits cuts off a last caller unit
            // that reaches past the end of the disk.
            uint64 r = sectorsPerBit / g;
            for (uint64 k = 0; k < r && (uint64)i * r + k < handed->numBits; k++) {
               BitVector_Set(handed, (int64)((uint64)i * r + k));
            }
         }
      }
   }
   /* Data under this open handle changes here: a page cache must drop the pages of the
    * invalidated units before the chain rewrites them. */
   DiskLibDropCachedPages(handle, 0, capacity);
   err = Ops(handle)->InvalidateGrains(handle->chain, first, numLinks, g, progressFn,
                                       progressData, handed);
   // When the units matched, handed is the caller's own vector and must not be freed.
   if (handed != bits) {
      BitVector_Free(handed);
   }
   Ops(handle)->FreeInfo(info);
   return err;
}

// Chooses the unit itself and reports it in *sectorsPerBit, which the caller needs to read the
// map. On success the caller owns *bits; on every error return it is NULL.
DiskLibError
DiskLib_GetAllocationMap(DiskLibHandle handle, uint32 first, uint32 numLinks,
                         uint64 *sectorsPerBit, BitVector **bits)
{
   ASSERT(sectorsPerBit != NULL && bits != NULL);
   *bits = NULL;
   if (!DiskLibHandleIsValid(handle)) {
      return DISKLIBERR_INVAL;
   }
   DiskChainInfo *info = NULL;
   DiskLibError err = Ops(handle)->GetInfo(handle->chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = ResolveRange(info, first, &numLinks);
   if (!DISKLIB_FAILED(err)) {
      uint32 last = first + numLinks - 1;
      // Follows the same choice as DiskLib_InvalidateGrains, except that a single link without
      // grains has no caller's unit to fall back on and uses 128 sectors.
      if (DiskLibCreateTypeHasGrains(info->linkInfo[last]->createType)) {
         *sectorsPerBit = DiskLibMinGrainSize(info, last, first);
      } else if (numLinks == 1) {
         *sectorsPerBit = 128;
      } else {
         *sectorsPerBit = DiskLibMinGrainSize(info, last - 1, first);
      }
      *bits = BitVector_Alloc(BitsFor(info->linkInfo[0]->capacity, *sectorsPerBit));
      ASSERT_MEM_ALLOC(*bits);
      err = Ops(handle)->GetAllocationMap(handle->chain, first, numLinks, *sectorsPerBit, *bits,
                                          NULL);
      if (DISKLIB_FAILED(err)) {
         BitVector_Free(*bits);
         *bits = NULL;
      }
   }
   Ops(handle)->FreeInfo(info);
   return err;
}

DiskLibError
DiskLib_SyncGenerations(DiskLibHandle a, DiskLibHandle b, int ignored)
{
   // Invalid handles are fatal here. The two disks need not share a chain: the operation comes
   // from a's table and receives b's chain as its partner.
   ASSERT(DiskLibHandleIsValid(a) && DiskLibHandleIsValid(b));
   /* The higher disk's blocks may be invalidated: its cached pages go first. */
   DiskLibDropCachedPages(b, 0, UINT64_MAX);
   return Ops(a)->GenSync(a->chain, b->chain, ignored, TRUE);
}

void
DiskLib_BackgroundWork(void)
{
   // Does nothing before initialization, so a periodic caller needs no check of its own.
   if (!DiskLibIsInitialized()) {
      return;
   }
   // Gives each open handle's chain one background step; no status is collected from them.
   DiskLibForEachHandle([](DiskLibHandle handle) {
      DISKLIB_CHAIN_OPS(handle->chain)->Background(handle->chain);
   });
}

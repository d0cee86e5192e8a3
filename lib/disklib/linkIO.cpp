/*
 * The link's I/O road: a request cut at extent boundaries, runs handed back to the chain,
 * stored runs with their generation counters, and the completion counter every layer and
 * extent format finishes its work with.
 */
#include <stdlib.h>
#include <string.h>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "dynarray.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "descriptor.h"
#include "link.h"
#include "linkInt.h"
#include "genFile.h"

// Carries a disk request from the chain down to the extents and its outcome back up. A request is
// cut into one piece for each extent it touches, an extent hands the runs it finds back to the
// chain in link sectors, and stored runs return for the actual transfer, with generation counters
// raised ahead of a write. One completion record is shared by all parties: each takes off the
// bytes it answers for, and whoever reaches zero fires the callback. That callback may close the
// disk, so code that may have finished the last bytes must not touch the link afterwards.
#define LOGPREFIX "DISKLIB-LINK  : "

#define GEN_BLOCK_SECTORS GENFILE_BLOCK_SECTORS
typedef GenFileCounter GenCounterEntry;

// Takes the caller's share off the record. A later failure replaces an earlier one and a success
// never clears one: if 8192 bytes are finished as two halves and the first fails, the callback
// still runs only after the second half, with that failure.
void
DiskLink_CompleteIO(DiskLibCompletion *completion, uint64 bytes, DiskLibError result)
{
   ASSERT(completion != NULL);
   // The counter is unsigned, so a share reported twice would wrap it past zero and the request
   // would never end.
   ASSERT(bytes <= completion->bytesLeft);
   if (DISKLIB_FAILED(result)) {
      completion->result = result;
   }
   completion->bytesLeft -= bytes;
   if (completion->bytesLeft == 0) {
      // Read before the callback, which may free the memory the record lies in: DiskLinkShrinkDone
      // does so for the completion embedded in its ShrinkRecord.
      Bool freeIt = completion->freeWhenDone;
      if (completion->callback != NULL) {
         completion->callback(completion->callbackData, completion->result);
      }
      if (freeIt) {
         free(completion);
      }
   }
}

DiskLinkSubIO *
DiskLinkNewSubIO(DiskLibCompletion *parent, uint64 bytes)
{
   ASSERT(parent != NULL);
   // A share of zero bytes would not move the parent's counter, so it could not stand for a
   // pending transfer.
   ASSERT(bytes != 0);
   DiskLinkSubIO *sub = (DiskLinkSubIO *)Util_SafeMalloc(sizeof *sub);
   sub->bytes = bytes;
   sub->parent = parent;
   return sub;
}

void
DiskLink_AIOCompletion(void *subRequest, void *tag, uint64 bytesTransferred,
                       AIOMgrError error)
{
   (void)tag;
   (void)bytesTransferred;   /* a short transfer reports through error */
   DiskLinkSubIO *sub = (DiskLinkSubIO *)subRequest;
   ASSERT(sub != NULL && sub->parent != NULL && sub->bytes != 0);
   // Both fields are copied out because the sub-request is freed before the parent is told.
   DiskLibCompletion *parent = sub->parent;
   uint64 bytes = sub->bytes;
   free(sub);
   // The full planned size is reported even when the transfer failed, otherwise the parent would
   // never count down to zero.
   DiskLink_CompleteIO(parent, bytes, DiskLib_MakeErrorFromAIO(error));
}

/* A content ID for a disk whose content changed; never the "no parent" value. */
uint32
DiskLinkNewContentID(void)
{
   uint64 tsc = DiskLibReadTimeStamp();
   // Folds both halves of the counter into 32 bits: 0x0000000100000005 gives 5 ^ 1 = 4. A result
   // equal to the reserved value has its lowest bit flipped, which makes it differ.
   uint32 cid = (uint32)tsc ^ (uint32)(tsc >> 32);
   return cid == DISKLIB_CID_NOPARENT ? cid ^ 1 : cid;
}

/* The working copy of a request's entries: a pool buffer, or a heap list when larger. */
typedef struct RWvCopy {
   IOVector iov;
   // NULL when the entries are on the heap; ReleaseCopy picks the matching free by it.
   void *poolBuffer;
   // FALSE until the entries exist and again after their release, so ReleaseCopy may be called at
   // any point and more than once.
   Bool held;
} RWvCopy;

static void
ReleaseCopy(RWvCopy *copy)
{
   if (!copy->held) {
      return;
   }
   copy->held = FALSE;
   if (copy->poolBuffer != NULL) {
      PoolCtx_Free(copy->poolBuffer);
      copy->poolBuffer = NULL;
   } else {
      free(copy->iov.allocEntries);
      copy->iov.allocEntries = NULL;
   }
}

// Ends a request, or what is left of one, with err through the completion, so that RWv can still
// answer ASYNC. bytes must be exactly the part not yet handed to an extent.
static DiskLibError
Refuse(DiskLibError err, DiskLibCompletion *completion, uint64 bytes, RWvCopy *copy)
{
   ASSERT(DISKLIB_FAILED(err) && !DISKLIB_IS_ASYNC(err));
   Log(LOGPREFIX "RWv failed : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   // Must come before the completion: the pool belongs to the link, which the callback may close.
   ReleaseCopy(copy);
   DiskLink_CompleteIO(completion, bytes, err);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
DiskLinkRWv(DiskLibObject *obj, DiskLibObject *chain, IOVector *request,
            DiskLibCompletion *completion, struct DiskChainOverride *override,
            Bool setContentID, Bool fillReadCache)
{
   DiskLink *link = DiskLinkFromObject(obj);
   DiskLibAssertChain(chain);
   ASSERT(request != NULL && DiskLib_CheckIov(request));
   ASSERT(completion != NULL);
   ASSERT(link->extents != NULL);

   RWvCopy copy = {};
   // All refusals that concern the whole request come before the content ID is changed, so a write
   // refused here leaves the descriptor alone.
   if ((link->openFlags & DISKLIB_FLAG_DESCRIBE_ONLY) != 0) {
      return Refuse(DiskLib_MakeError(DISKLIBERR_NOIO, 0), completion, request->numBytes,
                    &copy);
   }
   if (!request->read && (link->openFlags & DISKLIB_FLAG_READ_ONLY) != 0) {
      return Refuse(DiskLib_MakeError(DISKLIBERR_RDONLY, 0), completion, request->numBytes,
                    &copy);
   }
   // The sum alone could wrap for a huge start or length; the two separate tests catch such
   // values. A request that ends exactly at the capacity passes.
   if (request->startSector + request->numSectors > link->capacity ||
       request->numSectors > link->capacity || request->startSector >= link->capacity) {
      return Refuse(DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0), completion,
                    request->numBytes, &copy);
   }

   /*
    * A disk whose content changes gets a new content ID on disk before any of the new
    * data, so a child made from the old content can never pass for a child of the new.
    */
   if (!request->read && setContentID && !link->cidUpdated) {
      // Set so that the descriptor is rewritten for this reason once per open, not at each write.
      link->cidUpdated = TRUE;
      link->descriptor->CID = DiskLinkNewContentID();
      link->descriptor->dirty = TRUE;
      DiskLibError err = Descriptor_Write(link->descriptor, link->extents->extent);
      if (DISKLIB_FAILED(err)) {
         Log(LOGPREFIX "Failed to write the new content ID of '%s': %s.\n",
             link->descriptor->fileName, DiskLib_Err2String(err));
      }
   }

   // 128 entries still fit the pool buffer; a request with 129 gets a heap list that
   // IOV_CopyHeader allocates.
   if (request->numEntries <= DISKLINK_POOL_ENTRIES) {
      copy.poolBuffer = PoolCtx_Alloc(&link->requestPool);
      IOV_CopyHeader(request, DISKLINK_POOL_ENTRIES, (struct iovec *)copy.poolBuffer,
                     &copy.iov);
   } else {
      IOV_CopyHeader(request, 0, NULL, &copy.iov);
   }
   copy.held = TRUE;

   Bool checkAccess = !DiskLibGetOptions()->skipAccessCheck;
   /* Once the last piece is issued nothing is touched, not even node->next: its completion
    * may close the disk. */
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      // The copy shrinks from the front as pieces are split off, so its start is always the next
      // sector to issue. With extents of 1000 sectors each, a request for 20 sectors at 990 gives
      // the first extent 10 sectors at 990; the copy then starts at 1000 and the second extent
      // gets 10 sectors at 0.
      uint64 end = node->start + node->length;
      if (end <= copy.iov.startSector) {
         continue;
      }
      ASSERT(node->start <= copy.iov.startSector);
      // Access is tested extent by extent, so earlier pieces may already be under way. Only the
      // bytes left in the copy are refused; the issued pieces answer for their own.
      if (checkAccess && (node->access == EXTENT_ACCESS_NOACCESS ||
                          (node->access == EXTENT_ACCESS_RDONLY && !copy.iov.read))) {
         return Refuse(DiskLib_MakeError(DISKLIBERR_PERMISSIONS, 0), completion,
                       copy.iov.numBytes, &copy);
      }
      uint64 n = MIN(copy.iov.numSectors, end - copy.iov.startSector);
      IOVector *piece = IOV_Split(&copy.iov, n, 512);
      piece->startSector -= node->start;
      Bool last = copy.iov.numSectors == 0;
      // The entries go back before the last piece is issued, as its completion may close the link
      // and with it the pool.
      if (last) {
         ReleaseCopy(&copy);
      }
      DiskLibError err = DiskLinkExtentOps(node->extent)->RWv(node->extent, obj, chain, piece,
                                                              completion, override,
                                                              fillReadCache);
      // An extent reports failure through the completion; a direct error would leave its bytes
      // uncounted.
      ASSERT(DISKLIB_IS_ASYNC(err));
      if (last) {
         return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
      }
   }
   NOT_REACHED();   /* the range check above keeps the request inside the extents */
}

/* The node of extent, which must be one of link's. */
static DiskLinkExtentNode *
NodeOf(DiskLibObject *extent)
{
   (void)DiskLinkExtentOps(extent);
   DiskLinkExtentNode *node = ExtentNode(extent);
   // The node must point back at its extent, which shows that the extent's private area has been
   // set up as a list node.
   ASSERT(node != NULL && node->extent == extent);
   return node;
}

DiskLibError
DiskLinkForwardRun(DiskLibObject *obj, DiskLibObject *chain, DiskLibObject *extent,
                   IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                   struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)DiskLinkFromObject(obj);
   DiskLibAssertChain(chain);
   DiskLinkExtentNode *node = NodeOf(extent);
   ASSERT(run != NULL && DiskLib_CheckIov(run));
   ASSERT(completion != NULL);

   // The run is changed in place: sector 5 of an extent that starts at 1000 becomes 1005.
   // DiskLinkExtentIO takes the same offset off again if the run comes back as stored data.
   run->startSector += node->start;
   return DISKLIB_CHAIN_OPS(chain)->DispatchRun(chain, obj, extent, run, completion, type,
                                                override, fillReadCache);
}

/*
 * Raises the generation counters of the blocks a write touches, from the chain's current
 * values, before any of its data is queued.
 */
static DiskLibError
BumpGenCounters(DiskLink *link, DiskLibObject *chain, const IOVector *run)
{
   // Both ends are inclusive block numbers. If a block had 100 sectors, a run of 10 sectors at 95
   // would end at sector 104 and touch blocks 0 and 1.
   uint64 first = run->startSector / GEN_BLOCK_SECTORS;
   uint64 last = MIN((run->startSector + run->numSectors - 1) / GEN_BLOCK_SECTORS,
                     link->capacity / GEN_BLOCK_SECTORS);
   DynArray list;
   if (!DynArray_Init(&list, (uint32)(last - first + 1), sizeof(GenCounterEntry))) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   for (uint64 b = first; b <= last; b++) {
      GenCounterEntry *entry = (GenCounterEntry *)DynArray_AddressOf(&list,
                                                                     (uint32)(b - first));
      entry->block = (uint32)b;
      entry->counter = 0;
   }
   // The chain fills in the counters of the listed blocks; they are raised by one here and then
   // stored in this link's own generation file.
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->GenCounters(chain, &list);
   if (!DISKLIB_FAILED(err)) {
      for (uint32 i = 0; i < DynArray_Count(&list); i++) {
         GenCounterEntry *entry = (GenCounterEntry *)DynArray_AddressOf(&list, i);
         entry->counter = (uint16)(entry->counter + 1);
      }
      err = DISKLINK_OPS(&link->head)->GenCounters(&link->head, FALSE, &list);
   }
   DynArray_Destroy(&list);
   return err;
}

DiskLibError
DiskLinkExtentIO(DiskLibObject *obj, DiskLibObject *chain, DiskLibObject *extent,
                 IOVector *run, DiskLibCompletion *completion)
{
   DiskLink *link = DiskLinkFromObject(obj);
   const ExtentOps *ops = DiskLinkExtentOps(extent);
   DiskLinkExtentNode *node = NodeOf(extent);
   ASSERT(run != NULL && DiskLib_CheckIov(run));
   ASSERT(completion != NULL);

   // Has to run while the run is still in link sectors, since generation blocks are counted from
   // the start of the link. On failure the error is returned directly, with the run unchanged and
   // the completion untouched.
   if (!run->read && link->genFile != NULL) {
      ASSERT(DISKLINK_OPS(obj)->GenCounters != NULL);
      DiskLibError err = BumpGenCounters(link, chain, run);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   run->startSector -= node->start;
   return ops->IO(extent, chain, run, completion);
}

Bool
DiskLinkPoll(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->extents != NULL);
   Bool any = FALSE;
   // Passes over all extents repeat until one full pass finds no progress, since work finished in
   // one extent may let another go on.
   Bool progressed;
   do {
      progressed = FALSE;
      for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
         if (DiskLinkExtentOps(node->extent)->Poll(node->extent)) {
            progressed = TRUE;
         }
      }
      any = any || progressed;
   } while (progressed);
   return any;
}

DiskLibError
DiskLinkIOControl(DiskLibObject *obj, uint32 mode)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->extents != NULL);
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      DiskLibError err = DiskLinkExtentOps(node->extent)->IOControl(node->extent, mode);
      // The first failure ends the walk: extents before it have taken the mode, those after it
      // have not been asked.
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
DiskLinkIdleFlush(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->extents != NULL);
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      DiskLinkExtentOps(node->extent)->IdleFlush(node->extent);
   }
}

DiskLibError
DiskLinkInvalidateGrains(DiskLibObject *obj, uint64 unit, DiskLibProgressRecord *progress,
                         struct BitVector *map)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->extents != NULL);
   if ((link->openFlags & (DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_DESCRIBE_ONLY)) != 0) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // The same unit and map go to each extent in turn. A failure stops the walk but does not undo
   // the extents already handled.
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      DiskLibError err = DiskLinkExtentOps(node->extent)->InvalidateGrains(node->extent, unit,
                                                                           progress, map);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
DiskLinkGetAllocationMap(DiskLibObject *obj, uint64 granularity, struct BitVector *map,
                         uint64 *count)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(map != NULL);
   ASSERT(link->extents != NULL);
   uint64 sum = 0;
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      // Each extent marks its part in the shared map and reports its own count; the count of a
      // failing extent is left out of the sum.
      uint64 n = 0;
      err = DiskLinkExtentOps(node->extent)->GetAllocationMap(node->extent, granularity, map,
                                                              &n);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      sum += n;
   }
   if (count != NULL) {
      *count = sum;
   }
   return err;
}

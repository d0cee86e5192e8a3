/*
 * The combine of a range of links into the lowest of them: chunk by chunk, buffer-less
 * reads of the highest link whose runs come back here and are written into the destination.
 */
#include <cstdlib>
#include <cstring>

#include "chain.h"
#include "link.h"
#include "linkInt.h"
#include "arfsStub.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

// Folds a range of adjacent links into its lowest one. DiskChainCombineStart checks the range,
// copies the metadata keys down and sets up chain->combine, the state the later steps share.
// DiskChainCombineNext reads a chunk through the range's top link with CombineRunHandler as
// override; runs that hold data pass through CombineReadDone into a write, and CombineWriteDone
// hands the result back to the chunk's completion. NextChunkDone then asks for another step
// through nextFn or ends the combine. CombineEnd and CombineFinish update the CIDs, free the state
// and call doneFn.
#define LGPFX "DISKLIB-CHAIN : "

namespace {

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

// The cast is unchecked, so this works only for a link whose priv holds its chain node.
DiskChainNode *
NodeOfLink(DiskLibObject *link)
{
   return (DiskChainNode *)link->priv;
}

/* The node right above node, or NULL for the top. */
DiskChainNode *
ChainFindChild(DiskChain *chain, const DiskChainNode *node)
{
   // Nodes are linked downwards only, so the node above is found by walking from the top. With A,
   // B, C from the top down, C gives B and A gives NULL.
   for (DiskChainNode *n = chain->top; n != NULL; n = n->next) {
      if (n->next == node) {
         return n;
      }
   }
   return NULL;
}

enum { SET_CID, SET_PARENT_CID };

// Fetches the link's whole info, changes one field and stores it all back, so the other fields
// keep their values. A which other than SET_CID selects parentCID. The info is freed whether or
// not SetInfo succeeds.
DiskLibError
ChainSetLinkCID(DiskChainNode *node, int which, uint32 value)
{
   const DiskLinkOpsTable *ops = DISKLINK_OPS(node->link);
   DiskLinkInfo *info = NULL;
   DiskLibError err = ops->GetInfo(node->link, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (which == SET_CID) {
      info->CID = value;
   } else {
      info->parentCID = value;
   }
   err = ops->SetInfo(node->link, info);
   ops->FreeInfo(info);
   return err;
}

// Clears whatever an earlier use left behind, which matters for the chunk completion that is armed
// again for each chunk. bytes has to equal the total that the I/O issued on the completion will
// report.
void
ArmCompletion(DiskLibCompletion *c, uint64 bytes, DiskLibCompletionFunc fn, void *data)
{
   memset(c, 0, sizeof *c);
   c->bytesLeft = bytes;
   c->result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   c->callback = fn;
   c->callbackData = data;
}

// Holds what CombineFinish still needs from the combine state, so that the state can be freed
// before doneFn runs. It also takes over the progress record.
struct FinishRecord {
   DiskLibObject *chain;
   DiskLibProgressRecord *progress;
   uint32 cid;
   DiskLibCompletionFunc doneFn;
   void *doneData;
   Bool updateReadCache;
   DiskChainNode *destination;
};

// On success the destination takes the CID of the range's highest link, and the link above it gets
// the same value as parentCID so that the two still match. A CID update that fails turns the whole
// combine into a failure. On a failed result no CID is changed, but the cleanup and the callback
// still happen.
void
CombineFinish(FinishRecord *record, DiskLibError result)
{
   DiskChain *chain = DiskChainFromObject(record->chain);
   if (!DISKLIB_FAILED(result)) {
      DiskLibError err = ChainSetLinkCID(record->destination, SET_CID, record->cid);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Combine: Failed to update cid of the destination.");
      } else {
         DiskChainNode *child = ChainFindChild(chain, record->destination);
         if (child == NULL) {
            Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
         } else {
            err = ChainSetLinkCID(child, SET_PARENT_CID, record->cid);
            if (DISKLIB_FAILED(err)) {
               Log(LGPFX "Combine: Failed to update parentCID of the destination's child.");
            }
         }
      }
      // The read cache is stamped only after the destination and its child were updated without
      // error; it gets the same CID, and its own child the same parentCID.
      if (!DISKLIB_FAILED(err) && record->updateReadCache && chain->readCacheNode != NULL) {
         err = ChainSetLinkCID(chain->readCacheNode, SET_CID, record->cid);
         if (DISKLIB_FAILED(err)) {
            Log(LGPFX "Combine: Failed to update cid of the readCache.");
         } else {
            DiskChainNode *child = ChainFindChild(chain, chain->readCacheNode);
            if (child == NULL) {
               Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
            } else {
               err = ChainSetLinkCID(child, SET_PARENT_CID, record->cid);
               if (DISKLIB_FAILED(err)) {
                  Log(LGPFX "Combine: Failed to update parentCID of the readCache's child.");
               }
            }
         }
      }
      result = err;
   }
   // The state goes before the callback, so doneFn finds no combine in progress on the chain. The
   // progress record lives until doneFn has returned.
   free(chain->combine);
   chain->combine = NULL;
   if (record->doneFn != NULL) {
      record->doneFn(record->doneData, result);
   }
   free(record->progress);
   free(record);
}

// Frees the state by way of CombineFinish, so a caller must not touch chain->combine's old
// contents afterwards. doneFn runs before this returns.
void
CombineEnd(DiskLibObject *chainObj, DiskLibError result)
{
   DiskChain *chain = DiskChainFromObject(chainObj);
   DiskChainCombineState *state = chain->combine;
   ASSERT(state != NULL);
   FinishRecord *record = (FinishRecord *)Util_SafeCalloc(1, sizeof *record);
   record->chain = chainObj;
   record->progress = state->progress;
   record->cid = state->firstCID;
   record->doneFn = state->doneFn;
   record->doneData = state->doneData;
   record->updateReadCache = state->override.u.combine.updateReadCache;
   record->destination = state->override.u.combine.destination;
   CombineFinish(record, result);
}

// Completion of one chunk. It gets the chain object rather than the state, so it can notice that
// the state is already gone. A requested cancel is looked at first and therefore wins even over a
// last chunk that succeeded.
void
NextChunkDone(void *data, DiskLibError result)
{
   DiskLibObject *chainObj = (DiskLibObject *)data;
   DiskChain *chain = DiskChainFromObject(chainObj);
   DiskChainCombineState *state = chain->combine;
   if (state == NULL) {
      Log(LGPFX "NextChunkDone: Combine state has already been torn apart.\n");
      return;
   }
   if (state->cancelRequested) {
      state->inChunk = FALSE;
      CombineEnd(chainObj, Err(DISKLIBERR_CANCELLED));
      return;
   }
   // position was moved past the chunk when it was issued, so reaching capacity here means that
   // the last chunk has finished, not merely started.
   if (state->position >= chain->capacity || DISKLIB_FAILED(result)) {
      if (DISKLIB_FAILED(result)) {
         Log(LGPFX "Combine failed due to %s (0x%x). Aborting.\n", DiskLib_Err2String(result),
             result);
      }
      state->inChunk = FALSE;
      CombineEnd(chainObj, result);
      return;
   }
   ASSERT(state->nextFn != NULL);
   // inChunk still set means that the chunk completed while DiskChainCombineNext was inside RWv.
   // If nothing was copied, only the flag is cleared and the loop there goes on to the next chunk,
   // without nextFn and without recursion.
   if (state->inChunk) {
      state->inChunk = FALSE;
      if (state->chunkCopied) {
         state->chunkCopied = FALSE;
         state->nextFn(state->nextData);
         // nextFn may itself have run the combine to its end and freed the state, hence the
         // comparison. Setting chunkCopied again tells the outer loop in DiskChainCombineNext to
         // return, because nextFn has taken over the pacing.
         if (chain->combine == state) {
            state->chunkCopied = TRUE;
         }
      }
      return;
   }
   // The chunk completed after DiskChainCombineNext had returned, so no loop is left to carry on
   // and nextFn is called even if nothing was copied.
   state->chunkCopied = FALSE;
   state->nextFn(state->nextData);
}

// One run being read from its source link. It owns buffer and vector until CombineReadDone, which
// passes the buffer on to a CombineWrite or frees it on failure.
struct CombineRead {
   DiskChainNode *destination;
   DiskChainNode *source;
   DiskLibObject *chain;
   IOVector *vector;
   uint8 *buffer;
   DiskLibCompletion *caller;
   DiskLibProgressRecord *progress;
   Bool updateReadCache;
   Bool readCacheHeldOnly;
   DiskLibCompletion completion;
};

// One run being written. readCache is the override for the cache write and sits in here so that it
// lives as long as that write may need it.
struct CombineWrite {
   uint8 *buffer;
   uint64 bytes;
   DiskLibCompletion *caller;
   DiskLibProgressRecord *progress;
   DiskChainOverride readCache;
   DiskLibCompletion completion;
};

// Runs once the destination write, and the cache write if there is one, are complete. caller and
// bytes are saved first because write is freed before the run is reported.
void
CombineWriteDone(void *data, DiskLibError result)
{
   CombineWrite *write = (CombineWrite *)data;
   DiskLibCompletion *caller = write->caller;
   const uint64 bytes = write->bytes;
   DiskLibProgressUpdate(write->progress, bytes);
   // A cancel made through the progress record becomes the run's result here. It reaches
   // NextChunkDone as a failure and so stops the combine.
   if (write->progress != NULL && write->progress->cancelled && !DISKLIB_FAILED(result)) {
      result = Err(DISKLIBERR_CANCELLED);
   }
   free(write->buffer);
   free(write);
   DiskLink_CompleteIO(caller, bytes, result);
}

// Receives the runs of a write to the read cache. Each path reports run->numBytes to the
// completion, either here or through ExtentIO, since otherwise the byte count shared with the
// destination write would not run out. The handler owns run and frees it.
DiskLibError
ReadCacheRunHandler(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                    IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                    struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)fillReadCache;
   ASSERT(link != NULL && extent != NULL && run != NULL && completion != NULL);
   ASSERT(override != NULL && override->kind == DISKCHAIN_OVERRIDE_READCACHE && !run->read);
   DiskLibError answer = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   // An earlier part of the same write has failed, so this run does no I/O but still accounts for
   // its bytes with that error.
   if (DISKLIB_FAILED(completion->result)) {
      DiskLink_CompleteIO(completion, run->numBytes, completion->result);
   } else if (type == DISKRUN_ABSENT && override->u.readCache.skipAbsent) {
      // With skipAbsent the cache is refreshed only where it already holds data, and a range it
      // lacks counts as done.
      DiskLink_CompleteIO(completion, run->numBytes, Err(DISKLIBERR_SUCCESS));
   } else if (type == DISKRUN_PRESENT || type == DISKRUN_ZERO || type == DISKRUN_ABSENT) {
      answer = DISKLINK_OPS(link)->ExtentIO(link, chain, extent, run, completion);
      ASSERT(DISKLIB_IS_ASYNC(answer));
   } else {
      DiskLink_CompleteIO(completion, run->numBytes, Err(DISKLIBERR_SUCCESS));
   }
   IOV_Free(run);
   return answer;
}

/* TRUE when the read-cache node is node or lies below it. */
Bool
ReadCacheAtOrBelow(const DiskChain *chain, const DiskChainNode *node)
{
   // Walks down from node. With A, cache, B from the top down, starting at A finds the cache and
   // starting at B does not.
   for (const DiskChainNode *n = node; n != NULL; n = n->next) {
      if (n == chain->readCacheNode) {
         return TRUE;
      }
   }
   return FALSE;
}

// Turns a finished read into a write of the same buffer and sector range. On failure nothing is
// written, and the run's bytes are reported with the error so that the chunk can complete.
void
CombineReadDone(void *data, DiskLibError result)
{
   CombineRead *read = (CombineRead *)data;
   const uint64 bytes = read->vector->numBytes;
   if (DISKLIB_FAILED(result)) {
      DiskLibCompletion *caller = read->caller;
      free(read->buffer);
      IOV_Free(read->vector);
      free(read);
      DiskLink_CompleteIO(caller, bytes, result);
      return;
   }
   IOVector *vector = read->vector;
   vector->read = FALSE;
   CombineWrite *write = (CombineWrite *)Util_SafeCalloc(1, sizeof *write);
   write->buffer = read->buffer;
   write->bytes = bytes;
   write->caller = read->caller;
   write->progress = read->progress;
   DiskChain *chain = DiskChainFromObject(read->chain);
   // The cache is written only if the data came from the cache link itself or from above it. Data
   // found below the cache is not copied into it.
   const Bool toCache = read->updateReadCache && chain->readCacheNode != NULL &&
                        ReadCacheAtOrBelow(chain, read->source);
   // Both writes share one completion: a run of 65536 bytes arms 131072 when the cache is written
   // too. A cache write that finishes at once therefore cannot trigger CombineWriteDone and free
   // write before the destination write is issued.
   ArmCompletion(&write->completion, toCache ? 2 * bytes : bytes, CombineWriteDone, write);
   DiskChainNode *destination = read->destination;
   DiskLibObject *chainObj = read->chain;
   if (toCache) {
      write->readCache.kind = DISKCHAIN_OVERRIDE_READCACHE;
      write->readCache.handler = ReadCacheRunHandler;
      write->readCache.u.readCache.skipAbsent = read->readCacheHeldOnly;
      DiskChainNode *cache = chain->readCacheNode;
      DiskLibError err = DISKLINK_OPS(cache->link)->RWv(cache->link, chainObj, vector,
                                                        &write->completion, &write->readCache,
                                                        FALSE, FALSE);
      ASSERT(DISKLIB_IS_ASYNC(err));
   }
   // read is finished with, as destination and chainObj were saved above. After the next RWv write
   // may be gone as well, so only vector is touched.
   free(read);
   DiskLibError err = DISKLINK_OPS(destination->link)->RWv(destination->link, chainObj, vector,
                                                           &write->completion, NULL, FALSE,
                                                           FALSE);
   ASSERT(DISKLIB_IS_ASYNC(err));
   IOV_Free(vector);
}

// Decides for each run of a chunk read whether to skip it, pass it further down or copy it. The
// handler owns run and frees it on every path, while completion has to receive the run's bytes
// exactly once.
DiskLibError
CombineRunHandler(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                  IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                  struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)fillReadCache;
   ASSERT(link != NULL && extent != NULL && run != NULL && completion != NULL);
   ASSERT(override != NULL && override->kind == DISKCHAIN_OVERRIDE_COMBINE && run->read &&
          override->u.combine.destination != NULL);
   DiskChain *chain = DiskChainFromObject(chainObj);
   DiskChainNode *node = NodeOfLink(link);
   DiskLibError answer = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   const uint64 bytes = run->numBytes;

   if (DISKLIB_FAILED(completion->result)) {
      DiskLink_CompleteIO(completion, bytes, completion->result);
   } else if (type == DISKRUN_ABSENT && node->next == override->u.combine.destination) {
      // No link above the destination holds this run, so what the destination shows there is
      // already right. Its bytes count as progress here; those of copied runs are counted in
      // CombineWriteDone.
      DiskLibProgressUpdate(override->u.combine.progress, bytes);
      DiskLink_CompleteIO(completion, bytes, Err(DISKLIBERR_SUCCESS));
   } else if (type == DISKRUN_ABSENT) {
      // Links of the range remain between this one and the destination, so the run is routed on
      // with the same override and comes back to this handler.
      answer = DiskChainRouteRun(chainObj, link, extent, run, completion, type, override, FALSE);
   } else {
      ASSERT(run->numEntries == 1 && run->entries[0].iov_base == IOV_NO_BUFFER);
      // Marks the chunk as having caused real copying, which is what makes a chunk that completes
      // at once call nextFn.
      if (chain->combine != NULL) {
         chain->combine->chunkCopied = TRUE;
      }
      void *buffer = NULL;
      if (posix_memalign(&buffer, 4096, (size_t)bytes) != 0) {
         buffer = NULL;
      }
      ASSERT_MEM_ALLOC(buffer);
      CombineRead *read = (CombineRead *)Util_SafeCalloc(1, sizeof *read);
      read->destination = override->u.combine.destination;
      read->source = node;
      read->chain = chainObj;
      read->buffer = (uint8 *)buffer;
      read->vector = IOV_Allocate(1);
      read->vector->read = TRUE;
      read->vector->startSector = run->startSector;
      read->vector->numSectors = run->numSectors;
      read->vector->numBytes = bytes;
      read->vector->entries[0].iov_base = buffer;
      read->vector->entries[0].iov_len = (size_t)bytes;
      read->caller = completion;
      read->progress = override->u.combine.progress;
      read->updateReadCache = override->u.combine.updateReadCache;
      read->readCacheHeldOnly = override->u.combine.readCacheHeldOnly;
      ArmCompletion(&read->completion, bytes, CombineReadDone, read);
      // Zeros are written out like data rather than skipped, because the destination or a link
      // below it may hold older, non-zero content that would show through.
      if (type == DISKRUN_ZERO) {
         memset(buffer, 0, (size_t)bytes);
         CombineReadDone(read, Err(DISKLIBERR_SUCCESS));
      } else {
         // The I/O gets its own copy of the vector, because a read that completes inside ExtentIO
         // runs CombineReadDone, which frees read and its vector.
         IOVector *io = IOV_Duplicate(read->vector);
         answer = DISKLINK_OPS(link)->ExtentIO(link, chainObj, extent, io, &read->completion);
         IOV_Free(io);
      }
   }
   IOV_Free(run);
   return answer;
}

} // namespace

// first counts links from the top, 0 being the top itself, and numLinks includes both source and
// destination. Errors found before the state exists are only returned; doneFn is not called for
// them. Once it exists, the outcome goes to doneFn, possibly before this function returns.
DiskLibError
DiskChainCombineStart(DiskLibObject *chainObj, uint32 first, uint32 numLinks, uint32 privSize,
                      DiskLibProgressFunc progressFn, void *progressData,
                      DiskLibCompletionFunc doneFn, void *doneData,
                      void (*nextFn)(void *nextData), void *nextData, Bool async,
                      Bool updateReadCache, Bool readCacheHeldOnly)
{
   (void)privSize;
   DiskChain *chain = DiskChainFromObject(chainObj);
   if (chain->combine != NULL) {
      Log(LGPFX "combine is already in progress.\n");
      return Err(DISKLIBERR_INVAL);
   }
   ASSERT(doneFn != NULL && nextFn != NULL);

   uint32 count = 0;
   for (DiskChainNode *n = chain->top; n != NULL; n = n->next) {
      count++;
   }
   if (numLinks == 0 || numLinks > count || first + numLinks > count) {
      return Err(DISKLIBERR_INVAL);
   }
   DiskChainNode *source = chain->top;
   for (uint32 i = 0; i < first && source != NULL; i++) {
      source = source->next;
   }
   // first + numLinks can wrap in 32 bits and pass the check above, for example 0xFFFFFFFF + 1 =
   // 0. The walk then runs off the bottom of the chain and is refused here.
   if (source == NULL) {
      return Err(DISKLIBERR_INVAL);
   }

   const DiskLinkOpsTable *ops = DISKLINK_OPS(source->link);
   DiskLinkInfo *info = NULL;
   DiskLibError err = ops->GetInfo(source->link, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Taken now because it becomes the destination's CID once the data has been merged.
   const uint32 firstCID = info->CID;
   const DiskLibCreateType firstType = info->createType;
   ops->FreeInfo(info);

   DiskChainNode *destination = source;
   for (uint32 i = 0; i + 1 < numLinks; i++) {
      destination = destination->next;
   }

   /* The destination ends with every key of the range; the highest link's value wins. */
   for (DiskChainNode *s = source; s != destination; s = s->next) {
      // Keys move down one link at a time, so with A, B, C the values of A overwrite those in B
      // before B is copied to C. After an error no more keys are copied, but the loop still runs
      // on to free the rest.
      const DiskLinkOpsTable *sOps = DISKLINK_OPS(s->link);
      char **keys = sOps->DBGetKeys(s->link);
      for (char **key = keys; key != NULL && *key != NULL; key++) {
         char *value = NULL;
         if (!DISKLIB_FAILED(err)) {
            err = sOps->DBGet(s->link, *key, &value);
         }
         if (!DISKLIB_FAILED(err) && value != NULL) {
            err = DISKLINK_OPS(s->next->link)->DBSet(s->next->link, *key, value);
         }
         free(value);
         free(*key);
      }
      free(keys);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }

   DiskChainCombineState *state =
      (DiskChainCombineState *)Util_SafeCalloc(1, sizeof *state);
   if (progressFn != NULL) {
      state->progress = (DiskLibProgressRecord *)Util_SafeCalloc(1, sizeof *state->progress);
      DiskLibProgressInit(state->progress, chain->capacity, progressFn, progressData);
   }
   state->first = source;
   state->doneFn = doneFn;
   state->doneData = doneData;
   state->nextFn = nextFn;
   state->nextData = nextData;
   state->firstCID = firstCID;
   state->override.kind = DISKCHAIN_OVERRIDE_COMBINE;
   state->override.handler = CombineRunHandler;
   state->override.u.combine.destination = destination;
   state->override.u.combine.progress = state->progress;
   state->override.u.combine.updateReadCache = updateReadCache;
   state->override.u.combine.readCacheHeldOnly = readCacheHeldOnly;
   // Without async one chunk spans the whole capacity, so the single DiskChainCombineNext call
   // below covers the disk and nextFn is not needed.
   state->chunkSectors = async ? DiskLibGetOptions()->combineChunk : chain->capacity;
   chain->combine = state;

   // For this type ArfsStub_Combine does the work in one call and no chunks are read. The result
   // goes both to doneFn, through CombineEnd, and to the caller.
   if (DiskLibCreateTypeIsARFS(firstType) && DiskLibCreateTypeHasGrains(firstType)) {
      DiskChainInfo *chainInfo = NULL;
      DiskLibError infoErr = DiskChainGetInfo(chainObj, &chainInfo);
      err = DISKLIB_FAILED(infoErr) ? infoErr : ArfsStub_Combine(chainInfo, first, numLinks);
      if (chainInfo != NULL) {
         DiskChainFreeInfo(chainInfo);
      }
      CombineEnd(chainObj, err);
      return err;
   }
   ASSERT(!chain->polling);
   (void)DiskChainCombineNext(chainObj);
   // Says only that the combine was started; a chunk that failed is reported through doneFn.
   return Err(DISKLIBERR_SUCCESS);
}

// Issues the next chunk and keeps going while chunks complete at once without copying. Chunks
// share state->chunkCompletion, so a new step may be asked for only after the previous chunk has
// completed, which is when nextFn is called.
DiskLibError
DiskChainCombineNext(DiskLibObject *chainObj)
{
   DiskChain *chain = DiskChainFromObject(chainObj);
   DiskChainCombineState *state = chain->combine;
   if (state == NULL) {
      Log(LGPFX "either combine is not set-up for asynchronous mode or hasbeen completed or "
                "aborted or cancelled.\n");
      return Err(DISKLIBERR_INVAL);
   }
   if (chain->polling) {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      state->deferredSteps++;
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   if (state->position >= chain->capacity) {
      Log(LGPFX "either combine has already been completed or enough workhas been started to "
                "complete the operation.\n ");
      return Err(DISKLIBERR_INVAL);
   }

   for (;;) {
      // The last chunk is cut to what is left: 1000 sectors in chunks of 300 give 300, 300, 300
      // and 100. vector and entry are on the stack, so they must not be used after RWv returns.
      const uint64 chunk = MIN(chain->capacity - state->position, state->chunkSectors);
      IOVector vector;
      struct iovec entry = {IOV_NO_BUFFER, 0};
      memset(&vector, 0, sizeof vector);
      vector.read = TRUE;
      vector.startSector = state->position;
      vector.numSectors = chunk;
      vector.numBytes = chunk * 512;
      vector.numEntries = 1;
      vector.entries = &entry;
      state->position += chunk;
      ArmCompletion(&state->chunkCompletion, chunk * 512, NextChunkDone, chainObj);
      state->inChunk = TRUE;
      // Worked out before RWv, because the last chunk may complete inside it and free the state.
      // The code after the call must not read state until it knows that the state still exists.
      const Bool last = state->position >= chain->capacity;

      DiskLibObject *link = state->first->link;
      DiskLibError err = DISKLINK_OPS(link)->RWv(link, chainObj, &vector,
                                                 &state->chunkCompletion, &state->override,
                                                 TRUE, FALSE);
      if (last) {
         return err;
      }
      if (chain->combine != state) {
         return err;   /* the chunk failed and ended the combine */
      }
      // The chunk is still in flight. Clearing inChunk tells NextChunkDone that this loop has
      // left, so that it calls nextFn itself.
      if (state->inChunk) {
         state->inChunk = FALSE;
         return err;
      }
      // NextChunkDone has already called nextFn for this chunk, so going on here would issue steps
      // nobody asked for.
      if (state->chunkCopied) {
         state->chunkCopied = FALSE;
         return err;
      }
   }
}

// With a chunk in flight this only records the request, and NextChunkDone ends the combine later;
// otherwise it ends at once and doneFn runs before the return. A repeated request succeeds without
// further effect.
DiskLibError
DiskChainCombineCancel(DiskLibObject *chainObj)
{
   DiskChain *chain = DiskChainFromObject(chainObj);
   if (chain->combine == NULL) {
      Log(LGPFX "Either combine has already completed or been aborted or is not "
                "cancellable.\n");
      return Err(DISKLIBERR_INVAL);
   }
   if (chain->combine->cancelRequested) {
      return Err(DISKLIBERR_SUCCESS);
   }
   if (chain->combine->chunkCompletion.bytesLeft > 0) {
      /* The chunk in flight completes into the combine's state, which must outlive it. */
      chain->combine->cancelRequested = TRUE;
      return Err(DISKLIBERR_SUCCESS);
   }
   CombineEnd(chainObj, Err(DISKLIBERR_CANCELLED));
   return Err(DISKLIBERR_SUCCESS);
}

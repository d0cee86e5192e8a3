/*
 * The copy of one chain into another: a buffer-less read of the whole source whose runs
 * come back here, so only what the source holds is read and written.
 */
#include <cstdlib>
#include <cstring>

#include "chain.h"
#include "link.h"
#include "linkInt.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

struct CopyRecord {
   DiskChainOverride override;
   DiskLibProgressRecord *progress;
   DiskLibCompletionFunc doneFn;
   void *doneData;
   DiskLibCompletion completion;
   Bool issuing;            /* inside the read that started the copy */
   Bool finished;
   DiskLibError result;
};

/* A write toward the destination: a piece read from the source (buffer and vector set), or
 * a source run that reads as zeros (neither). */
struct WriteRecord {
   DiskLibCompletion *caller;
   DiskLibProgressRecord *progress;
   uint64 bytes;
   uint8 *buffer;
   IOVector *vector;
   DiskLibCompletion completion;
};

/* One piece read from the source. */
struct ReadRecord {
   DiskLibObject *destinationChain;
   IOVector *vector;               /* over buffer */
   uint8 *buffer;
   DiskLibCompletion *caller;
   DiskLibProgressRecord *progress;
   DiskLibCompletion completion;
};

DiskLibError
Async()
{
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

void
ArmCompletion(DiskLibCompletion *c, uint64 bytes, DiskLibCompletionFunc fn, void *data)
{
   memset(c, 0, sizeof *c);
   c->bytesLeft = bytes;
   c->result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   c->callback = fn;
   c->callbackData = data;
}

void
CopyWriteDone(void *data, DiskLibError result)
{
   WriteRecord *write = (WriteRecord *)data;
   DiskLibCompletion *caller = write->caller;
   const uint64 bytes = write->bytes;
   DiskLibProgressUpdate(write->progress, bytes);
   if (write->progress != NULL && write->progress->cancelled && !DISKLIB_FAILED(result)) {
      result = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
   }
   free(write->buffer);
   IOV_Free(write->vector);
   free(write);
   DiskLink_CompleteIO(caller, bytes, result);
}

WriteRecord *
NewWriteRecord(DiskLibCompletion *caller, DiskLibProgressRecord *progress, uint64 bytes)
{
   WriteRecord *write = (WriteRecord *)Util_SafeCalloc(1, sizeof *write);
   write->caller = caller;
   write->progress = progress;
   write->bytes = bytes;
   ArmCompletion(&write->completion, bytes, CopyWriteDone, write);
   return write;
}

void
CopyReadDone(void *data, DiskLibError result)
{
   ReadRecord *read = (ReadRecord *)data;
   const uint64 bytes = read->vector->numBytes;
   if (DISKLIB_FAILED(result)) {
      DiskLibCompletion *caller = read->caller;
      free(read->buffer);
      IOV_Free(read->vector);
      free(read);
      DiskLink_CompleteIO(caller, bytes, result);
      return;
   }
   WriteRecord *write = NewWriteRecord(read->caller, read->progress, bytes);
   write->buffer = read->buffer;
   write->vector = read->vector;
   write->vector->read = FALSE;
   DiskLibObject *destination = read->destinationChain;
   free(read);
   DiskLibError err = DiskChainRWv(destination, write->vector, &write->completion, FALSE);
   ASSERT(DISKLIB_IS_ASYNC(err));
}

/* A new vector of one entry over buffer, for sectors [start, start + count). */
IOVector *
SingleVector(Bool read, uint64 start, uint64 count, void *buffer)
{
   IOVector *v = IOV_Allocate(1);
   v->read = read;
   v->startSector = start;
   v->numSectors = count;
   v->numBytes = count * 512;
   v->entries[0].iov_base = buffer;
   v->entries[0].iov_len = (size_t)(count * 512);
   return v;
}

/*
 * Reads every piece of a run the source stores and hands it on to the destination. Every
 * byte of run is completed on caller, also when a piece cannot be issued.
 */
DiskLibError
CopyPresentRun(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, IOVector *run,
               DiskLibCompletion *caller, const DiskChainOverride *override)
{
   const uint64 chunk = DiskLibGetOptions()->cloneChunk;
   uint64 start = run->startSector;
   uint64 left = run->numSectors;
   while (left > 0) {
      if (DISKLIB_FAILED(caller->result)) {
         DiskLink_CompleteIO(caller, left * 512, caller->result);
         break;
      }
      uint64 n = MIN(chunk, left);
      ReadRecord *piece = (ReadRecord *)Util_SafeCalloc(1, sizeof *piece);
      piece->destinationChain = override->u.copy.destinationChain;
      piece->buffer = (uint8 *)Util_SafeMalloc(n * 512);
      piece->vector = SingleVector(TRUE, start, n, piece->buffer);
      piece->caller = caller;
      piece->progress = override->u.copy.progress;
      ArmCompletion(&piece->completion, n * 512, CopyReadDone, piece);
      left -= n;
      start += n;

      /* ExtentIO makes its run extent-relative, so it gets a copy of its own. */
      IOVector *io = IOV_Duplicate(piece->vector);
      const uint64 remaining = left;
      DiskLibError err = DISKLINK_OPS(link)->ExtentIO(link, chain, extent, io, &piece->completion);
      IOV_Free(io);
      if (!DISKLIB_IS_ASYNC(err)) {
         /* Nothing was queued for the piece: its bytes and the rest fail with err. */
         CopyReadDone(piece, DISKLIB_FAILED(err) ? err : DiskLib_MakeError(DISKLIBERR_INVAL, 0));
         if (remaining > 0) {
            DiskLink_CompleteIO(caller, remaining * 512, err);
         }
         break;
      }
   }
   return Async();
}

/*
 * The destination's own storage under a run that must read as zeros (a preallocated flat
 * extent): explicit zeros from the shared zero buffer, which outlives every write.
 */
DiskLibError
WriteZeros(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, IOVector *run,
           DiskLibCompletion *caller)
{
   const uint64 chunk = MIN((uint64)DiskLibGetOptions()->cloneChunk,
                            (uint64)DISKLIB_ZERO_BUFFER_SIZE / 512);
   void *zeros = (void *)DiskLibZeroBuffer();
   uint64 start = run->startSector;
   uint64 left = run->numSectors;
   while (left > 0) {
      if (DISKLIB_FAILED(caller->result)) {
         DiskLink_CompleteIO(caller, left * 512, caller->result);
         break;
      }
      uint64 n = MIN(chunk, left);
      IOVector *io = SingleVector(FALSE, start, n, zeros);
      left -= n;
      start += n;
      const uint64 remaining = left;
      DiskLibError err = DISKLINK_OPS(link)->ExtentIO(link, chain, extent, io, caller);
      IOV_Free(io);
      if (!DISKLIB_IS_ASYNC(err)) {
         DiskLibError failure = DISKLIB_FAILED(err) ? err : DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         DiskLink_CompleteIO(caller, (remaining + n) * 512, failure);
         break;
      }
   }
   return Async();
}

DiskLibError
CopyRunHandler(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, IOVector *run,
               DiskLibCompletion *completion, DiskRunType type,
               struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)fillReadCache;
   ASSERT(link != NULL && extent != NULL && run != NULL && completion != NULL);
   ASSERT(override != NULL && override->kind == DISKCHAIN_OVERRIDE_COPY &&
          override->u.copy.destinationChain != NULL);

   DiskLibError answer = Async();
   const uint64 bytes = run->numBytes;
   DiskChainNode *node = (DiskChainNode *)link->priv;
   const Bool hasParent = node->next != NULL;

   if (DISKLIB_FAILED(completion->result)) {
      DiskLink_CompleteIO(completion, bytes, completion->result);
   } else if (type == DISKRUN_ABSENT && hasParent && run->read) {
      answer = DiskChainRouteRun(chain, link, extent, run, completion, type, override, FALSE);
   } else if (type != DISKRUN_PRESENT && run->read) {
      DiskChain *destination = DiskChainFromObject(override->u.copy.destinationChain);
      if (destination->top->next != NULL) {
         /* Nothing written: the destination's parent shows through. */
         DiskLibProgressUpdate(override->u.copy.progress, bytes);
         DiskLink_CompleteIO(completion, bytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      } else {
         /* The destination decides: its own zeros for allocated storage, else nothing. */
         WriteRecord *write = NewWriteRecord(completion, override->u.copy.progress, bytes);
         run->read = FALSE;
         DiskLibObject *top = override->u.copy.destinationTop;
         DiskLibError err = DISKLINK_OPS(top)->RWv(top, override->u.copy.destinationChain, run,
                                                   &write->completion, override, TRUE, FALSE);
         ASSERT(DISKLIB_IS_ASYNC(err));
      }
   } else if (type != DISKRUN_PRESENT) {
      answer = DiskChainRouteRun(chain, link, extent, run, completion, type, override, FALSE);
   } else if (run->read) {
      answer = CopyPresentRun(chain, link, extent, run, completion, override);
   } else if (run->numEntries > 0 && run->entries[0].iov_base == IOV_NO_BUFFER) {
      answer = WriteZeros(chain, link, extent, run, completion);
   } else {
      answer = DISKLINK_OPS(link)->ExtentIO(link, chain, extent, run, completion);
   }
   IOV_Free(run);
   return answer;
}

void
CopyDone(void *data, DiskLibError result)
{
   CopyRecord *copy = (CopyRecord *)data;
   if (copy->issuing) {
      /* The end may close the destination, whose layers are still on the stack: it is
       * reported once the starting read has unwound. */
      copy->finished = TRUE;
      copy->result = result;
      return;
   }
   if (copy->doneFn != NULL) {
      copy->doneFn(copy->doneData, result);
   }
   free(copy->progress);
   free(copy);
}

} // namespace

DiskLibError
DiskChainCopyTo(DiskLibObject *source, DiskLibObject *destination,
                DiskLibProgressFunc progressFn, void *progressData,
                DiskLibCompletionFunc doneFn, void *doneData)
{
   DiskChain *src = DiskChainFromObject(source);
   DiskChain *dst = DiskChainFromObject(destination);
   const uint64 capacity = src->capacity;

   CopyRecord *copy = (CopyRecord *)Util_SafeCalloc(1, sizeof *copy);
   if (progressFn != NULL) {
      copy->progress = (DiskLibProgressRecord *)Util_SafeCalloc(1, sizeof *copy->progress);
      DiskLibProgressInit(copy->progress, capacity, progressFn, progressData);
   }
   copy->override.kind = DISKCHAIN_OVERRIDE_COPY;
   copy->override.handler = CopyRunHandler;
   copy->override.u.copy.destinationChain = destination;
   copy->override.u.copy.destinationTop = dst->top->link;
   copy->override.u.copy.progress = copy->progress;
   copy->doneFn = doneFn;
   copy->doneData = doneData;
   ArmCompletion(&copy->completion, capacity * 512, CopyDone, copy);

   if (capacity == 0) {
      CopyDone(copy, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      return Async();
   }
   IOVector whole;
   struct iovec entry;
   memset(&whole, 0, sizeof whole);
   whole.read = TRUE;
   whole.startSector = 0;
   whole.numSectors = capacity;
   whole.numBytes = capacity * 512;
   whole.numEntries = 1;
   entry.iov_base = IOV_NO_BUFFER;
   entry.iov_len = 0;
   whole.entries = &entry;
   DiskLibObject *top = src->top->link;
   copy->issuing = TRUE;
   DiskLibError err = DISKLINK_OPS(top)->RWv(top, source, &whole, &copy->completion,
                                             &copy->override, TRUE, FALSE);
   ASSERT(DISKLIB_IS_ASYNC(err));
   copy->issuing = FALSE;
   if (copy->finished) {
      CopyDone(copy, copy->result);
   }
   return err;
}

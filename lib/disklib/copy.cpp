/*
 * The copy of one chain into another: a buffer-less read of the whole source whose runs
 * come back here, so only what the source holds is read and written.
 *
 * Speed rules:
 *  1. Data is moved in pieces of at least kPieceSectors (1 MiB), cut at multiples of the
 *     piece size, so a piece never straddles a source block or a destination grain run.
 *  2. A destination that reads as zeros (a clone's new disk, DiskChain.readsAsZeros) gets
 *     no write for a source run that reads as zeros, nor for any cloneChunk-aligned unit
 *     of a piece whose data is all zero (so a sparse destination allocates exactly the
 *     grains that hold data); the units with data go in one write per run of them.
 */
#include <cstdlib>
#include <cstring>

#include "chain.h"
#include "iovector.h"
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

/* The data of one piece read from the source, shared by the writes cut from it. */
struct PieceBuffer {
   uint8 *data;
   uint32 users;
};

void
ReleaseBuffer(PieceBuffer *buffer)
{
   if (buffer != NULL && --buffer->users == 0) {
      free(buffer->data);
      free(buffer);
   }
}

/* A write toward the destination: data read from the source (buffer and vector set), or
 * a source run that reads as zeros (neither). */
struct WriteRecord {
   DiskChain *destination;
   DiskLibCompletion *caller;
   DiskLibProgressRecord *progress;
   uint64 bytes;
   PieceBuffer *buffer;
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
   if (DISKLIB_FAILED(result) && DISKLIB_ERROR_CODE(result) != DISKLIBERR_CANCELLED &&
       write->destination->writeFailed != NULL) {
      *write->destination->writeFailed = TRUE;
   }
   DiskLibProgressUpdate(write->progress, bytes);
   if (write->progress != NULL && write->progress->cancelled && !DISKLIB_FAILED(result)) {
      result = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
   }
   ReleaseBuffer(write->buffer);
   IOV_Free(write->vector);
   free(write);
   DiskLink_CompleteIO(caller, bytes, result);
}

WriteRecord *
NewWriteRecord(DiskLibObject *destination, DiskLibCompletion *caller,
               DiskLibProgressRecord *progress, uint64 bytes)
{
   WriteRecord *write = (WriteRecord *)Util_SafeCalloc(1, sizeof *write);
   write->destination = DiskChainFromObject(destination);
   write->caller = caller;
   write->progress = progress;
   write->bytes = bytes;
   ArmCompletion(&write->completion, bytes, CopyWriteDone, write);
   return write;
}

const uint64 kPieceSectors = 2048;

/* Rule 2: nothing to write for these bytes; they count as copied. */
void
CompleteUnwritten(DiskLibCompletion *caller, DiskLibProgressRecord *progress, uint64 bytes)
{
   DiskLibProgressUpdate(progress, bytes);
   DiskLibError result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (progress != NULL && progress->cancelled) {
      result = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
   }
   DiskLink_CompleteIO(caller, bytes, result);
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

/* Writes vector (over buffer, which it shares) into the destination chain. */
void
WriteData(DiskLibObject *destination, DiskLibCompletion *caller,
          DiskLibProgressRecord *progress, PieceBuffer *buffer, IOVector *vector)
{
   WriteRecord *write = NewWriteRecord(destination, caller, progress, vector->numBytes);
   buffer->users++;
   write->buffer = buffer;
   write->vector = vector;
   write->vector->read = FALSE;
   DiskLibError err = DiskChainRWv(destination, write->vector, &write->completion, FALSE);
   ASSERT(DISKLIB_IS_ASYNC(err));
}

void
CopyReadDone(void *data, DiskLibError result)
{
   ReadRecord *read = (ReadRecord *)data;
   DiskLibCompletion *caller = read->caller;
   DiskLibProgressRecord *progress = read->progress;
   DiskLibObject *destination = read->destinationChain;
   IOVector *vector = read->vector;
   const uint64 bytes = vector->numBytes;
   PieceBuffer *buffer = (PieceBuffer *)Util_SafeMalloc(sizeof *buffer);
   *buffer = PieceBuffer{read->buffer, 1};
   free(read);

   if (DISKLIB_FAILED(result)) {
      IOV_Free(vector);
      DiskLink_CompleteIO(caller, bytes, result);
   } else if (!DiskChainFromObject(destination)->readsAsZeros) {
      WriteData(destination, caller, progress, buffer, vector);
   } else {
      /* Rule 2: runs of units alike (all zero, or holding data), each handled at once. */
      const uint64 unit = MAX((uint64)DiskLibGetOptions()->cloneChunk, 1);
      const uint64 first = vector->startSector;
      const uint64 count = vector->numSectors;
      IOV_Free(vector);
      auto unitIsZero = [&](uint64 at, uint64 *end) {
         *end = MIN(at + unit - (first + at) % unit, count);
         return IOV_BufferIsZero(buffer->data + at * 512, (size_t)((*end - at) * 512));
      };
      uint64 at = 0;
      while (at < count) {
         if (DISKLIB_FAILED(caller->result)) {
            /* A write failed: nothing more is issued, the rest ends with its failure. */
            DiskLink_CompleteIO(caller, (count - at) * 512, caller->result);
            break;
         }
         uint64 end = 0;
         const Bool zero = unitIsZero(at, &end);
         uint64 next = 0;
         while (end < count && unitIsZero(end, &next) == zero) {
            end = next;
         }
         if (zero) {
            CompleteUnwritten(caller, progress, (end - at) * 512);
         } else {
            WriteData(destination, caller, progress, buffer,
                      SingleVector(FALSE, first + at, end - at, buffer->data + at * 512));
         }
         at = end;
      }
   }
   ReleaseBuffer(buffer);
}

/*
 * Reads every piece of a run the source stores and hands it on to the destination. Every
 * byte of run is completed on caller, also when a piece cannot be issued.
 */
DiskLibError
CopyPresentRun(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, IOVector *run,
               DiskLibCompletion *caller, const DiskChainOverride *override)
{
   const uint64 chunk = MAX((uint64)DiskLibGetOptions()->cloneChunk, kPieceSectors);
   uint64 start = run->startSector;
   uint64 left = run->numSectors;
   while (left > 0) {
      if (DISKLIB_FAILED(caller->result)) {
         DiskLink_CompleteIO(caller, left * 512, caller->result);
         break;
      }
      uint64 n = MIN(chunk - start % chunk, left);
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
      if (destination->readsAsZeros) {
         CompleteUnwritten(completion, override->u.copy.progress, bytes);
      } else if (destination->top->next != NULL) {
         /* Nothing written: the destination's parent shows through. */
         DiskLibProgressUpdate(override->u.copy.progress, bytes);
         DiskLink_CompleteIO(completion, bytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      } else {
         /* The destination decides: its own zeros for allocated storage, else nothing. */
         WriteRecord *write = NewWriteRecord(override->u.copy.destinationChain, completion,
                                             override->u.copy.progress, bytes);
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

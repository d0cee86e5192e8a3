/*
 * Reads and writes of the hosted sparse extent, grain allocation and the grain-table
 * write policies.
 *
 * Invariants:
 *  1. Every byte of every vector the extent receives is completed exactly once on the
 *     request's completion record; a record is not touched after its last bytes.
 *  2. A request that must wait (table load, in-flight allocation) is a job that resumes
 *     in a loop: a completion that runs inside the queueing call only flags the job, so
 *     one large request never recurses once per table.
 *  3. An in-flight entry covers a grain-aligned range from the decision to allocate until
 *     the grain data is written; overlapping parts wait on it and resume oldest first.
 *  4. Under the immediate policy a grain's RGT, then its GT, are queued before its data.
 *  5. Tables written without a request (flushes) report their first failure through
 *     grainMetadata->flushError, which IOControl and Close hand on.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "iovector.h"
#include "link.h"
#include "sparse.h"
#include "legacySparse.h"
#include "sparseUtil.h"
#include "gtCache.h"
#include "compression.h"
#include "encryption.h"

// Moves the sectors of a sparse extent's requests in two stages. SparseExtent_RWv cuts a request
// into runs of like grains and hands them to the link's ForwardRun; SparseExtent_IO takes a run
// meant for this extent and does the transfer. Both wrap the request in a job that takes parts off
// its front and parks when it needs a table or meets a busy grain. A write to an unallocated grain
// is filled up to whole grains, gets its table entries, and is appended at endSector. The table
// cache, in-flight list and dirty sets in the grain metadata are shared by the requests; dirty
// tables must be flushed before that metadata is freed.
#define LGPFX "DISKLIB-SPARSE: "

/* A part waiting for an in-flight range. */
struct SparseWaiter {
   void (*fn)(void *);
   void *arg;
   SparseWaiter *next;
};

// The range is half-open: start + count is the first sector outside it. The entry hangs on
// GrainMetadata's inFlight list until RemoveInFlight unlinks it, frees it and calls its waiters.
struct SparseInFlight {
   uint64 start;
   uint64 count;
   SparseWaiter *waiters;   /* oldest first */
   SparseInFlight *next;
};

namespace {

bool
IsLegacy(DiskLibObject *extent)
{
   return LegacySparse_IsLegacyExtent(extent);
}

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

const char *
Name(const SparseExtent *e)
{
   return e->filePath != NULL ? e->filePath : "";
}

DiskLibError
FromAIO(AIOMgrError err)
{
   return AIOMGR_ERROR_IS_SUCCESS(err) ? Ok() : DiskLib_MakeError(DISKLIBERR_IOMGR, err);
}

/* The result of a transfer: a short one without an error counts as end of file. */
DiskLibError
TransferResult(AIOMgrError err, uint64 moved, uint64 wanted)
{
   // An error already reported wins over the short count. With 2048 bytes wanted and 512 moved, a
   // success turns into AIOMGR_ERROR_EOF, so TableLoadDone discards a half-read table instead of
   // marking it valid.
   if (AIOMGR_ERROR_IS_SUCCESS(err) && moved < wanted) {
      err = AIOMGR_ERROR_EOF;
   }
   return FromAIO(err);
}

uint64
GtSectors(const GrainMetadata *gm)
{
   return gm->gtBytes / SPARSE_SECTOR_BYTES;
}

// Sectors mapped by one table, for example 512 entries of 128 sectors each give 65536. The cast
// comes first so that the product is computed in 64 bits.
uint64
GtSpan(const GrainMetadata *gm)
{
   return (uint64)gm->numGTEsPerGT * gm->grainSize;
}

/* Appends zero-buffer entries for bytes (any amount). */
void
AddZeros(std::vector<struct iovec> *list, uint64 bytes)
{
   // The entries share one constant buffer, so they may only be the source of a write; a read into
   // them would spoil the zeros for everyone. AllocateGrains recognises zero data by this very
   // address, so padding must not use another zeroed buffer.
   uint8 *zero = const_cast<uint8 *>(SparseExtent_ZeroBuffer());
   while (bytes > 0) {
      size_t request = (size_t)MIN(bytes, (uint64)DISKLIB_ZERO_BUFFER_SIZE);
      list->push_back({zero, request});
      bytes -= request;
   }
}

/* ---- jobs: the resumable loop of a request ---- */

struct Job {
   // True while Drive is on the stack for this job. Resume and JobFail look at it to decide
   // between setting a flag and acting on the job directly.
   bool running = false;
   bool resume = false;
   IOVector *rest = NULL;         /* what is left of the request; owned */
   DiskLinkIO *token = NULL;
   virtual ~Job() { IOV_Free(rest); }
   /* One step; true when the job must wait for a completion that will resume it. */
   virtual bool Step() = 0;
   // A job ends either when the last sectors have been split off or when JobFail has cleared rest.
   // It must not look at token, because the request may already be complete by then.
   bool Done() const { return rest == NULL || rest->numSectors == 0; }
};

// Runs steps until the job is done or has to wait, and owns the job: after this call returns the
// job may have been deleted, so callers must not touch it again.
void
Drive(Job *job)
{
   job->running = true;
   for (;;) {
      if (job->Done()) {
         delete job;
         return;
      }
      if (job->Step()) {
         // The completion already ran inside Step, so nothing will call Resume later. Returning
         // here would leave the job parked for good; the loop clears the flag and steps again.
         if (job->resume) {
            job->resume = false;
            continue;
         }
         job->running = false;
         return;
      }
   }
}

// Called by table loads and by in-flight ranges. While the loop is running it only leaves a note
// for it, otherwise it enters the loop itself, which may delete the job.
void
Resume(void *arg)
{
   Job *job = static_cast<Job *>(arg);
   if (job->running) {
      job->resume = true;
   } else {
      Drive(job);
   }
}

void
ResumeWord(uintptr_t word)
{
   Resume(reinterpret_cast<void *>(word));
}

/* Completes what is left of a job's request with err; the job ends. */
void
JobFail(Job *job, DiskLibError err)
{
   // Token and byte count are copied out first because the job may be deleted below. Only the
   // bytes still in rest are completed here: parts split off earlier complete their own bytes, so
   // the total still comes to the size of the request.
   DiskLinkIO *token = job->token;
   uint64 bytes = job->rest->numBytes;
   IOV_Free(job->rest);
   // Clearing the pointer makes Done() true and keeps the destructor from freeing the vector a
   // second time.
   job->rest = NULL;
   if (job->running) {
      job->resume = true;   /* the loop sees the job done and frees it */
   } else {
      delete job;
   }
   // Completion comes last, since the owner of the request may release it as soon as its last
   // bytes are reported.
   DiskLink_CompleteIO(token, bytes, err);
}

/* ---- grain-table loads ---- */

struct TableLoad {
   SparseExtent *e;
   uint32 gt;
   Bool forRead;
   Job *job;
   uint32 *buffer;
};

void
TableLoadDone(void *data, void *tag, uint64 moved, AIOMgrError error)
{
   (void)tag;
   TableLoad *load = static_cast<TableLoad *>(data);
   SparseExtent *e = load->e;
   GrainTableCache *cache = e->grainMetadata->gtCache;
   DiskLibError err = TransferResult(error, moved, e->grainMetadata->gtBytes);
   // Undoes the pin taken in TableLoader, on success and failure alike, before the entry is
   // discarded or marked valid.
   GrainTableCache_Unpin(cache, load->gt);
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Log(LGPFX "\"%s\" : failed to load GT cache entry %d.\n", Name(e), (int)load->gt);
      /* The next request reads the table again (rule 2 of the cache). */
      GrainTableCache_Discard(cache, load->gt);
      JobFail(load->job, err);
   } else {
      GrainTableCache_MarkValid(cache, load->gt);
      if (load->forRead) {
         GrainTableCache_DropIfZero(cache, load->gt);
      }
      // The job that started the load goes on before the waiters do. It looks the table up again
      // in its next step, so it does not depend on the table still being cached.
      Resume(load->job);
   }
   // Waiters are woken after a failure too. They find no valid table, and the first of them to
   // step starts a new load of its own.
   GrainTableCache_WakeWaiters(cache, load->gt);
   delete load;
}

void
TableLoader(void *data, uint32 *buffer)
{
   TableLoad *load = static_cast<TableLoad *>(data);
   SparseExtent *e = load->e;
   GrainMetadata *gm = e->grainMetadata;
   // The pin and the loading mark must be in place before the read is queued, because
   // TableLoadDone can run inside AIOMgr_Queue and would otherwise undo a state that was not yet
   // set.
   GrainTableCache_Pin(gm->gtCache, load->gt);
   GrainTableCache_MarkLoading(gm->gtCache, load->gt);
   load->buffer = buffer;
   uint64 sector = GrainDirectory_GetEntry(gm->gd, load->gt);
   struct iovec entry = {buffer, gm->gtBytes};
   AIOMgrError q = AIOMgr_Queue(e->aio, &entry, 1, 0, sector * SPARSE_SECTOR_BYTES,
                                gm->gtBytes, NULL, TableLoadDone, load);
   ASSERT(AIOMGR_ERROR_CLASS(q) == AIOMGR_ERROR_ASYNC);
}

/*
 * Makes the GT of sector usable for job: true when the job must wait (a load was queued
 * or is under way), false when the table is valid.
 */
bool
NeedTable(SparseExtent *e, uint64 sector, Bool forRead, Job *job)
{
   // A true result does not mean the load is still pending: with a synchronous manager
   // TableLoadDone has already run and set the job's resume flag. The caller returns true from
   // Step in both cases and calls this again on the next step, where the lookup finds the table
   // valid.
   GrainMetadata *gm = e->grainMetadata;
   int runType;
   switch (GrainTableCache_Lookup(e, sector, &runType)) {
   case GTCACHE_VALID:
      return false;
   case GTCACHE_LOADING:
      // A synchronous load finishes before its queueing call returns, so another request can meet
      // a half-loaded table only with an asynchronous manager.
      ASSERT(AIOMgr_IsAsync(e->aio));
      GrainTableCache_AddWaiter(gm->gtCache, SparseUtil_GTIndex(sector, gm), ResumeWord,
                                reinterpret_cast<uintptr_t>(job));
      return true;
   default: {
      TableLoad *load = new TableLoad{e, SparseUtil_GTIndex(sector, gm), forRead, job, NULL};
      GrainTableCache_Load(gm->gtCache, load->gt, TableLoader, load);
      return true;
   }
   }
}

/* ---- the run rule ---- */

uint64
RunLength(SparseExtent *e, uint64 start, uint64 left, Bool coalesce, DiskLinkIO *token)
{
   // Sectors from start that can be handled as one run, at most left and never past the end of the
   // table, which must be cached. Without coalescing the run stops at the grain boundary: with
   // grain 128, start 130 and left 300 the boundary is 256 and the run is 126.
   GrainMetadata *gm = e->grainMetadata;
   uint64 grain = gm->grainSize;
   uint64 grainEnd = (start / grain + 1) * grain;
   if (!coalesce) {
      return MIN(grainEnd - start, left);
   }
   uint32 i = SparseUtil_GTIndex(start, gm);
   uint32 j = SparseUtil_GTEIndex(start, gm);
   const uint32 *table = GrainTableCache_PeekTable(gm->gtCache, i);
   uint64 e0 = table[j];
   bool allocated = e0 > SPARSE_MAGIC_GTE;
   // A setting of 0 counts as 1, so a run covers at least the grain it starts in.
   uint32 maxGrains = MAX(SparseExtent_Options()->maxGrainsPerRun, 1u);
   uint64 end = grainEnd;
   uint32 k = 1;
   while (j + k < gm->numGTEsPerGT && end - start < left && k < maxGrains) {
      uint64 v = table[j + k];
      // Unallocated grains join only when their entries are equal, so absent grains and zero
      // grains never share a run. They need different handling on a write.
      if (!allocated) {
         if (v != e0) {
            // Allocated grains must follow each other in the file. With grain 128 and a first
            // entry of 1280 the next must be 1408, then 1536. From start 130 with 300 wanted the
            // end moves from 256 to 384 to 512, and the result is MIN(382, 300) = 300.
            break;
         }
      } else if (v != e0 + k * grain) {
         // The flag is set only when the neighbour is allocated elsewhere in the file, which means
         // scattered grains cut the run; a change to an unallocated grain does not count.
         if (v > SPARSE_MAGIC_GTE && token != NULL) {
            token->split = 1;
         }
         break;
      }
      end += grain;
      k++;
   }
   if (allocated && k > 1 && end - start >= left && token != NULL) {
      token->merged = 1;
   }
   return MIN(end - start, left);
}

/* ---- RWv ---- */

struct RWvJob : Job {
   SparseExtent *e;
   DiskLibObject *link;
   DiskLibObject *chain;
   struct DiskChainOverride *override;
   Bool fillReadCache;

   bool Step() override;

   void Route(uint64 sectors, DiskRunType type)
   {
      // The part leaves rest before it is forwarded, so whatever completes inside ForwardRun finds
      // the job already pointing at the next sector.
      IOVector *run = IOV_Split(rest, sectors, SPARSE_SECTOR_BYTES);
      DiskLibError r = DISKLINK_OPS(link)->ForwardRun(link, chain, &e->head, run, token, type,
                                                       override, fillReadCache);
      ASSERT(DISKLIB_IS_ASYNC(r));
   }
};

bool
RWvJob::Step()
{
   GrainMetadata *gm = e->grainMetadata;
   uint64 start = rest->startSector;
   uint32 i = SparseUtil_GTIndex(start, gm);
   // Sectors left in this table's span. With a span of 65536 and start 65000, i is 0 and 536
   // sectors remain; the next step then goes on with table 1.
   uint64 toGTEnd = (uint64)(i + 1) * GtSpan(gm) - start;
   uint64 maxRun = SparseExtent_Options()->maxRunSectors;

   if (!GrainDirectory_HasGT(gm->gd, i)) {
      // Only a compressed extent may lack a table, and then the whole rest of its span is absent.
      // In an uncompressed one the missing directory entry means a damaged disk, and what is left
      // of the request fails.
      if (e->header->compressionAlgorithm == 0) {
         Log(LGPFX "\"%s\" : grain directory entry %u is 0.\n", Name(e), i);
         JobFail(this, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
         return false;
      }
      uint64 n = MIN(toGTEnd, rest->numSectors);
      Route(maxRun != 0 ? MIN(n, maxRun) : n, DISKRUN_ABSENT);
      return false;
   }
   if (NeedTable(e, start, rest->read, this)) {
      return true;
   }
   // The table is valid at this point, so this second lookup serves to learn the type of the run.
   // It sits after NeedTable because the first lookup may have been made before the table was
   // loaded.
   int type = DISKRUN_ABSENT;
   GrainTableCache_Lookup(e, start, &type);
   uint64 n = RunLength(e, start, rest->numSectors, TRUE, token);
   Route(maxRun != 0 ? MIN(n, maxRun) : n, (DiskRunType)type);
   return false;
}

}  // namespace

DiskLibError
SparseExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                 IOVector *request, DiskLibCompletion *completion,
                 struct DiskChainOverride *override, Bool fillReadCache)
{
   if (IsLegacy(extent)) {
      return LegacySparseExtent_RWv(extent, link, chain, request, completion, override,
                                    fillReadCache);
   }
   SparseExtent *e = SparseExtentFromObject(extent);
   // The failure goes through the completion and the call still answers DISKLIBERR_ASYNC, so a
   // caller has a single place to look for errors.
   if (e->aio == NULL) {
      /* The extent lost its file to a copy that could not be opened (sparseMaint.cpp). */
      uint64 bytes = request->numBytes;
      IOV_Free(request);
      DiskLink_CompleteIO(completion, bytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   ASSERT(e->grainMetadata != NULL && request != NULL && completion != NULL && link != NULL);
   ASSERT(DiskLib_CheckIov(request));
   RWvJob *job = new RWvJob();
   job->e = e;
   job->link = link;
   job->chain = chain;
   // The job takes over the request vector and frees it, as the early exit above does.
   // SparseExtent_IO differs: it works on a duplicate and leaves the caller's run alone.
   job->rest = request;
   job->token = completion;
   job->override = override;
   job->fillReadCache = fillReadCache;
   Drive(job);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

namespace {

/* ---- in-flight allocations ---- */

SparseInFlight *
FindInFlight(GrainMetadata *gm, uint64 start, uint64 count)
{
   for (SparseInFlight *f = gm->inFlight; f != NULL; f = f->next) {
      // Half-open ranges overlap when each starts before the other ends. An entry of 256 to 384
      // meets a query of 320 to 448, but not one of 384 to 512, which only touches it.
      if (start < f->start + f->count && f->start < start + count) {
         return f;
      }
   }
   return NULL;
}

SparseInFlight *
AddInFlight(GrainMetadata *gm, uint64 start, uint64 count)
{
   ASSERT(count > 0 && start % gm->grainSize == 0 && count % gm->grainSize == 0);
   SparseInFlight *f = new SparseInFlight{start, count, NULL, gm->inFlight};
   gm->inFlight = f;
   return f;
}

void
AddInFlightWaiter(SparseInFlight *f, void (*fn)(void *), void *arg)
{
   // Walks to the end of the list so that waiters are woken in the order they came, which keeps
   // overlapping writes in sequence.
   SparseWaiter **p = &f->waiters;
   while (*p != NULL) {
      p = &(*p)->next;
   }
   *p = new SparseWaiter{fn, arg, NULL};
}

void
RemoveInFlight(GrainMetadata *gm, SparseInFlight *f)
{
   // The entry is unlinked before any waiter runs, because a resumed job searches this list again
   // and would otherwise wait on the range that has just ended. A woken job may add a new entry
   // for the same grains; the later waiters then find that one and queue up behind it.
   for (SparseInFlight **p = &gm->inFlight; *p != NULL; p = &(*p)->next) {
      if (*p == f) {
         *p = f->next;
         break;
      }
   }
   SparseWaiter *w = f->waiters;
   delete f;
   while (w != NULL) {
      // The next pointer and the list head are taken before the callbacks, which can start new
      // allocations and free their jobs.
      SparseWaiter *next = w->next;
      w->fn(w->arg);
      delete w;
      w = next;
   }
}

/* ---- grain allocation ---- */

struct Allocation {
   // State of one allocating write from the decision to allocate until its data is written. It
   // owns run and the buffers in owned; entries only points into those, into the caller's data or
   // into the shared zero buffer. FinishAllocation is the one place that releases it.
   SparseExtent *e;
   DiskLinkIO *token;
   SparseInFlight *inFlight;
   uint64 partBytes;              /* what the part completes */
   std::vector<struct iovec> entries;
   std::vector<void *> owned;     /* pad and parent buffers */
   IOVector *run;                 /* the part's vector (its entries are in entries) */
};

void
FinishAllocation(Allocation *a, DiskLibError err)
{
   // A compressed rewrite has no in-flight entry, hence the test. Waiters run here, before the
   // part's own bytes are completed, so the request is still open while they step.
   if (a->inFlight != NULL) {
      RemoveInFlight(a->e->grainMetadata, a->inFlight);
   }
   DiskLinkIO *token = a->token;
   uint64 bytes = a->partBytes;
   for (void *p : a->owned) {
      free(p);
   }
   IOV_Free(a->run);
   delete a;
   // Everything needed was copied out above, since the record is gone and this call may end the
   // request.
   DiskLink_CompleteIO(token, bytes, err);
}

void
AppendDone(void *data, void *tag, uint64 moved, AIOMgrError error)
{
   (void)tag;
   Allocation *a = static_cast<Allocation *>(data);
   DiskLibError err = FromAIO(error);
   if (AIOMGR_ERROR_IS_SUCCESS(error) && moved == 0) {
      err = FromAIO(AIOMGR_ERROR_EOF);
   }
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : failed to grow disk: %s (%d).\n", Name(a->e), DiskLib_Err2String(err),
          (int)err);
   }
   FinishAllocation(a, err);
}

/*
 * Appends sectors of the entries at endSector (padding with zeros), compressing grain
 * data of a compressed extent. The completion goes to AppendDone with a.
 */
void
AppendData(Allocation *a, uint64 sectors, uint64 tweak)
{
   SparseExtent *e = a->e;
   uint64 have = 0;
   for (const struct iovec &v : a->entries) {
      have += v.iov_len;
   }
   ASSERT(have % SPARSE_SECTOR_BYTES == 0 && have <= sectors * SPARSE_SECTOR_BYTES);
   // The entries may fall short of a whole grain when the write ends inside it. With 8 sectors
   // given and 128 to write, 120 sectors of zeros are added.
   AddZeros(&a->entries, sectors * SPARSE_SECTOR_BYTES - have);

   // The position is kept and endSector moved on before the write is queued. The completion may
   // run inside the queueing call and resume a job that allocates, which must then see the new
   // end; for the same reason the record is not used afterwards.
   uint64 pos = e->endSector;
   if (e->codec != NULL) {
      uint64 recordSectors = 0;
      CompressedGrainRecord *record = NULL;
      Compression_CompressGrain(e->codec, e->crypto, tweak, a->entries.data(),
                                (uint32)a->entries.size(), sectors, &recordSectors, &record);
      // A compressed record takes as many sectors as the data needs, so the end moves by the
      // record's size and not by the grain size.
      e->endSector += recordSectors;
      AIOMgrError q = Compression_WriteGrain(record, e->aio, pos, AppendDone, a);
      ASSERT(AIOMGR_ERROR_CLASS(q) == AIOMGR_ERROR_ASYNC);
      return;
   }
   e->endSector += sectors;
   AIOMgrError q = Encryption_RWv(e->crypto, e->aio, a->entries.data(), (uint32)a->entries.size(),
                                  1, pos * SPARSE_SECTOR_BYTES, sectors * SPARSE_SECTOR_BYTES,
                                  AppendDone, a, tweak);
   ASSERT(AIOMGR_ERROR_CLASS(q) == AIOMGR_ERROR_ASYNC);
}

/* Allocates the grain-aligned range [s, s + n) from a's entries and appends them. */
void
AllocateGrains(Allocation *a, uint64 s, uint64 n)
{
   SparseExtent *e = a->e;
   GrainMetadata *gm = e->grainMetadata;
   uint64 grain = gm->grainSize;
   ASSERT(n > 0 && s % grain == 0 && n % grain == 0);
   uint32 g = SparseUtil_GTIndex(s, gm);
   uint32 j = SparseUtil_GTEIndex(s, gm);
   uint64 grains = n / grain;
   ASSERT(j + grains <= gm->numGTEsPerGT);
   ASSERT(GrainTableCache_GetGTE(gm->gtCache, g, j) <= SPARSE_MAGIC_GTE);

   const uint8 *zero = SparseExtent_ZeroBuffer();
   bool allZero = (e->header->flags & SPARSE_FLAG_ZERO_GRAINS) != 0;
   // Compares addresses, not contents: only data that comes from the shared zero buffer counts. A
   // caller's own buffer full of zeros is allocated and written like other data.
   for (const struct iovec &v : a->entries) {
      allZero = allZero && v.iov_base == zero;
   }
   if (allZero) {
      // No file space is used; the entry alone says that the grain reads as zeros. Only entry j is
      // set here, while n may cover several grains when the run was coalesced.
      GrainTableCache_SetGTE(gm->gtCache, g, j, SPARSE_MAGIC_GTE);
      SparseExtent_MarkGTDirty(e, a->token, g);
      FinishAllocation(a, Ok());
      return;
   }

   // Uncompressed grains start on a grain boundary in the file. With grain 128 an endSector of
   // 1000 leaves 104 over, so the write is refused rather than placed across the grid.
   if (e->codec == NULL && e->endSector % grain != 0) {
      uint64 size = 0;
      (void)AIOMgr_GetSize(e->aio, &size);
      Warning(LGPFX "Last sector has become invalid: %lld vs. %lld\n", (long long)e->endSector,
              (long long)size);
      FinishAllocation(a, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
      return;
   }
   /* The table entry holds 32 bits: a grain must start below 2^32 (rule 4). */
   if (e->endSector + (grains - 1) * grain > 0xFFFFFFFFull) {
      // The check is on the start of the last grain. With grain 128 and endSector 4294967168 one
      // grain still fits, but two would put the second at 4294967296, which is 2^32.
      Warning(LGPFX "\"%s\" : no room for %lld more grain(s): the file is full.\n", Name(e),
              (long long)grains);
      FinishAllocation(a, DiskLib_MakeError(DISKLIBERR_NOSPACE, 0));
      return;
   }
   // AppendData writes the range as one piece from endSector, so grain k lands k * grain sectors
   // further on: from 1280 the entries become 1280, 1408 and so on. The entries and the write must
   // therefore see the same endSector.
   for (uint64 k = 0; k < grains; k++) {
      ASSERT(GrainTableCache_GetGTE(gm->gtCache, g, j + (uint32)k) <= SPARSE_MAGIC_GTE);
      GrainTableCache_SetGTE(gm->gtCache, g, j + (uint32)k,
                             (uint32)(e->endSector + k * grain));
   }
   // Comes before the data for the order of the writes, and because table writes add their bytes
   // to the token. That needs the request still open, which this part's uncompleted bytes
   // guarantee.
   SparseExtent_MarkGTDirty(e, a->token, g);
   AppendData(a, n, e->startSector + s);
}

/* ---- parent reads for partial grains ---- */

struct ParentRead {
   // Holds the vectors and the completion of the parent reads by value, so it must outlive them;
   // ParentReadDone deletes it. The buffers read into belong to the Allocation and stay until the
   // grain is written.
   Allocation *a;
   uint64 rangeStart;          /* A */
   uint64 rangeSectors;        /* B - A */
   DiskLibCompletion completion;
   IOVector iov[2];
   struct iovec iovEntries[2];
};

void
ParentReadDone(void *data, DiskLibError result)
{
   ParentRead *p = static_cast<ParentRead *>(data);
   Allocation *a = p->a;
   uint64 s = p->rangeStart;
   uint64 n = p->rangeSectors;
   delete p;
   if (DISKLIB_FAILED(result)) {
      NOT_TESTED();
      Warning(LGPFX "Failed to read grain from parent: %d\n", (int)result);
      FinishAllocation(a, result);
      return;
   }
   AllocateGrains(a, s, n);
}

void *
NewSectors(uint64 sectors)
{
   // The memory is zeroed because a parent read may cover only part of it; what lies past the
   // parent's end must be stored as zeros. At least one sector is allocated, so the result is not
   // null even for 0 sectors.
   void *p = NULL;
   if (posix_memalign(&p, 4096, MAX(sectors, (uint64)1) * SPARSE_SECTOR_BYTES) != 0) {
      p = NULL;
   }
   ASSERT_MEM_ALLOC(p);
   memset(p, 0, sectors * SPARSE_SECTOR_BYTES);
   return p;
}

/* ---- IO ---- */

struct IOJob : Job {
   SparseExtent *e;
   DiskLibObject *chain;

   bool Step() override;
   void PlainIO(IOVector *run, uint64 fileSector, uint64 start);
   void CompressedRewrite(IOVector *run, uint32 gte, uint64 start);
   void ZeroGrainWrite(IOVector *run, uint64 start);
   void AbsentWrite(IOVector *run, uint64 start);
};

void
IOJob::PlainIO(IOVector *run, uint64 fileSector, uint64 start)
{
   GrainMetadata *gm = e->grainMetadata;
   // Moves data of grains that already have a place in the file. In a compressed extent it serves
   // reads only: the record's start is found by taking the offset in the grain off again. For
   // start 300 and grain 128 that offset is 44, and the tweak is based on sector 256, where the
   // grain begins.
   ASSERT(run->numSectors <= MAX(SparseExtent_Options()->maxGrainsPerRun, 1u) * gm->grainSize);
   DiskLinkSubIO *sub = DiskLinkNewSubIO(token, run->numBytes);
   AIOMgrError q;
   if (e->codec != NULL) {
      q = Compression_ReadGrain(e->codec, e->crypto, e->aio, run->entries, run->numEntries,
                                fileSector - start % gm->grainSize, gm->grainSize,
                                e->endSector, NULL,
                                (start % gm->grainSize) * SPARSE_SECTOR_BYTES, run->numBytes,
                                DiskLink_AIOCompletion, sub,
                                e->startSector + start / gm->grainSize * gm->grainSize);
   } else {
      q = Encryption_RWv(e->crypto, e->aio, run->entries, run->numEntries, run->read ? 0 : 1,
                         fileSector * SPARSE_SECTOR_BYTES, run->numBytes,
                         DiskLink_AIOCompletion, sub, e->startSector + start);
   }
   ASSERT(AIOMGR_ERROR_CLASS(q) == AIOMGR_ERROR_ASYNC);
   IOV_Free(run);
}

void
IOJob::CompressedRewrite(IOVector *run, uint32 gte, uint64 start)
{
   GrainMetadata *gm = e->grainMetadata;
   DiskLinkIO *tok = token;
   uint64 bytes = run->numBytes;
   // Reading, merging and writing back is done in one go with no in-flight entry to hold others
   // off, so it is allowed only when the manager completes transfers before returning.
   if (AIOMgr_IsAsync(e->aio)) {
      Log(LGPFX "\"%s\" : can't RMW compressed disk with async AIOMgr.\n", Name(e));
      IOV_Free(run);
      DiskLink_CompleteIO(tok, bytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
      return;
   }
   uint64 grainBytes = gm->grainSize * SPARSE_SECTOR_BYTES;
   void *grain = NewSectors(gm->grainSize);
   struct iovec whole = {grain, (size_t)grainBytes};
   uint64 occupied = 0;
   uint64 grainStart = start / gm->grainSize * gm->grainSize;
   AIOMgrError r = Compression_ReadGrain(e->codec, e->crypto, e->aio, &whole, 1, gte,
                                         gm->grainSize, e->endSector, &occupied, 0, grainBytes,
                                         NULL, NULL, e->startSector + grainStart);
   if (!AIOMGR_ERROR_IS_SUCCESS(r)) {
      free(grain);
      IOV_Free(run);
      DiskLink_CompleteIO(tok, bytes, FromAIO(r));
      return;
   }
   // A new record may be longer or shorter than the old one, so only the last record of the file
   // can be replaced. A record at 1000 that occupies 20 sectors passes when endSector is 1020;
   // with endSector 1050 another record follows and the write is refused as read-only.
   if (gte + occupied != e->endSector) {
      Log(LGPFX "\"%s\" : can't RMW interior of compressed sparse disk.\n", Name(e));
      free(grain);
      IOV_Free(run);
      DiskLink_CompleteIO(tok, bytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
      return;
   }
   IOV_WriteIovToBuf(run->entries, run->numEntries,
                     (uint8 *)grain + (start - grainStart) * SPARSE_SECTOR_BYTES,
                     (size_t)run->numBytes);
   Allocation *a = new Allocation{e, tok, NULL, bytes, {}, {grain}, run};
   a->entries.push_back(whole);
   // Moving the end back makes AppendData write over the old record. The grain keeps its start, so
   // its table entry stays right and no table is marked dirty.
   e->endSector = gte;
   AppendData(a, gm->grainSize, e->startSector + grainStart);
}

void
IOJob::ZeroGrainWrite(IOVector *run, uint64 start)
{
   // The grain is known to read as zeros, so the parent is not asked. Writing 100 sectors at 300
   // with grain 128 covers 256 to 512: 44 sectors of zeros, the data, then 112 sectors of zeros.
   // The padding uses the shared buffer, so a write that is itself zero-buffer data can stay a
   // zero grain.
   GrainMetadata *gm = e->grainMetadata;
   uint64 grain = gm->grainSize;
   uint64 end = start + run->numSectors;
   uint64 a0 = start / grain * grain;
   uint64 b0 = (end + grain - 1) / grain * grain;
   Allocation *a = new Allocation{e, token, AddInFlight(gm, a0, b0 - a0), run->numBytes,
                                  {}, {}, run};
   AddZeros(&a->entries, (start - a0) * SPARSE_SECTOR_BYTES);
   a->entries.insert(a->entries.end(), run->entries, run->entries + run->numEntries);
   AddZeros(&a->entries, (b0 - end) * SPARSE_SECTOR_BYTES);
   AllocateGrains(a, a0, b0 - a0);
}

void
IOJob::AbsentWrite(IOVector *run, uint64 start)
{
   GrainMetadata *gm = e->grainMetadata;
   uint64 grain = gm->grainSize;
   uint64 end = start + run->numSectors;
   uint64 a0 = start / grain * grain;
   uint64 b0 = (end + grain - 1) / grain * grain;

   if (chain == SPARSE_NO_PARENT_CHAIN) {
      // Without a parent there is nothing to fill the front of the grain from, so the write must
      // start on a boundary. It may end short of one, and AppendData then pads with zeros.
      ASSERT(start == a0);
      Allocation *a = new Allocation{e, token, AddInFlight(gm, a0, b0 - a0), run->numBytes,
                                     {}, {}, run};
      a->entries.assign(run->entries, run->entries + run->numEntries);
      AllocateGrains(a, a0, b0 - a0);
      return;
   }

   // The range goes in flight before the parent is consulted, so a second write to the same grain
   // waits instead of allocating it again while the reads are under way.
   Allocation *a = new Allocation{e, token, AddInFlight(gm, a0, b0 - a0), run->numBytes,
                                  {}, {}, run};
   DiskLibError learnt = SparseExtent_LearnParentCapacity(e, chain);
   if (DISKLIB_FAILED(learnt)) {
      FinishAllocation(a, learnt);
      return;
   }
   uint64 e0 = SparseExtent_ParentEnd(e, a0, b0);

   SparseParentReads plan = SparseExtent_PlanParentReads(start, end, a0, e0, grain);
   if (plan == SPARSE_PARENT_READ_NONE) {
      a->entries.assign(run->entries, run->entries + run->numEntries);
      AllocateGrains(a, a0, b0 - a0);
      return;
   }
   ParentRead *p = new ParentRead();
   p->a = a;
   p->rangeStart = a0;
   p->rangeSectors = b0 - a0;
   int reads = 0;
   uint64 readBytes = 0;
   // Prepares a read but does not start it, since the total byte count has to be known first. An
   // empty or reversed range, as when the parent ends before the tail, adds nothing and leaves the
   // buffer's zeros.
   auto queueRead = [&](uint64 from, uint64 to, void *buffer) {
      if (to <= from) {
         return;
      }
      IOV_InitSingle(&p->iov[reads], &p->iovEntries[reads], e->startSector + from, to - from,
                     SPARSE_SECTOR_BYTES, buffer, TRUE);
      readBytes += (to - from) * SPARSE_SECTOR_BYTES;
      reads++;
   };

   if (plan == SPARSE_PARENT_READ_WHOLE) {
      /* One read of the whole range; the part's data goes over it. */
      uint8 *range = static_cast<uint8 *>(NewSectors(b0 - a0));
      a->owned.push_back(range);
      a->entries.push_back({range, (size_t)((b0 - a0) * SPARSE_SECTOR_BYTES)});
      queueRead(a0, e0, range);
      // The new data is copied in after the read has arrived; earlier, the parent's old sectors
      // would overwrite it.
      p->completion.callback = [](void *data, DiskLibError result) {
         ParentRead *pr = static_cast<ParentRead *>(data);
         Allocation *al = pr->a;
         if (!DISKLIB_FAILED(result)) {
            IOV_WriteIovToBuf(al->run->entries, al->run->numEntries,
                              (uint8 *)al->entries[0].iov_base +
                                 (al->run->startSector - pr->rangeStart) * SPARSE_SECTOR_BYTES,
                              (size_t)al->run->numBytes);
         }
         ParentReadDone(data, result);
      };
   } else {
      uint8 *head = start > a0 ? static_cast<uint8 *>(NewSectors(start - a0)) : NULL;
      uint8 *tail = b0 > end ? static_cast<uint8 *>(NewSectors(b0 - end)) : NULL;
      if (head != NULL) {
         a->owned.push_back(head);
         a->entries.push_back({head, (size_t)((start - a0) * SPARSE_SECTOR_BYTES)});
      }
      a->entries.insert(a->entries.end(), run->entries, run->entries + run->numEntries);
      if (tail != NULL) {
         a->owned.push_back(tail);
         a->entries.push_back({tail, (size_t)((b0 - end) * SPARSE_SECTOR_BYTES)});
      }
      // The reads stop at the parent's end. For a write of 300 to 400 in a grain range of 256 to
      // 512 with the parent reaching 512, the head reads 256 to 300 and the tail 400 to 512.
      queueRead(a0, MIN(start, e0), head);
      queueRead(end, MIN(b0, e0), tail);
      p->completion.callback = ParentReadDone;
   }
   if (reads == 0) {
      ParentReadDone(p, Ok());
      return;
   }
   // The count covers both reads before the first is issued, so the end of the first cannot be
   // taken for the end of the whole. freeWhenDone is 0 because the completion is part of the
   // record that ParentReadDone deletes.
   p->completion.bytesLeft = readBytes;
   p->completion.result = Ok();
   p->completion.callbackData = p;
   p->completion.freeWhenDone = 0;
   int n = reads;
   for (int k = 0; k < n; k++) {
      /* The record may be gone once the last read completed. */
      IOVector *v = &p->iov[k];
      DiskLibError r = DISKLIB_CHAIN_OPS(chain)->RWv(chain, v, &p->completion, FALSE);
      ASSERT(DISKLIB_IS_ASYNC(r));
   }
}

bool
IOJob::Step()
{
   GrainMetadata *gm = e->grainMetadata;
   uint64 start = rest->startSector;
   uint32 i = SparseUtil_GTIndex(start, gm);

   if (!GrainDirectory_HasGT(gm->gd, i)) {
      /* Only a damaged file gets here: the hosted form lays out every table. */
      Log(LGPFX "\"%s\" : grain directory entry %u is 0.\n", Name(e), i);
      JobFail(this, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
      return false;
   }
   if (NeedTable(e, start, rest->read, this)) {
      return true;
   }
   // Compressed extents go grain by grain: each grain is a record of its own size, so neighbours
   // are not evenly spaced in the file.
   Bool coalesce = SparseExtent_Options()->coalesceGrains && e->codec == NULL;
   uint64 n = RunLength(e, start, rest->numSectors, coalesce, NULL);
   uint64 grain = gm->grainSize;
   // Widens a part to whole grains, the unit of in-flight entries: 100 sectors at 300 with grain
   // 128 become 256 and a count of 256.
   auto covering = [&](uint64 len, uint64 *from, uint64 *count) {
      *from = start / grain * grain;
      *count = (start + len + grain - 1) / grain * grain - *from;
   };
   uint64 from, count;
   covering(n, &from, &count);
   // Reads are checked as well as writes. An allocation sets its table entry before its data is in
   // the file, so following the entry now could read sectors not yet written.
   SparseInFlight *busy = FindInFlight(gm, from, count);
   // Perhaps only a later grain of the run is busy. Cut back to the first grain, the part can go
   // ahead and the job waits when it reaches the busy one.
   if (busy != NULL && coalesce) {
      n = RunLength(e, start, rest->numSectors, FALSE, NULL);
      covering(n, &from, &count);
      busy = FindInFlight(gm, from, count);
   }
   if (busy != NULL) {
      // Nothing has been split off yet, so the job resumes at the same sector and repeats the
      // whole step. It has to: the table may have left the cache and the entry may now point to an
      // allocated grain.
      AddInFlightWaiter(busy, Resume, this);
      return true;
   }

   uint32 gte = GrainTableCache_GetGTE(gm->gtCache, i, SparseUtil_GTEIndex(start, gm));
   IOVector *run = IOV_Split(rest, n, SPARSE_SECTOR_BYTES);
   if (gte > SPARSE_MAGIC_GTE) {
      if (e->codec != NULL && !run->read) {
         CompressedRewrite(run, gte, start);
      } else {
         PlainIO(run, (uint64)gte + start % grain, start);
      }
   } else {
      // Reads of unallocated grains must have been routed elsewhere by the caller; here only
      // writes can have no place in the file yet.
      ASSERT(!run->read);
      if (gte == SPARSE_MAGIC_GTE) {
         ZeroGrainWrite(run, start);
      } else {
         AbsentWrite(run, start);
      }
   }
   return false;
}

}  // namespace

DiskLibError
SparseExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                DiskLibCompletion *completion)
{
   if (IsLegacy(extent)) {
      return LegacySparseExtent_IO(extent, chain, run, completion);
   }
   SparseExtent *e = SparseExtentFromObject(extent);
   if (e->aio == NULL) {
      DiskLink_CompleteIO(completion, run->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   ASSERT(e->grainMetadata != NULL && run != NULL && completion != NULL);
   ASSERT(DiskLib_CheckIov(run));
   IOJob *job = new IOJob();
   job->e = e;
   job->chain = chain;
   job->rest = IOV_Duplicate(run);
   job->token = completion;
   Drive(job);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

/* ---- dirty sets and table writes ---- */

void
SparseDirtySet_Init(SparseDirtySet *set, uint32 numGTs)
{
   ASSERT(numGTs > 0);
   set->marks = static_cast<uint8 *>(Util_SafeCalloc(numGTs, 1));
   set->count = 0;
   // The highest index is the neutral value for an empty set, as DirtySet lowers it with MIN.
   set->lowest = numGTs - 1;
}

void
SparseDirtySet_Free(SparseDirtySet *set)
{
   free(set->marks);
   set->marks = NULL;
}

namespace {

void
DirtySet(SparseDirtySet *set, uint32 numGTs, uint32 i)
{
   ASSERT(i < numGTs);
   if (!set->marks[i]) {
      set->marks[i] = 1;
      set->count++;
   }
   set->lowest = MIN(set->lowest, i);
}

void
DirtyClear(SparseDirtySet *set, uint32 numGTs, uint32 i)
{
   // Only a marked table may be cleared, otherwise count would drift from the marks and FlushSet's
   // loop would run past the end. The field lowest is a lower bound, not exact: after marking 3
   // and 7 and clearing 3 it stays 3 until the set is empty.
   ASSERT(i < numGTs && set->count > 0 && set->marks[i]);
   set->marks[i] = 0;
   if (--set->count == 0) {
      set->lowest = numGTs - 1;
   }
}

struct TableWrite {
   SparseExtent *e;
   DiskLinkIO *token;
   Bool redundant;
   uint32 gt;
   uint64 bytes;
};

void
TableWriteDone(void *data, void *tag, uint64 moved, AIOMgrError error)
{
   (void)tag;
   TableWrite *w = static_cast<TableWrite *>(data);
   DiskLibError err = TransferResult(error, moved, w->bytes);
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Log(LGPFX "\"%s\" : Failed to write %sGT %d. Requested %lld byte(s), returned %lld "
          "byte(s). %s (%d).\n", Name(w->e), w->redundant ? "R" : "", (int)w->gt,
          (long long)w->bytes, (long long)moved, DiskLib_Err2String(err), (int)err);
      GrainMetadata *gm = w->e->grainMetadata;
      // Without a token there is no request to fail, so the error is kept in the metadata. Only
      // the first one is stored; later failures do not replace it until
      // SparseExtent_TakeFlushError has cleared it.
      if (w->token == NULL && !DISKLIB_FAILED(gm->flushError)) {
         gm->flushError = err;
      }
   }
   DiskLinkIO *token = w->token;
   uint64 bytes = w->bytes;
   delete w;
   if (token != NULL) {
      DiskLink_CompleteIO(token, bytes, err);
   }
}

/* Queues the write of count adjacent tables from gt (RGT copies when redundant). */
void
WriteTables(SparseExtent *e, DiskLinkIO *token, Bool redundant, uint32 gt, uint32 count)
{
   GrainMetadata *gm = e->grainMetadata;
   // One file position serves the whole batch, so the caller must pass tables that lie next to
   // each other. They must also be in the cache, because the write takes its data straight from
   // there.
   uint64 sector = redundant ? GrainDirectory_GetRedundantEntry(e, gt)
                             : GrainDirectory_GetEntry(gm->gd, gt);
   std::vector<struct iovec> entries(count);
   for (uint32 k = 0; k < count; k++) {
      const uint32 *table = GrainTableCache_PeekTable(gm->gtCache, gt + k);
      ASSERT(table != NULL);
      entries[k] = {const_cast<uint32 *>(table), gm->gtBytes};
   }
   TableWrite *w = new TableWrite{e, token, redundant, gt, (uint64)count * gm->gtBytes};
   if (token != NULL) {
      // The table's bytes are added to the request before the write is queued, as its completion
      // may run inside that call. A request whose count has reached zero has been completed and
      // can take no more.
      ASSERT(token->callback != NULL && token->bytesLeft > 0);
      token->bytesLeft += w->bytes;
   }
   AIOMgrError q = AIOMgr_Queue(e->aio, entries.data(), count, 1, sector * SPARSE_SECTOR_BYTES,
                                w->bytes, NULL, TableWriteDone, w);
   ASSERT(AIOMGR_ERROR_CLASS(q) == AIOMGR_ERROR_ASYNC);
}

enum Decision { KEEP, WRITE_NOW, FLUSH_ALL };

/* The policy's decision for table g; a table the policy writes early goes to *previous. */
Decision
Decide(GrainMetadata *gm, uint32 policy, SparseDirtySet *set, uint32 g, int *previous)
{
   *previous = -1;
   switch (policy) {
   case SPARSE_POLICY_IMMEDIATE:
      return WRITE_NOW;
   case SPARSE_POLICY_PREVIOUS:
      // Writes a table once the allocations move on to another. For the sequence 5, 5, 6 table 5
      // is marked twice and written when 6 arrives, while 6 stays marked. If a flush has already
      // cleared 5, nothing is written early.
      if (gm->lastGT >= 0 && (uint32)gm->lastGT != g && set->marks[gm->lastGT]) {
         DirtyClear(set, gm->numGTs, (uint32)gm->lastGT);
         *previous = gm->lastGT;
      }
      DirtySet(set, gm->numGTs, g);
      return KEEP;
   case SPARSE_POLICY_THRESHOLD:
      // With a threshold of 4 and a count starting from 0 the first three marks are kept and the
      // fourth asks for a flush. A threshold of 0 or 1 flushes on every mark. On FLUSH_ALL the
      // table is not added to the set; the caller writes it with the request's token.
      if (gm->threshold > 1 && gm->markCount < gm->threshold) {
         DirtySet(set, gm->numGTs, g);
         return KEEP;
      }
      return FLUSH_ALL;
   default:
      DirtySet(set, gm->numGTs, g);
      return KEEP;
   }
}

}  // namespace

void
SparseExtent_MarkGTDirty(SparseExtent *e, DiskLinkIO *token, uint32 g)
{
   GrainMetadata *gm = e->grainMetadata;
   ASSERT(g < gm->numGTs);
   // Counted once per call and before the decisions, so both copies are judged by the same number.
   gm->markCount++;
   int prevGT = -1;
   int prevRGT = -1;
   Decision gtDecision = Decide(gm, gm->gtPolicy, &gm->dirtyGT, g, &prevGT);
   Decision rgtDecision = KEEP;
   Bool redundant = (e->header->flags & SPARSE_FLAG_REDUNDANT_GD) != 0;
   if (redundant) {
      rgtDecision = Decide(gm, gm->rgtPolicy, &gm->dirtyRGT, g, &prevRGT);
   }
   // Updated only after both decisions, since each compares g with the table touched before this
   // one.
   gm->lastGT = (int)g;
   if (gtDecision == FLUSH_ALL || rgtDecision == FLUSH_ALL) {
      // Older dirty tables go out first, without a token. Table g follows below as part of the
      // request wherever its decision was not KEEP.
      SparseExtent_FlushMetadata(e, TRUE);
   }
   if (prevRGT >= 0) {
      WriteTables(e, token, TRUE, (uint32)prevRGT, 1);
   }
   if (rgtDecision != KEEP) {
      WriteTables(e, token, TRUE, g, 1);
   }
   if (prevGT >= 0) {
      WriteTables(e, token, FALSE, (uint32)prevGT, 1);
   }
   if (gtDecision != KEEP) {
      WriteTables(e, token, FALSE, g, 1);
   }
}

namespace {

/* Writes every table of set in batches of adjacent ones; answers the writes issued. */
int
FlushSet(SparseExtent *e, SparseDirtySet *set, Bool redundant, uint32 batch)
{
   GrainMetadata *gm = e->grainMetadata;
   int writes = 0;
   uint32 i = set->lowest;
   while (set->count > 0) {
      // The search starts at lowest and only moves up. It ends because count is above zero, so a
      // mark is still ahead; the assertion catches a count that disagrees with the marks.
      while (!set->marks[i]) {
         i++;
         ASSERT(i < gm->numGTs);
      }
      uint32 first = i;
      uint32 n = 1;
      // A batch grows while the next table is dirty too and its directory entry lies exactly one
      // table further on. With 4 sectors per table, entries 20, 24, 28 and 40 give a batch of
      // three and then one of one.
      while (n < batch && first + n < gm->numGTs && set->marks[first + n] &&
             GrainDirectory_GetEntry(gm->gd, first + n) ==
                GrainDirectory_GetEntry(gm->gd, first) + n * GtSectors(gm)) {
         n++;
      }
      // The marks are cleared before the write is queued, so a change made from a completion
      // during the write marks the table again instead of being lost.
      for (uint32 k = 0; k < n; k++) {
         DirtyClear(set, gm->numGTs, first + k);
      }
      WriteTables(e, NULL, redundant, first, n);
      writes++;
      i = first + n;
   }
   return writes;
}

}  // namespace

void
SparseExtent_FlushMetadata(SparseExtent *e, Bool wait)
{
   GrainMetadata *gm = e->grainMetadata;
   ASSERT(gm != NULL);
   if (gm->dirtyGT.count == 0 && gm->dirtyRGT.count == 0) {
      return;
   }
   // Caps a batch at 128 sectors and at the number of dirty tables. With 4 sectors per table and 5
   // dirty ones the result is MIN(32, 5) = 5. A table larger than 128 sectors would give 0, hence
   // the lower bound of 1 in the next statement.
   uint32 batch = (uint32)MIN((uint64)128 / GtSectors(gm),
                              (uint64)MAX(gm->dirtyGT.count, gm->dirtyRGT.count));
   batch = MAX(batch, 1u);
   // The redundant copies are queued before the primary tables, the same order MarkGTDirty uses.
   int writes = FlushSet(e, &gm->dirtyRGT, TRUE, batch);
   writes += FlushSet(e, &gm->dirtyGT, FALSE, batch);
   ASSERT(gm->dirtyGT.count == 0 && gm->dirtyRGT.count == 0);
   gm->markCount = 0;
   if (wait && writes > 0) {
      AIOMgr_Poll(e->aio, 0, 0);
   }
}

DiskLibError
SparseExtent_TakeFlushError(SparseExtent *e)
{
   GrainMetadata *gm = e->grainMetadata;
   if (gm == NULL) {
      return Ok();
   }
   // Reading the error also clears it, so a failed flush is reported to one caller only and that
   // caller must pass it on.
   DiskLibError err = gm->flushError;
   gm->flushError = Ok();
   return err;
}

void
SparseExtent_FreeGrainMetadata(SparseExtent *e)
{
   GrainMetadata *gm = e->grainMetadata;
   if (gm == NULL) {
      return;
   }
   // Running allocations still use this metadata, so they must have ended. Nothing is written
   // here: tables still marked dirty lose their marks, which is why a flush has to come first. The
   // pointer is cleared at the end because the flush and poll entry points test it.
   ASSERT(gm->inFlight == NULL);
   GrainTableCache_Destroy(gm->gtCache);
   GrainDirectory_Free(gm->gd);
   SparseDirtySet_Free(&gm->dirtyGT);
   SparseDirtySet_Free(&gm->dirtyRGT);
   free(gm);
   e->grainMetadata = NULL;
}

Bool
SparseExtent_Poll(DiskLibObject *extent)
{
   if (IsLegacy(extent)) {
      return LegacySparseExtent_Poll(extent);
   }
   SparseExtent *e = SparseExtentFromObject(extent);
   if (e->aio == NULL) {
      return FALSE;
   }
   GrainMetadata *gm = e->grainMetadata;
   if (gm != NULL && (gm->gtPolicy != 0 || gm->rgtPolicy != 0)) {
      // The tables are queued ahead of the poll below so that it can pick up their completions
      // too; wait is FALSE because that poll follows anyway.
      SparseExtent_FlushMetadata(e, FALSE);
   }
   return AIOMgr_Poll(e->aio, 0, 0);
}

DiskLibError
SparseExtent_IOControl(DiskLibObject *extent, uint32 mode)
{
   SparseExtent *e = SparseExtentFromObject(extent);
   GrainMetadata *gm = e->grainMetadata;
   if (gm == NULL || e->header == NULL) {
      return Ok();
   }
   // Flushed under the old policy before a new one is set. Otherwise a switch to immediate writing
   // would leave tables marked that the new policy does not look at. A mode not listed below does
   // just this flush.
   SparseExtent_FlushMetadata(e, TRUE);
   const DiskLibOptions *opts = SparseExtent_Options();
   switch (mode) {
   case 0:
   case 1: {
      // Three values in a fixed order: policy for the tables, policy for the redundant tables, and
      // the threshold both share.
      const uint32 *set = mode == 0 ? opts->gtPolicyNormal : opts->gtPolicyBulk;
      gm->gtPolicy = set[0];
      gm->rgtPolicy = set[1];
      gm->threshold = set[2];
      break;
   }
   case 2:
      AIOMgr_Hint(e->aio, FALSE);
      break;
   case 3:
      AIOMgr_Hint(e->aio, TRUE);
      break;
   default:
      break;
   }
   // May hand back a failure of an earlier flush, not only of the one made by this call.
   return SparseExtent_TakeFlushError(e);
}

void
SparseExtent_IdleFlush(DiskLibObject *extent)
{
   SparseExtent *e = SparseExtentFromObject(extent);
   GrainMetadata *gm = e->grainMetadata;
   // Under the idle policy Decide only marks tables, so this call is one of the points at which
   // they get written. It queues the writes and does not poll.
   if (gm != NULL && e->header != NULL && (gm->gtPolicy == SPARSE_POLICY_IDLE || gm->rgtPolicy == SPARSE_POLICY_IDLE)) {
      SparseExtent_FlushMetadata(e, FALSE);
   }
}

DiskLibError
SparseExtent_LearnParentCapacity(SparseExtent *e, DiskLibObject *chain)
{
   // Zero stands for not yet known. The answer is kept in the extent, so later partial writes do
   // not ask the chain again.
   if (e->parentCapacity != 0) {
      return Ok();
   }
   DiskChainInfo *info = NULL;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &info);
   if (DISKLIB_FAILED(err) || info == NULL || info->numLinks < 1) {
      Warning(LGPFX "\"%s\" : cannot learn the disk's capacity: %s (%d).\n", Name(e),
              DiskLib_Err2String(err), (int)err);
      if (info != NULL) {
         DISKLIB_CHAIN_OPS(chain)->FreeInfo(info);
      }
      // A call that succeeded but returned no link has no error of its own, so DISKLIBERR_INVAL is
      // given instead of a success without a capacity.
      return DISKLIB_FAILED(err) ? err : DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   e->parentCapacity = info->linkInfo[0]->capacity;
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(info);
   return Ok();
}

uint64
SparseExtent_ParentEnd(const SparseExtent *e, uint64 a, uint64 b)
{
   /* Sectors the parent holds, relative to this extent; beyond them the content is zeros. */
   uint64 limit = e->parentCapacity > e->startSector ? e->parentCapacity - e->startSector : 0;
   // Clamps the end of the range to what the parent holds, but not below its start. With
   // parentCapacity 1000 and startSector 600 the limit is 400: range 256 to 512 ends at 400, and
   // range 512 to 640 gives 512, an empty read.
   return MAX(a, MIN(b, limit));
}

SparseParentReads
SparseExtent_PlanParentReads(uint64 start, uint64 end, uint64 a, uint64 e, uint64 grain)
{
   ASSERT(a <= e && grain != 0);
   // True when the parent ends inside a grain. For a range starting at 256, grain 128 and a parent
   // end of 400, 144 % 128 is 16, so the whole range is read.
   Bool cut = (e - a) % grain != 0;
   if (start == a && end == e && !cut) {
      return SPARSE_PARENT_READ_NONE;
   }
   // A small write with gaps on both sides would need two short reads, so one read of the range
   // replaces them. When only one side is open a single read is enough anyway, and the head and
   // tail plan is kept.
   if (cut || (end - start < SparseExtent_Options()->smallWriteSectors && start != a &&
               end != e)) {
      return SPARSE_PARENT_READ_WHOLE;
   }
   return SPARSE_PARENT_READ_HEAD_TAIL;
}

/*
 * The grain-table cache and its buffer table (rules in gtCache.h).
 */
#include <stdlib.h>
#include <string.h>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "sparse.h"
#include "sparseUtil.h"
#include "gtCache.h"

// Keeps the grain tables of an open sparse extent in memory, one slot per grain directory entry.
// GrainBufferTable owns the buffers and pin counts, and GrainTableCache adds a valid flag per slot
// and a list of waiters. A load installs a zeroed buffer while valid is still 0; the slot is then
// marked valid, or discarded if the load failed, and its waiters are woken. A table that turns out
// to be all zero can trade its buffer for a marker, after which readers share one zero buffer
// until a write needs a private one.
void *
SparseCache_ZeroedPages(size_t bytes)
{
   void *p = NULL;
   if (posix_memalign(&p, SPARSE_CACHE_PAGE_BYTES, bytes) != 0) {
      // After a failed posix_memalign the content of p can't be relied on, so it is set to NULL
      // for the allocation check to catch.
      p = NULL;
   }
   ASSERT_MEM_ALLOC(p);
   memset(p, 0, bytes);
   return p;
}

namespace {

uint32 *
NewZeroedTable(uint32 bytes)
{
   return static_cast<uint32 *>(SparseCache_ZeroedPages(bytes));
}

// Tells a buffer the slot owns from an empty slot and from the marker. The marker is a fixed
// address, so it must reach neither free nor a dereference.
bool
IsRealBuffer(const uint32 *b)
{
   return b != NULL && b != GRAIN_BUFFER_ZERO_MARKER;
}

void
MakeZeroBuffer(GrainBufferTable *t)
{
   if (t->zeroBuffer == NULL) {
      t->zeroBuffer = NewZeroedTable(t->bufferSize);
   }
}

}  // namespace

GrainBufferTable *
GrainBufferTable_Create(const GrainBufferTableParams *params)
{
   ASSERT(params != NULL && params->count > 0 && params->bufferSize > 0);
   GrainBufferTable *t = static_cast<GrainBufferTable *>(Util_SafeCalloc(1, sizeof *t));
   t->reserved = params->reserved;
   t->count = params->count;
   t->bufferSize = params->bufferSize;
   t->buffers = static_cast<uint32 **>(Util_SafeCalloc(t->count, sizeof *t->buffers));
   t->pins = static_cast<uint8 *>(Util_SafeCalloc(t->count, 1));
   return t;
}

void
GrainBufferTable_Destroy(GrainBufferTable *t)
{
   if (t == NULL) {
      return;
   }
   for (uint32 i = 0; i < t->count; i++) {
      ASSERT(t->pins[i] == 0);
      // Marked slots own nothing. The shared buffer they read through is freed once, after the
      // loop.
      if (IsRealBuffer(t->buffers[i])) {
         free(t->buffers[i]);
      }
   }
   free(t->zeroBuffer);
   free(t->buffers);
   free(t->pins);
   free(t);
}

const uint32 *
GrainBufferTable_Get(const GrainBufferTable *t, uint32 gt)
{
   ASSERT(t != NULL && gt < t->count);
   uint32 *b = t->buffers[gt];
   if (b == GRAIN_BUFFER_ZERO_MARKER) {
      // DropIfZero makes the shared buffer before it stores a marker, so a marker implies that the
      // buffer exists.
      ASSERT(t->zeroBuffer != NULL);
      return t->zeroBuffer;
   }
   return b;
}

uint32 *
GrainBufferTable_GetWritable(GrainBufferTable *t, uint32 gt)
{
   ASSERT(t != NULL && gt < t->count);
   // A write must not land in the shared buffer, because it would show up in every marked slot.
   // The private copy starts zeroed, so the table reads the same until the caller changes it.
   if (t->buffers[gt] == GRAIN_BUFFER_ZERO_MARKER) {
      t->buffers[gt] = NewZeroedTable(t->bufferSize);
   }
   return t->buffers[gt];
}

Bool
GrainBufferTable_IsPresent(const GrainBufferTable *t, uint32 gt)
{
   return GrainBufferTable_Get(t, gt) != NULL;
}

void
GrainBufferTable_Install(GrainBufferTable *t, uint32 gt, GrainTableLoaderFunc loader,
                         void *data)
{
   ASSERT(t != NULL && gt < t->count && t->buffers[gt] == NULL);
   // The buffer enters the slot before the loader runs, so the slot is present but not yet valid
   // during the load. With a NULL loader the table simply stays zeroed. The valid flag is left to
   // the caller.
   t->buffers[gt] = NewZeroedTable(t->bufferSize);
   if (loader != NULL) {
      loader(data, t->buffers[gt]);
   }
}

void
GrainBufferTable_DropIfZero(GrainBufferTable *t, uint32 gt)
{
   ASSERT(t != NULL && gt < t->count && IsRealBuffer(t->buffers[gt]));
   MakeZeroBuffer(t);
   // One nonzero entry is enough to keep the table. On a match the private buffer is freed, so a
   // pointer obtained earlier from GetTable or SetEntry must not be used afterwards.
   if (memcmp(t->buffers[gt], t->zeroBuffer, t->bufferSize) == 0) {
      free(t->buffers[gt]);
      t->buffers[gt] = GRAIN_BUFFER_ZERO_MARKER;
   }
}

void
GrainBufferTable_Ref(GrainBufferTable *t, uint32 gt)
{
   // Pin counts are 8 bits wide: one more pin on 255 would wrap to 0 and make the table look
   // unpinned.
   ASSERT(t != NULL && gt < t->count && t->pins[gt] < 255);
   t->pins[gt]++;
}

uint8
GrainBufferTable_Unref(GrainBufferTable *t, uint32 gt)
{
   ASSERT(t != NULL && gt < t->count && t->pins[gt] > 0);
   return --t->pins[gt];
}

Bool
GrainBufferTable_IsReferenced(const GrainBufferTable *t, uint32 gt)
{
   ASSERT(t != NULL && gt < t->count);
   return t->pins[gt] > 0;
}

DiskLibError
GrainTableCache_Create(GrainMetadata *gm)
{
   ASSERT(gm != NULL && gm->gd != NULL && gm->gd->count > 0 && gm->gtBytes > 0);
   GrainTableCache *c = static_cast<GrainTableCache *>(Util_SafeCalloc(1, sizeof *c));
   c->count = gm->gd->count;
   // Zeroed allocations give the starting state: every slot absent, none valid, no waiter queued.
   c->valid = static_cast<uint8 *>(Util_SafeCalloc(c->count, 1));
   GrainBufferTableParams params = {0, (uint32)c->count, gm->gtBytes};
   c->table = GrainBufferTable_Create(&params);
   gm->gtCache = c;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
GrainTableCache_Destroy(GrainTableCache *c)
{
   if (c == NULL) {
      return;
   }
   ASSERT(c->waiters == NULL);
   GrainBufferTable_Destroy(c->table);
   free(c->valid);
   free(c);
}

int
GrainTableCache_Lookup(SparseExtent *e, uint64 sector, int *runType)
{
   ASSERT(e != NULL && e->grainMetadata != NULL && runType != NULL);
   GrainMetadata *gm = e->grainMetadata;
   GrainTableCache *c = gm->gtCache;
   uint32 gt = SparseUtil_GTIndex(sector, gm);
   uint32 gte = SparseUtil_GTEIndex(sector, gm);
   // Presence has to be tested first. The valid flag is 0 for an absent slot too, so the flag
   // alone would report a table that nobody is loading as LOADING.
   if (!GrainBufferTable_IsPresent(c->table, gt)) {
      return GTCACHE_ABSENT;
   }
   if (!c->valid[gt]) {
      return GTCACHE_LOADING;
   }
   uint32 v = GrainBufferTable_Get(c->table, gt)[gte];
   *runType = v == 0 ? DISKRUN_ABSENT : v == SPARSE_MAGIC_GTE ? DISKRUN_ZERO : DISKRUN_PRESENT;
   return GTCACHE_VALID;
}

Bool
GrainTableCache_IsCached(const GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL && gt < (uint32)c->count);
   // Looks at the raw slot, so a table reduced to the zero marker still counts as cached.
   return c->table->buffers[gt] != NULL;
}

Bool
GrainTableCache_IsValid(const GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL && gt < (uint32)c->count);
   return c->valid[gt] != 0;
}

void
GrainTableCache_MarkLoading(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL && gt < (uint32)c->count);
   c->valid[gt] = 0;
}

void
GrainTableCache_MarkValid(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL && gt < (uint32)c->count && c->valid[gt] == 0);
   c->valid[gt] = 1;
}

void
GrainTableCache_Load(GrainTableCache *c, uint32 gt, GrainTableLoaderFunc loader, void *data)
{
   ASSERT(c != NULL && loader != NULL);
   GrainBufferTable_Install(c->table, gt, loader, data);
}

uint32 *
GrainTableCache_NewTable(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL);
   GrainBufferTable_Install(c->table, gt, NULL, NULL);
   return c->table->buffers[gt];
}

uint32
GrainTableCache_GetGTE(const GrainTableCache *c, uint32 gt, uint32 gte)
{
   // Entries are 4 bytes each: a 2048-byte table accepts gte 0 to 511.
   ASSERT(c != NULL && gte < c->table->bufferSize / 4);
   const uint32 *b = GrainBufferTable_Get(c->table, gt);
   ASSERT(b != NULL);
   return b[gte];
}

uint32 *
GrainTableCache_GetTable(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL);
   return GrainBufferTable_GetWritable(c->table, gt);
}

const uint32 *
GrainTableCache_PeekTable(const GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL);
   return GrainBufferTable_Get(c->table, gt);
}

uint32 *
GrainTableCache_SetEntry(GrainTableCache *c, uint32 gt, uint32 gte, uint32 value)
{
   ASSERT(c != NULL && gte < c->table->bufferSize / 4);
   uint32 *b = GrainBufferTable_GetWritable(c->table, gt);
   ASSERT(b != NULL);
   b[gte] = value;
   return b;
}

void
GrainTableCache_SetGTE(GrainTableCache *c, uint32 gt, uint32 gte, uint32 value)
{
   // Refuses to replace an entry that already points at a grain, say at sector 2048, since the
   // reference to that grain would be lost. SetEntry makes no such check. GetGTE also asserts that
   // the table is present.
   ASSERT(GrainTableCache_GetGTE(c, gt, gte) <= SPARSE_MAGIC_GTE);
   GrainTableCache_SetEntry(c, gt, gte, value);
}

void
GrainTableCache_Pin(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL);
   GrainBufferTable_Ref(c->table, gt);
}

void
GrainTableCache_Unpin(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL);
   GrainBufferTable_Unref(c->table, gt);
}

void
GrainTableCache_DropIfZero(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL);
   GrainBufferTable_DropIfZero(c->table, gt);
}

void
GrainTableCache_Discard(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL && gt < (uint32)c->count && c->valid[gt] == 0);
   ASSERT(IsRealBuffer(c->table->buffers[gt]) && c->table->pins[gt] == 0);
   free(c->table->buffers[gt]);
   // The empty slot lets Install accept the table again on the next attempt.
   c->table->buffers[gt] = NULL;
}

void
GrainTableCache_AddWaiter(GrainTableCache *c, uint32 gt, GrainTableWaiterFunc fn,
                          uintptr_t word)
{
   ASSERT(c != NULL && gt < (uint32)c->count && fn != NULL);
   GrainTableWaiter *w = static_cast<GrainTableWaiter *>(Util_SafeCalloc(1, sizeof *w));
   w->gt = gt;
   w->fn = fn;
   w->word = word;
   w->next = c->waiters;
   c->waiters = w;
}

Bool
GrainTableCache_HasWaiter(const GrainTableCache *c, uint32 gt)
{
   for (const GrainTableWaiter *w = c->waiters; w != NULL; w = w->next) {
      if (w->gt == gt) {
         return TRUE;
      }
   }
   return FALSE;
}

void
GrainTableCache_WakeWaiters(GrainTableCache *c, uint32 gt)
{
   ASSERT(c != NULL && gt < (uint32)c->count);
   /* A discarded table wakes its waiters too: they start a new load. */
   if (!c->valid[gt] && c->table->buffers[gt] != NULL) {
      return;
   }
   for (;;) {
      /* The list is newest first: the oldest waiter of gt is the last match. */
      GrainTableWaiter **oldest = NULL;
      // The walk keeps the address of the link rather than the node, so the match can be unlinked
      // without a separate head case. If A, B and C queued in that order, the list reads C, B, A
      // and A is taken first.
      for (GrainTableWaiter **p = &c->waiters; *p != NULL; p = &(*p)->next) {
         if ((*p)->gt == gt) {
            oldest = p;
         }
      }
      if (oldest == NULL) {
         return;
      }
      GrainTableWaiter *w = *oldest;
      *oldest = w->next;
      GrainTableWaiterFunc fn = w->fn;
      uintptr_t word = w->word;
      // The node is unlinked and freed before fn runs, so fn may add waiters itself. The outer
      // loop then searches from the head again and holds no pointer into the list across the call.
      free(w);
      fn(word);
   }
}

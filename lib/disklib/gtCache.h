/*
 * In-memory grain maps of a sparse extent: the whole grain directory (GrainDirectory), the
 * grain-table cache with its buffer table (GrainTableCache, GrainBufferTable) and the back
 * map of allocated grains that the legacy checker sorts (Backmap).
 *
 * Rules of the cache:
 *  1. Nothing is evicted: a table, once loaded, stays until the extent closes.
 *  2. A slot goes: not present -> present, loading (valid 0) -> present, valid (valid 1);
 *     a valid all-zero table may then give its buffer back and hold the zero marker, which
 *     reads through one shared zero buffer; the first write into it gets a private zeroed
 *     buffer again. A slot returns to not present only when its load failed.
 *  3. A table is read at most once while the extent stays open.
 *  4. Waiters of a table are woken oldest first, only once it is valid.
 *  5. At destroy no table is pinned and no waiter is queued.
 * Every index outside a table, a double install, a double valid mark, an unpin below 0 and
 * a violation of rule 5 are fatal assertions. All table and directory buffers are
 * page-aligned. One thread; no locks.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "diskLib.h"

struct SparseExtent;
struct GrainMetadata;

#define SPARSE_CACHE_PAGE_BYTES 4096u

/* A zeroed block of bytes at a page boundary, the form of every table and directory
 * buffer; free() releases it. Out of memory is fatal. */
void *SparseCache_ZeroedPages(size_t bytes);

/* The whole GD of an open extent (page-aligned, zero meaning "no table"). */
typedef struct GrainDirectory {
   int count;
   uint32 *entries;
} GrainDirectory;

/*
 * Fills the extent's grain metadata with numGTEsPerGT, grainSize and gdOffset from its
 * (validated) header, then allocates and reads its directory into gm->gd. On failure the
 * reader's error is returned and gm->gd stays NULL.
 */
[[nodiscard]] DiskLibError GrainDirectory_Load(struct SparseExtent *extent);
void GrainDirectory_Free(GrainDirectory *gd);
uint32 GrainDirectory_GetEntry(const GrainDirectory *gd, uint32 index);
/* Only over an entry that is still 0. */
void GrainDirectory_SetEntry(GrainDirectory *gd, uint32 index, uint32 sector);
Bool GrainDirectory_HasGT(const GrainDirectory *gd, uint32 index);
/* GD entry + rgdOffset - gdOffset: where the redundant copy of GT index lies. */
uint64 GrainDirectory_GetRedundantEntry(const struct SparseExtent *extent, uint32 index);

/* The marker of an all-zero table that shares the zero buffer. */
#define GRAIN_BUFFER_ZERO_MARKER ((uint32 *)(uintptr_t)0xdeadbeef)

typedef void (*GrainTableLoaderFunc)(void *data, uint32 *buffer);
typedef void (*GrainTableWaiterFunc)(uintptr_t word);

typedef struct GrainBufferTableParams {
   uint32 reserved;
   uint32 count;
   uint32 bufferSize;   /* bytes of one table */
} GrainBufferTableParams;

typedef struct GrainBufferTable {
   uint32 reserved;
   uint32 count;
   uint32 bufferSize;
   uint32 **buffers;    /* NULL, the zero marker, or a page-aligned table */
   uint8 *pins;
   uint32 *zeroBuffer;  /* made on first need */
} GrainBufferTable;

GrainBufferTable *GrainBufferTable_Create(const GrainBufferTableParams *params);
void GrainBufferTable_Destroy(GrainBufferTable *table);
/* For reading: the buffer, the zero buffer for the marker, or NULL when absent. */
const uint32 *GrainBufferTable_Get(const GrainBufferTable *table, uint32 gt);
/* For writing: un-shares a marker first; NULL when absent. */
uint32 *GrainBufferTable_GetWritable(GrainBufferTable *table, uint32 gt);
Bool GrainBufferTable_IsPresent(const GrainBufferTable *table, uint32 gt);
void GrainBufferTable_Install(GrainBufferTable *table, uint32 gt, GrainTableLoaderFunc loader,
                              void *data);
void GrainBufferTable_DropIfZero(GrainBufferTable *table, uint32 gt);
void GrainBufferTable_Ref(GrainBufferTable *table, uint32 gt);
uint8 GrainBufferTable_Unref(GrainBufferTable *table, uint32 gt);
Bool GrainBufferTable_IsReferenced(const GrainBufferTable *table, uint32 gt);

typedef struct GrainTableWaiter {
   uint32 gt;
   GrainTableWaiterFunc fn;
   uintptr_t word;
   struct GrainTableWaiter *next;
} GrainTableWaiter;

typedef struct GrainTableCache {
   GrainBufferTable *table;
   int count;
   uint8 *valid;
   GrainTableWaiter *waiters;   /* newest first */
} GrainTableCache;

/* Lookup answers. */
enum {
   GTCACHE_VALID = 0,
   GTCACHE_LOADING = 1,
   GTCACHE_ABSENT = 2,
};

/* Count from gm->gd, table size gm->gtBytes; stores the cache in gm->gtCache. */
[[nodiscard]] DiskLibError GrainTableCache_Create(struct GrainMetadata *gm);
void GrainTableCache_Destroy(GrainTableCache *cache);
/* GTCACHE_* for the GT of sector; for VALID *runType is 1 (GTE 0), 2 (GTE 1) or 0. */
int GrainTableCache_Lookup(struct SparseExtent *extent, uint64 sector, int *runType);
Bool GrainTableCache_IsCached(const GrainTableCache *cache, uint32 gt);
Bool GrainTableCache_IsValid(const GrainTableCache *cache, uint32 gt);
void GrainTableCache_MarkLoading(GrainTableCache *cache, uint32 gt);
void GrainTableCache_MarkValid(GrainTableCache *cache, uint32 gt);
/* Installs a zeroed buffer for an absent GT and hands it to loader (required). */
void GrainTableCache_Load(GrainTableCache *cache, uint32 gt, GrainTableLoaderFunc loader,
                          void *data);
/* Installs a zeroed buffer for an absent GT and answers it. */
uint32 *GrainTableCache_NewTable(GrainTableCache *cache, uint32 gt);
uint32 GrainTableCache_GetGTE(const GrainTableCache *cache, uint32 gt, uint32 gte);
/* The table for writing (un-shared first); NULL when absent. */
uint32 *GrainTableCache_GetTable(GrainTableCache *cache, uint32 gt);
/* The table for reading (the zero buffer for a marker); NULL when absent. */
const uint32 *GrainTableCache_PeekTable(const GrainTableCache *cache, uint32 gt);
uint32 *GrainTableCache_SetEntry(GrainTableCache *cache, uint32 gt, uint32 gte, uint32 value);
/* As SetEntry, only over a GTE of 0 or 1. */
void GrainTableCache_SetGTE(GrainTableCache *cache, uint32 gt, uint32 gte, uint32 value);
void GrainTableCache_Pin(GrainTableCache *cache, uint32 gt);
void GrainTableCache_Unpin(GrainTableCache *cache, uint32 gt);
void GrainTableCache_DropIfZero(GrainTableCache *cache, uint32 gt);
/* Gives the buffer of a table whose load failed back (the slot is absent again), so that
 * the next request reads it again instead of waiting on a load that will never end. */
void GrainTableCache_Discard(GrainTableCache *cache, uint32 gt);
void GrainTableCache_AddWaiter(GrainTableCache *cache, uint32 gt, GrainTableWaiterFunc fn,
                               uintptr_t word);
Bool GrainTableCache_HasWaiter(const GrainTableCache *cache, uint32 gt);
void GrainTableCache_WakeWaiters(GrainTableCache *cache, uint32 gt);

/* The back map. The element's first word is its sort key; the rest is the legacy
 * checker's. */
typedef struct BackmapElement {
   uint32 sector;
   uint32 gdIndex;
   uint32 gteIndex;
   uint8 flags[3];
} BackmapElement;

typedef struct Backmap {
   BackmapElement *elements;
   int capacity;
   uint32 count;
} Backmap;

#define BACKMAP_GROWTH 32768

void Backmap_Init(Backmap *map);
void Backmap_Add(Backmap *map, const BackmapElement *element);
void Backmap_Sort(Backmap *map);
uint32 Backmap_Count(const Backmap *map);
const BackmapElement *Backmap_Get(const Backmap *map, uint32 i);
void Backmap_Destroy(Backmap *map);

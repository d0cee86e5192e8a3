/*
 * The in-memory grain directory and the legacy checker's back map (see gtCache.h).
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "sparse.h"
#include "sparseUtil.h"
#include "gtCache.h"

// Reads a sparse extent's grain directory into memory for lookups by index, and separately keeps a
// growable array of back map elements. GrainDirectory_Load copies the header's geometry into the
// extent's grain metadata and attaches the directory there; an entry holds a table's sector, and 0
// means no table. The back map starts with Backmap_Init, is filled and sorted by sector, is read
// by position, and is emptied with Backmap_Destroy.
DiskLibError
GrainDirectory_Load(SparseExtent *e)
{
   ASSERT(e != NULL && e->grainMetadata != NULL);
   GrainMetadata *gm = e->grainMetadata;
   if (e->header == NULL) {
      NOT_REACHED();   /* the legacy form loads its own directory */
   }
   gm->numGTEsPerGT = e->header->numGTEsPerGT;
   gm->grainSize = e->header->grainSize;
   gm->gdOffset = e->header->gdOffset;
   if (gm->numGTEsPerGT != SPARSE_GTES_PER_GT) {
      NOT_TESTED();
   }

   uint64 count = SparseUtil_ExtentNumGDEntries(e);
   // The directory keeps its count as an int, hence the upper bound.
   ASSERT(count > 0 && count <= 0x7FFFFFFF);
   /* One zeroed block at a page boundary, as every table buffer: exactly the entries, for a
    * split disk keeps one directory per extent open, a thousand for the largest disks. */
   void *entries = SparseCache_ZeroedPages((size_t)count * 4);

   DiskLibError err = SparseUtil_RWGD(e, 0, FALSE, static_cast<uint32 *>(entries));
   if (DISKLIB_FAILED(err)) {
      free(entries);
      return err;
   }
   // The directory is attached only after the read succeeded, so a failed load leaves gm->gd
   // untouched.
   GrainDirectory *gd = static_cast<GrainDirectory *>(Util_SafeCalloc(1, sizeof *gd));
   gd->count = (int)count;
   gd->entries = static_cast<uint32 *>(entries);
   gm->gd = gd;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
GrainDirectory_Free(GrainDirectory *gd)
{
   if (gd != NULL) {
      free(gd->entries);
      free(gd);
   }
}

uint32
GrainDirectory_GetEntry(const GrainDirectory *gd, uint32 index)
{
   ASSERT(gd != NULL && index < (uint32)gd->count);
   return gd->entries[index];
}

void
GrainDirectory_SetEntry(GrainDirectory *gd, uint32 index, uint32 sector)
{
   ASSERT(gd != NULL && index < (uint32)gd->count);
   // An entry is set once; overwriting it would lose the sector of the table it already names.
   ASSERT(gd->entries[index] == 0);
   gd->entries[index] = sector;
}

Bool
GrainDirectory_HasGT(const GrainDirectory *gd, uint32 index)
{
   return GrainDirectory_GetEntry(gd, index) != 0;
}

uint64
GrainDirectory_GetRedundantEntry(const SparseExtent *e, uint32 index)
{
   ASSERT(e != NULL && e->header != NULL && e->grainMetadata != NULL);
   // Adding before subtracting keeps the unsigned sum from wrapping when the redundant directory
   // lies first: entry 2100 with rgdOffset 100 and gdOffset 2000 gives 200.
   return (uint64)GrainDirectory_GetEntry(e->grainMetadata->gd, index) + e->header->rgdOffset -
          e->header->gdOffset;
}

void
Backmap_Init(Backmap *map)
{
   map->elements = NULL;
   map->capacity = 0;
   map->count = 0;
}

void
Backmap_Add(Backmap *map, const BackmapElement *element)
{
   // Growing may move the array, so a pointer from Backmap_Get must not be kept across an Add.
   if (map->count == (uint32)map->capacity) {
      map->capacity += BACKMAP_GROWTH;
      map->elements = static_cast<BackmapElement *>(
         Util_SafeRealloc(map->elements, (size_t)map->capacity * sizeof *map->elements));
   }
   map->elements[map->count++] = *element;
}

void
Backmap_Sort(Backmap *map)
{
   // Elements with equal sectors end up in no particular order.
   std::sort(map->elements, map->elements + map->count,
             [](const BackmapElement &a, const BackmapElement &b) { return a.sector < b.sector; });
}

uint32
Backmap_Count(const Backmap *map)
{
   return map->count;
}

const BackmapElement *
Backmap_Get(const Backmap *map, uint32 i)
{
   return i < map->count ? &map->elements[i] : NULL;
}

void
Backmap_Destroy(Backmap *map)
{
   free(map->elements);
   Backmap_Init(map);
}

/*
 * The legacy sparse checker.
 *
 * Steps: header fields; directory and table entries against the file (invalid ones go to
 * the invalid map, the rest to the valid map); holes and trailing space between the
 * valid blocks in sector order; overlaps between neighbouring valid blocks.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "legacyChecker.h"
#include "legacySparse.h"
#include "log.h"
#include "sparse.h"
#include "sparseChecker.h"
#include "util_alloc.h"
#include "checks.h"

// Sorts the blocks that a COWD file's metadata names into a map of usable ones and a map of
// impossible ones, then derives counts of errors, holes and trailing sectors from them.
// LegacyChecker_Check builds both maps in one heap result, which the caller owns and hands to
// LegacyChecker_Repair and finally to LegacyChecker_FreeResult. The repair works from that
// result's directory copy and invalid map without scanning again, so the extent must not change
// between the two calls. The header is judged before anything else, because its grain size and
// entry count steer all later reads and sums.
#define LGPFX "DISKLIB-LEGCHK: "
#define SECTOR 512u
#define MAX_CHECKED_GRAIN 128u

namespace {




void
MapAdd(LegacyBackmap *map, uint32 sector, uint32 gd, uint32 gte)
{
   // The array grows from 0 to 64 elements and then doubles. Growth may move it, so pointers into
   // elements hold only once adding has ended; the check takes its own pointer after both maps are
   // sorted.
   if (map->count == map->capacity) {
      map->capacity = map->capacity == 0 ? 64 : map->capacity * 2;
      map->elements = (LegacyBackmapElement *)Util_SafeRealloc(
         map->elements, (size_t)map->capacity * sizeof *map->elements);
   }
   LegacyBackmapElement e = {};
   e.sector = sector;
   // The narrowing loses nothing: CheckHeader bounds the directory size, and with at most 65535
   // entries the highest index is 65534. That also keeps real indexes apart from the 0xFFFF of
   // LEGACYCHK_TABLE.
   e.gdIndex = (uint16)gd;
   e.gteIndex = (uint16)gte;
   map->elements[map->count++] = e;
}

void
MapSort(LegacyBackmap *map)
{
   // The hole and overlap scans compare neighbours only, so they depend on this order. Blocks that
   // share a sector keep the order in which they were added.
   std::stable_sort(map->elements, map->elements + map->count,
                    [](const LegacyBackmapElement &a, const LegacyBackmapElement &b) {
                       return a.sector < b.sector;
                    });
}

Bool
IsTable(const LegacyBackmapElement &e)
{
   return e.gteIndex == LEGACYCHK_TABLE;
}

uint64
BlockEnd(const LegacyBackmapElement &e, uint32 grainSize)
{
   // The end is exclusive and computed in 64 bits, so a block close to sector 2^32 does not wrap.
   // With a grain size of 128, a grain at 1000 ends at 1128, while a table there ends after
   // LEGACY_GT_SECTORS.
   return (uint64)e.sector + (IsTable(e) ? LEGACY_GT_SECTORS : grainSize);
}

/* Step 2: the counted header errors. */
int
CheckHeader(const LegacySparseHeader *h, uint32 fileSectors)
{
   // The returned number decides whether the check goes on at all. Findings whose log line ends in
   // "-ok" are reported without being counted.
   int errors = 0;
   if (h->version < 1 || h->version > 3) {
      Log(LGPFX "Invalid header version %d\n", (int)h->version);
      errors++;
   }
   if (h->flags > 31) {
      Log(LGPFX "Invalid flags %d found during virtual disk header analysis.\n", (int)h->flags);
   }
   if (h->flags & LEGACY_FLAG_ROOT) {
      if (h->heads > 255) {
         Log(LGPFX "Number of heads too large: %d\n", (int)h->heads);
      }
      if (h->sectors > 63) {
         Log(LGPFX "Number of sectors too large: %d\n", (int)h->sectors);
      }
      uint64 product = (uint64)h->cylinders * h->heads * h->sectors;
      if (product != h->numSectors) {
         Log(LGPFX "Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n", (int)h->numSectors,
             (int)product, (int)h->cylinders, (int)h->heads, (int)h->sectors);
         errors++;
      }
      if (h->grainSize != 0) {
         // One directory entry is taken to span grainSize times 512 sectors, and a remainder needs
         // one entry more. With a grain size of 128 that is 65536 sectors, so 65536 sectors need 1
         // entry and 65537 need 2. A grain size of 0 skips the division and is counted further
         // down.
         uint64 per = (uint64)h->grainSize * SECTOR;
         uint64 expected = h->numSectors / per + (h->numSectors % per != 0 ? 1 : 0);
         if (expected != h->numRootEntries) {
            Log(LGPFX "Invalid number of root entries: %d\n", (int)h->numRootEntries);
            errors++;
         }
      }
   }
   if (h->grainSize == 0 || h->grainSize > MAX_CHECKED_GRAIN) {
      Log(LGPFX "Cannot handle grainSize: %d\n", (int)h->grainSize);
      errors++;
   }
   /* The directory is read whole below; its size must be bounded first. */
   if (h->numRootEntries > LEGACY_MAX_ROOT_ENTRIES) {
      Log(LGPFX "Invalid number of root entries: %d\n", (int)h->numRootEntries);
      errors++;
   }
   if (h->rootOffset != LEGACY_ROOT_OFFSET) {
      Log(LGPFX "Non-default offset to the grain directory: %d -ok\n", (int)h->rootOffset);
   }
   if (h->freeSector != fileSectors) {
      Log(LGPFX "Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
          (int)h->freeSector, (int)fileSectors);
   }
   if (h->freeSector == 0 &&
       (strcasecmp(h->name, "nothing") != 0 || strcasecmp(h->description, "nothing") != 0)) {
      Log(LGPFX "Invalid freeSector, non-default node file name and\n"
                "node description in header -ok\n");
   }
   return errors;
}

} // namespace

void
LegacyChecker_FreeResult(LegacyCheckResult *result)
{
   if (result == NULL) {
      return;
   }
   free(result->gd);
   free(result->valid.elements);
   free(result->invalid.elements);
   free(result);
}

DiskLibError
LegacyChecker_Check(SparseExtent *extent, DiskLibCheckSummary *summary,
                    LegacyCheckResult **resultOut)
{
   ASSERT(extent != NULL && summary != NULL && resultOut != NULL);
   const LegacySparseHeader *h = LegacySparse_ExtentHeader(extent);
   ASSERT(h != NULL);
   *resultOut = NULL;
   const char *name = extent->filePath != NULL ? extent->filePath : "";

   uint64 fileBytes = 0;
   AIOMgrError aioErr = AIOMgr_GetSize(extent->aio, &fileBytes);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   // Sector numbers are kept in 32 bits from here on, so a file of 2 TiB or more cannot be
   // described by the result.
   if (fileBytes / SECTOR > UINT32_MAX) {
      Log(LGPFX "\"%s\" is too large to check.\n", name);
      return DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDFEATURE, 0);
   }

   LegacyCheckResult *r = (LegacyCheckResult *)Util_SafeCalloc(1, sizeof *r);
   r->fileSectors = (uint32)(fileBytes / SECTOR);
   r->gtSectors = LEGACY_GT_SECTORS;
   // A corrupt header ends the check with a result whose directory and maps are still empty, since
   // its counts cannot be used for reading. headerCorrupt makes the repair refuse such a result.
   if (CheckHeader(h, r->fileSectors) > 0) {
      Log(LGPFX "Corrupt legacy header\n");
      SparseUtil_DumpLegacyHeader(name, h);
      summary->errorsFound = TRUE;
      summary->unrepairable = TRUE;
      summary->seriousError = TRUE;
      r->headerCorrupt = TRUE;
      *resultOut = r;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }

   const uint32 n = h->numRootEntries;
   const uint32 grain = h->grainSize;
   r->gdSectors = (uint32)(((uint64)n * 4 + SECTOR - 1) / SECTOR);
   r->gd = (uint32 *)Util_SafeCalloc(n != 0 ? n : 1, sizeof(uint32));
   if (n > 0) {
      std::string raw((size_t)n * 4, '\0');
      if (DISKLIB_FAILED(SparseUtil_SyncIO(extent->aio, raw.size(), 0, raw.data(),
                                           (uint64)h->rootOffset * SECTOR))) {
         Log("Unable to read the grain directory.\n");
         LegacyChecker_FreeResult(r);
         return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
      }
      for (uint32 i = 0; i < n; i++) {
         r->gd[i] = SparseLE32((const uint8 *)raw.data() + i * 4);
      }
   }

   int gdErrors = 0;
   int badTables = 0;
   // This is the first sector behind the directory, and no table may start before it. With
   // rootOffset 4 and 200 entries the directory takes 800 bytes, rounded up to 2 sectors, so the
   // limit is 6.
   const uint64 metadataEnd = (uint64)h->rootOffset + r->gdSectors;
   for (uint32 i = 0; i < n; i++) {
      uint32 gde = r->gd[i];
      if (gde == 0) {
         continue;
      }
      Bool invalid = FALSE;
      if (gde < metadataEnd) {
         Log(LGPFX " The root offset [%u] points to an invalid block of sectors\n", i);
         invalid = TRUE;
      } else if ((uint64)gde + LEGACY_GT_SECTORS > r->fileSectors) {
         Log(LGPFX " The root offset [%u] points to a block of sectors beyond EOF\n", i);
         invalid = TRUE;
      }
      // The table behind an invalid entry is never read. The invalid map therefore holds grain
      // entries only for tables whose own directory entry was accepted, which the repair relies
      // on.
      if (invalid) {
         Log(LGPFX "The GDE [%u] is invalid (%u)\n", i, gde);
         r->unambiguousErrors++;
         gdErrors++;
         MapAdd(&r->invalid, gde, i, LEGACYCHK_TABLE);
         continue;
      }
      MapAdd(&r->valid, gde, i, LEGACYCHK_TABLE);

      uint8 raw[LEGACY_GTES_PER_GT * 4];
      if (DISKLIB_FAILED(
             SparseUtil_SyncIO(extent->aio, sizeof raw, 0, raw, (uint64)gde * SECTOR))) {
         Log("Unable to read a GT.\n");
         LegacyChecker_FreeResult(r);
         return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
      }
      int tableErrors = 0;
      for (uint32 j = 0; j < LEGACY_GTES_PER_GT; j++) {
         uint32 gte = SparseLE32(raw + j * 4);
         if (gte == 0) {
            continue;
         }
         Bool bad = FALSE;
         // A table is expected to lie before the grains it names, so the lowest acceptable grain
         // starts right where its own table ends. This also rejects entries that point into the
         // header or the directory.
         if ((uint64)gte < (uint64)gde + LEGACY_GT_SECTORS) {
            Log(LGPFX " The leaf offset [%u] points to an invalid block of sectors\n", j);
            bad = TRUE;
         } else if ((uint64)gte + grain > r->fileSectors) {
            Log(LGPFX " The leaf offset [%u] points to a block of sectors beyond EOF\n", j);
            bad = TRUE;
         }
         if (bad) {
            Log(LGPFX "The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, gte);
            MapAdd(&r->invalid, gte, i, j);
            tableErrors++;
         } else {
            MapAdd(&r->valid, gte, i, j);
         }
      }
      if (tableErrors > 0) {
         r->unambiguousErrors += tableErrors;
         badTables++;
         Log(LGPFX "Found %d unambiguous errors in GT [%u]\n", tableErrors, i);
      }
   }
   if (r->unambiguousErrors > 0) {
      Log(LGPFX "Found unambiguous errors in %d leafBlocks\n", badTables);
      Log(LGPFX "Found %d unambiguous errors in grain directory\n", gdErrors);
   }

   MapSort(&r->valid);
   MapSort(&r->invalid);
   LegacyBackmapElement *v = r->valid.elements;
   const uint32 count = r->valid.count;

   /* Holes: only a gap after a block's end is one; a block starting inside its predecessor
    * is an overlap and is judged below. */
   for (uint32 k = 0; k + 1 < count; k++) {
      const LegacyBackmapElement &p = v[k];
      const LegacyBackmapElement &q = v[k + 1];
      if (p.overlapping || q.overlapping || p.sector == 0 || q.sector == 0) {
         continue;
      }
      uint64 end = BlockEnd(p, grain);
      if (IsTable(p)) {
         if (q.sector > end) {
            Log(LGPFX "There is a hole of %d sectors after GT [%u]\n", (int)(q.sector - end),
                p.gdIndex);
            r->holes++;
         }
      } else if (q.sector == p.sector) {
         Log(LGPFX "Block [%u][%u] and [%u][%u] point to same offset (%u)\n", p.gdIndex,
             p.gteIndex, q.gdIndex, q.gteIndex, p.sector);
      } else if (q.sector > end) {
         Log(LGPFX "There is a hole of %d sectors after grain [%u][%u]\n", (int)(q.sector - end),
             p.gdIndex, p.gteIndex);
         r->holes++;
      }
   }
   // Space behind the last block is judged only when that block is a grain. If the file has 10000
   // sectors and the last grain ends at 9900, trailingSectors is 100 and one unambiguous error is
   // added, which the repair clears by cutting the file.
   if (count > 0 && !IsTable(v[count - 1])) {
      uint64 end = BlockEnd(v[count - 1], grain);
      if (end < r->fileSectors) {
         r->trailingSectors = (uint32)(r->fileSectors - end);
         Log(LGPFX "Repairable hole of %d sectors after the last block.\n",
             (int)r->trailingSectors);
         r->unambiguousErrors++;
      }
   }
   if (r->holes > 0) {
      Log(LGPFX "Found %d hole%s\n", r->holes, r->holes > 1 ? "s" : "");
   }

   int gdSide = 0;
   int gtSide = 0;
   // Each block is counted once, however many neighbours it collides with: a left block already
   // marked was counted in the previous step. Three grains at one sector add 2 for the first pair
   // and 1 for the second, giving 3. A mixed pair adds to the directory side and the table side
   // separately.
   for (uint32 k = 0; k + 1 < count; k++) {
      LegacyBackmapElement &p = v[k];
      LegacyBackmapElement &q = v[k + 1];
      if (q.overlapping || (uint64)q.sector >= BlockEnd(p, grain)) {
         continue;
      }
      if (IsTable(p) && IsTable(q)) {
         Log(LGPFX "The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n", p.gdIndex,
             q.gdIndex, p.sector, q.sector);
         // Only the copy in memory is changed. Nothing of it reaches the file, because the repair
         // refuses results with ambiguous errors before it writes.
         r->gd[p.gdIndex] = 0;
         r->gd[q.gdIndex] = 0;
         gdSide += p.overlapping ? 1 : 2;
      } else if (IsTable(p)) {
         Log(LGPFX "The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
             p.gdIndex, q.gteIndex, q.gdIndex, p.sector, q.sector);
         r->gd[p.gdIndex] = 0;
         gtSide += 1;
         gdSide += p.overlapping ? 0 : 1;
      } else if (IsTable(q)) {
         Log(LGPFX "The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n",
             p.gteIndex, p.gdIndex, q.gdIndex, p.sector, q.sector);
         r->gd[q.gdIndex] = 0;
         gdSide += 1;
         gtSide += p.overlapping ? 0 : 1;
      } else {
         Log(LGPFX "The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap "
                   "(%u and %u)\n",
             p.gteIndex, p.gdIndex, q.gteIndex, q.gdIndex, p.sector, q.sector);
         gtSide += p.overlapping ? 1 : 2;
      }
      p.overlapping = TRUE;
      q.overlapping = TRUE;
   }
   r->ambiguousErrors = gdSide + gtSide;

   // This has to come before the tests below: ignored holes then neither produce a result of their
   // own nor turn unambiguous errors into an unrepairable disk, and the repair sees a count of 0.
   if (r->holes > 0 && DiskLibGetOptions()->legacyCheckIgnoresHoles) {
      Log(LGPFX " Ignoring holes in extent. --Ok\n");
      r->holes = 0;
   }

   if (r->unambiguousErrors == 0 && r->ambiguousErrors == 0 && r->trailingSectors == 0 &&
       r->holes == 0) {
      LegacyChecker_FreeResult(r);
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   summary->errorsFound = TRUE;
   // The header dump is written once at most. A summary that was already unrepairable on entry
   // suppresses it here, and the lambda suppresses it after its first use.
   Bool dumped = summary->unrepairable;
   auto markUnrepairable = [&](const char *line) {
      Log("%s", line);
      summary->unrepairable = TRUE;
      if (!dumped) {
         SparseUtil_DumpLegacyHeader(name, h);
         dumped = TRUE;
      }
   };
   if (r->unambiguousErrors > 0 && r->holes > 0) {
      markUnrepairable(LGPFX "Unrepairable disk due to unambiguous errors with holes\n");
   }
   if (r->ambiguousErrors > 0) {
      markUnrepairable(LGPFX "Unrepairable disk due to ambiguous errors\n");
   }
   summary->sectorsToReclaim += (uint64)r->unambiguousErrors * grain + r->trailingSectors;
   *resultOut = r;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
LegacyChecker_Repair(SparseExtent *extent, LegacyCheckResult *r)
{
   ASSERT(extent != NULL && r != NULL);
   LegacySparseHeader *h = LegacySparse_ExtentHeader(extent);
   ASSERT(h != NULL);
   // These are the same combinations that the check marks as unrepairable, tested again from the
   // result itself, so nothing is written for them whatever the caller made of the summary.
   if (r->headerCorrupt || r->ambiguousErrors > 0 ||
       (r->unambiguousErrors > 0 && r->holes > 0)) {
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   if (r->holes > 0) {
      Log(LGPFX "Unable to fix internal holes.  Please run defragment.\n");
   }
   int clearedGDEs = 0;
   LegacyBackmap *bad = &r->invalid;
   for (uint32 k = 0; k < bad->count; k++) {
      LegacyBackmapElement &e = bad->elements[k];
      if (e.cleared) {
         continue;
      }
      if (IsTable(e)) {
         // Directory entries are zeroed in memory first and written together after the loop, while
         // tables are written one by one as they are met.
         r->gd[e.gdIndex] = 0;
         e.cleared = TRUE;
         clearedGDEs++;
         Log(LGPFX "Clearing GDE [%u]\n", e.gdIndex);
         continue;
      }
      uint8 raw[LEGACY_GTES_PER_GT * 4];
      uint64 offset = (uint64)r->gd[e.gdIndex] * SECTOR;
      DiskLibError err = SparseUtil_SyncIO(extent->aio, sizeof raw, 0, raw, offset);
      if (DISKLIB_FAILED(err)) {
         Warning(LGPFX "Unable to read a GT.\n");
         return err;
      }
      // One read and one write serve a whole table: all its remaining bad entries are zeroed in
      // the same buffer and marked cleared, so the outer loop skips them later. Three bad entries
      // in table 5 cost one pass, not three.
      for (uint32 m = k; m < bad->count; m++) {
         LegacyBackmapElement &f = bad->elements[m];
         if (!f.cleared && !IsTable(f) && f.gdIndex == e.gdIndex) {
            SparsePutLE32(raw + (size_t)f.gteIndex * 4, 0);
            f.cleared = TRUE;
            Log(LGPFX "Clearing GTE [%u] in GT [%u]\n", f.gteIndex, f.gdIndex);
         }
      }
      err = SparseUtil_SyncIO(extent->aio, sizeof raw, 1, raw, offset);
      if (DISKLIB_FAILED(err)) {
         Warning(LGPFX "Unable to write GT after repairing it.\n");
         return err;
      }
   }
   if (clearedGDEs > 0) {
      Log(LGPFX "Repaired %d unambiguous errors in the grain directory.\n", clearedGDEs);
      std::string raw((size_t)h->numRootEntries * 4, '\0');
      for (uint32 i = 0; i < h->numRootEntries; i++) {
         SparsePutLE32((uint8 *)raw.data() + i * 4, r->gd[i]);
      }
      DiskLibError err = SparseUtil_SyncIO(extent->aio, raw.size(), 1, raw.data(),
                                           (uint64)h->rootOffset * SECTOR);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Unable to write grain directory after repairing it.\n");
         return err;
      }
   }
   if (r->trailingSectors > 0) {
      // The file is cut exactly at the end of its last grain, for instance from 10000 to 9900
      // sectors when 100 are trailing. The subtraction cannot go below zero, since the trailing
      // part was computed as a remainder of fileSectors.
      AIOMgrError aioErr = AIOMgr_SetSize(extent->aio,
                                          (uint64)(r->fileSectors - r->trailingSectors) * SECTOR);
      if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
         return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
      }
   }
   uint64 size = 0;
   AIOMgrError aioErr = AIOMgr_GetSize(extent->aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   if (size / SECTOR > UINT32_MAX) {
      return DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDFEATURE, 0);
   }
   // Both values follow the file's real size, so the next grain or table is appended at the new
   // end. The header is changed in memory only; a writable extent writes it when it is closed.
   h->freeSector = (uint32)(size / SECTOR);
   extent->endSector = size / SECTOR;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

/*
 * The hosted sparse checker (see sparseChecker.h).
 *
 * Every header field that sizes a loop, a buffer or a division is judged before use:
 * grain size, numGTEsPerGT and overHead findings set headerBroken, and the directory and
 * table walks run only without one. Table reads are bounded (32 tables of at most 2^16
 * entries at a time); tables lying in a hole of the file are taken as zeros unread.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "iovector.h"
#include "util_alloc.h"
#include "log.h"
#include "sparse.h"
#include "sparseUtil.h"
#include "sparseChecker.h"
#include "sparseHoles.h"

#define LGPFX "DISKLIB-SPARSECHK: "

// Bounds the table buffers in Walk: with 512 entries per table, each of its two buffers holds 32 *
// 512 * 4 = 65536 bytes.
#define SPARSECHK_BATCH 32

// The order must match the pair indexes in the header, as Act looks a name up directly by index.
// Slot 11 is a filler: Pair gives two Z entries index 7 even when one is 0 and the other 1, so it
// never yields 11.
const char *const GTErrorNames[30] = {
   "GG", "GZ", "GE", "GD", "GX", "GG2",
   "ZG", "ZZ", "ZE", "ZD", "ZX", "INVALID",
   "EG", "EZ", "EE", "ED", "EX", "EE2",
   "DG", "DZ", "DE", "DD", "DX", "DD2",
   "XG", "XZ", "XE", "XD", "XX", "XX2",
};

namespace {

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

bool
IsPowerOfTwo(uint64 v)
{
   // v & (v - 1) clears the lowest set bit: 128 & 127 is 0, while 96 & 95 leaves 64. Zero would
   // pass that test too, so it is ruled out first, because the callers go on to divide by the
   // value.
   return v != 0 && (v & (v - 1)) == 0;
}

/* [start, start + size) lies in [1, eof) with room to spare, as the header rules say. */
bool
AreaValid(uint64 start, uint64 size, uint64 eof)
{
   // The size is compared with the room left instead of adding start and size, so a huge size
   // cannot wrap around. start < eof has to be tested first to keep the subtraction from wrapping.
   // With start 1 and eof 100, a size of 98 passes and 99 fails.
   return start >= 1 && start < eof && size < eof - start;
}

// Used for header findings that make the table layout unusable. Setting headerBroken is what keeps
// SparseChecker_Check from reading the directories and tables.
void
AllFour(ExtentCheckSummary *s)
{
   s->errorsFound = TRUE;
   s->unrepairable = TRUE;
   s->seriousError = TRUE;
   s->headerBroken = TRUE;
}

bool
In(int idx, std::initializer_list<int> set)
{
   for (int v : set) {
      if (v == idx) {
         return true;
      }
   }
   return false;
}

// The working state of one check. It borrows the extent, the summary and the result, and owns just
// the conflict lists in groups, which have no destructor to release them: FreeConflicts must be
// called.
struct Checker {
   SparseExtent *e;
   const SparseExtentHeader *h;
   ExtentCheckSummary *summary;
   SparseCheckResult *r;
   const char *name;
   // The geometry stays 0 until the header has been accepted. Class and GrainOf divide by grain,
   // so neither may be called before SparseChecker_Check has filled these in; eof alone is set
   // earlier, for the header tests.
   uint64 grain = 0;
   uint64 overHead = 0;
   uint64 eof = 0;              /* whole grains only */
   uint32 perGT = 0;
   uint64 numGD = 0;
   uint64 gdSectors = 0;
   uint64 gtSectors = 0;
   // Maps a shared grain's number to the entry pairs that claim it, linked in ascending priority
   // value. Conflict fills it during Walk, and Conflicts settles it afterwards.
   std::map<uint32, SparseCheckConflict *> groups;

   Checker(SparseExtent *extent, ExtentCheckSummary *s, SparseCheckResult *result)
      : e(extent), h(extent->header), summary(s), r(result),
        name(extent->filePath != NULL ? extent->filePath : "")
   {
   }

   // Sorts one entry value into a class. The order of the tests matters: the alignment and
   // overHead test comes before GrainOf, which would wrap on a value below overHead, and an entry
   // past the end is E even if its grain was marked twice.
   int Class(uint32 v, bool walking) const
   {
      if (v < 2) {
         return SPARSECHK_Z;
      }
      if (v % grain != 0 || v < overHead) {
         return SPARSECHK_X;
      }
      uint64 grains = eof / grain;
      // The last usable start is one grain before the end. With grain 128 and eof 1280 there are
      // 10 grains, so 1152 is accepted and 1280 is E. The test for zero grains keeps grains - 1
      // from wrapping.
      if (grains == 0 || v > (grains - 1) * grain) {
         return SPARSECHK_E;
      }
      if (walking && Bitmap_Test(r->shared, GrainOf(v))) {
         return SPARSECHK_D;
      }
      return SPARSECHK_G;
   }

   // Numbers grains from the first one after the metadata: with overHead 128 and grain 128, sector
   // 384 is grain 2. The value must be at least overHead.
   uint32 GrainOf(uint32 v) const { return (uint32)((v - overHead) / grain); }

   // Combines the two classes into a row and column of six. Equal classes with different values
   // take the sixth column: two different G values give 5 (GG2), two different D values give 3 * 6
   // + 5 = 23 (DD2). Two Z values count as equal, so 0 beside 1 is still ZZ.
   int Pair(uint32 gte, uint32 rgte) const
   {
      int c1 = Class(gte, true);
      int c2 = Class(rgte, true);
      if (c1 == c2 && c1 != SPARSECHK_Z && gte != rgte) {
         return 6 * c1 + 5;
      }
      return 6 * c1 + c2;
   }

   void Mark(uint32 v)
   {
      uint32 g = GrainOf(v);
      // The return value serves as the bit's earlier state: the first mark merely records the
      // grain, and a later one also sets it in shared. From then on Class answers D for that
      // grain.
      if (Bitmap_Set(r->pointed, g, TRUE)) {
         Log(LGPFX "[%s] Grain #%d @%d is pointed to by multiple GTEs\n", name, (int)g, (int)v);
         Bitmap_Set(r->shared, g, TRUE);
      }
   }

   void Resolve(uint32 i, uint32 j, uint32 value)
   {
      Log(LGPFX "[%s] Resolving [%d][%d] = %d\n", name, (int)i, (int)j, (int)value);
      // The new record goes in front, so the list runs newest first. An entry pair gets at most
      // one such record, so the order in which the repair applies them does not matter.
      r->resolve = new SparseCheckResolve{i, j, value, r->resolve};
   }

   void Unresolved(uint32 i, uint32 j, Bool explained)
   {
      r->unresolved = new SparseCheckUnresolved{i, j, explained, r->unresolved};
   }

   // A lower number is a stronger claim to a shared grain. DD, where both copies agree on the
   // grain, is strongest; DD2, where they name two different shared grains, is weakest.
   static int Priority(int idx)
   {
      switch (idx) {
      case SPARSECHK_DD: return 0;
      case SPARSECHK_ZD: case SPARSECHK_DZ: return 1;
      case SPARSECHK_XD: case SPARSECHK_DX: return 2;
      case SPARSECHK_ED: case SPARSECHK_DE: return 3;
      default: return 4;   /* DD2 */
      }
   }

   void Conflict(uint32 i, uint32 j, uint32 gte, uint32 rgte, Bool gteSide, int idx)
   {
      // Picks the shared grain the claim is about: the GTE's or the RGTE's. This local is a grain
      // number and hides the member of the same name, which is a size in sectors.
      uint32 grain = GrainOf(gteSide ? gte : rgte);
      ASSERT(Bitmap_Test(r->shared, grain));
      SparseCheckConflict *c =
         new SparseCheckConflict{i, j, gte, rgte, gteSide, Priority(idx), idx, NULL};
      // Looking up a new grain creates a NULL list head, so the loop handles empty and filled
      // lists alike. The strict comparison puts a new claim ahead of earlier ones of equal
      // priority, and the head holds the best priority, which Conflicts relies on.
      SparseCheckConflict **p = &groups[grain];
      while (*p != NULL && (*p)->priority < c->priority) {
         p = &(*p)->next;
      }
      c->next = *p;
      *p = c;
   }

   /* Steps b and c of one entry pair, by index. */
   void Act(uint32 i, uint32 j, uint32 gte, uint32 rgte, int idx)
   {
      if (idx != SPARSECHK_GG && idx != SPARSECHK_ZZ) {
         Log(LGPFX "[%s] GT Error (%s): [%d][%d] %d/%d\n", name, GTErrorNames[idx], (int)i,
             (int)j, (int)gte, (int)rgte);
         summary->errorsFound = TRUE;
         // After an unclean shutdown these five pairs are expected leftovers of interrupted
         // updates: still errors, but not serious ones. The same pairs on a cleanly closed extent
         // are serious.
         bool explained = h->uncleanShutdown != 0 &&
                          In(idx, {SPARSECHK_GZ, SPARSECHK_ZG, SPARSECHK_ZE, SPARSECHK_EZ,
                                   SPARSECHK_EE});
         if (!explained) {
            summary->seriousError = TRUE;
         }
      }
      switch (idx) {
      case SPARSECHK_GZ: case SPARSECHK_GE: case SPARSECHK_GD: case SPARSECHK_GX:
      case SPARSECHK_ZE: case SPARSECHK_ZX:
         // The GTE is the copy to keep. For example, GTE 1280 beside RGTE 0 is GZ, and 1280 is
         // recorded as the value for the pair.
         Resolve(i, j, gte);
         break;
      case SPARSECHK_ZG: case SPARSECHK_EG: case SPARSECHK_EZ: case SPARSECHK_DG:
      case SPARSECHK_XG: case SPARSECHK_XZ:
         // The mirror case: the RGTE is the better copy, and its value is recorded. For EZ and XZ
         // that value is 0 or 1, so the unusable GTE is dropped.
         Resolve(i, j, rgte);
         break;
      case SPARSECHK_EE:
         // Both copies name the same place past the end of the file, so no data can be there and
         // the entry is to become empty.
         Resolve(i, j, 0);
         break;
      case SPARSECHK_ZD: case SPARSECHK_ED: case SPARSECHK_XD:
         Conflict(i, j, gte, rgte, FALSE, idx);
         break;
      case SPARSECHK_DZ: case SPARSECHK_DE: case SPARSECHK_DD: case SPARSECHK_DX:
         Conflict(i, j, gte, rgte, TRUE, idx);
         break;
      case SPARSECHK_DD2:
         // Two different shared grains are involved, so the pair is entered in both groups, once
         // for each side.
         Conflict(i, j, gte, rgte, TRUE, idx);
         Conflict(i, j, gte, rgte, FALSE, idx);
         break;
      case SPARSECHK_EX: case SPARSECHK_EE2: case SPARSECHK_XE:
         Unresolved(i, j, h->uncleanShutdown == 0);
         break;
      case SPARSECHK_XX: case SPARSECHK_XX2:
         Unresolved(i, j, FALSE);
         break;
      case SPARSECHK_GG2:
         /* No resolution: the two copies name different good grains. */
         Unresolved(i, j, FALSE);
         break;
      default:
         break;
      }
   }

   // Classifies a pair, marks the grains it names, then classifies it again, because marking may
   // have just made a grain shared. If an earlier pair already named 1280, the pair 1280/1280
   // starts as GG and becomes DD on the second look. The earlier pair is not visited again.
   void Entry(uint32 i, uint32 j, uint32 gte, uint32 rgte)
   {
      int idx = Pair(gte, rgte);
      if (idx < 6 || (idx >= 12 && idx < 18)) {
         Mark(gte);
      }
      // GG and EE are absent here because both copies hold the same value: marking it a second
      // time would make the grain look shared by a single entry pair.
      if (In(idx, {SPARSECHK_GE, SPARSECHK_GG2, SPARSECHK_ZG, SPARSECHK_ZE, SPARSECHK_EG,
                   SPARSECHK_ED, SPARSECHK_DG, SPARSECHK_XG, SPARSECHK_XE})) {
         Mark(rgte);
      }
      idx = Pair(gte, rgte);
      if (!(h->flags & SPARSE_FLAG_REDUNDANT_GD)) {
         if (!In(idx, {SPARSECHK_GZ, SPARSECHK_ZZ, SPARSECHK_ZX, SPARSECHK_EZ, SPARSECHK_DZ})) {
            Log(LGPFX "[%s] Non-zero RGTE[%d][%d]=%d\n", name, (int)i, (int)j, (int)rgte);
            r->clearRedundantTables = TRUE;
            summary->errorsFound = TRUE;
            summary->seriousError = TRUE;
         }
         // Without a redundant directory the GTE is judged alone, as if its twin were identical. 7
         // * class is 6 * class + class, the diagonal: 0 GG, 7 ZZ, 14 EE, 21 DD, 28 XX.
         idx = 7 * Class(gte, true);
      }
      Act(i, j, gte, rgte, idx);
   }

   /*
    * The count tables from sector on: those lying in a hole of the file are zeros without
    * a read, the others are read, adjacent ones together. *hole: all of them lie in holes;
    * out is then left for the caller to clear when it needs the zeros.
    */
   DiskLibError ReadTables(SparseHoleMap *holes, uint64 sector, uint32 count, uint32 *out,
                           bool *hole) const
   {
      // Tests the whole stretch at once, so a batch that lies entirely in a hole costs one query.
      // The buffer then still holds the previous batch's tables.
      const uint64 tableBytes = (uint64)perGT * 4;
      *hole = holes->IsHole(sector * SPARSE_SECTOR_BYTES, count * tableBytes);
      if (*hole) {
         return Ok();
      }
      // k advances inside the body by one skipped table or by one run. With four tables and a hole
      // at the third, the first two are read together, the third is zeroed and the fourth is read
      // alone.
      for (uint32 k = 0; k < count;) {
         const uint64 at = sector * SPARSE_SECTOR_BYTES + k * tableBytes;
         if (holes->IsHole(at, tableBytes)) {
            memset(out + (size_t)k * perGT, 0, tableBytes);
            k++;
            continue;
         }
         uint32 run = 1;
         while (k + run < count && !holes->IsHole(at + run * tableBytes, tableBytes)) {
            run++;
         }
         DiskLibError err = SparseUtil_SyncIO(e->aio, run * tableBytes, 0,
                                              out + (size_t)k * perGT, at);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         k += run;
      }
      return Ok();
   }

   // Reads both sets of tables batch by batch and passes their entries to Entry in ascending table
   // order. The sectors are computed from the header offsets, not taken from the directories on
   // disk, so a damaged directory does not misdirect the walk. It must finish before the orphan
   // scan and Conflicts, which use what it gathers.
   DiskLibError Walk()
   {
      std::vector<uint32> gts((size_t)SPARSECHK_BATCH * perGT);
      std::vector<uint32> rgts((size_t)SPARSECHK_BATCH * perGT);
      SparseHoleMap holes(e->filePath);
      for (uint64 first = 0; first < numGD; first += SPARSECHK_BATCH) {
         // The last batch may be short: 70 tables are handled as 32, 32 and 6.
         uint32 count = (uint32)MIN((uint64)SPARSECHK_BATCH, numGD - first);
         uint64 gt = SparseUtil_PregeneratedGTSector(h->gdOffset, gdSectors, gtSectors, first);
         uint64 rgt = SparseUtil_PregeneratedGTSector(h->rgdOffset, gdSectors, gtSectors, first);
         bool gtHole = false;
         bool rgtHole = false;
         DiskLibError err = ReadTables(&holes, gt, count, gts.data(), &gtHole);
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "[%s] Couldn't read GT\n", name);
            return err;
         }
         err = ReadTables(&holes, rgt, count, rgts.data(), &rgtHole);
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "[%s] Couldn't read RGT\n", name);
            return err;
         }
         if (gtHole && rgtHole) {
            continue;   /* every pair ZZ, as below */
         }
         if (gtHole || rgtHole) {
            // ReadTables left this buffer untouched, so it must be cleared here, or entries from
            // an earlier batch would be compared with the other copy.
            memset(gtHole ? gts.data() : rgts.data(), 0, (size_t)count * perGT * 4);
         }
         for (uint32 k = 0; k < count; k++) {
            /* A table pair of zeros, most of a new or sparsely used disk: every pair of
             * entries is ZZ, which marks, logs and resolves nothing. */
            const size_t table = (size_t)k * perGT;
            if (IOV_BufferIsZero(&gts[table], perGT * 4) &&
                IOV_BufferIsZero(&rgts[table], perGT * 4)) {
               continue;
            }
            for (uint32 j = 0; j < perGT; j++) {
               size_t at = table + j;
               Entry((uint32)(first + k), j, SparseLE32((uint8 *)&gts[at]),
                     SparseLE32((uint8 *)&rgts[at]));
            }
         }
      }
      return Ok();
   }

   // Settles the claims on each shared grain once Walk has gathered them. Claims weaker than the
   // best lose the grain and are judged again as if their shared side were invalid. A single DD at
   // the top keeps the grain without further action; other top claims are left unresolved.
   void Conflicts()
   {
      for (auto &group : groups) {
         SparseCheckConflict *list = group.second;
         int best = list->priority;
         int winners = 0;
         for (SparseCheckConflict *c = list; c != NULL; c = c->next) {
            winners += c->priority == best;
         }
         for (SparseCheckConflict *c = list; c != NULL; c = c->next) {
            int c1 = c->pairIndex / 6;
            // Undoes the index arithmetic of Pair. Column 5 means the second class equals the
            // first, so 23 (DD2) decodes to D and D.
            int c2 = c->pairIndex % 6 == 5 ? c1 : c->pairIndex % 6;
            if (c->priority != best) {
               ASSERT(c->priority > best);
               bool oneD = (c1 == SPARSECHK_D) != (c2 == SPARSECHK_D);
               int idx;
               if (c->pairIndex == SPARSECHK_DD) {
                  idx = SPARSECHK_XX;
               } else if (oneD) {
                  // Replaces the D side by X. A losing DZ (19) becomes 24 + 1 = 25, XZ, and
                  // resolves to the RGTE's empty value; a losing ZD (9) becomes 6 + 4 = 10, ZX,
                  // and resolves to the GTE's.
                  idx = c->gteSide ? 24 + c2 : 6 * c1 + 4;
               } else {
                  Unresolved(c->gdIndex, c->gteIndex, FALSE);
                  continue;
               }
               // No D is left in the new index, so Act cannot add another conflict and groups does
               // not change while it is being iterated.
               Act(c->gdIndex, c->gteIndex, c->gte, c->rgte, idx);
            } else if (winners > 1 || c->pairIndex != SPARSECHK_DD) {
               Unresolved(c->gdIndex, c->gteIndex, FALSE);
            }
         }
      }
   }
};

void
FreeConflicts(std::map<uint32, SparseCheckConflict *> *groups)
{
   for (auto &group : *groups) {
      SparseCheckConflict *c = group.second;
      while (c != NULL) {
         SparseCheckConflict *next = c->next;
         delete c;
         c = next;
      }
   }
   groups->clear();
}

// Covers the findings kept in the result itself. An invalid capacity or overHead leaves no field
// here and shows up just in the summary, which is why the caller also tests errorsFound.
bool
HasFindings(const SparseCheckResult *r)
{
   return r->excessBytes != 0 || r->compressedFlagWithoutAlgorithm || r->invalidGrainSize ||
          r->invalidDescriptorArea || r->invalidNumGTEsPerGT || r->invalidRgdOffset ||
          r->invalidGdOffset || r->textModeCopy || r->invalidDirectories ||
          r->resolve != NULL || r->clearRedundantTables || r->orphanCount != 0 ||
          r->orphans != NULL || r->unresolved != NULL;
}

/* Restores the extent's end-of-file sector on every exit. */
struct EndGuard {
   SparseExtent *e;
   uint64 saved;
   ~EndGuard() { e->endSector = saved; }
};

}  // namespace

DiskLibError
SparseChecker_Check(SparseExtent *e, ExtentCheckSummary *summary, SparseCheckResult **out)
{
   ASSERT(e != NULL && e->header != NULL && summary != NULL && out != NULL);
   *out = NULL;
   const SparseExtentHeader *h = e->header;
   if (SparseExtent_Options()->skipSparseCheck) {
      Warning(LGPFX " Sparse checker has been disabled\n");
      return Ok();
   }
   // A set flag with algorithm 0 does not count as compressed: such an extent goes on to be
   // checked and is reported below.
   if ((h->flags & SPARSE_FLAG_COMPRESSED) && h->compressionAlgorithm != 0) {
      Log(LGPFX " Sparse checker not applicable to compressed disks\n");
      return Ok();
   }

   uint64 fileSize = 0;
   AIOMgrError aerr = AIOMgr_GetSize(e->aio, &fileSize);
   if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
   }

   // Zeroed memory gives clear flags and empty lists. The record comes from the C allocator, so
   // SparseChecker_FreeResult releases it with free, while its list nodes are made with new and
   // deleted.
   SparseCheckResult *r = static_cast<SparseCheckResult *>(Util_SafeCalloc(1, sizeof *r));
   r->summary = summary;
   r->pointed = Bitmap_Create();
   r->shared = Bitmap_Create();
   Checker c(e, summary, r);
   // Must be set up before endSector is overwritten below, since it saves the value to put back
   // when the function returns.
   EndGuard guard{e, e->endSector};

   bool grainValid = IsPowerOfTwo(h->grainSize) && h->grainSize >= SPARSE_MIN_GRAIN_SIZE &&
                     h->grainSize <= SPARSE_MAX_GRAIN_SIZE;
   if (grainValid) {
      // Computed only for a valid grain size, which keeps the divisor from being zero; otherwise
      // the excess stays 0. With 128-sector grains of 65536 bytes, a file of 1000000 bytes has 15
      // whole grains and 16960 excess bytes.
      r->excessBytes = fileSize % (h->grainSize * SPARSE_SECTOR_BYTES);
   }
   e->endSector = (fileSize - r->excessBytes) / SPARSE_SECTOR_BYTES;
   c.eof = e->endSector;
   if (r->excessBytes != 0) {
      Log(LGPFX "[%s] %lld excess bytes at end of file\n", c.name, (long long)r->excessBytes);
      summary->errorsFound = TRUE;
   }

   static const uint8 newline[4] = {'\n', ' ', '\r', '\n'};
   // A copy that converts line endings changes these bytes, and bytes elsewhere in the file with
   // them. The other header fields are then not judged at all, and headerBroken stops the walks.
   if ((h->flags & SPARSE_FLAG_NEWLINE_CHECK) && memcmp(h->newlineCheckChars, newline, 4) != 0) {
      Log(LGPFX "[%s] The file appears to have been copied in text mode, with newline "
          "conversion.\n", c.name);
      r->textModeCopy = TRUE;
      summary->errorsFound = TRUE;
      summary->unrepairable = TRUE;
      summary->headerBroken = TRUE;
   } else {
      // Bits 0, 1, 2 and 16 are the known ones. Others are logged but do not count as an error.
      if (h->flags & ~0x10007u) {
         Log(LGPFX "[%s] Unknown flags: %08x -ok\n", c.name, h->flags);
      }
      if ((h->flags & SPARSE_FLAG_COMPRESSED) && h->compressionAlgorithm == 0) {
         Log(LGPFX "[%s] Compressed flag set but extent not compressed\n", c.name);
         r->compressedFlagWithoutAlgorithm = TRUE;
         summary->errorsFound = TRUE;
      }
      if (h->capacity >= SPARSE_MAX_CAPACITY) {
         Log(LGPFX "[%s] Invalid capacity: %lld\n", c.name, (long long)h->capacity);
         AllFour(summary);
      }
      if (!grainValid) {
         Log(LGPFX "[%s] Invalid grainsize: %lld\n", c.name, (long long)h->grainSize);
         r->invalidGrainSize = TRUE;
         AllFour(summary);
      }
      // Either there is no descriptor, with both fields 0, or both are set and the area fits in
      // the file. Failing this leaves headerBroken alone, because the directory and table walks do
      // not use the descriptor.
      bool descValid = (h->descriptorOffset == 0 && h->descriptorSize == 0) ||
                       (h->descriptorOffset != 0 && h->descriptorSize != 0 &&
                        AreaValid(h->descriptorOffset, h->descriptorSize, c.eof));
      if (!descValid) {
         Log(LGPFX "[%s] Invalid descriptor offset (%lld) or size (%lld)\n", c.name,
             (long long)h->descriptorOffset, (long long)h->descriptorSize);
         r->invalidDescriptorArea = TRUE;
         summary->errorsFound = TRUE;
         summary->unrepairable = TRUE;
         summary->seriousError = TRUE;
      }
      /* A count of 0, or one whose table is not whole sectors, would divide by zero or
       * misplace every table: judged invalid too. */
      bool gtesValid = IsPowerOfTwo(h->numGTEsPerGT) && h->numGTEsPerGT * 4 >= 512 &&
                       h->numGTEsPerGT <= SPARSE_MAX_GTES_PER_GT;
      if (!gtesValid) {
         Log(LGPFX "[%s] Invalid numGTEsPerGT %d\n", c.name, (int)h->numGTEsPerGT);
         r->invalidNumGTEsPerGT = TRUE;
         AllFour(summary);
      }
      // The size calculation takes all three values, so it runs only once they have passed. Both
      // directories describe the same tables and need the same room, hence one size for the two
      // tests.
      if (grainValid && gtesValid && h->capacity < SPARSE_MAX_CAPACITY) {
         uint64 s = SparseUtil_MetadataSectors(h->capacity, h->grainSize, h->numGTEsPerGT,
                                               FALSE);
         if (!AreaValid(h->rgdOffset, s, c.eof)) {
            Log(LGPFX "[%s] Invalid rgdOffset %lld\n", c.name, (long long)h->rgdOffset);
            r->invalidRgdOffset = TRUE;
            AllFour(summary);
         }
         if (!AreaValid(h->gdOffset, s, c.eof)) {
            Log(LGPFX "[%s] Invalid gdOffset %lld\n", c.name, (long long)h->gdOffset);
            r->invalidGdOffset = TRUE;
            AllFour(summary);
         }
      }
      /* overHead bounds the orphan count and every class test. */
      if (h->overHead > c.eof) {
         Log(LGPFX "[%s] Invalid overHead %lld\n", c.name, (long long)h->overHead);
         AllFour(summary);
      }
   }

   DiskLibError err = Ok();
   if (!summary->headerBroken) {
      c.grain = h->grainSize;
      c.overHead = h->overHead;
      c.perGT = h->numGTEsPerGT;
      c.numGD = SparseUtil_NumGDEntries(h->capacity, c.grain, c.perGT);
      c.gdSectors = SparseUtil_TableSectors(c.numGD);
      c.gtSectors = SparseUtil_TableSectors(c.perGT);

      std::vector<uint32> gd(c.numGD);
      std::vector<uint32> rgd(c.numGD);
      err = SparseUtil_RWGD(e, 0, FALSE, gd.data());
      if (DISKLIB_FAILED(err)) {
         Warning(LGPFX "[%s] Couldn't read GD\n", c.name);
      } else {
         err = SparseUtil_RWGD(e, 0, TRUE, rgd.data());
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "[%s] Couldn't read RGD\n", c.name);
         }
      }
      if (!DISKLIB_FAILED(err)) {
         for (uint64 i = 0; i < c.numGD; i++) {
            uint64 wantGD = SparseUtil_PregeneratedGTSector(h->gdOffset, c.gdSectors,
                                                            c.gtSectors, i);
            uint64 wantRGD = SparseUtil_PregeneratedGTSector(h->rgdOffset, c.gdSectors,
                                                             c.gtSectors, i);
            // With a known capacity and geometry the place of every table is fixed, so the
            // directories can be checked against computed values and later rebuilt from them. A
            // mismatch is a finding, not a reason to stop.
            if (gd[i] != wantGD || rgd[i] != wantRGD) {
               Log(LGPFX "[%s] Invalid GD or RGD [%d]: %d,%d vs. %d,%d\n", c.name, (int)i,
                   (int)gd[i], (int)rgd[i], (int)wantGD, (int)wantRGD);
               r->invalidDirectories = TRUE;
               summary->errorsFound = TRUE;
               summary->seriousError = TRUE;
            }
         }
         err = c.Walk();
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "[%s] Unable to generate bitmaps and classify\n", c.name);
         }
      }
      if (!DISKLIB_FAILED(err)) {
         // Counts the whole grains after the metadata: with eof 1280, overHead 128 and grain 128
         // there are 9, numbered 0 to 8.
         uint64 grains = (c.eof - c.overHead) / c.grain;
         uint32 orphans = 0;
         for (uint64 k = 0; k < grains; k++) {
            if (!Bitmap_Test(r->pointed, (uint32)k)) {
               Log(LGPFX "[%s] Grain #%d @%lld is orphaned.\n", c.name, (int)k,
                   (long long)(c.overHead + k * c.grain));
               SparseCheckOrphan *o = new SparseCheckOrphan{(uint32)k, NULL};
               if (r->orphansTail != NULL) {
                  // Appending at the tail keeps the list in ascending grain order.
                  // SparseChecker_Repair depends on that when it picks holes to fill.
                  r->orphansTail->next = o;
               } else {
                  r->orphans = o;
               }
               r->orphansTail = o;
               r->orphanLength++;
               orphans++;
               summary->errorsFound = TRUE;
               // A grain allocated but not yet entered in a table is to be expected after an
               // unclean shutdown, so it is serious only on a cleanly closed extent.
               if (h->uncleanShutdown == 0) {
                  summary->seriousError = TRUE;
               }
            }
         }
         c.Conflicts();
         // The count is what makes the repair move grains and shorten the file. It stays 0 while
         // entries are unresolved, although the orphan list itself is kept.
         if (orphans > 0 && r->unresolved == NULL) {
            Log(LGPFX "[%s] %d orphan(s) detected\n", c.name, (int)orphans);
            r->orphanCount = (int)orphans;
         }
         if (r->unresolved != NULL) {
            SparseUtil_DumpExtent(e);
            Log(LGPFX " This is bug 34624.\n");
            summary->unrepairable = TRUE;
         }
      }
   }
   // Runs after a read error as well. The conflict lists and both bitmaps serve the check alone
   // and do not leave with the result.
   FreeConflicts(&c.groups);
   Bitmap_Destroy(&r->pointed);
   Bitmap_Destroy(&r->shared);
   r->summary = NULL;

   /* A finding that needs no action (a grain named twice, its one conflict) still
    * reaches the caller. */
   if (DISKLIB_FAILED(err) || !(HasFindings(r) || summary->errorsFound)) {
      // A read error discards findings made so far, so the caller gets either an error or a
      // complete result.
      SparseChecker_FreeResult(r);
      return err;
   }
   ASSERT(summary->errorsFound);
   *out = r;
   return Ok();
}

// The order of the steps matters: excess bytes go first so the end falls on a grain boundary,
// entries are corrected next, and grains are moved last, using the corrected tables. The first
// failure returns at once, leaving the steps already done in the file.
DiskLibError
SparseChecker_Repair(SparseExtent *e, SparseCheckResult *r)
{
   ASSERT(e != NULL && e->header != NULL && r != NULL);
   SparseExtentHeader *h = e->header;
   const char *name = e->filePath != NULL ? e->filePath : "";
   DiskLibError err = Ok();

   if (r->invalidGrainSize || r->invalidDescriptorArea || r->invalidNumGTEsPerGT ||
       r->invalidRgdOffset || r->invalidGdOffset || r->textModeCopy || r->unresolved != NULL) {
      /* No automatic repair for these: say so rather than claim success. */
      SparseUtil_DumpExtent(e);
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   // The size is read again, but the excess is the one found by the check, so the file must not
   // have changed length in between.
   if (r->excessBytes != 0) {
      uint64 size = 0;
      AIOMgrError aerr = AIOMgr_GetSize(e->aio, &size);
      if (AIOMGR_ERROR_IS_SUCCESS(aerr)) {
         Log(LGPFX "[%s] Truncating %lld bytes from EOF (newsize: %lld)\n", name,
             (long long)r->excessBytes, (long long)(size - r->excessBytes));
         aerr = AIOMgr_SetSize(e->aio, size - r->excessBytes);
      }
      if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
         return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      }
      e->endSector = (size - r->excessBytes) / SPARSE_SECTOR_BYTES;
   }
   if (r->compressedFlagWithoutAlgorithm) {
      h->flags &= ~SPARSE_FLAG_COMPRESSED;
      // The version is derived from the flags, so it has to be recomputed before the header is
      // written.
      h->version = SparseUtil_VersionFromFlags(h->flags);
      err = SparseUtil_WriteHeader(e);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   uint64 numGD = SparseUtil_ExtentNumGDEntries(e);
   uint64 gdSectors = SparseUtil_TableSectors(numGD);
   uint64 gtSectors = SparseUtil_TableSectors(h->numGTEsPerGT);
   if (r->invalidDirectories) {
      Log(LGPFX "[%s] Rewriting GD/RGD to pregenerated values\n", name);
      std::vector<uint32> gd(numGD);
      // The first pass writes the main directory and the second the redundant one, each from its
      // own start sector.
      for (int redundant = 0; redundant < 2; redundant++) {
         uint64 start = redundant ? h->rgdOffset : h->gdOffset;
         for (uint64 i = 0; i < numGD; i++) {
            gd[i] = (uint32)SparseUtil_PregeneratedGTSector(start, gdSectors, gtSectors, i);
         }
         err = SparseUtil_RWGD(e, 1, redundant, gd.data());
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "[%s] Unable to write out corrected %s\n", name,
                    redundant ? "RGD" : "GD");
            return err;
         }
      }
   }
   if (r->clearRedundantTables) {
      std::vector<uint32> zeros(h->numGTEsPerGT, 0);
      for (uint64 i = 0; i < numGD; i++) {
         err = SparseUtil_RWGT(e, 1,
                               SparseUtil_PregeneratedGTSector(h->rgdOffset, gdSectors,
                                                               gtSectors, i),
                               1, zeros.data());
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "[%s] Unable to write out corrected RGT\n", name);
            return err;
         }
      }
   }
   for (SparseCheckResolve *s = r->resolve; s != NULL; s = s->next) {
      err = SparseUtil_SetGTE(e, s->gdIndex, s->gteIndex, s->value);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (r->orphanCount > 0) {
      uint64 grain = h->grainSize;
      // The file shrinks by one grain per orphan, and live grains beyond the new end move into
      // orphans before it. With grains at 128 to 1152 and orphans at 384 and 1152, the end goes
      // from 1280 to 1024, and the live grain at 1024 moves to 384.
      uint64 newEnd = e->endSector - (uint64)r->orphanCount * grain;
      std::vector<uint32> gt(h->numGTEsPerGT);
      std::vector<uint8> data(grain * SPARSE_SECTOR_BYTES);
      SparseCheckOrphan *hole = r->orphans;
      for (uint64 i = 0; i < numGD && !DISKLIB_FAILED(err); i++) {
         uint64 at = SparseUtil_PregeneratedGTSector(h->gdOffset, gdSectors, gtSectors, i);
         // Read only now, after the resolutions above were written, so that the move works on the
         // final entries.
         err = SparseUtil_RWGT(e, 0, at, 1, gt.data());
         for (uint32 j = 0; j < h->numGTEsPerGT && !DISKLIB_FAILED(err); j++) {
            if (gt[j] < 2 || gt[j] < newEnd) {
               continue;
            }
            // Orphans at or past the new end are cut off anyway and cannot serve as targets. Those
            // before it are exactly as many as the live grains beyond it.
            while (hole != NULL && h->overHead + hole->grain * grain >= newEnd) {
               hole = hole->next;
            }
            ASSERT(hole != NULL);
            uint64 to = h->overHead + hole->grain * grain;
            Log(LGPFX "[%s] Moving grain [%d][%d] @%d to @%lld to fill hole\n", name, (int)i,
                (int)j, (int)gt[j], (long long)to);
            // The data is copied before the entry is redirected. If either transfer fails, the
            // entry still names the old grain, which is intact.
            err = SparseUtil_SyncIO(e->aio, data.size(), 0, data.data(),
                                    (uint64)gt[j] * SPARSE_SECTOR_BYTES);
            if (!DISKLIB_FAILED(err)) {
               err = SparseUtil_SyncIO(e->aio, data.size(), 1, data.data(),
                                       to * SPARSE_SECTOR_BYTES);
            }
            if (!DISKLIB_FAILED(err)) {
               err = SparseUtil_SetGTE(e, (uint32)i, j, (uint32)to);
               gt[j] = (uint32)to;
            }
            // The hole is now occupied, so the next grain to move must take the following one.
            hole = hole->next;
         }
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      Log(LGPFX "[%s] Truncating %d grain(s) for orphan removal\n", name, r->orphanCount);
      // Cutting the file comes last, once all moves have succeeded; doing it earlier would destroy
      // live grains still waiting beyond the new end.
      AIOMgrError aerr = AIOMgr_SetSize(e->aio, newEnd * SPARSE_SECTOR_BYTES);
      if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
         return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
      }
      e->endSector = newEnd;
   }
   return Ok();
}

// Accepts a partly filled result too, as SparseChecker_Check also uses it on its way out after an
// error. The lists are taken apart from the head, saving the next pointer before each delete.
void
SparseChecker_FreeResult(SparseCheckResult *r)
{
   if (r == NULL) {
      return;
   }
   while (r->resolve != NULL) {
      SparseCheckResolve *next = r->resolve->next;
      delete r->resolve;
      r->resolve = next;
   }
   while (r->orphans != NULL) {
      SparseCheckOrphan *next = r->orphans->next;
      delete r->orphans;
      r->orphans = next;
   }
   while (r->unresolved != NULL) {
      SparseCheckUnresolved *next = r->unresolved->next;
      delete r->unresolved;
      r->unresolved = next;
   }
   if (r->pointed != NULL) {
      Bitmap_Destroy(&r->pointed);
   }
   if (r->shared != NULL) {
      Bitmap_Destroy(&r->shared);
   }
   free(r->conflictGrains);
   free(r->conflictLists);
   free(r);
}

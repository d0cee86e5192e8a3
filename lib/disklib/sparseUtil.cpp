/*
 * The hosted sparse format's helpers (see sparseUtil.h).
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "str.h"
#include "sparse.h"
#include "sparseUtil.h"
#include "gtCache.h"
#include "legacySparse.h"
#include "diskLibCreate.h"

// Turns the hosted sparse header into bytes and back, judges it, works out where directories and
// tables lie, and reads, writes, walks and dumps them. Sizes are in 512-byte sectors, and a
// directory or table entry takes 4 bytes. Functions that take an extent ask for its legacy header
// first where both forms are allowed, and fall back to the hosted header or grain metadata. A
// decoded header has to pass validation before the size helpers see it, because they divide by its
// grain size and table length. File access goes through one synchronous helper, whose errors
// travel up unchanged.
#define LGPFX "DISKLIB-SPUTIL: "

/* The most tables one read gathers: 32 tables of numGTEsPerGT entries (64 KiB for tables of
 * 512 entries, the legacy form's always). */
#define SPARSEUTIL_GT_BATCH 32

// Reads field by field at fixed offsets, so neither the struct's padding nor the alignment of b
// matters. Nothing is judged here: a damaged header decodes without complaint, and the caller must
// validate it before using any field for arithmetic.
void
SparseUtil_DecodeHeader(const uint8 *b, SparseExtentHeader *h)
{
   ASSERT(b != NULL && h != NULL);
   h->magicNumber = SparseLE32(b + SPARSE_OFF_MAGIC);
   h->version = SparseLE32(b + SPARSE_OFF_VERSION);
   h->flags = SparseLE32(b + SPARSE_OFF_FLAGS);
   h->capacity = SparseLE64(b + SPARSE_OFF_CAPACITY);
   h->grainSize = SparseLE64(b + SPARSE_OFF_GRAINSIZE);
   h->descriptorOffset = SparseLE64(b + SPARSE_OFF_DESCOFFSET);
   h->descriptorSize = SparseLE64(b + SPARSE_OFF_DESCSIZE);
   h->numGTEsPerGT = SparseLE32(b + SPARSE_OFF_NUMGTES);
   h->rgdOffset = SparseLE64(b + SPARSE_OFF_RGDOFFSET);
   h->gdOffset = SparseLE64(b + SPARSE_OFF_GDOFFSET);
   h->overHead = SparseLE64(b + SPARSE_OFF_OVERHEAD);
   h->uncleanShutdown = b[SPARSE_OFF_UNCLEAN];
   // These characters and the pad have no byte order. They are copied as they stand, so a header
   // that is decoded and encoded again gives them back unchanged.
   memcpy(h->newlineCheckChars, b + SPARSE_OFF_NEWLINE, 4);
   h->compressionAlgorithm = SparseLE16(b + SPARSE_OFF_COMPRESS);
   memcpy(h->pad, b + SPARSE_OFF_PAD, sizeof h->pad);
}

// The mirror of SparseUtil_DecodeHeader: a field added to one must be added to the other, or a
// rewrite of the header loses it.
void
SparseUtil_EncodeHeader(const SparseExtentHeader *h, uint8 *b)
{
   ASSERT(b != NULL && h != NULL);
   SparsePutLE32(b + SPARSE_OFF_MAGIC, h->magicNumber);
   SparsePutLE32(b + SPARSE_OFF_VERSION, h->version);
   SparsePutLE32(b + SPARSE_OFF_FLAGS, h->flags);
   SparsePutLE64(b + SPARSE_OFF_CAPACITY, h->capacity);
   SparsePutLE64(b + SPARSE_OFF_GRAINSIZE, h->grainSize);
   SparsePutLE64(b + SPARSE_OFF_DESCOFFSET, h->descriptorOffset);
   SparsePutLE64(b + SPARSE_OFF_DESCSIZE, h->descriptorSize);
   SparsePutLE32(b + SPARSE_OFF_NUMGTES, h->numGTEsPerGT);
   SparsePutLE64(b + SPARSE_OFF_RGDOFFSET, h->rgdOffset);
   SparsePutLE64(b + SPARSE_OFF_GDOFFSET, h->gdOffset);
   SparsePutLE64(b + SPARSE_OFF_OVERHEAD, h->overHead);
   b[SPARSE_OFF_UNCLEAN] = h->uncleanShutdown;
   memcpy(b + SPARSE_OFF_NEWLINE, h->newlineCheckChars, 4);
   SparsePutLE16(b + SPARSE_OFF_COMPRESS, h->compressionAlgorithm);
   memcpy(b + SPARSE_OFF_PAD, h->pad, sizeof h->pad);
}

namespace {

bool
IsPowerOfTwo(uint64 v)
{
   // v & (v - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero would pass that
   // test as well, so it is excluded by name.
   return v != 0 && (v & (v - 1)) == 0;
}

/* [start, start + sectors) lies from sector 1 to the end of a file of fileSectors. */
bool
RegionInFile(uint64 start, uint64 sectors, uint64 fileSectors)
{
   // Comparing with fileSectors - start avoids the sum start + sectors, which could wrap for
   // values taken from a damaged file. The test before it keeps the subtraction from going below
   // zero. With start 10 and a file of 15 sectors, 5 sectors fit and 6 do not.
   return start >= 1 && start <= fileSectors && sectors <= fileSectors - start;
}

}  // namespace

// Returns INVALIDDISK for the first test that fails and points *reason at a constant string, which
// the caller must not free; on success *reason is NULL. Magic number, version, flags and
// compression are not judged here.
DiskLibError
SparseUtil_ValidateHeader(const SparseExtentHeader *h, uint64 fileBytes, const char **reason)
{
   ASSERT(h != NULL && reason != NULL);
   // Rounds down, so a partial last sector does not count as part of the file.
   uint64 fileSectors = fileBytes / SPARSE_SECTOR_BYTES;
   *reason = NULL;

   /* Order matters: each test may rely on the fields judged before it. */
   if (h->numGTEsPerGT == 0 || h->numGTEsPerGT % SPARSE_GTES_PER_SECTOR != 0 ||
       h->numGTEsPerGT > SPARSE_MAX_GTES_PER_GT) {
      *reason = "numGTEsPerGT is not a multiple of 128 from 128 to 65536";
   } else if (!IsPowerOfTwo(h->grainSize) || h->grainSize < SPARSE_MIN_GRAIN_SIZE ||
              h->grainSize > SPARSE_MAX_GRAIN_SIZE) {
      *reason = "grainSize is not a power of two from 8 to 2^21";
   } else if (h->capacity == 0 || h->capacity >= SPARSE_MAX_CAPACITY) {
      *reason = "capacity is 0 or not below 2^32 sectors";
   } else if ((h->descriptorOffset == 0) != (h->descriptorSize == 0) ||
              (h->descriptorOffset != 0 &&
               !RegionInFile(h->descriptorOffset, h->descriptorSize, fileSectors))) {
      *reason = "descriptorOffset or descriptorSize lies outside the file";
   } else {
      // By now the grain size and table length are known to be nonzero and bounded, so this
      // neither divides by zero nor overflows: the span of a table is at most 2^21 * 2^16 = 2^37
      // sectors. FALSE counts the tables too, as each directory is expected to be followed
      // directly by its tables.
      uint64 metadata = SparseUtil_MetadataSectors(h->capacity, h->grainSize, h->numGTEsPerGT,
                                                   FALSE);
      if (!RegionInFile(h->rgdOffset, metadata, fileSectors)) {
         *reason = "rgdOffset: the redundant grain directory and tables lie outside the file";
      } else if (!RegionInFile(h->gdOffset, metadata, fileSectors)) {
         *reason = "gdOffset: the grain directory and tables lie outside the file";
      } else if (h->overHead == 0 || h->overHead > fileSectors) {
         *reason = "overHead lies outside the file";
      }
   }
   return *reason == NULL ? DiskLib_MakeError(DISKLIBERR_SUCCESS, 0)
                          : DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
}

// May change the header: besides giving a verdict, it can clear flags in h, and the caller should
// go on with that changed copy. *reason is set when the header is refused; dropping flags counts
// as success and leaves it NULL.
DiskLibError
SparseUtil_CheckVersion(SparseExtentHeader *h, const char **reason)
{
   *reason = NULL;
   if (h->version > 3) {
      *reason = "Unsupported file header version.";
      return DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDDISKVERSION, 0);
   }
   if (h->version == 3) {
      // Version 3 may use bit 16 of the flags. Any higher bit gives a value of at least 0x20000
      // and is refused, since ignoring an incompatible flag could mean misreading the data.
      if (h->flags >= 0x20000) {
         *reason = "Unsupported incompatible flags.";
         return DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDFEATURE, 0);
      }
   } else if (h->flags >= 0x10000) {
      Warning("DISKLIB-SPARSE: Dropping incompatible flags from disk whose version "
              "pre-dates incompatible flags.\n");
      // Keeps the low 16 bits, so 0x30001 becomes 0x1. The change is made in memory; the file
      // keeps its flags until a header is written.
      h->flags &= 0xFFFF;
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

uint32
SparseUtil_HeaderSectors(void)
{
   return 1;
}

uint32
SparseUtil_LegacyHeaderSectors(void)
{
   return 4;
}

// Rounds up to whole sectors: 512 entries are 2048 bytes or 4 sectors, 129 entries are 516 bytes
// or 2 sectors, and 0 entries need none.
uint64
SparseUtil_TableSectors(uint64 entries)
{
   return (entries * 4 + SPARSE_SECTOR_BYTES - 1) / SPARSE_SECTOR_BYTES;
}

// One directory entry stands for one table, and a table covers grainSize * numGTEsPerGT sectors.
// With grains of 128 sectors and 512 entries that span is 65536, so a capacity of 100000 gives 1
// full table plus 1 for the remainder, 2 in all.
uint64
SparseUtil_NumGDEntries(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT)
{
   ASSERT(grainSize != 0 && numGTEsPerGT != 0);
   uint64 span = grainSize * numGTEsPerGT;
   return capacity / span + (capacity % span != 0);
}

uint64
SparseUtil_GDSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT)
{
   return SparseUtil_TableSectors(SparseUtil_NumGDEntries(capacity, grainSize, numGTEsPerGT));
}

// The size of one directory with its tables, without the file header. For 2097152 sectors, grains
// of 128 and 512 entries there are 32 tables of 4 sectors and a directory of 1 sector: 129
// sectors. With gdOnly the answer is 1.
uint64
SparseUtil_MetadataSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT, Bool gdOnly)
{
   uint64 sectors = SparseUtil_GDSectors(capacity, grainSize, numGTEsPerGT);
   if (!gdOnly) {
      sectors += SparseUtil_NumGDEntries(capacity, grainSize, numGTEsPerGT) *
                 SparseUtil_TableSectors(numGTEsPerGT);
   }
   return sectors;
}

// Holds only where the tables follow their directory side by side in index order. With a directory
// at sector 1 that is 1 sector long and tables of 4 sectors, table 3 starts at 1 + 1 + 3 * 4 = 14.
uint64
SparseUtil_PregeneratedGTSector(uint64 directoryStart, uint64 gdSectors, uint64 gtSectors,
                                uint64 i)
{
   return directoryStart + gdSectors + i * gtSectors;
}

namespace {

Bool
CreatesLegacy(const DiskLibExtentCreateParam *p)
{
   return p->u.sparse.sparseLegacyType == DISKLIB_SPARSE_LEGACY;
}

// The hosted value comes from the sparse options, not from the parameters. The size functions for
// creation all take it from here, so that their counts agree with each other.
uint32
CreateGTEsPerGT(const DiskLibExtentCreateParam *p)
{
   return CreatesLegacy(p) ? LEGACY_GTES_PER_GT : SparseExtent_Options()->numGTEsPerGT;
}

}  // namespace

// A legacy member that is not the root is sized by the total capacity in its legacyMagic, not by
// its own length, and so its directory has entries for that whole capacity. A root, a legacy
// extent without legacyMagic and a hosted extent use p->length.
uint64
SparseUtil_CreateCapacity(const DiskLibExtentCreateParam *p)
{
   ASSERT(p != NULL);
   const DiskLibLegacyMagic *legacy = p->u.sparse.legacyMagic;
   if (CreatesLegacy(p) && legacy != NULL && !legacy->isRoot) {
      return legacy->totalCapacity;
   }
   return p->length;
}

uint64
SparseUtil_CreateNumGDEntries(const DiskLibExtentCreateParam *p)
{
   return SparseUtil_NumGDEntries(SparseUtil_CreateCapacity(p), p->u.sparse.grainSize,
                                  CreateGTEsPerGT(p));
}

uint64
SparseUtil_CreateGDSectors(const DiskLibExtentCreateParam *p)
{
   return SparseUtil_GDSectors(SparseUtil_CreateCapacity(p), p->u.sparse.grainSize,
                               CreateGTEsPerGT(p));
}

// With dynamicAllocGT the tables are left out and the result is the directory alone. The file
// header is not included in either case.
uint64
SparseUtil_CreateMetadataSectors(const DiskLibExtentCreateParam *p)
{
   return SparseUtil_MetadataSectors(SparseUtil_CreateCapacity(p), p->u.sparse.grainSize,
                                     CreateGTEsPerGT(p), p->u.sparse.dynamicAllocGT);
}

// Picks the lowest version that can carry the flags. High flags are tested first, so 0x10004 gives
// 3 whatever its low bits say; under a lower version SparseUtil_CheckVersion would strip them on
// reading.
uint32
SparseUtil_VersionFromFlags(uint32 flags)
{
   if (flags > 0xFFFF) {
      return 3;
   }
   return (flags & SPARSE_FLAG_ZERO_GRAINS) ? 2 : 1;
}

namespace {

/* The legacy member's header, or NULL for a hosted extent. */
const LegacySparseHeader *
LegacyOf(const SparseExtent *e)
{
   ASSERT(e != NULL);
   // The lookup takes a non-const extent; the cast serves that signature, and the header goes out
   // as const again.
   return LegacySparse_ExtentHeader(const_cast<SparseExtent *>(e));
}

/* Entries of one grain table: legacy tables always hold 512. */
uint32
GTEsPerGT(const SparseExtent *e)
{
   if (LegacyOf(e) != NULL) {
      return LEGACY_GTES_PER_GT;
   }
   ASSERT(e->header != NULL);
   return e->header->numGTEsPerGT;
}

}  // namespace

// A legacy member stores its entry count in the header, while a hosted extent has it derived from
// the capacity. Directory buffers must be sized by this function, because SparseUtil_RWGD
// transfers exactly this many entries.
uint64
SparseUtil_ExtentNumGDEntries(const SparseExtent *e)
{
   const LegacySparseHeader *legacy = LegacyOf(e);
   if (legacy != NULL) {
      return legacy->numRootEntries;
   }
   ASSERT(e->header != NULL);
   return SparseUtil_NumGDEntries(e->header->capacity, e->header->grainSize,
                                  e->header->numGTEsPerGT);
}

uint64
SparseUtil_ExtentGDSectors(const SparseExtent *e)
{
   return SparseUtil_TableSectors(SparseUtil_ExtentNumGDEntries(e));
}

// For a hosted extent withTables has no effect: the header's own overHead is returned.
uint64
SparseUtil_ExtentOverhead(const SparseExtent *e, Bool withTables)
{
   const LegacySparseHeader *legacy = LegacyOf(e);
   if (legacy != NULL) {
      uint64 entries = legacy->numRootEntries;
      // Counts a table for every directory entry, allocated or not. With 100 entries that is 4 + 1
      // + 100 * 4 = 405 sectors, or 5 without tables.
      return SparseUtil_LegacyHeaderSectors() + SparseUtil_TableSectors(entries) +
             (withTables ? entries * SparseUtil_TableSectors(LEGACY_GTES_PER_GT) : 0);
   }
   ASSERT(e->header != NULL);
   return e->header->overHead;
}

// The sector counts from the start of the extent, not of the disk. With grains of 128 and 512
// entries per table, sector 70000 lies in table 70000 / 65536 = 1. The bound checked is the number
// of tables, so a sector past the capacity but within the last table's span is not caught.
uint32
SparseUtil_GTIndex(uint64 sector, const GrainMetadata *gm)
{
   ASSERT(gm != NULL && gm->grainSize != 0);
   uint64 i = sector / (gm->numGTEsPerGT * gm->grainSize);
   ASSERT(i < gm->numGTs);
   return (uint32)i;
}

// Numbers the grains through the whole extent, then takes the place within one table: sector 70000
// is in grain 546, and 546 % 512 = 34.
uint32
SparseUtil_GTEIndex(uint64 sector, const GrainMetadata *gm)
{
   ASSERT(gm != NULL && gm->grainSize != 0);
   return (uint32)((sector / gm->grainSize) % gm->numGTEsPerGT);
}

// The inverse of the two index functions, giving the first sector of the grain and adding
// startSector to reach a position on the disk. Table 1, entry 34 gives (512 + 34) * 128 = 69888
// plus startSector. The cast makes the product 64 bits wide before it can wrap.
uint64
SparseUtil_GrainDiskSector(const SparseExtent *e, uint32 i, uint32 j)
{
   const GrainMetadata *gm = e->grainMetadata;
   ASSERT(gm != NULL && i < gm->numGTs && j < gm->numGTEsPerGT);
   return e->startSector + ((uint64)i * gm->numGTEsPerGT + j) * gm->grainSize;
}

// Passes no completion callback and relies on the request being finished when the queue call
// returns: the iovec is a local, and callers hand in stack buffers and vectors. An I/O manager
// error is wrapped in DISKLIBERR_IOMGR with its own code kept inside.
DiskLibError
SparseUtil_SyncIO(AIOMgrHandle *aio, uint64 bytes, int isWrite, void *buffer, uint64 offset)
{
   ASSERT(aio != NULL && buffer != NULL && bytes > 0);
   struct iovec entry = {buffer, (size_t)bytes};
   AIOMgrError err = AIOMgr_Queue(aio, &entry, 1, isWrite, offset, bytes, NULL, NULL, NULL);
   if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Writes the header held in memory to the start of the file, in whichever form the extent has. For
// a legacy member the call also updates freeSector in memory, so endSector must be current
// beforehand.
DiskLibError
SparseUtil_WriteHeader(SparseExtent *e)
{
   LegacySparseHeader *legacy = LegacySparse_ExtentHeader(e);
   if (legacy != NULL) {
      /* freeSector records the end of the file at every header write. */
      legacy->freeSector = (uint32)e->endSector;
      alignas(16) uint8 bytes[LEGACY_HEADER_BYTES];
      LegacySparse_EncodeHeader(legacy, bytes);
      return SparseUtil_SyncIO(e->aio, sizeof bytes, 1, bytes, 0);
   }
   ASSERT(e->header != NULL);
   alignas(16) uint8 bytes[SPARSE_HEADER_BYTES];
   SparseUtil_EncodeHeader(e->header, bytes);
   return SparseUtil_SyncIO(e->aio, sizeof bytes, 1, bytes, 0);
}

// The buffer is in host order and must hold SparseUtil_ExtentNumGDEntries entries. A failed read
// leaves it as it was, because entries are copied out after success alone.
DiskLibError
SparseUtil_RWGD(SparseExtent *e, int isWrite, Bool redundant, uint32 *buffer)
{
   ASSERT(e != NULL && buffer != NULL);
   const LegacySparseHeader *legacy = LegacyOf(e);
   /* A legacy member has one directory, at rootOffset. */
   ASSERT(legacy == NULL || !redundant);
   ASSERT(legacy != NULL || e->header != NULL);
   uint64 count = SparseUtil_ExtentNumGDEntries(e);
   uint64 sector = legacy != NULL ? legacy->rootOffset
                   : redundant    ? e->header->rgdOffset
                                  : e->header->gdOffset;
   // The request covers the entries exactly and is not rounded up to a sector: 32 entries make 128
   // bytes.
   std::vector<uint8> raw(count * 4);
   if (isWrite) {
      for (uint64 k = 0; k < count; k++) {
         SparsePutLE32(&raw[k * 4], buffer[k]);
      }
   }
   DiskLibError err = SparseUtil_SyncIO(e->aio, raw.size(), isWrite, raw.data(),
                                        sector * SPARSE_SECTOR_BYTES);
   if (!DISKLIB_FAILED(err) && !isWrite) {
      for (uint64 k = 0; k < count; k++) {
         buffer[k] = SparseLE32(&raw[k * 4]);
      }
   }
   return err;
}

// Moves count adjacent tables, beginning at a sector of the file, in a single request. The buffer
// needs room for count times the extent's table length.
DiskLibError
SparseUtil_RWGT(SparseExtent *e, int isWrite, uint64 sector, uint32 count, uint32 *buffer)
{
   ASSERT(e != NULL && buffer != NULL && count > 0);
   /* Legacy tables are not laid out side by side: one at a time. */
   ASSERT(LegacyOf(e) == NULL || count == 1);
   uint64 entries = (uint64)count * GTEsPerGT(e);
   /* The tables are kept in memory in host order; on this little-endian host that is the
    * file's order, so they move without conversion. */
   static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tables move unconverted");
   return SparseUtil_SyncIO(e->aio, entries * 4, isWrite, buffer, sector * SPARSE_SECTOR_BYTES);
}

namespace {

// Changes one entry by reading its whole table, patching it and writing it back. The table is
// found by computation from directoryStart and not through the directory, so this suits hosted
// extents with pregenerated tables. The grain table cache is not touched; a caller whose cache
// holds this table must keep the two in step.
DiskLibError
SetOneGTE(SparseExtent *e, uint64 directoryStart, uint32 i, uint32 j, uint32 value,
          const char *readFail, const char *writeFail)
{
   uint64 gdSectors = SparseUtil_ExtentGDSectors(e);
   uint64 gtSectors = SparseUtil_TableSectors(e->header->numGTEsPerGT);
   uint64 sector = SparseUtil_PregeneratedGTSector(directoryStart, gdSectors, gtSectors, i);
   std::vector<uint32> table(e->header->numGTEsPerGT);
   DiskLibError err = SparseUtil_RWGT(e, 0, sector, 1, table.data());
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Warning(LGPFX "[%s] %s\n", e->filePath, readFail);
      return err;
   }
   table[j] = value;
   err = SparseUtil_RWGT(e, 1, sector, 1, table.data());
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Warning(LGPFX "[%s] %s\n", e->filePath, writeFail);
   }
   return err;
}

}  // namespace

// Updates the primary table first and then, if the header has the redundant flag, the second copy.
// If the primary fails, the redundant copy is not tried. If the redundant update fails, the error
// is returned although the primary already holds the new value, so an error does not mean that
// nothing changed.
DiskLibError
SparseUtil_SetGTE(SparseExtent *e, uint32 i, uint32 j, uint32 value)
{
   ASSERT(e != NULL && e->header != NULL);
   ASSERT(i < SparseUtil_ExtentNumGDEntries(e) && j < e->header->numGTEsPerGT);
   DiskLibError err = SetOneGTE(e, e->header->gdOffset, i, j, value, "Unable to read in GT.",
                                "Unable to write out GT.");
   if (!DISKLIB_FAILED(err) && (e->header->flags & SPARSE_FLAG_REDUNDANT_GD)) {
      err = SetOneGTE(e, e->header->rgdOffset, i, j, value, "Unable to read in RGT.",
                      "Unable to write out RGT.");
   }
   return err;
}

// Changes a single copy, which lets a caller put other work between the two updates. Asking for
// the redundant copy requires the header's redundant flag.
DiskLibError
SparseUtil_SetOneGTE(SparseExtent *e, Bool redundant, uint32 i, uint32 j, uint32 value)
{
   ASSERT(e != NULL && e->header != NULL);
   ASSERT(i < SparseUtil_ExtentNumGDEntries(e) && j < e->header->numGTEsPerGT);
   ASSERT(!redundant || (e->header->flags & SPARSE_FLAG_REDUNDANT_GD) != 0);
   return redundant ? SetOneGTE(e, e->header->rgdOffset, i, j, value, "Unable to read in RGT.",
                                "Unable to write out RGT.")
                    : SetOneGTE(e, e->header->gdOffset, i, j, value, "Unable to read in GT.",
                                "Unable to write out GT.");
}

namespace {

/*
 * The walk over a legacy member: a table not allocated yet reads as zeros, a table the
 * member holds comes from memory, the others are read in batches of adjacent tables.
 */
DiskLibError
ForEachLegacyGTE(SparseExtent *e, const LegacySparseHeader *h, Bool loadIntoCache,
                 SparseUtilGTEFunc cb, void *data)
{
   const uint32 numGTs = h->numRootEntries;
   const uint32 perGT = LEGACY_GTES_PER_GT;
   const uint64 gtSectors = SparseUtil_TableSectors(perGT);
   const std::vector<uint32> zeros(perGT, 0);
   std::vector<uint8> raw;
   std::vector<uint32> tables;

   for (uint32 n = 0; n < numGTs;) {
      uint32 first = LegacySparse_GDEntry(e, n);
      // NULL comes out of this for one case alone: a table that is allocated but not in memory. An
      // unallocated one gets the shared zeros, so the callback sees a full table of empty entries.
      const uint32 *held = first != 0 ? LegacySparse_CachedTable(e, n) : zeros.data();
      if (held != NULL) {
         for (uint32 j = 0; j < perGT; j++) {
            cb(e, n, j, held, data);
         }
         n++;
         continue;
      }
      uint32 batch = 1;
      // A batch grows while the next table starts right behind the previous one: from sector 100
      // with tables of 4 sectors, the next entries must be 104, 108 and so on. An entry of 0
      // breaks the run. So does a table held in memory, which has to be taken from there and not
      // from the file.
      while (batch < SPARSEUTIL_GT_BATCH && n + batch < numGTs &&
             LegacySparse_GDEntry(e, n + batch) == first + batch * gtSectors &&
             LegacySparse_CachedTable(e, n + batch) == NULL) {
         batch++;
      }
      raw.resize((size_t)batch * perGT * 4);
      // Goes to the file directly because SparseUtil_RWGT accepts just one table at a time for a
      // legacy member.
      DiskLibError err = SparseUtil_SyncIO(e->aio, raw.size(), 0, raw.data(),
                                           (uint64)first * SPARSE_SECTOR_BYTES);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX " failed to read %d GTs, starting from #%d\n", batch, n);
         return err;
      }
      tables.resize((size_t)batch * perGT);
      for (size_t k = 0; k < tables.size(); k++) {
         tables[k] = SparseLE32(&raw[k * 4]);
      }
      for (uint32 k = 0; k < batch; k++) {
         const uint32 *table = tables.data() + (size_t)k * perGT;
         if (loadIntoCache) {
            // The callback then works on the kept table. Without loading, the pointer leads into a
            // vector that the next batch overwrites, so the callback must not hold on to it.
            table = LegacySparse_KeepTable(e, n + k, table);
         }
         for (uint32 j = 0; j < perGT; j++) {
            cb(e, n + k, j, table, data);
         }
      }
      n += batch;
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

}  // namespace

// Calls cb for every entry in ascending order, passing the whole table and the index j within it.
// The callback has no way to stop the walk. On an error the walk ends at once, but cb has already
// run for the tables before it, so whatever it gathered in data is partial and should be
// discarded.
DiskLibError
SparseUtil_ForEachGTE(SparseExtent *e, Bool loadIntoCache, SparseUtilGTEFunc cb, void *data)
{
   ASSERT(e != NULL && cb != NULL);
   const LegacySparseHeader *legacy = LegacyOf(e);
   if (legacy != NULL) {
      return ForEachLegacyGTE(e, legacy, loadIntoCache, cb, data);
   }
   ASSERT(e->grainMetadata != NULL);
   GrainMetadata *gm = e->grainMetadata;
   GrainTableCache *cache = gm->gtCache;
   uint32 numGTs = gm->numGTs;
   uint32 perGT = gm->numGTEsPerGT;
   uint64 gtSectors = SparseUtil_TableSectors(perGT);
   std::vector<uint32> scratch;
   if (!loadIntoCache) {
      // Sized once for the largest batch and reused by each read, so a table pointer given to cb
      // from here is good for that call only.
      scratch.resize((size_t)SPARSEUTIL_GT_BATCH * perGT);
   }
   std::vector<uint32> zeros;

   for (uint32 n = 0; n < numGTs;) {
      uint32 first = GrainDirectory_GetEntry(gm->gd, n);
      if (first == 0) {
         /* Only a file can put a zero here; it is damage, not a program fault. */
         Warning(LGPFX "\"%s\" : grain directory entry %u is 0.\n", e->filePath, n);
         return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      // A table that is valid in the cache is used without a read and is not loaded again.
      if (cache != NULL && GrainTableCache_IsValid(cache, n)) {
         const uint32 *table = GrainTableCache_PeekTable(cache, n);
         for (uint32 j = 0; j < perGT; j++) {
            cb(e, n, j, table, data);
         }
         n++;
         continue;
      }
      uint32 batch = 1;
      // The run ends at the table limit, at the last table, at a gap in the file or at a table the
      // cache already has. That last one is left to the next round, which decides by its validity
      // whether to read it.
      while (batch < SPARSEUTIL_GT_BATCH && n + batch < numGTs &&
             !(cache != NULL && GrainTableCache_IsCached(cache, n + batch)) &&
             GrainDirectory_GetEntry(gm->gd, n + batch) == first + batch * gtSectors) {
         batch++;
      }
      std::vector<uint32> gathered;
      uint32 *buffer = scratch.data();
      if (loadIntoCache) {
         // Loading needs a cache. A caller that passes loadIntoCache for an extent without one
         // trips this check.
         ASSERT(cache != NULL);
         gathered.resize((size_t)batch * perGT);
         buffer = gathered.data();
      }
      DiskLibError err = SparseUtil_RWGT(e, 0, first, batch, buffer);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX " failed to read %d GTs, starting from #%d\n", batch, n);
         return err;
      }
      for (uint32 k = 0; k < batch; k++) {
         const uint32 *table = buffer + (size_t)k * perGT;
         if (loadIntoCache) {
            // The slot is filled before it is marked valid, since a valid table is handed out
            // without being read. The callback then gets the cached copy instead of the temporary
            // buffer.
            uint32 *slot = GrainTableCache_NewTable(cache, n + k);
            memcpy(slot, table, (size_t)perGT * 4);
            GrainTableCache_MarkValid(cache, n + k);
            table = slot;
         }
         for (uint32 j = 0; j < perGT; j++) {
            cb(e, n + k, j, table, data);
         }
      }
      n += batch;
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
SparseUtil_DumpHeader(const char *name, const SparseExtentHeader *h)
{
   Log(LGPFX "****** Dumping sparse header of \"%s\" ******\n", name);
   Log(LGPFX "\tmagicNumber:      %#x\n", h->magicNumber);
   Log(LGPFX "\tversion:          %#x\n", h->version);
   Log(LGPFX "\tflags:            %#x\n", h->flags);
   Log(LGPFX "\tcapacity:         %lld\n", (long long)h->capacity);
   Log(LGPFX "\tgrainSize:        %lld\n", (long long)h->grainSize);
   Log(LGPFX "\tdescriptorOffset: %lld\n", (long long)h->descriptorOffset);
   Log(LGPFX "\tdescriptorSize:   %lld\n", (long long)h->descriptorSize);
   Log(LGPFX "\tnumGTEsPerGT:     %d\n", (int)h->numGTEsPerGT);
   Log(LGPFX "\trgdOffset:        %lld\n", (long long)h->rgdOffset);
   Log(LGPFX "\tgdOffset:         %lld\n", (long long)h->gdOffset);
   Log(LGPFX "\toverHead:         %lld\n", (long long)h->overHead);
   Log(LGPFX "****** end of sparse header dump ******\n");
}

namespace {

// Builds the whole dump in one string and logs it with a single call. Each row holds 8 entries
// behind the index of its first: 20 entries make rows starting at 0, 8 and 16.
void
DumpEntries(const uint32 *entries, uint32 count)
{
   std::string text;
   char request[32];
   for (uint32 k = 0; k < count; k++) {
      if (k % 8 == 0) {
         Str_Sprintf(request, sizeof request, "\n%4d: ", (int)k);
         text += request;
      }
      Str_Sprintf(request, sizeof request, " %8u", entries[k]);
      text += request;
   }
   Log("%s\n", text.c_str());
}

}  // namespace

void
SparseUtil_DumpGD(const uint32 *entries, uint32 count)
{
   ASSERT(entries != NULL && count >= 1);
   Log(LGPFX "****** Dumping Grain Directory ******\n");
   DumpEntries(entries, count);
   Log(LGPFX "****** End of grain directory dump ******\n");
}

void
SparseUtil_DumpGT(uint32 gtIndex, uint32 sector, const uint32 *entries, uint32 count)
{
   Log(LGPFX "****** Dumping Grain Table (%d @ %d)******\n", (int)gtIndex, (int)sector);
   DumpEntries(entries, count);
   Log(LGPFX "****** End of grain table dump ******\n");
}

namespace {

/* One directory and its tables; FALSE when the directory could not be read. */
bool
DumpDirectory(SparseExtent *e, Bool redundant)
{
   // Reads the directory and tables from the file, not from the cache, so the dump shows what is
   // stored there even if memory differs.
   uint64 count = SparseUtil_ExtentNumGDEntries(e);
   std::vector<uint32> gd(count);
   if (DISKLIB_FAILED(SparseUtil_RWGD(e, 0, redundant, gd.data()))) {
      Log(LGPFX " Unable to read the %s.\n", redundant ? "RGD" : "GD");
      return false;
   }
   SparseUtil_DumpGD(gd.data(), (uint32)count);
   std::vector<uint32> gt(GTEsPerGT(e));
   for (uint64 i = 0; i < count; i++) {
      // No table is allocated for this entry; reading on would take sector 0, the file's header,
      // for a table.
      if (gd[i] == 0) {
         continue;
      }
      if (DISKLIB_FAILED(SparseUtil_RWGT(e, 0, gd[i], 1, gt.data()))) {
         Log(LGPFX " Unable to read %s %u!\n", redundant ? "RGT" : "GT", (uint32)i);
         // One unreadable table does not end the dump; the remaining ones may still be of use.
         continue;
      }
      SparseUtil_DumpGT((uint32)i, gd[i], gt.data(), (uint32)gt.size());
   }
   return true;
}

}  // namespace

// A diagnostic that returns no status: failures show up in the log alone. An unknown file size is
// noted and the dump goes on, but an unreadable directory ends it without the closing line. If the
// primary directory cannot be read, the redundant one is not tried.
void
SparseUtil_DumpExtent(SparseExtent *e)
{
   Log(LGPFX "===== Extent dump (%s) =====\n", e->filePath);
   uint64 size = 0;
   if (AIOMGR_ERROR_IS_SUCCESS(AIOMgr_GetSize(e->aio, &size))) {
      Log(LGPFX " Filesize=%lld\n", (long long)size);
   } else {
      Log(LGPFX " Unable to get filesize.\n");
   }
   if (!DumpDirectory(e, FALSE)) {
      return;
   }
   // A legacy member has a single directory, and SparseUtil_RWGD asserts that no redundant one is
   // requested for it.
   if (e->header != NULL && (e->header->flags & SPARSE_FLAG_REDUNDANT_GD)) {
      Log(LGPFX "= Redundant =\n");
      if (!DumpDirectory(e, TRUE)) {
         return;
      }
   }
   Log(LGPFX "===== End of extent dump =====\n");
}

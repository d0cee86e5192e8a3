/*
 * The legacy sparse ("COWD") extent. The rules are numbered in legacySparse.h.
 *
 * Metadata I/O is synchronous (one-buffer transfers through the I/O manager, whose
 * built-in back ends complete inline); only data runs use the request's completion.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include "legacySparse.h"
#include "legacyChecker.h"
#include "file.h"
#include "fileIO.h"
#include "gtCache.h"
#include "link.h"
#include "log.h"
#include "sparse.h"
#include "sparseChecker.h"
#include "sparseUtil.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

/* The sparse table (and the link's choice of it) may not be in every program yet. */
extern const ExtentOps SparseExtentOps __attribute__((weak));
// A weak name without a definition has a null address, so LegacySparseExtent_OpenFile can compare
// both names with NULL, choose the one that is there and refuse with NOTSUPPORTED when neither is.
const ExtentOps *DiskLink_ExtentOpsForType(uint32 type) __attribute__((weak));

#define LGPFX "DISKLIB-SPARSE: "
#define SECTOR 512u

/* What the extent keeps beside the SparseExtent fields. */
struct LegacySparseState {
   // Held decoded, in host byte order. Changes made here reach the file only through WriteHeader,
   // which a writable extent also calls when it closes.
   LegacySparseHeader header;
   // An entry of 0 means that no table exists and the whole span is absent. An entry and its slot
   // in tables change together when a table is created or its creation is undone.
   uint32 *gd;                   /* numRootEntries entries */
   uint32 **tables;              /* numRootEntries slots, each NULL until read */
   uint64 capacity;              /* sectors of this member */
   // Follows from the open flags. The write paths test it before they touch the file, and the
   // 32-bit size limit at open applies only when it is set.
   Bool writable;
};

namespace {



// The output needs size + 1 bytes. The extra terminator makes a field that fills its whole width
// readable as a string, and still lets Terminated tell it from a properly ended one.
void
GetText(const uint8 *bytes, size_t size, char *out)
{
   memcpy(out, bytes, size);
   out[size] = '\0';
}

// The rest of the field is zeroed, so no older bytes remain behind a shorter text. A text as long
// as the field is stored without a terminator: in 8 bytes, "scsi" becomes 4 characters and 4
// zeros.
void
PutText(uint8 *bytes, size_t size, const char *text)
{
   size_t length = strnlen(text, size);
   memcpy(bytes, text, length);
   memset(bytes + length, 0, size - length);
}

// Expects a text made by GetText, which ends at index fieldSize at the latest. A length equal to
// fieldSize therefore means that the file's own bytes held no terminator; for an 8-byte field, 7
// characters pass and 8 fail.
Bool
Terminated(const char *text, size_t fieldSize)
{
   return strnlen(text, fieldSize + 1) < fieldSize;
}

Bool
KnownDriveType(const char *driveType)
{
   // An empty type is accepted, and LegacySparse_HeaderToLegacyInfo later reads it as IDE. Letter
   // case does not matter.
   return driveType[0] == '\0' || strcasecmp(driveType, "ide") == 0 ||
          strcasecmp(driveType, "scsi") == 0;
}

uint64
CeilDiv(uint64 a, uint64 b)
{
   // Adding b - 1 before dividing could overflow; adding the remainder's 1 afterwards cannot for a
   // divisor above 1. 1025 bytes in units of 512 give 3.
   return a / b + (a % b != 0 ? 1 : 0);
}

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}


// The cast works because the generic object is the head of a SparseExtent. The assertion keeps
// hosted sparse extents out, since StateOf would have nothing to return for them.
SparseExtent *
FromObject(DiskLibObject *extent)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT);
   SparseExtent *e = (SparseExtent *)extent;
   ASSERT(e->legacyHeader != NULL);
   return e;
}

LegacySparseState *
StateOf(SparseExtent *e)
{
   return (LegacySparseState *)e->legacyHeader;
}

uint64
GrainSectors(const LegacySparseState *s)
{
   return s->header.grainSize;
}

uint64
SectorsPerTable(const LegacySparseState *s)
{
   return (uint64)LEGACY_GTES_PER_GT * s->header.grainSize;
}

DiskLibError
WriteHeader(SparseExtent *e)
{
   return SparseUtil_WriteHeader(e);
}

/* A grain table in memory, as the hosted form keeps its own: zeroed, at a page boundary. */
uint32 *
NewTable()
{
   // The memory is released with free(). Zero entries mean absent grains, so a new table already
   // matches the zeroed sectors that CreateTable writes to the file.
   return (uint32 *)SparseCache_ZeroedPages(LEGACY_GTES_PER_GT * sizeof(uint32));
}

/* The table of GD entry i, read once and kept; NULL with *err set when it cannot be read. */
uint32 *
TableOf(SparseExtent *e, uint32 i, DiskLibError *err)
{
   // NULL has two meanings: with an error set the read failed, without one the directory has no
   // table here. Callers have to look at err before they treat the span as absent. Any earlier
   // value in err is overwritten.
   LegacySparseState *s = StateOf(e);
   *err = Ok();
   if (s->tables[i] != NULL || s->gd[i] == 0) {
      return s->tables[i];
   }
   uint8 raw[LEGACY_GTES_PER_GT * 4];
   *err = SparseUtil_SyncIO(e->aio, sizeof raw, 0, raw, (uint64)s->gd[i] * SECTOR);
   // A failed read leaves the slot empty, so the next access tries again instead of seeing a table
   // full of absent grains.
   if (DISKLIB_FAILED(*err)) {
      Log(LGPFX "\"%s\" : failed to read grain table %u.\n", e->filePath, i);
      return NULL;
   }
   uint32 *table = NewTable();
   for (uint32 j = 0; j < LEGACY_GTES_PER_GT; j++) {
      table[j] = SparseLE32(raw + j * 4);
   }
   s->tables[i] = table;
   return table;
}

/* Where sector lies in the grain map: table i, entry j. */
uint32
TableIndex(const LegacySparseState *s, uint64 sector)
{
   // A sector below the member's capacity cannot fail the assertion, because
   // LegacySparse_ValidateHeader requires the directory to cover that capacity.
   uint64 i = sector / SectorsPerTable(s);
   ASSERT(i < s->header.numRootEntries);
   return (uint32)i;
}

uint32
EntryIndex(const LegacySparseState *s, uint64 sector)
{
   // The index counts grains from the start of the table's span. With 128-sector grains, sector
   // 1000 lies in grain 7, which is entry 7 of table 0.
   return (uint32)((sector / GrainSectors(s)) % LEGACY_GTES_PER_GT);
}

/*
 * The run from start (at most left sectors) that one transfer can serve: without coalescing
 * the rest of start's grain; with it, the following grains of the same table that are absent
 * like start's, or stored right after it in the file, up to the option's grains per run. An
 * allocated run that stops at a stored grain elsewhere sets the token's split hint; one of
 * several grains that reaches the request's end its merged hint.
 */
uint64
RunLength(const LegacySparseState *s, const uint32 *table, uint64 start, uint64 left,
          Bool coalesce, DiskLinkIO *token)
{
   uint64 grain = GrainSectors(s);
   uint64 end = (start / grain + 1) * grain;
   if (!coalesce) {
      return MIN(end - start, left);
   }
   uint32 j = EntryIndex(s, start);
   uint64 e0 = table != NULL ? table[j] : 0;
   // An option of 0 acts like 1, so a run always covers at least the grain it starts in.
   uint32 maxGrains = MAX(SparseExtent_Options()->maxGrainsPerRun, 1u);
   uint32 k = 1;
   // With 128-sector grains, start 200 and 300 sectors left, the first grain gives 56 sectors. If
   // the entries read 5000, 5128 and 5256, the end moves from 256 to 384 and then 512, and the
   // result is cut to 300. If the second entry is 9000 instead, the run stops at 56. The table's
   // end always stops it, because the next entry belongs to another table.
   while (j + k < LEGACY_GTES_PER_GT && end - start < left && k < maxGrains) {
      uint64 v = table != NULL ? table[j + k] : 0;
      // An absent start continues over zeros only. A stored start needs the exact next file
      // position, so an absent grain also ends the run, but without the split hint.
      if (e0 == 0 ? v != 0 : v != e0 + k * grain) {
         if (e0 != 0 && v != 0 && token != NULL) {
            token->split = 1;
         }
         break;
      }
      end += grain;
      k++;
   }
   if (e0 != 0 && k > 1 && end - start >= left && token != NULL) {
      token->merged = 1;
   }
   return MIN(end - start, left);
}

// The table is rewritten whole, even for one changed entry. It must be in memory and have a
// nonzero directory entry, because with 0 the write would land on the header at the start of the
// file.
DiskLibError
WriteTable(SparseExtent *e, uint32 i)
{
   LegacySparseState *s = StateOf(e);
   uint8 raw[LEGACY_GTES_PER_GT * 4];
   for (uint32 j = 0; j < LEGACY_GTES_PER_GT; j++) {
      SparsePutLE32(raw + j * 4, s->tables[i][j]);
   }
   return SparseUtil_SyncIO(e->aio, sizeof raw, 1, raw, (uint64)s->gd[i] * SECTOR);
}

// WriteDirectory reports how many bytes were written when it fails, so it queues its own request
// and collects the count here.
struct CountedWrite {
   Bool done;
   uint64 bytes;
   AIOMgrError result;
};

void
CountedWriteDone(void *data, void *tag, uint64 bytes, AIOMgrError result)
{
   (void)tag;
   CountedWrite *w = (CountedWrite *)data;
   w->done = TRUE;
   w->bytes = bytes;
   w->result = result;
}

/* The whole directory at rootOffset; *bytes what the I/O manager reports written. */
DiskLibError
WriteDirectory(SparseExtent *e, uint64 *bytes)
{
   LegacySparseState *s = StateOf(e);
   std::string raw(s->header.numRootEntries * 4, '\0');
   for (uint32 i = 0; i < s->header.numRootEntries; i++) {
      SparsePutLE32((uint8 *)raw.data() + i * 4, s->gd[i]);
   }
   struct iovec entry = {raw.data(), raw.size()};
   // This record and the buffer live on the stack, while the request holds pointers to them. That
   // is sound only because the completion has run before the call returns, which the assertion
   // below checks.
   CountedWrite w = {FALSE, 0, AIOMGR_ERROR_SUCCESS};
   AIOMgrError aioErr = AIOMgr_Queue(e->aio, &entry, 1, 1,
                                     (uint64)s->header.rootOffset * SECTOR, raw.size(), NULL,
                                     CountedWriteDone, &w);
   /* Both built-in back ends complete inline. */
   ASSERT(AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_ASYNC && w.done);
   *bytes = w.bytes;
   if (AIOMGR_ERROR_IS_SUCCESS(w.result) && w.bytes < raw.size()) {
      w.result = AIOMGR_ERROR_EOF;   /* a short write without an error */
   }
   return AIOMGR_ERROR_IS_SUCCESS(w.result) ? Ok()
                                            : DiskLib_MakeError(DISKLIBERR_IOMGR, w.result);
}

/* Appends a zeroed table for GD entry i and points the directory at it (rule 1). */
DiskLibError
CreateTable(SparseExtent *e, uint32 i)
{
   LegacySparseState *s = StateOf(e);
   // Directory entries have 32 bits, so a table that would end beyond that range is refused before
   // anything is written or changed.
   if (e->endSector + LEGACY_GT_SECTORS > UINT32_MAX) {
      return Err(DISKLIBERR_NOSPACE);
   }
   uint32 where = (uint32)e->endSector;
   uint8 zeros[LEGACY_GT_SECTORS * SECTOR] = {};
   // The zeroed table goes to the file before the directory names it. If the sequence stops in
   // between, the file has an unused block at its end rather than an entry that points at whatever
   // bytes were there.
   DiskLibError err = SparseUtil_SyncIO(e->aio, sizeof zeros, 1, zeros, (uint64)where * SECTOR);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : failed to create GT #%d.\n", e->filePath, (int)i);
      return err;
   }
   e->endSector += LEGACY_GT_SECTORS;
   s->gd[i] = where;
   // The new table's content is known, so it is put in memory directly and TableOf does not have
   // to read it back.
   s->tables[i] = NewTable();
   uint64 bytes = 0;
   err = WriteDirectory(e, &bytes);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : failed to write GD to disk. %lld byte(s) processed. %s (%d).\n",
          e->filePath, (long long)bytes, DiskLib_Err2String(err), (int)err);
      /* The directory on disk does not know the table: grains put there would be lost. */
      s->gd[i] = 0;
      free(s->tables[i]);
      s->tables[i] = NULL;
   }
   return err;
}

// Lives on the stack of ReadThroughChain, which depends on the completion running before RWv
// returns.
struct ChainRead {
   Bool done;
   DiskLibError result;
};

void
ChainReadDone(void *data, DiskLibError result)
{
   ChainRead *r = (ChainRead *)data;
   r->done = TRUE;
   r->result = result;
}

/* Reads the chain's view of sectors [from, to) of the member into buffer (nothing when the
 * range is empty); the caller has zeroed it. */
DiskLibError
ReadThroughChain(SparseExtent *e, DiskLibObject *chain, uint64 from, uint64 to, uint8 *buffer)
{
   // The caller clips both ends to the limit of the parent's data, so a reversed range is normal:
   // a tail from 300 with a limit of 256 asks for nothing and keeps its zeros.
   if (to <= from) {
      return Ok();
   }
   struct iovec entry;
   IOVector v;
   // The range counts from the start of this member, while the chain counts from the start of the
   // link. The extent's own start within the link makes the difference.
   IOV_InitSingle(&v, &entry, ExtentNode(&e->head)->start + from, to - from, SECTOR, buffer,
                  TRUE);
   ChainRead r = {FALSE, Ok()};
   DiskLibCompletion completion = {};
   completion.bytesLeft = v.numBytes;
   completion.callback = ChainReadDone;
   completion.callbackData = &r;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->RWv(chain, &v, &completion, FALSE);
   /* Both built-in back ends complete inline; nothing here waits for a later completion. */
   ASSERT(DISKLIB_IS_ASYNC(err) && r.done);
   return r.result;
}

/* A zeroed page-aligned buffer of whole sectors, freed with the owner. */
struct PageBuffer {
   // With 0 sectors there is no allocation: bytes is 0 and data is NULL, and the destructor's
   // free() accepts that. Users test bytes before they add the buffer to a transfer.
   explicit PageBuffer(uint64 sectors)
      : bytes(sectors * SECTOR),
        data(sectors != 0 ? (uint8 *)SparseCache_ZeroedPages((size_t)bytes) : NULL)
   {
   }
   ~PageBuffer() { free(data); }
   // Copying is forbidden because two owners would free the same pages.
   PageBuffer(const PageBuffer &) = delete;
   PageBuffer &operator=(const PageBuffer &) = delete;
   // Has to stay declared before data: members are initialised in declaration order, and the
   // allocation takes its size from this one.
   uint64 bytes;
   uint8 *data;
};

/*
 * Writes a run of absent grains of table i (from entry j on) into one new place at the end of
 * the file: the sectors of the covering grains that the run leaves out come from the chain
 * (up to the end of the disk's data there, zeros behind it), the grains are written with one
 * transfer and only then the table that points at them (rule 1).
 */
DiskLibError
WriteNewGrains(SparseExtent *e, DiskLibObject *chain, IOVector *piece)
{
   LegacySparseState *s = StateOf(e);
   uint64 grain = GrainSectors(s);
   uint64 start = piece->startSector;
   uint64 end = start + piece->numSectors;
   // The run is widened to whole grains. With 128-sector grains, a write of 100 sectors at 200
   // ends at 300, so a is 128, b is 384 and two grains are needed, with 72 sectors missing in
   // front and 84 behind.
   uint64 a = start - start % grain;
   uint64 b = (end + grain - 1) / grain * grain;
   uint32 i = TableIndex(s, start);
   uint32 j = EntryIndex(s, start);
   uint64 grains = (b - a) / grain;
   // The run must stay inside one table, since only table i is changed and written below.
   // LegacySparseExtent_IO cuts its pieces that way.
   ASSERT(j + grains <= LEGACY_GTES_PER_GT);
   /* A table entry holds a 32-bit sector, so no grain may start beyond that. */
   if (e->endSector + (b - a) > UINT32_MAX) {
      return Err(DISKLIBERR_NOSPACE);
   }
   // Both NULL and the special marker mean that there is nothing below to read from.
   Bool withChain = chain != NULL && chain != SPARSE_NO_PARENT_CHAIN;
   /* Without a chain the grains' other sectors are zeros: head and tail, nothing read. */
   SparseParentReads plan = SPARSE_PARENT_READ_HEAD_TAIL;
   uint64 limit = a;
   DiskLibError err = Ok();
   if (withChain) {
      err = SparseExtent_LearnParentCapacity(e, chain);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // Sectors from this limit on are not read from the chain and keep the zeros the buffers
      // start with.
      limit = SparseExtent_ParentEnd(e, a, b);
      plan = SparseExtent_PlanParentReads(start, end, a, limit, grain);
   }
   Bool whole = plan == SPARSE_PARENT_READ_WHOLE;
   // The buffers and the caller's data must add up to the b - a sectors passed to the queue, as in
   // 72 + 100 + 84 = 256. A whole read uses the head buffer for all of them. With no parent read
   // planned both buffers are empty, so the run itself has to fill its grains.
   PageBuffer head(whole ? b - a : (plan == SPARSE_PARENT_READ_NONE ? 0 : start - a));
   PageBuffer tail(whole || plan == SPARSE_PARENT_READ_NONE ? 0 : b - end);
   // Either one read fills everything, or the head and then the tail are read. The tail is skipped
   // once the head has failed, and in both cases nothing has been written yet when an error is
   // returned.
   if (withChain) {
      err = whole ? ReadThroughChain(e, chain, a, limit, head.data)
                  : ReadThroughChain(e, chain, a, MIN(start, limit), head.data);
      if (!DISKLIB_FAILED(err) && !whole) {
         err = ReadThroughChain(e, chain, end, MIN(b, limit), tail.data);
      }
   }
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Warning(LGPFX "Failed to read grain from parent: %d\n", (int)err);
      return err;
   }
   std::vector<struct iovec> entries;
   if (whole) {
      /* The write's data over the chain's, in the one buffer. */
      IOV_WriteIovToBuf(piece->entries, piece->numEntries, head.data + (start - a) * SECTOR,
                        piece->numBytes);
      entries.push_back({head.data, (size_t)head.bytes});
   } else {
      if (head.bytes != 0) {
         entries.push_back({head.data, (size_t)head.bytes});
      }
      entries.insert(entries.end(), piece->entries, piece->entries + piece->numEntries);
      if (tail.bytes != 0) {
         entries.push_back({tail.data, (size_t)tail.bytes});
      }
   }
   uint32 where = (uint32)e->endSector;
   // No completion callback is passed, and the returned value is judged as the outcome of the
   // write. The table below must not name these grains before it succeeded.
   AIOMgrError aioErr = AIOMgr_Queue(e->aio, entries.data(), (uint32)entries.size(), 1,
                                     (uint64)where * SECTOR, (b - a) * SECTOR, NULL, NULL, NULL);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   // The end moves only after the data are stored, so a failed write leaves the place free for the
   // next attempt.
   e->endSector += b - a;
   for (uint64 k = 0; k < grains; k++) {
      ASSERT(s->tables[i][j + k] == 0);
      // The grains lie one behind the other: with 128 sectors each and a place at 5000, the
      // entries become 5000 and 5128. RunLength can later serve such neighbours with one transfer.
      s->tables[i][j + k] = (uint32)(where + k * grain);
   }
   err = WriteTable(e, i);
   if (DISKLIB_FAILED(err)) {
      // When the table could not be written, the entries in memory go back to absent, so later
      // requests do not rely on grains that the file may not record.
      for (uint64 k = 0; k < grains; k++) {
         s->tables[i][j + k] = 0;
      }
   }
   return err;
}

void
FreeState(LegacySparseState *s)
{
   // Also handles a half-built state from a failed open. The table slots are walked with the
   // header's entry count, so that count must not change once they are allocated.
   if (s == NULL) {
      return;
   }
   if (s->tables != NULL) {
      for (uint32 i = 0; i < s->header.numRootEntries; i++) {
         free(s->tables[i]);
      }
      free(s->tables);
   }
   free(s->gd);
   free(s);
}

// The I/O handle belongs to the extent and is closed here, along with all tables, the names and
// the object itself. A NULL handle is skipped.
void
FreeExtent(SparseExtent *e)
{
   if (e->aio != NULL) {
      AIOMgr_Close(e->aio);
   }
   FreeState(StateOf(e));
   free(e->filePath);
   free(e->baseDirectory);
   free(e);
}

/* Open's consistency bookkeeping: the checker's verdict on the header. */
DiskLibError
CheckAtOpen(SparseExtent *e, const char **reason)
{
   LegacySparseState *s = StateOf(e);
   DiskLibCheckSummary summary = {};
   LegacyCheckResult *result = NULL;
   DiskLibError err = LegacyChecker_Check(e, &summary, &result);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed trying to check disk for errors.";
      return err;
   }
   // Only the existence of a result matters at open, and it is freed at once. A repair needs a
   // check of its own to get the details.
   Bool found = result != NULL;
   LegacyChecker_FreeResult(result);
   if (s->writable) {
      LegacySparseHeader &h = s->header;
      uint32 flags = h.flags;
      uint32 saved = h.savedGeneration;
      if (found) {
         // The flag and a saved generation that differs from the current one both record the bad
         // verdict: with generation 7, the saved one becomes 8. A later open with nothing found
         // clears the flag and sets it back to 7.
         h.flags |= LEGACY_FLAG_INCONSISTENT;
         h.savedGeneration = h.generation + 1;
      } else if ((h.flags & LEGACY_FLAG_INCONSISTENT) || h.savedGeneration != h.generation) {
         h.flags &= ~LEGACY_FLAG_INCONSISTENT;
         h.savedGeneration = h.generation;
      }
      // The header is written only when the verdict changed something, so opening a disk whose
      // state is already recorded costs no write.
      if (flags != h.flags || saved != h.savedGeneration) {
         /* Kept stricter than a logged warning: a verdict the file does not hold would
          * let the next open trust a disk that needs repair. */
         err = WriteHeader(e);
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "Failed to write header to update consistency info\n");
            *reason = "Failed to write header to update consistency info";
            return err;
         }
      }
   }
   *reason = "Disk needs repair.";
   // Any finding fails the open, including those that the repair could clear. An information-only
   // open does not come through here.
   return found ? Err(DISKLIBERR_NEEDSREPAIR) : Ok();
}

} // namespace

void
LegacySparse_DecodeHeader(const uint8 *b, LegacySparseHeader *h)
{
   ASSERT(b != NULL && h != NULL);
   memset(h, 0, sizeof *h);
   h->magicNumber = SparseLE32(b + LEGACY_OFF_MAGIC);
   h->version = SparseLE32(b + LEGACY_OFF_VERSION);
   h->flags = SparseLE32(b + LEGACY_OFF_FLAGS);
   h->numSectors = SparseLE32(b + LEGACY_OFF_NUMSECTORS);
   h->grainSize = SparseLE32(b + LEGACY_OFF_GRAINSIZE);
   h->rootOffset = SparseLE32(b + LEGACY_OFF_ROOTOFFSET);
   h->numRootEntries = SparseLE32(b + LEGACY_OFF_NUMROOTENTRIES);
   h->freeSector = SparseLE32(b + LEGACY_OFF_FREESECTOR);
   // These numbers share bytes with the parent's file name, and both readings are taken whatever
   // the flags say. The ROOT flag tells which of them means something.
   h->cylinders = SparseLE32(b + LEGACY_OFF_CYLINDERS);
   h->heads = SparseLE32(b + LEGACY_OFF_CYLINDERS + 4);
   h->sectors = SparseLE32(b + LEGACY_OFF_CYLINDERS + 8);
   GetText(b + LEGACY_OFF_PARENTFILENAME, LEGACY_PARENT_NAME_BYTES, h->parentFileName);
   h->parentGeneration = SparseLE32(b + LEGACY_OFF_PARENTGENERATION);
   h->generation = SparseLE32(b + LEGACY_OFF_GENERATION);
   GetText(b + LEGACY_OFF_NAME, LEGACY_NAME_BYTES, h->name);
   GetText(b + LEGACY_OFF_DESCRIPTION, LEGACY_DESCRIPTION_BYTES, h->description);
   h->savedGeneration = SparseLE32(b + LEGACY_OFF_SAVEDGENERATION);
   GetText(b + LEGACY_OFF_DRIVETYPE, LEGACY_DRIVE_TYPE_BYTES, h->driveType);
   h->diskNum = SparseLE32(b + LEGACY_OFF_DISKNUM);
   h->numDisks = SparseLE32(b + LEGACY_OFF_NUMDISKS);
   h->totalCylinders = SparseLE32(b + LEGACY_OFF_TOTALCYLINDERS);
   h->totalHeads = SparseLE32(b + LEGACY_OFF_TOTALHEADS);
   h->totalSectors = SparseLE32(b + LEGACY_OFF_TOTALSECTORS);
   h->totalCapacity = SparseLE32(b + LEGACY_OFF_TOTALCAPACITY);
   h->sequenceNumber = SparseLE32(b + LEGACY_OFF_SEQUENCENUMBER);
   h->singleCOWDiskSize = SparseLE32(b + LEGACY_OFF_SINGLECOWDISKSIZE);
   h->virtualHWVersion = SparseLE32(b + LEGACY_OFF_VIRTUALHWVERSION);
   h->toolsVersion = SparseLE32(b + LEGACY_OFF_TOOLSVERSION);
   // The bytes without a field are carried along, so decoding and encoding a header again does not
   // lose them.
   memcpy(h->pad, b + LEGACY_OFF_PAD, LEGACY_PAD_BYTES);
}

void
LegacySparse_EncodeHeader(const LegacySparseHeader *h, uint8 *b)
{
   ASSERT(h != NULL && b != NULL);
   // Clears the gaps between fields first, so no stack or heap content of the caller's buffer gets
   // into the file.
   memset(b, 0, LEGACY_HEADER_BYTES);
   SparsePutLE32(b + LEGACY_OFF_MAGIC, h->magicNumber);
   SparsePutLE32(b + LEGACY_OFF_VERSION, h->version);
   SparsePutLE32(b + LEGACY_OFF_FLAGS, h->flags);
   SparsePutLE32(b + LEGACY_OFF_NUMSECTORS, h->numSectors);
   SparsePutLE32(b + LEGACY_OFF_GRAINSIZE, h->grainSize);
   SparsePutLE32(b + LEGACY_OFF_ROOTOFFSET, h->rootOffset);
   SparsePutLE32(b + LEGACY_OFF_NUMROOTENTRIES, h->numRootEntries);
   SparsePutLE32(b + LEGACY_OFF_FREESECTOR, h->freeSector);
   /* The raw shared bytes first, so a root keeps what follows its geometry. */
   memcpy(b + LEGACY_OFF_PARENTFILENAME, h->parentFileName, LEGACY_PARENT_NAME_BYTES);
   // The geometry must go over the raw name bytes copied just before; in the other order they
   // would overwrite it. For a child the shared bytes stay the parent's name.
   if (h->flags & LEGACY_FLAG_ROOT) {
      SparsePutLE32(b + LEGACY_OFF_CYLINDERS, h->cylinders);
      SparsePutLE32(b + LEGACY_OFF_CYLINDERS + 4, h->heads);
      SparsePutLE32(b + LEGACY_OFF_CYLINDERS + 8, h->sectors);
   }
   SparsePutLE32(b + LEGACY_OFF_PARENTGENERATION, h->parentGeneration);
   SparsePutLE32(b + LEGACY_OFF_GENERATION, h->generation);
   PutText(b + LEGACY_OFF_NAME, LEGACY_NAME_BYTES, h->name);
   PutText(b + LEGACY_OFF_DESCRIPTION, LEGACY_DESCRIPTION_BYTES, h->description);
   SparsePutLE32(b + LEGACY_OFF_SAVEDGENERATION, h->savedGeneration);
   PutText(b + LEGACY_OFF_DRIVETYPE, LEGACY_DRIVE_TYPE_BYTES, h->driveType);
   SparsePutLE32(b + LEGACY_OFF_DISKNUM, h->diskNum);
   SparsePutLE32(b + LEGACY_OFF_NUMDISKS, h->numDisks);
   SparsePutLE32(b + LEGACY_OFF_TOTALCYLINDERS, h->totalCylinders);
   SparsePutLE32(b + LEGACY_OFF_TOTALHEADS, h->totalHeads);
   SparsePutLE32(b + LEGACY_OFF_TOTALSECTORS, h->totalSectors);
   SparsePutLE32(b + LEGACY_OFF_TOTALCAPACITY, h->totalCapacity);
   SparsePutLE32(b + LEGACY_OFF_SEQUENCENUMBER, h->sequenceNumber);
   SparsePutLE32(b + LEGACY_OFF_SINGLECOWDISKSIZE, h->singleCOWDiskSize);
   SparsePutLE32(b + LEGACY_OFF_VIRTUALHWVERSION, h->virtualHWVersion);
   SparsePutLE32(b + LEGACY_OFF_TOOLSVERSION, h->toolsVersion);
   memcpy(b + LEGACY_OFF_PAD, h->pad, LEGACY_PAD_BYTES);
}

// Without the BIG flag the header describes the whole capacity itself and startSector plays no
// part. With it the member takes its share of the disk's total, depending on where it starts.
uint64
LegacySparse_Capacity(const LegacySparseHeader *h, uint64 startSector)
{
   ASSERT(h != NULL);
   Bool root = (h->flags & LEGACY_FLAG_ROOT) != 0;
   if (!(h->flags & LEGACY_FLAG_BIG)) {
      return root ? (uint64)h->cylinders * h->heads * h->sectors : h->numSectors;
   }
   uint64 total = root ? h->totalCapacity : MAX(h->numSectors, h->totalCapacity);
   uint64 member = h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize : LEGACY_DEFAULT_MEMBER_SIZE;
   // With a total of 10000000 sectors and members of 4000000, the member at 8000000 gets the
   // remaining 2000000. A start at or behind the total gives 0, which the header validation
   // refuses; testing it first keeps the subtraction from wrapping.
   return startSector >= total ? 0 : MIN(member, total - startSector);
}

// The tests run in order and the first failure decides the reason, which points to a constant text
// and needs no freeing. On success the reason is empty. The version is not tested here but by the
// checker.
DiskLibError
LegacySparse_ValidateHeader(const LegacySparseHeader *h, uint64 fileBytes, uint64 startSector,
                            const char **reason)
{
   ASSERT(h != NULL && reason != NULL);
   Bool root = (h->flags & LEGACY_FLAG_ROOT) != 0;
   // May be computed before the fields are judged, because it divides by none of them.
   uint64 capacity = LegacySparse_Capacity(h, startSector);
   *reason = "";
   if (h->magicNumber != LEGACY_MAGICNUMBER) {
      *reason = "The magic number is not COWD.";
   } else if (!Terminated(h->driveType, LEGACY_DRIVE_TYPE_BYTES)) {
      *reason = "The driveType text is not terminated.";
   } else if (!KnownDriveType(h->driveType)) {
      *reason = "The driveType is neither ide nor scsi.";
   } else if (!root && !Terminated(h->parentFileName, LEGACY_PARENT_NAME_BYTES)) {
      *reason = "The parentFileName text is not terminated.";
   } else if (!Terminated(h->name, LEGACY_NAME_BYTES) ||
              !Terminated(h->description, LEGACY_DESCRIPTION_BYTES)) {
      *reason = "The name or description text is not terminated.";
   } else if (h->grainSize == 0 || h->grainSize > LEGACY_MAX_GRAIN_SIZE) {
      *reason = "The grainSize is 0 or too large.";
   } else if (h->numRootEntries == 0 || h->numRootEntries > LEGACY_MAX_ROOT_ENTRIES) {
      *reason = "The numRootEntries is 0 or above 65535.";
   } else if ((uint64)h->rootOffset * SECTOR + (uint64)h->numRootEntries * 4 > fileBytes) {
      *reason = "The grain directory (rootOffset, numRootEntries) lies beyond the file.";
   } else if ((h->flags & LEGACY_FLAG_BIG) && (h->numDisks == 0 || h->diskNum >= h->numDisks)) {
      *reason = "The diskNum is not below numDisks.";
   } else if (capacity == 0) {
      *reason = "The member has a capacity of 0 sectors.";
   } else if ((uint64)h->numRootEntries * LEGACY_GTES_PER_GT * h->grainSize < capacity) {
      *reason = "The numRootEntries do not cover the capacity.";
   } else {
      return Ok();
   }
   return Err(DISKLIBERR_INVALIDDISK);
}

// There are three outcomes: an error when the size or the bytes cannot be read, success without
// found for a short file or another magic number, and success with found. The header is filled
// only in the last case.
DiskLibError
Sparse_LoadLegacyHeader(AIOMgrHandle *aio, LegacySparseHeader *header, Bool *found)
{
   ASSERT(aio != NULL && header != NULL && found != NULL);
   *found = FALSE;
   uint64 size = 0;
   AIOMgrError aioErr = AIOMgr_GetSize(aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   if (size < LEGACY_HEADER_BYTES) {
      return Ok();
   }
   uint8 bytes[LEGACY_HEADER_BYTES];
   DiskLibError err = SparseUtil_SyncIO(aio, sizeof bytes, 0, bytes, 0);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (SparseLE32(bytes) == LEGACY_MAGICNUMBER) {
      LegacySparse_DecodeHeader(bytes, header);
      *found = TRUE;
   }
   return Ok();
}

// Read errors and files of another kind both give FALSE and leave the outputs untouched. Either
// output may be NULL.
Bool
Sparse_ProbeLegacyHeader(AIOMgrHandle *aio, int *diskNum, int *numDisks)
{
   LegacySparseHeader header;
   Bool found = FALSE;
   if (DISKLIB_FAILED(Sparse_LoadLegacyHeader(aio, &header, &found)) || !found) {
      return FALSE;
   }
   if (diskNum != NULL) {
      *diskNum = (int)header.diskNum;
   }
   if (numDisks != NULL) {
      *numDisks = (int)header.numDisks;
   }
   return TRUE;
}

void
SparseUtil_DumpLegacyHeader(const char *name, const LegacySparseHeader *h)
{
   ASSERT(h != NULL);
   // The bytes are taken lowest first, which is their order in the file, so the magic number
   // prints as readable text.
   uint8 magic[4] = {(uint8)h->magicNumber, (uint8)(h->magicNumber >> 8),
                     (uint8)(h->magicNumber >> 16), (uint8)(h->magicNumber >> 24)};
   Warning("****** Dumping legacy header of \"%s\" ******\n", name != NULL ? name : "");
   Warning("\tmagicNumber: %#x (%c%c%c%c)\n", h->magicNumber, magic[0], magic[1], magic[2],
           magic[3]);
   Warning("\tversion: %u\n", h->version);
   Warning("\tflags: %#x : %s%s%s%s%s\n", h->flags, (h->flags & LEGACY_FLAG_ROOT) ? "ROOT " : "",
           (h->flags & LEGACY_FLAG_BIG) ? "BIG " : "",
           (h->flags & LEGACY_FLAG_VERSIONED) ? "VERSIONED " : "",
           (h->flags & LEGACY_FLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
           (h->flags & LEGACY_FLAG_INCONSISTENT) ? "INCONSISTENT" : "");
   Warning("\tnumSectors: %u\n", h->numSectors);
   Warning("\tgrainSize: %u\n", h->grainSize);
   Warning("\trootOffset: %u\n", h->rootOffset);
   Warning("\tnumRootEntries: %u\n", h->numRootEntries);
   Warning("\tfreeSector (useless): %u\n", h->freeSector);
   // Only the valid reading of the shared bytes is printed: geometry for a root, the parent's name
   // and generation for a child.
   if (h->flags & LEGACY_FLAG_ROOT) {
      Warning("\t  cylinders: %u\n", h->cylinders);
      Warning("\t  heads: %u\n", h->heads);
      Warning("\t  sectors: %u\n", h->sectors);
   } else {
      Warning("\t  parentFileName: %s\n", h->parentFileName);
      Warning("\t  parentGeneration: %u\n", h->parentGeneration);
   }
   Warning("\tgeneration: %u\n", h->generation);
   Warning("\tname: %s\n", h->name);
   Warning("\tdescription: %s\n", h->description);
   Warning("\tsavedGeneration: %u\n", h->savedGeneration);
   Warning("\tdriveType: %s\n", h->driveType);
   Warning("\tdiskNum: %u\n", h->diskNum);
   Warning("\tnumDisks: %u\n", h->numDisks);
   Warning("\ttotalCylinders: %u\n", h->totalCylinders);
   Warning("\ttotalHeads: %u\n", h->totalHeads);
   Warning("\ttotalSectors: %u\n", h->totalSectors);
   Warning("\ttotalCapacity: %u\n", h->totalCapacity);
   Warning("\tsequenceNumber: %u\n", h->sequenceNumber);
   Warning("\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
   Warning("\tvirtualHWVersion: %u\n", h->virtualHWVersion);
   Warning("\ttoolsVersion: %u\n", h->toolsVersion);
   Warning("****** end of legacy header dump ******\n");
}

DiskLibError
LegacySparse_HeaderToLegacyInfo(const LegacySparseHeader *h, ExtentLegacyInfo **out)
{
   ASSERT(h != NULL && out != NULL);
   *out = NULL;
   int adapter;
   if (strcasecmp(h->driveType, "scsi") == 0) {
      // The header knows only "scsi", so the exact adapter is not kept: an LSI Logic adapter
      // stored by LegacySparse_ApplyLegacyInfo comes back as BusLogic.
      adapter = DISKLIB_ADAPTER_BUSLOGIC;
   } else if (strcasecmp(h->driveType, "ide") == 0) {
      adapter = DISKLIB_ADAPTER_IDE;
   } else if (h->driveType[0] == '\0') {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      adapter = DISKLIB_ADAPTER_IDE;
   } else {
      Log(LGPFX "Unknown legacy drive type \"%s\".\n", h->driveType);
      return Err(DISKLIBERR_INVALIDDISK);
   }
   Bool root = (h->flags & LEGACY_FLAG_ROOT) != 0;
   Bool big = (h->flags & LEGACY_FLAG_BIG) != 0;
   ExtentLegacyInfo info = {};
   info.CID = h->generation;
   info.toolsVersion = (int)h->toolsVersion;
   info.hwVersion = (int)h->virtualHWVersion;
   info.adapterType = adapter;
   uint64 product;
   if (big) {
      info.numDisks = (int)h->numDisks;
      info.diskNum = (int)h->diskNum;
      // capacity2 is the size of one member and capacity that of the whole disk. A stored member
      // size of 0 stands for the default, as in LegacySparse_Capacity.
      info.capacity2 = h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize
                                                 : LEGACY_DEFAULT_MEMBER_SIZE;
      info.capacity = root ? h->totalCapacity : MAX(h->numSectors, h->totalCapacity);
      product = (uint64)h->totalCylinders * h->totalHeads * h->totalSectors;
      if (root) {
         info.u.geometry.cylinders = (int)h->totalCylinders;
         info.u.geometry.heads = (int)h->totalHeads;
         info.u.geometry.sectors = (int)h->totalSectors;
      }
   } else {
      info.numDisks = 1;
      info.diskNum = 0;
      product = (uint64)h->cylinders * h->heads * h->sectors;
      info.capacity = root ? product : h->numSectors;
      info.capacity2 = info.capacity;
      if (root) {
         info.u.geometry.cylinders = (int)h->cylinders;
         info.u.geometry.heads = (int)h->heads;
         info.u.geometry.sectors = (int)h->sectors;
      }
   }
   // A root may be larger than its geometry but not smaller. Without the BIG flag the capacity is
   // the product itself, so only BIG headers can fail here.
   if (root && info.capacity < product) {
      Log(LGPFX "The capacity %llu is below the geometry's %llu sectors.\n",
          (unsigned long long)info.capacity, (unsigned long long)product);
      return Err(DISKLIBERR_INVALIDDISK);
   }
   if (!root) {
      info.hasParent = TRUE;
      info.u.parent.parentGeneration = (int)h->parentGeneration;
      // The name is a copy that belongs to the record. It is made after the last test that can
      // fail, so no error path has to free it.
      info.u.parent.parentFileName = Util_SafeStrndup(h->parentFileName,
                                                      LEGACY_PARENT_NAME_BYTES);
   }
   ExtentLegacyInfo *record = (ExtentLegacyInfo *)Util_SafeMalloc(sizeof *record);
   *record = info;
   *out = record;
   return Ok();
}

DiskLibError
LegacySparse_ApplyLegacyInfo(LegacySparseHeader *h, const ExtentLegacyInfo *info)
{
   ASSERT(h != NULL && info != NULL);
   Bool root = (h->flags & LEGACY_FLAG_ROOT) != 0;
   const char *refusal = NULL;
   const char *driveType = NULL;
   // All refusals are settled before the first field is changed, so a refused call leaves the
   // header as it was. An adapter gets its drive type only when the tests before it have passed.
   if ((h->flags & LEGACY_FLAG_BIG) && (int)h->numDisks != info->numDisks) {
      // Equal values are the contradiction: a root with a parent, or a child without one. Whether
      // a disk is a root cannot be changed here.
      refusal = "the member count differs from the header's";
   } else if (root == info->hasParent) {
      refusal = root ? "a root disk cannot take a parent" : "a child disk needs its parent";
   } else if (info->hasParent && (info->u.parent.parentFileName == NULL ||
                                  strlen(info->u.parent.parentFileName) >=
                                     LEGACY_PARENT_NAME_BYTES)) {
      refusal = "the parent file name does not fit the header";
   } else if (info->adapterType == DISKLIB_ADAPTER_IDE) {
      driveType = "ide";
   } else if (info->adapterType == DISKLIB_ADAPTER_BUSLOGIC) {
      driveType = "scsi";
   } else if (info->adapterType == DISKLIB_ADAPTER_LSILOGIC) {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      Warning(LGPFX "Using an lsilogic adapter with a legacy disk.\n");
      driveType = "scsi";
   } else {
      refusal = "the adapter has no legacy drive type";
   }
   if (refusal != NULL) {
      Log(LGPFX "Cannot write the disk description into the legacy header: %s.\n", refusal);
      return Err(DISKLIBERR_INVAL);
   }
   // A consistent disk stays consistent and a recorded problem stays recorded. With generation 7
   // and CID 9, a saved 7 becomes 9, but a saved 8 stays and still differs. The comparison must
   // come before generation is overwritten.
   if (h->savedGeneration == h->generation) {
      h->savedGeneration = info->CID;
   }
   h->generation = info->CID;
   if (root) {
      // BIG headers keep the disk's geometry in the total fields, the same place from which
      // LegacySparse_HeaderToLegacyInfo reads it.
      if (h->flags & LEGACY_FLAG_BIG) {
         h->totalCylinders = (uint32)info->u.geometry.cylinders;
         h->totalHeads = (uint32)info->u.geometry.heads;
         h->totalSectors = (uint32)info->u.geometry.sectors;
      } else {
         h->cylinders = (uint32)info->u.geometry.cylinders;
         h->heads = (uint32)info->u.geometry.heads;
         h->sectors = (uint32)info->u.geometry.sectors;
      }
   } else {
      h->parentGeneration = (uint32)info->u.parent.parentGeneration;
      // The encoder copies this field raw with its full width, so the rest of a longer old name
      // would otherwise be written behind the new one.
      memset(h->parentFileName, 0, sizeof h->parentFileName);
      Str_Strcpy(h->parentFileName, info->u.parent.parentFileName, sizeof h->parentFileName);
   }
   memset(h->driveType, 0, sizeof h->driveType);
   Str_Strcpy(h->driveType, driveType, sizeof h->driveType);
   h->toolsVersion = (uint32)info->toolsVersion;
   h->virtualHWVersion = (uint32)info->hwVersion;
   return Ok();
}

DiskLibError
LegacySparse_MakeHeader(const DiskLibExtentCreateParam *p, LegacySparseHeader *h)
{
   ASSERT(p != NULL && h != NULL);
   const DiskLibLegacyMagic *l = p->u.sparse.legacyMagic;
   if (p->u.sparse.sparseLegacyType != DISKLIB_SPARSE_LEGACY || l == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   uint64 grain = p->u.sparse.grainSize;
   uint64 numSectors = SparseUtil_CreateCapacity(p);
   // The header stores these values in 32 bits, so larger ones are refused rather than cut off.
   // Lengths of 0 are refused as well.
   if (grain == 0 || grain > LEGACY_MAX_GRAIN_SIZE || numSectors == 0 ||
       numSectors > UINT32_MAX || p->length == 0 || p->length > UINT32_MAX) {
      return Err(DISKLIBERR_INVAL);
   }
   uint64 entries = SparseUtil_CreateNumGDEntries(p);
   if (entries > LEGACY_MAX_ROOT_ENTRIES) {
      return Err(DISKLIBERR_INVAL);
   }
   const char *driveType = l->driveType != NULL ? l->driveType : "";
   // Each text must leave room for its terminator, because LegacySparse_ValidateHeader refuses
   // unterminated fields when the file is opened.
   if (strlen(driveType) >= LEGACY_DRIVE_TYPE_BYTES ||
       (!l->isRoot && strnlen(l->u.child.parentFileName, LEGACY_PARENT_NAME_BYTES) >=
                         LEGACY_PARENT_NAME_BYTES)) {
      return Err(DISKLIBERR_INVAL);
   }

   memset(h, 0, sizeof *h);
   h->magicNumber = LEGACY_MAGICNUMBER;
   h->version = LEGACY_VERSION;
   // The two values differ only in the lowest bit, which is set for a root.
   h->flags = l->isRoot ? 0x1Bu : 0x1Au;
   h->numSectors = (uint32)numSectors;
   h->grainSize = (uint32)grain;
   h->rootOffset = LEGACY_ROOT_OFFSET;
   h->numRootEntries = (uint32)entries;
   h->freeSector = (uint32)Sparse_ComputeOverhead(p);
   if (l->isRoot) {
      // With 1 head and 1 sector the product of the three is simply the member's length. The
      // geometry of the whole disk goes into the total fields.
      h->cylinders = (uint32)p->length;
      h->heads = 1;
      h->sectors = 1;
      h->totalCylinders = (uint32)l->u.root.totalCylinders;
      h->totalHeads = (uint32)l->u.root.totalHeads;
      h->totalSectors = (uint32)l->u.root.totalSectors;
   } else {
      h->parentGeneration = (uint32)l->u.child.parentGeneration;
      Str_Strcpy(h->parentFileName, l->u.child.parentFileName, sizeof h->parentFileName);
   }
   h->totalCapacity = l->totalCapacity;
   h->generation = (uint32)l->generation;
   // Equal generations mark the new disk as consistent, which is what CheckAtOpen compares.
   h->savedGeneration = (uint32)l->generation;
   Str_Strcpy(h->driveType, driveType, sizeof h->driveType);
   h->diskNum = (uint32)l->diskNum;
   h->numDisks = (uint32)l->numDisks;
   h->sequenceNumber = 0;
   h->singleCOWDiskSize = l->singleCOWDiskSize != 0 ? (uint32)l->singleCOWDiskSize
                                                   : LEGACY_DEFAULT_MEMBER_SIZE;
   h->virtualHWVersion = l->virtualHWVersion != 0 ? (uint32)l->virtualHWVersion
                                                 : LEGACY_DEFAULT_HW_VERSION;
   h->toolsVersion = (uint32)l->toolsVersion;
   // The directory must begin behind the header, or LegacySparse_Create would overwrite the header
   // with its second write.
   ASSERT((uint64)h->rootOffset * SECTOR >= LEGACY_HEADER_BYTES);
   return Ok();
}

DiskLibError
LegacySparse_Create(const DiskLibExtentCreateParam *param)
{
   ASSERT(param != NULL && param->backingFile != NULL);
   LegacySparseHeader header;
   DiskLibError err = LegacySparse_MakeHeader(param, &header);
   if (DISKLIB_FAILED(err)) {
      /* Refused before any file is made, so there is nothing to remove. */
      Log(LGPFX "Failed to create legacy sparse header: %d\n", (int)err);
      return err;
   }
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   FileIOResult result = FileIO_Open(&fd, param->backingFile,
                                     FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                        FILEIO_OPEN_EXCLUDE_FROM_BACKUP,
                                     FILEIO_OPEN_CREATE_SAFE);
   // A failed open returns without the unlink below, so a file that already exists at this path is
   // not removed.
   if (result != FILEIO_SUCCESS) {
      Log(LGPFX "failed to create backing file \"%s\" (%d)\n", param->backingFile,
          (int)result);
      return DiskLib_MakeErrorFromFileIO(result);
   }

   uint8 bytes[LEGACY_HEADER_BYTES];
   LegacySparse_EncodeHeader(&header, bytes);
   result = FileIO_Pwrite(&fd, bytes, sizeof bytes, 0);
   if (result != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(result);
      Log(LGPFX "Failed to create legacy sparse header: %d\n", (int)err);
   }
   if (!DISKLIB_FAILED(err)) {
      /* The one directory, each table laid out after it unless made on first write. */
      uint64 gdSectors = SparseUtil_CreateGDSectors(param);
      // One zeroed buffer holds the directory and any tables laid out after it. Grain entries stay
      // 0, so a new disk has no grains.
      std::vector<uint8> map((size_t)SparseUtil_CreateMetadataSectors(param) * SECTOR, 0);
      // With tables made on first write the loop does not run, and the directory stays all zero
      // until CreateTable fills an entry.
      for (uint32 i = 0; !param->u.sparse.dynamicAllocGT && i < header.numRootEntries; i++) {
         SparsePutLE32(map.data() + i * 4,
                       (uint32)SparseUtil_PregeneratedGTSector(header.rootOffset, gdSectors,
                                                               LEGACY_GT_SECTORS, i));
      }
      result = FileIO_Pwrite(&fd, map.data(), map.size(), (uint64)header.rootOffset * SECTOR);
      if (result != FILEIO_SUCCESS) {
         err = DiskLib_MakeErrorFromFileIO(result);
         Log(LGPFX "Failed to create secondary GD: %d\n", (int)err);
      }
   }
   // A failed close counts as a failed creation, but it does not replace an earlier error.
   if (FileIO_Close(&fd) != 0 && !DISKLIB_FAILED(err)) {
      err = DiskLib_MakeErrorFromFileIO(FILEIO_ERROR);
   }
   // A file that was not completed is removed. If that fails too, it is only logged, and the
   // caller still gets the error that caused it.
   if (DISKLIB_FAILED(err) && File_Unlink(param->backingFile) != 0) {
      Log(LGPFX "line %d\n", __LINE__);
      Log(LGPFX "failed to unlink '%s'\n", param->backingFile);
   }
   return err;
}

// Unlike the operations that go through FromObject, this may be called with a hosted sparse
// extent, for which it answers FALSE.
Bool
LegacySparse_IsLegacyExtent(DiskLibObject *extent)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT);
   return ((SparseExtent *)extent)->legacyHeader != NULL;
}

// Gives NULL for an extent that is not legacy. The pointer leads into the extent's own state, so
// it ends with the extent or when LegacySparse_TakeOver replaces that state.
LegacySparseHeader *
LegacySparse_ExtentHeader(SparseExtent *extent)
{
   ASSERT(extent != NULL);
   return extent->legacyHeader != NULL ? &((LegacySparseState *)extent->legacyHeader)->header
                                       : NULL;
}

uint64
LegacySparse_ExtentCapacity(SparseExtent *extent)
{
   ASSERT(extent != NULL && extent->legacyHeader != NULL);
   return StateOf(extent)->capacity;
}

namespace {

/* The grain map of a member, for a directory index that must be inside it. */
LegacySparseState *
MapOf(SparseExtent *extent, uint32 i)
{
   ASSERT(extent != NULL && extent->legacyHeader != NULL);
   LegacySparseState *s = StateOf(extent);
   ASSERT(i < s->header.numRootEntries);
   return s;
}

} // namespace

uint32
LegacySparse_GDEntry(SparseExtent *extent, uint32 i)
{
   return MapOf(extent, i)->gd[i];
}

// NULL says only that the table is not in memory. Whether one exists at all is told by
// LegacySparse_GDEntry, which gives 0 for none.
const uint32 *
LegacySparse_CachedTable(SparseExtent *extent, uint32 i)
{
   return MapOf(extent, i)->tables[i];
}

const uint32 *
LegacySparse_KeepTable(SparseExtent *extent, uint32 i, const uint32 *entries)
{
   ASSERT(entries != NULL);
   LegacySparseState *s = MapOf(extent, i);
   // The first table kept wins, and later content for the same index is ignored. The entries are
   // copied, so the caller keeps its own array, while the returned table belongs to the extent.
   if (s->tables[i] == NULL) {
      uint32 *table = NewTable();
      memcpy(table, entries, LEGACY_GTES_PER_GT * sizeof(uint32));
      s->tables[i] = table;
   }
   return s->tables[i];
}

void
LegacySparse_CopyCreateParam(const LegacySparseHeader *h, uint64 startSector, Bool onDemand,
                             const char *path, DiskLibExtentCreateParam *param,
                             DiskLibLegacyMagic *magic)
{
   ASSERT(h != NULL && path != NULL && param != NULL && magic != NULL);
   Bool root = (h->flags & LEGACY_FLAG_ROOT) != 0;
   Bool big = (h->flags & LEGACY_FLAG_BIG) != 0;
   uint64 capacity = LegacySparse_Capacity(h, startSector);
   memset(magic, 0, sizeof *magic);
   magic->isRoot = root;
   // Borrowed, not copied. The parameters also keep pointers to path and magic, so the header, the
   // path and magic must all outlive param.
   magic->driveType = h->driveType;
   magic->virtualHWVersion = (int)h->virtualHWVersion;
   magic->toolsVersion = (int)h->toolsVersion;
   magic->generation = (int)h->generation;
   if (big) {
      magic->diskNum = (int)h->diskNum;
      magic->numDisks = h->numDisks != 0 ? (int)h->numDisks : 1;
      magic->totalCapacity = root ? h->totalCapacity : MAX(h->numSectors, h->totalCapacity);
      magic->singleCOWDiskSize = (int)h->singleCOWDiskSize;
   } else {
      /* The one member of its disk: new files are BIG, whose sizes come from the totals. */
      magic->diskNum = 0;
      magic->numDisks = 1;
      magic->totalCapacity = (uint32)capacity;
      magic->singleCOWDiskSize = (int)(uint32)capacity;
   }
   if (root) {
      // The geometry is taken from the place the source used: the total fields with the BIG flag,
      // the member's own fields without it.
      magic->u.root.totalCylinders = (int)(big ? h->totalCylinders : h->cylinders);
      magic->u.root.totalHeads = (int)(big ? h->totalHeads : h->heads);
      magic->u.root.totalSectors = (int)(big ? h->totalSectors : h->sectors);
   } else {
      magic->u.child.parentGeneration = (int)h->parentGeneration;
      Str_Strcpy(magic->u.child.parentFileName, h->parentFileName,
                 sizeof magic->u.child.parentFileName);
   }
   memset(param, 0, sizeof *param);
   param->backingFile = path;
   param->perm = DISKLIB_PERM_RW;
   // The new file gets this member's capacity, not that of the whole disk.
   param->length = capacity;
   param->type = EXTENT_SPARSE;
   param->u.sparse.grainSize = h->grainSize;
   param->u.sparse.sparseLegacyType = DISKLIB_SPARSE_LEGACY;
   param->u.sparse.legacyMagic = magic;
   param->u.sparse.dynamicAllocGT = onDemand;
}

void
LegacySparse_TakeOver(SparseExtent *into, SparseExtent *from)
{
   ASSERT(into != NULL && from != NULL && into != from);
   ASSERT(into->legacyHeader != NULL && from->legacyHeader != NULL);
   // The capacity in the state was computed from the start sector, so it fits the receiving extent
   // only if both start at the same place.
   ASSERT(into->startSector == from->startSector);
   if (into->aio != NULL) {
      AIOMgr_Close(into->aio);
   }
   // Pointers to the old header or tables of the receiving extent end here. Its file name and base
   // directory stay as they are.
   FreeState(StateOf(into));
   into->aio = from->aio;
   into->endSector = from->endSector;
   into->openFlags = from->openFlags;
   into->legacyHeader = from->legacyHeader;
   from->aio = NULL;
   from->legacyHeader = NULL;
   free(from->filePath);
   free(from->baseDirectory);
   // The source object is gone after this call, and the caller must not close it.
   free(from);
}

DiskLibError
LegacySparseExtent_OpenFile(DiskLibOpenFlags flags, const char *path, const char *baseDirectory,
                            uint32 privSize, uint64 startSector, struct CryptoSector *dataKey,
                            AIOMgrHandle *aio, Bool unbuffered, DiskLibObject **extent)
{
   ASSERT(path != NULL && aio != NULL && extent != NULL);
   *extent = NULL;
   const ExtentOps *ops = DiskLink_ExtentOpsForType != NULL
                             ? DiskLink_ExtentOpsForType(EXTENT_SPARSE)
                             : (&SparseExtentOps != NULL ? &SparseExtentOps : NULL);
   // The function owns the I/O handle from its start: it is closed here and on each later failure,
   // so the caller must not close it again.
   if (ops == NULL) {
      AIOMgr_Close(aio);
      return Err(DISKLIBERR_NOTSUPPORTED);
   }

   SparseExtent *e = (SparseExtent *)DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, ops,
                                                        sizeof(SparseExtent), privSize);
   LegacySparseState *s = (LegacySparseState *)Util_SafeCalloc(1, sizeof *s);
   e->legacyHeader = s;
   e->filePath = Util_SafeStrdup(path);
   e->baseDirectory = baseDirectory != NULL ? Util_SafeStrdup(baseDirectory) : NULL;
   e->aio = aio;
   e->unbuffered = unbuffered;
   e->startSector = startSector;
   e->openFlags = flags;
   s->writable = !(flags & DISKLIB_FLAG_READ_ONLY);
   const Bool infoOnly = (flags & DISKLIB_FLAG_DESCRIBE_ONLY) != 0;

   Bool found = FALSE;
   uint64 fileBytes = 0;
   const char *reason = "Failed to load header.";
   // From here on each step runs only while no error is set, so the first failure keeps its code
   // and its reason until the common exit at the end.
   DiskLibError err = Sparse_LoadLegacyHeader(aio, &s->header, &found);
   if (!DISKLIB_FAILED(err) && !found) {
      /* Neither form's header: no disk of this format (a file too short for either too). */
      err = Err(DISKLIBERR_INVALIDDISK);
   }
   if (!DISKLIB_FAILED(err) && dataKey != NULL) {
      /* The legacy form has no place for a key safe: its data are never encrypted. */
      reason = "Legacy sparse extents cannot be encrypted.";
      err = Err(DISKLIBERR_NOTSUPPORTED);
   }
   if (!DISKLIB_FAILED(err)) {
      AIOMgrError aioErr = AIOMgr_GetSize(aio, &fileBytes);
      if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
         reason = "Failed to determine file size.";
      }
   }
   if (!DISKLIB_FAILED(err)) {
      err = LegacySparse_ValidateHeader(&s->header, fileBytes, startSector, &reason);
   }
   // Only a writable extent appends grains, and their positions have to fit 32-bit entries.
   if (!DISKLIB_FAILED(err) && s->writable && fileBytes / SECTOR > UINT32_MAX) {
      reason = "the file is too large for 32-bit grain entries";
      err = Err(DISKLIBERR_INVALIDDISK);
   }
   if (!DISKLIB_FAILED(err)) {
      s->capacity = LegacySparse_Capacity(&s->header, startSector);
      // Rounded up, so a partial last sector is not overwritten by the next append: a file of 1025
      // bytes ends at sector 3.
      e->endSector = CeilDiv(fileBytes, SECTOR);
   }
   if (!DISKLIB_FAILED(err) && !infoOnly && SparseExtent_Options()->checkFileSizeSupport) {
      /* A read-write open may grow the file to every grain and table. */
      uint64 want = s->writable
                       ? (s->capacity + SparseUtil_ExtentOverhead(e, TRUE)) * SECTOR
                       : fileBytes;
      if (!AIOMgr_SupportsFileSize(aio, want)) {
         err = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_FBIG);
         reason = "Underlying file system does not support files that large.";
      }
   }
   if (!DISKLIB_FAILED(err)) {
      uint32 n = s->header.numRootEntries;
      std::string raw((size_t)n * 4, '\0');
      err = SparseUtil_SyncIO(aio, raw.size(), 0, raw.data(),
                              (uint64)s->header.rootOffset * SECTOR);
      if (!DISKLIB_FAILED(err)) {
         // The directory is read only after the header has passed validation, which bounds the
         // entry count and puts the directory inside the file. Tables are not read here but when
         // TableOf first needs them.
         s->gd = (uint32 *)SparseCache_ZeroedPages((size_t)MAX(n, 1u) * sizeof(uint32));
         s->tables = (uint32 **)Util_SafeCalloc(MAX(n, 1u), sizeof(uint32 *));
         for (uint32 i = 0; i < n; i++) {
            s->gd[i] = SparseLE32((const uint8 *)raw.data() + i * 4);
         }
      } else {
         Log(LGPFX "\"%s\" : Grain MD init failed : %s\n", path,
             "Failed to initialize GD cache.");
         reason = "Failed to init meta data cache.";
      }
   }
   // An information-only open skips the check, so a disk that needs repair can still be described.
   if (!DISKLIB_FAILED(err) && !infoOnly) {
      err = CheckAtOpen(e, &reason);
   }
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : failed to %s (%d): %s\n", path, "open", (int)err, reason);
      FreeExtent(e);
      return err;
   }
   *extent = &e->head;
   return Ok();
}

DiskLibError
LegacySparseExtent_Close(DiskLibObject *extent)
{
   SparseExtent *e = FromObject(extent);
   DiskLibError err = Ok();
   if (StateOf(e)->writable && e->aio != NULL) {
      // The header is written and then synced, so changes made while the extent was open do not
      // stay in a cache. The extent is freed even when one of them fails, so the caller cannot
      // close it a second time.
      err = WriteHeader(e);
      if (DISKLIB_FAILED(err)) {
         Warning(LGPFX "Failed to write out header: %s (%d).\n", DiskLib_Err2String(err),
                 (int)err);
      } else {
         AIOMgrError aioErr = AIOMgr_Sync(e->aio);
         if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
         }
      }
   }
   FreeExtent(e);
   return err;
}

// Cuts the request into runs that are entirely stored or entirely absent and lets the link decide
// what to do with each. The piece is consumed on all paths, and the outcome arrives only through
// the completion, as the return value is always ASYNC.
DiskLibError
LegacySparseExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                       IOVector *piece, DiskLibCompletion *completion,
                       struct DiskChainOverride *override, Bool fillReadCache)
{
   SparseExtent *e = FromObject(extent);
   LegacySparseState *s = StateOf(e);
   ASSERT(link != NULL && chain != NULL && piece != NULL && completion != NULL);
   ASSERT(DiskLib_CheckIov(piece));
   DiskLibError refusal = Ok();
   if (e->aio == NULL) {
      refusal = Err(DISKLIBERR_NOIO);
   } else if (!piece->read && !s->writable) {
      refusal = Err(DISKLIBERR_RDONLY);
   }
   if (DISKLIB_FAILED(refusal)) {
      // The byte count is saved because the piece is freed before the completion is told about it.
      uint64 bytes = piece->numBytes;
      IOV_Free(piece);
      DiskLink_CompleteIO(completion, bytes, refusal);
      return Err(DISKLIBERR_ASYNC);
   }
   uint64 maxRun = SparseExtent_Options()->maxRunSectors;
   while (piece->numSectors > 0) {
      uint64 sector = piece->startSector;
      DiskLibError err;
      const uint32 *table = TableOf(e, TableIndex(s, sector), &err);
      if (DISKLIB_FAILED(err)) {
         // Runs forwarded earlier complete on their own, so only the bytes still left in the piece
         // are reported with this error.
         uint64 bytes = piece->numBytes;
         IOV_Free(piece);
         DiskLink_CompleteIO(completion, bytes, err);
         return Err(DISKLIBERR_ASYNC);
      }
      uint64 n;
      if (table == NULL) {
         /* A table not allocated yet: its whole span is absent. */
         n = MIN((sector / SectorsPerTable(s) + 1) * SectorsPerTable(s) - sector,
                 piece->numSectors);
      } else {
         n = RunLength(s, table, sector, piece->numSectors, TRUE, completion);
      }
      Bool present = table != NULL && table[EntryIndex(s, sector)] != 0;
      // The front of the piece moves into the run, which advances the piece and lets the loop end.
      // A maxRunSectors of 0 sets no limit; otherwise a longer run goes out in several parts.
      IOVector *run = IOV_Split(piece, maxRun != 0 ? MIN(n, maxRun) : n, SECTOR);
      err = DISKLINK_OPS(link)->ForwardRun(link, chain, extent, run, completion,
                                           present ? DISKRUN_PRESENT : DISKRUN_ABSENT,
                                           override, fillReadCache);
      ASSERT(DISKLIB_IS_ASYNC(err));
   }
   IOV_Free(piece);
   return Err(DISKLIBERR_ASYNC);
}

// Carries out a run on this file, piece by piece. Each piece reports its own bytes and result, so
// one failing piece does not stop the others. The return value is always ASYNC.
DiskLibError
LegacySparseExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                      DiskLibCompletion *completion)
{
   SparseExtent *e = FromObject(extent);
   LegacySparseState *s = StateOf(e);
   ASSERT(run != NULL && completion != NULL && DiskLib_CheckIov(run));
   if (e->aio == NULL) {
      DiskLink_CompleteIO(completion, run->numBytes, Err(DISKLIBERR_NOIO));
      return Err(DISKLIBERR_ASYNC);
   }
   Bool coalesce = SparseExtent_Options()->coalesceGrains != 0;
   // Splitting consumes the vector it works on, so a duplicate is cut up and the caller's run
   // stays intact.
   IOVector *rest = IOV_Duplicate(run);
   while (rest->numSectors > 0) {
      uint64 sector = rest->startSector;
      uint32 i = TableIndex(s, sector);
      DiskLibError err = Ok();
      // A write needs its table on disk before any grain can be recorded in it. A read leaves a
      // missing table missing.
      if (!rest->read && s->writable && s->gd[i] == 0) {
         err = CreateTable(e, i);
      }
      // TableOf would reset err to success, so it must not be called after a failed CreateTable.
      const uint32 *table = DISKLIB_FAILED(err) ? NULL : TableOf(e, i, &err);
      // Without a table the piece reaches to the end of that table's span, so a table that cannot
      // be read or created fails only the sectors it covers.
      uint64 n = table != NULL
                    ? RunLength(s, table, sector, rest->numSectors, coalesce, NULL)
                    : MIN((uint64)(i + 1) * SectorsPerTable(s) - sector, rest->numSectors);
      IOVector *piece = IOV_Split(rest, n, SECTOR);
      uint32 gte = table != NULL ? table[EntryIndex(s, sector)] : 0;
      if (!DISKLIB_FAILED(err) && !piece->read && !s->writable) {
         err = Err(DISKLIBERR_RDONLY);
      }
      if (!DISKLIB_FAILED(err) && gte != 0) {
         /* Stored grains, contiguous in the file: one transfer. */
         ASSERT(n <= (uint64)MAX(SparseExtent_Options()->maxGrainsPerRun, 1u) * GrainSectors(s));
         // The entry names the grain's first sector, and the position inside the grain is added.
         // For sector 200 with 128-sector grains and an entry of 5000, the transfer starts at file
         // sector 5072.
         uint64 offset = ((uint64)gte + sector % GrainSectors(s)) * SECTOR;
         DiskLinkSubIO *sub = DiskLinkNewSubIO(completion, piece->numBytes);
         AIOMgrError aioErr = AIOMgr_Queue(e->aio, piece->entries, piece->numEntries,
                                           piece->read ? 0 : 1, offset, piece->numBytes, NULL,
                                           DiskLink_AIOCompletion, sub);
         ASSERT(AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_ASYNC);
         IOV_Free(piece);
         continue;
      }
      if (!DISKLIB_FAILED(err)) {
         // Absent sectors read as zeros here, and the chain is not asked. RWv has already told the
         // link which runs are absent.
         if (piece->read) {
            IOV_Zero(piece);
         } else {
            err = WriteNewGrains(e, chain, piece);
         }
      }
      uint64 bytes = piece->numBytes;
      IOV_Free(piece);
      DiskLink_CompleteIO(completion, bytes, err);
   }
   IOV_Free(rest);
   return Err(DISKLIBERR_ASYNC);
}

DiskLibError
LegacySparseExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   SparseExtent *e = FromObject(extent);
   ASSERT(info != NULL);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   // The size is asked for anew, because writes make the file grow while the extent is open.
   uint64 size = 0;
   AIOMgrError aioErr = AIOMgr_GetSize(e->aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   ExtentInfo *record = (ExtentInfo *)Util_SafeCalloc(1, sizeof *record);
   record->fileName = e->filePath != NULL ? Util_SafeStrdup(e->filePath) : NULL;
   record->capacity = StateOf(e)->capacity;
   record->fileSize = size;
   record->type = EXTENT_SPARSE;
   /* An information-only open takes no part in I/O and reports no grains. */
   record->grainSize = (e->openFlags & DISKLIB_FLAG_DESCRIBE_ONLY) ? 0
                                                                   : StateOf(e)->header.grainSize;
   *info = record;
   return Ok();
}

// Changes the name in memory only and renames no file. The old name is freed before the new one is
// copied, so the given name must not be the extent's own string.
DiskLibError
LegacySparseExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info)
{
   SparseExtent *e = FromObject(extent);
   ASSERT(info != NULL);
   free(e->filePath);
   e->filePath = info->fileName != NULL ? Util_SafeStrdup(info->fileName) : NULL;
   return Ok();
}

char *
LegacySparseExtent_GetDescriptorFileName(DiskLibObject *extent)
{
   SparseExtent *e = FromObject(extent);
   const char *path = e->filePath != NULL ? e->filePath : "";
   char *directory = NULL;
   char *base = NULL;
   File_GetPathName(path, &directory, &base);
   // The name is shortened to its last part only when its directory matches the base directory
   // character for character. Otherwise the path is given as stored. Both forms are quoted, and
   // the caller frees the text.
   Bool bare = e->baseDirectory != NULL && strcmp(directory, e->baseDirectory) == 0;
   char *text = Str_Asprintf(NULL, "\"%s\"", bare ? base : path);
   ASSERT_MEM_ALLOC(text);
   free(directory);
   free(base);
   return text;
}

DiskLibError
LegacySparseExtent_Check(DiskLibObject *extent, struct DiskLibCheckSummary *summary,
                         void **result)
{
   SparseExtent *e = FromObject(extent);
   // The caller must pass a cleared result pointer, since an older result would be overwritten and
   // lost. What comes back goes to the repair and then to LegacySparseExtent_FreeCheckResult.
   ASSERT(summary != NULL && result != NULL && *result == NULL);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   LegacyCheckResult *r = NULL;
   DiskLibError err = LegacyChecker_Check(e, summary, &r);
   *result = r;
   return err;
}

DiskLibError
LegacySparseExtent_Repair(DiskLibObject *extent, void *result)
{
   SparseExtent *e = FromObject(extent);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   // The result must come from a check of this same extent and must not be NULL. It stays the
   // caller's to free.
   return LegacyChecker_Repair(e, (LegacyCheckResult *)result);
}

void
LegacySparseExtent_FreeCheckResult(void *result)
{
   LegacyChecker_FreeResult((LegacyCheckResult *)result);
}

Bool
LegacySparseExtent_Poll(DiskLibObject *extent)
{
   SparseExtent *e = FromObject(extent);
   // Without an I/O handle there is nothing to wait for, so the answer is FALSE.
   return e->aio != NULL && AIOMgr_Poll(e->aio, 0, 0);
}

DiskLibError
SparseExtent_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info)
{
   SparseExtent *e = FromObject(extent);
   ASSERT(info != NULL);
   return LegacySparse_HeaderToLegacyInfo(&StateOf(e)->header, info);
}

DiskLibError
SparseExtent_SetLegacyInfo(DiskLibObject *extent, const ExtentLegacyInfo *info)
{
   SparseExtent *e = FromObject(extent);
   LegacySparseState *s = StateOf(e);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   if (!s->writable) {
      return Err(DISKLIBERR_RDONLY);
   }
   DiskLibError err = LegacySparse_ApplyLegacyInfo(&s->header, info);
   // The header in memory changes before it is written, so after a failed write it already holds
   // the new values, and closing the extent tries to write them again.
   return DISKLIB_FAILED(err) ? err : WriteHeader(e);
}

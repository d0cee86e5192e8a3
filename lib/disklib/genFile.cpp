/*
 * Generation files (see genFile.h): the file format and the counter table in memory.
 */
#include <stdlib.h>
#include <string.h>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "file.h"
#include "fileIO.h"
#include "dynarray.h"
#include "diskLib.h"
#include "genFile.h"

// Keeps 16-bit counters per block in a fixed-size file, grouped into tables that a small offset
// table marks as present or absent. GenFile_Open reads the whole file into memory and checks it;
// reads, comparisons and GenFile_Dump then work from that copy, while a counter update changes the
// copy first and then writes the touched parts through to the file. GenFile_DumpFile alone goes
// back to the disk for its contents. GenFile_Compare sets two open files against each other to
// find the blocks that differ.
static_assert(sizeof(GenFileCounter) == 8, "a counter list element is 8 bytes");
// The header buffer runs from the start of the file up to the counters, so an offset in the file
// below GENFILE_COUNTER_OFFSET is also the index into that buffer.
static_assert(GENFILE_TABLE_OFFSET + GENFILE_TABLE_ENTRIES * 4 == GENFILE_COUNTER_OFFSET,
              "the counters follow the table");
static_assert(GENFILE_FILE_BYTES == 1052692, "a generation file is 1,052,692 bytes");

// Owned by the caller from a successful GenFile_Open until GenFile_Close, which releases the
// handle, the path and the counters.
struct GenFile {
   FileIOHandle fd;
   char *path;
   uint8 header[GENFILE_COUNTER_OFFSET];   /* magic, header fields, table */
   uint8 *counters;                         /* GENFILE_COUNTER_AREA_BYTES */
};

namespace {

const uint8 kMagic[4] = {'1', 0, 0, 0};

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters.
uint32
LE32(const uint8 *p)
{
   return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}

uint64
LE64(const uint8 *p)
{
   return (uint64)LE32(p) | ((uint64)LE32(p + 4) << 32);
}

void
PutLE32(uint8 *p, uint32 v)
{
   p[0] = (uint8)v;
   p[1] = (uint8)(v >> 8);
   p[2] = (uint8)(v >> 16);
   p[3] = (uint8)(v >> 24);
}

// Each table has one fixed place in the file: table 0 starts at GENFILE_COUNTER_OFFSET, table 1
// one block later. An entry therefore only says whether the table is present; 0 stands for absent.
uint32
ExpectedEntry(uint32 t)
{
   return GENFILE_COUNTER_OFFSET + t * GENFILE_COUNTER_BLOCK_BYTES;
}

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
GenFileError()
{
   return DiskLib_MakeError(DISKLIBERR_GENFILE, 0);
}

/* File failures carry the file result as their sub-code. */
DiskLibError
FileIOFailure(FileIOResult res)
{
   return DiskLib_MakeError(DISKLIBERR_FILEIO, (uint32)res);
}

uint32
TableEntry(const GenFile *g, uint32 t)
{
   return LE32(g->header + GENFILE_TABLE_OFFSET + 4 * t);
}

// The index is relative to the area passed in: a file-wide block number with the full counter
// area, or a position within one table when given a single table's block.
uint16
CounterOf(const uint8 *area, uint32 block)
{
   const uint8 *p = area + 2 * (size_t)block;
   return (uint16)(p[0] | (p[1] << 8));
}

/* Block size 0 is what every writer stores; it means the counters' own 128 sectors. */
uint64
EffectiveBlockSize(const GenFile *g)
{
   uint64 stored = LE64(g->header + 4);
   return stored == 0 ? GENFILE_BLOCK_SECTORS : stored;
}

void
AssertValid(const GenFile *g)
{
   ASSERT(g != NULL && g->counters != NULL && FileIO_IsValid(&g->fd));
}

/* The per-table and per-counter lines shared by both dumps. */
void
DumpTable(uint32 t, const uint8 *block)
{
   Log("************ CT %d **************\n", (int)t);
   for (uint32 j = 0; j < GENFILE_COUNTERS_PER_TABLE; j++) {
      uint16 c = CounterOf(block, j);
      // The counter is looked up by its place in the table, but the line shows the file-wide block
      // number: position 5 of table 2 is logged as 2 * GENFILE_COUNTERS_PER_TABLE + 5.
      if (c != 0) {
         Log("GRAIN(%d) = {%d}\n ", (int)(t * GENFILE_COUNTERS_PER_TABLE + j), (int)c);
      }
   }
}

}  // namespace

uint32
GenFile_HeaderSize(void)
{
   return GENFILE_TABLE_OFFSET;
}

uint32
GenFileCounterOffset(uint32 tableEntry)
{
   // A smaller entry, such as the 0 of an absent table, would wrap around in the unsigned
   // subtraction, so callers test for 0 first.
   ASSERT(tableEntry >= GENFILE_COUNTER_OFFSET);
   return tableEntry - GENFILE_COUNTER_OFFSET;
}

// Writes just the magic and then extends the file to its full size. The extended part reads as
// zeros, which gives block size 0 and a table with no entries, a valid file without counters.
DiskLibError
GenFile_Create(const char *path)
{
   ASSERT(path != NULL);
   // An existing file is refused with the generation file error before anything is opened.
   if (File_Exists(path)) {
      return GenFileError();
   }
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN_CREATE_SAFE);
   if (res != FILEIO_SUCCESS) {
      return FileIOFailure(res);
   }
   DiskLibError err = Ok();
   res = FileIO_Pwrite(&fd, kMagic, sizeof kMagic, 0);
   if (res != FILEIO_SUCCESS) {
      err = FileIOFailure(res);
   } else if (!FileIO_Truncate(&fd, GENFILE_FILE_BYTES)) {
      err = GenFileError();
   }
   (void)FileIO_Close(&fd);
   return err;
}

// On success *out receives the new object; on failure it is left unset and everything acquired
// here is released.
DiskLibError
GenFile_Open(const char *path, GenFile **out)
{
   ASSERT(path != NULL && out != NULL);
   GenFile *g = static_cast<GenFile *>(Util_SafeCalloc(1, sizeof *g));
   FileIO_Invalidate(&g->fd);
   DiskLibError err = Ok();
   FileIOResult res = FileIO_Open(&g->fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN);
   if (res != FILEIO_SUCCESS) {
      free(g);
      return FileIOFailure(res);
   }
   g->counters = static_cast<uint8 *>(Util_SafeMalloc(GENFILE_COUNTER_AREA_BYTES));
   // The magic is read on its own first, so a foreign file is turned away before the large reads.
   // The comparison covers its first two bytes.
   res = FileIO_Pread(&g->fd, g->header, sizeof kMagic, 0);
   if (res != FILEIO_SUCCESS) {
      err = FileIOFailure(res);
   } else if (memcmp(g->header, kMagic, 2) != 0) {
      err = GenFileError();
   }
   if (!DISKLIB_FAILED(err)) {
      res = FileIO_Pread(&g->fd, g->header + 4, GENFILE_COUNTER_OFFSET - 4, 4);
      if (res == FILEIO_SUCCESS) {
         res = FileIO_Pread(&g->fd, g->counters, GENFILE_COUNTER_AREA_BYTES,
                            GENFILE_COUNTER_OFFSET);
      }
      if (res != FILEIO_SUCCESS) {
         err = FileIOFailure(res);
      }
   }
   if (!DISKLIB_FAILED(err)) {
      uint64 blockSize = LE64(g->header + 4);
      if (blockSize != 0 && blockSize != GENFILE_BLOCK_SECTORS) {
         Log("Generation file '%s': block size %llu is not supported.\n", path,
             (unsigned long long)blockSize);
         err = GenFileError();
      }
   }
   // An entry must be 0 or the table's fixed place. Later code uses entries as offsets into the
   // counter area without checking them again, so a stray value would reach outside the buffer.
   for (uint32 t = 0; !DISKLIB_FAILED(err) && t < GENFILE_TABLE_ENTRIES; t++) {
      uint32 entry = TableEntry(g, t);
      if (entry != 0 && entry != ExpectedEntry(t)) {
         Log("Generation file '%s': table entry %u is damaged (%u).\n", path, t, entry);
         err = GenFileError();
      }
   }
   // The path is copied only after this point, so there is none to free here.
   if (DISKLIB_FAILED(err)) {
      (void)FileIO_Close(&g->fd);
      free(g->counters);
      free(g);
      return err;
   }
   g->path = Util_SafeStrdup(path);
   *out = g;
   return Ok();
}

void
GenFile_Close(GenFile *g)
{
   AssertValid(g);
   (void)FileIO_Close(&g->fd);
   free(g->counters);
   free(g->path);
   free(g);
}

// With read TRUE, fills in the counter of each listed block from memory; otherwise stores the
// listed counters in memory and in the file. The caller sets the block numbers, which must be
// below GENFILE_MAX_BLOCKS. An empty list succeeds without touching the file.
DiskLibError
GenFile_Counters(GenFile *g, Bool read, DynArray *list)
{
   AssertValid(g);
   ASSERT(list != NULL);
   uint32 n = DynArray_Count(list);
   if (read) {
      for (uint32 i = 0; i < n; i++) {
         GenFileCounter *e = static_cast<GenFileCounter *>(DynArray_AddressOf(list, i));
         ASSERT(e->block < GENFILE_MAX_BLOCKS);
         uint32 t = e->block / GENFILE_COUNTERS_PER_TABLE;
         // A block whose table is absent counts as 0.
         e->counter = TableEntry(g, t) != 0 ? CounterOf(g->counters, e->block) : 0;
      }
      return Ok();
   }

   Bool tableChanged = FALSE;
   // Marks touched tables so that each is written once at the end: three listed blocks in the same
   // table cost one write, not three. If a block is listed twice, the later counter wins.
   uint8 dirty[GENFILE_TABLE_ENTRIES] = {};
   for (uint32 i = 0; i < n; i++) {
      const GenFileCounter *e = static_cast<GenFileCounter *>(DynArray_AddressOf(list, i));
      ASSERT(e->block < GENFILE_MAX_BLOCKS);
      uint32 t = e->block / GENFILE_COUNTERS_PER_TABLE;
      uint8 *p = g->counters + 2 * (size_t)e->block;
      p[0] = (uint8)e->counter;
      p[1] = (uint8)(e->counter >> 8);
      // The first counter stored in an absent table makes the table present.
      if (TableEntry(g, t) == 0) {
         PutLE32(g->header + GENFILE_TABLE_OFFSET + 4 * t, ExpectedEntry(t));
         tableChanged = TRUE;
      }
      dirty[t] = 1;
   }
   // The offset table is written whole, and before the counters, but only when a table was added.
   if (tableChanged) {
      FileIOResult res = FileIO_Pwrite(&g->fd, g->header + GENFILE_TABLE_OFFSET,
                                       GENFILE_TABLE_ENTRIES * 4, GENFILE_TABLE_OFFSET);
      if (res != FILEIO_SUCCESS) {
         return FileIOFailure(res);
      }
   }
   for (uint32 t = 0; t < GENFILE_TABLE_ENTRIES; t++) {
      if (!dirty[t]) {
         continue;
      }
      uint32 entry = TableEntry(g, t);
      FileIOResult res = FileIO_Pwrite(&g->fd, g->counters + GenFileCounterOffset(entry),
                                       GENFILE_COUNTER_BLOCK_BYTES, entry);
      if (res != FILEIO_SUCCESS) {
         return FileIOFailure(res);
      }
   }
   return Ok();
}

// *collect is both input and output. When FALSE on entry, the call only asks whether there is a
// difference, sets it TRUE at the first one and returns; blockSize and list are not used. When
// TRUE, the list is initialised here and receives the differing blocks in ascending order, and the
// caller must release it.
void
GenFile_Compare(GenFile *higher, GenFile *lower, Bool *collect, uint64 *blockSize,
                DynArray *list)
{
   AssertValid(higher);
   AssertValid(lower);
   ASSERT(collect != NULL);
   ASSERT(EffectiveBlockSize(higher) == EffectiveBlockSize(lower));
   Bool gather = *collect;
   if (gather) {
      ASSERT(blockSize != NULL && list != NULL);
      *blockSize = EffectiveBlockSize(higher);
      if (!DynArray_Init(list, 0, sizeof(GenFileCounter))) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
      }
   }

   for (uint32 t = 0; t < GENFILE_TABLE_ENTRIES; t++) {
      Bool inHigher = TableEntry(higher, t) != 0;
      Bool inLower = TableEntry(lower, t) != 0;
      /* A table only the lower file holds says nothing about this pair: the higher link
       * never copied those blocks. Later tables are still compared. */
      if (!inHigher && !inLower) {
         continue;
      }
      if (inLower && !inHigher) {
         continue;
      }
      for (uint32 j = 0; j < GENFILE_COUNTERS_PER_TABLE; j++) {
         uint32 b = t * GENFILE_COUNTERS_PER_TABLE + j;
         Bool differs;
         // A table that only the higher file holds counts as different in full, whatever its
         // counters are.
         if (!inLower) {
            differs = TRUE;
         } else {
            uint16 h = CounterOf(higher->counters, b);
            uint16 l = CounterOf(lower->counters, b);
            // A block differs when the lower counter has moved past a nonzero higher one: higher 3
            // and lower 5 differ, while 5 and 5, 5 and 3, or 0 and 5 do not.
            differs = l > h && h != 0;
         }
         if (!differs) {
            continue;
         }
         if (!gather) {
            *collect = TRUE;
            return;
         }
         uint32 count = DynArray_Count(list);
         if (DynArray_SetCount(list, count + 1)) {
            GenFileCounter *e = static_cast<GenFileCounter *>(DynArray_AddressOf(list, count));
            e->block = b;
            e->counter = 0;
         }
      }
   }
}

void
GenFile_Dump(GenFile *g)
{
   AssertValid(g);
   Log("\n\n$$$$$$$$$$$$$$ In-memory %s $$$$$$$$$$$$$$$$$$\n\n", g->path);
   for (uint32 t = 0; t < GENFILE_TABLE_ENTRIES; t++) {
      uint32 entry = TableEntry(g, t);
      if (entry != 0) {
         DumpTable(t, g->counters + GenFileCounterOffset(entry));
      }
   }
   Log("$$$$$$$$$$$$$$ %s end $$$$$$$$$$$$$$$$$$\n\n", g->path);
}

// Reads the table and counters afresh from the file, one table at a time, and leaves the copy in
// memory alone, so its output can be held against that of GenFile_Dump.
DiskLibError
GenFile_DumpFile(GenFile *g)
{
   AssertValid(g);
   Log("\n\n$$$$$$$$$$$$$$ DISK %s $$$$$$$$$$$$$$$$$$\n\n", g->path);
   DiskLibError err = Ok();
   uint8 table[GENFILE_TABLE_ENTRIES * 4];
   FileIOResult res = FileIO_Pread(&g->fd, table, sizeof table, GENFILE_TABLE_OFFSET);
   if (res != FILEIO_SUCCESS) {
      err = FileIOFailure(res);
   }
   for (uint32 t = 0; !DISKLIB_FAILED(err) && t < GENFILE_TABLE_ENTRIES; t++) {
      uint32 entry = LE32(table + 4 * t);
      if (entry == 0) {
         continue;
      }
      // The entry comes straight from the disk, so the check made at open does not cover it; a
      // damaged one ends the dump with an error.
      if (entry != ExpectedEntry(t)) {
         err = GenFileError();
         break;
      }
      uint8 block[GENFILE_COUNTER_BLOCK_BYTES];
      res = FileIO_Pread(&g->fd, block, sizeof block, entry);
      if (res != FILEIO_SUCCESS) {
         err = FileIOFailure(res);
         break;
      }
      DumpTable(t, block);
   }
   // The closing line is logged after a failure too, so the dump stays bracketed in the log.
   Log("$$$$$$$$$$$$$$ DISK %s end $$$$$$$$$$$$$$$$$$\n\n", g->path);
   return err;
}

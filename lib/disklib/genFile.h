/*
 * Generation files: one 16-bit counter per 128-sector block of a disk, kept beside a
 * link's descriptor, so that a higher link of a chain can tell whether the lower link it
 * copied from has changed since.
 *
 * File layout (little-endian): "1" and three zero bytes; u64 block size (written 0, read
 * as 128 sectors); u32 reserved; u32 reserved; a table of 1024 u32 entries at offset 20
 * (entry t is 0, or 4116 + t x 1024 once blocks t x 512 .. t x 512 + 511 have counters);
 * 1024 counter blocks of 512 u16 counters at offset 4116. The file is 1,052,692 bytes
 * from its creation on and covers 2^26 sectors.
 *
 * A file read from disk is untrusted: a wrong magic, a block size other than 0 or 128, or
 * a table entry other than 0 or its own counter block answers GENFILE.
 *
 * One GenFile belongs to its link and to the thread that drives the disk; no locks.
 */
#pragma once

#include "basicTypes.h"
#include "diskLib.h"

struct GenFile;
struct DynArray;

/* Sectors per counter, blocks per file and the sectors a file can cover. */
#define GENFILE_BLOCK_SECTORS 128u
#define GENFILE_MAX_BLOCKS 0x80000u
#define GENFILE_MAX_SECTORS ((uint64)GENFILE_MAX_BLOCKS * GENFILE_BLOCK_SECTORS)

#define GENFILE_TABLE_ENTRIES 1024u
#define GENFILE_COUNTERS_PER_TABLE 512u
#define GENFILE_TABLE_OFFSET 20u
#define GENFILE_COUNTER_OFFSET 4116u
#define GENFILE_COUNTER_BLOCK_BYTES (GENFILE_COUNTERS_PER_TABLE * 2u)
#define GENFILE_COUNTER_AREA_BYTES (GENFILE_TABLE_ENTRIES * GENFILE_COUNTER_BLOCK_BYTES)
#define GENFILE_FILE_BYTES (GENFILE_COUNTER_OFFSET + GENFILE_COUNTER_AREA_BYTES)

/* One element of the counter lists the operations exchange (a DynArray of these). */
typedef struct GenFileCounter {
   uint32 block;
   uint16 counter;
} GenFileCounter;

/* A new file at path; GENFILE when it exists or its size cannot be set, FILEIO else. */
[[nodiscard]] DiskLibError GenFile_Create(const char *path);
/* Opens and reads the whole file; *out untouched on failure. */
[[nodiscard]] DiskLibError GenFile_Open(const char *path, struct GenFile **out);
void GenFile_Close(struct GenFile *genFile);
/*
 * read TRUE: each element's counter from memory (0 for a block without counters).
 * read FALSE: stores each element's counter, then writes the table when it gained an
 * entry and every touched counter block; FILEIO on the first failed write. A block
 * number of GENFILE_MAX_BLOCKS or more is fatal.
 */
[[nodiscard]] DiskLibError GenFile_Counters(struct GenFile *genFile, Bool read,
                                            struct DynArray *list);
/*
 * Compares the counters of a higher link's file against the lower link's file. Without
 * *collect: *collect becomes TRUE at the first differing block. With *collect: *list
 * (new, destroyed by the caller) receives every differing block with counter 0 and
 * *blockSize the sectors per counter.
 */
void GenFile_Compare(struct GenFile *higher, struct GenFile *lower, Bool *collect,
                     uint64 *blockSize, struct DynArray *list);
/* Logs the counters held in memory, and those stored in the file (FILEIO on a failed
 * read; the closing line is written in every case). */
void GenFile_Dump(struct GenFile *genFile);
[[nodiscard]] DiskLibError GenFile_DumpFile(struct GenFile *genFile);
/* 20: the byte offset of the table. */
uint32 GenFile_HeaderSize(void);
/* A set table entry's position inside the counter area (entry - 4116). */
uint32 GenFileCounterOffset(uint32 tableEntry);

/*
 * PC partition tables: the MBR with its chain of extended boot records and the BSD
 * disklabels of BSD slices, read through a sector-read callback (the same reader serves a
 * raw device and a virtual disk). Sectors are 512 bytes.
 *
 * Partition_ReadTable answers a table the caller frees with Partition_Free; every other
 * string answered is static. Allocation failures are fatal.
 */
#pragma once

#include <cstdio>

#include "dynbuf.h"
#include "basicTypes.h"

#define PARTITION_SECTOR_SIZE 512
/* Sectors read for each table (the MBR or one extended boot record). */
#define PARTITION_TABLE_SECTORS 63
#define PARTITION_COPY_SIZE (PARTITION_TABLE_SECTORS * PARTITION_SECTOR_SIZE)

/* The partition type that Partition_HideEntry writes. */
#define PARTITION_TYPE_HIDDEN 0x2D

enum {
   PARTITION_SCHEME_BIOS = 0,
   PARTITION_SCHEME_BSD = 1,
};

/* Reads count sectors from first into buffer; non-zero when all of them were read. */
typedef int (*PartitionReadFn)(void *context, uint32 first, uint32 count, void *buffer);

typedef struct PartitionEntry {
   int number;        /* 1..4 for MBR slots, 5.. in reading order for the rest */
   int isExtended;    /* extended-partition entries and BSD slices */
   int bootFlag;      /* boot indicator byte as stored */
   int scheme;        /* PARTITION_SCHEME_* */
   int type;          /* MBR type byte or BSD fstype */
   uint32 start;      /* first sector from the start of the disk */
   uint32 size;       /* in sectors */
   uint8 tableIndex;  /* ordinary BIOS partitions: the copy that holds the entry */
   uint8 entryIndex;  /* ordinary BIOS partitions: slot 0..3 in that table */
   struct PartitionEntry *next;
} PartitionEntry;

typedef struct PartitionTable {
   int numCopies;            /* table sector groups read, MBR first */
   DynBuf copies;            /* copy k starts at byte k x PARTITION_COPY_SIZE */
   PartitionEntry *entries;  /* by start ascending, the larger range first on equal starts */
} PartitionTable;

/*
 * Reads the whole layout. NULL when any sector cannot be read or any table is malformed
 * (the reason is logged; a failed read is the callback's to report). A cyclic or overly
 * deep extended chain is refused with a warning.
 */
[[nodiscard]] PartitionTable *Partition_ReadTable(PartitionReadFn readFn, void *context);

/* Frees the table, its copies and entries; NULL is ignored. */
void Partition_Free(PartitionTable *table);

/* The name of a type in a scheme: "Unknown" when the type is not listed, "Bug!" for an
 * unknown scheme. */
const char *Partition_TypeName(int scheme, int type);

/* TRUE for BIOS types 0x05, 0x0F and 0x85; an unknown scheme is fatal. */
Bool Partition_IsExtended(int scheme, int type);

/* "BIOS", "BSD" or "Bug!". */
const char *Partition_SchemeName(int scheme);

/*
 * Marks an ordinary BIOS partition hidden (type 0x2D, not bootable) in the table's raw
 * copy; the entry list is untouched. FALSE for a BSD entry.
 */
Bool Partition_HideEntry(PartitionTable *table, const PartitionEntry *entry);

/* Reads sector 0 and answers its 32-bit disk signature; FALSE when unreadable or unsigned. */
Bool Partition_GetDiskSignature(PartitionReadFn readFn, void *context, uint32 *signature);

/* Prints the entries from first on (skipping extended ones when asked) as a table. */
void Partition_Dump(FILE *stream, Bool skipExtended, const PartitionEntry *first);

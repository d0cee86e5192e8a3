/*
 * PC partition tables: the MBR, its chain of extended boot records and the BSD disklabels
 * of BSD slices, read through the caller's sector-read callback.
 *
 * Invariants:
 *  1. Each level of the extended chain reads exactly one table group, so a group's index in
 *     the copies equals its depth in the chain; an ordinary entry's tableIndex names it.
 *  2. Everything on disk is untrusted: every sector number is computed in 64 bits and
 *     checked against the 32-bit range before it is read or stored, and the chain is read
 *     with a depth limit and without visiting one sector twice.
 */

#include "partition.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

const size_t kTableOffset = 446;
const size_t kEntrySize = 16;
const size_t kSignatureOffset = 510;
const uint16 kSignature = 0xAA55;
const size_t kDiskSignatureOffset = 440;

// A label must carry this value twice, at its start and at kBsdMagic2Offset.
const uint32 kBsdMagic = 0x82564557;
const size_t kBsdMagic2Offset = 132;
const size_t kBsdCountOffset = 138;
const size_t kBsdEntriesOffset = 148;
const size_t kBsdEntrySize = 16;
// Number of whole entries that fit in the single label sector; with 512-byte sectors, 364 / 16
// gives 22.
const uint32 kBsdMaxEntries = (PARTITION_SECTOR_SIZE - kBsdEntriesOffset) / kBsdEntrySize;

/* tableIndex is a byte, so a deeper chain could not be described (and none is real). */
const int kMaxDepth = 255;

struct TypeName {
   int type;
   const char *name;
};

// Searched from the front by LookUp, so the order carries no meaning; a type that is not listed
// reads as "Unknown".
const TypeName kBiosTypes[] = {
   {0x00, "Empty"}, {0x01, "FAT12"}, {0x02, "XENIX root"}, {0x03, "XENIX usr"},
   {0x04, "FAT16 <32M"}, {0x05, "Extended"}, {0x06, "FAT16"}, {0x07, "HPFS/NTFS"},
   {0x08, "AIX"}, {0x09, "AIX bootable"}, {0x0A, "OS/2 Boot Manager"},
   {0x0B, "Win95 FAT32"}, {0x0C, "Win95 FAT32 (LBA)"}, {0x0E, "Win95 FAT16 (LBA)"},
   {0x0F, "Win95 Ext'd (LBA)"}, {0x10, "OPUS"}, {0x11, "Hidden FAT12"},
   {0x12, "Compaq diagnostics"}, {0x14, "Hidden FAT16 <32M"}, {0x16, "Hidden FAT16"},
   {0x17, "Hidden HPFS/NTFS"}, {0x18, "AST Windows swapfile"}, {0x24, "NEC DOS"},
   {0x2D, "Torvan Hidden"}, {0x3C, "PartitionMagic recovery"}, {0x40, "Venix 80286"},
   {0x41, "PPC PReP Boot"}, {0x42, "SFS"}, {0x4D, "QNX4.x"}, {0x4E, "QNX4.x 2nd part"},
   {0x4F, "QNX4.x 3rd part"}, {0x50, "OnTrack DM"}, {0x51, "OnTrack DM6 Aux1"},
   {0x52, "CP/M"}, {0x53, "OnTrack DM6 Aux3"}, {0x54, "OnTrackDM6"}, {0x55, "EZ-Drive"},
   {0x56, "Golden Bow"}, {0x5C, "Priam Edisk"}, {0x61, "SpeedStor"},
   {0x63, "GNU HURD or SysV"}, {0x64, "Novell Netware 286"}, {0x65, "Novell Netware 386"},
   {0x70, "DiskSecure Multi-Boot"}, {0x75, "PC/IX"}, {0x80, "Old Minix"},
   {0x81, "Minix / old Linux"}, {0x82, "Linux swap"}, {0x83, "Linux"},
   {0x84, "OS/2 hidden C: drive"}, {0x85, "Linux extended"}, {0x86, "NTFS volume set"},
   {0x87, "NTFS volume set"}, {0x93, "Amoeba"}, {0x94, "Amoeba BBT"},
   {0xA0, "IBM Thinkpad hibernation"}, {0xA5, "BSD/386"}, {0xA6, "OpenBSD"},
   {0xA7, "NeXTSTEP"}, {0xAF, "HFS+"}, {0xB7, "BSDI fs"}, {0xB8, "BSDI swap"},
   {0xC1, "DRDOS/sec (FAT-12)"}, {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
   {0xC6, "DRDOS/sec (FAT-16)"}, {0xC7, "Syrinx"}, {0xDB, "CP/M / CTOS / ..."},
   {0xE1, "DOS access"}, {0xE3, "DOS R/O"}, {0xE4, "SpeedStor"}, {0xEB, "BeOS fs"},
   {0xF1, "SpeedStor"}, {0xF4, "SpeedStor"}, {0xF2, "DOS secondary"}, {0xFE, "LANstep"},
   {0xFF, "BBT"},
};
static_assert(ARRAYSIZE(kBiosTypes) == 76, "MBR type table");

const TypeName kBsdTypes[] = {
   {0, "Empty"}, {1, "Swap"}, {2, "Version 6"}, {3, "Version 7"}, {4, "System V"},
   {5, "4.1BSD"}, {6, "Version 8"}, {7, "4.2BSD"}, {8, "MSDOS"}, {9, "4.4LFS"},
   {10, "Unknown"}, {11, "HPFS"}, {12, "ISO9660"}, {13, "Boot"}, {14, "Vinum"},
   {0x11, "Linux"},
};
static_assert(ARRAYSIZE(kBsdTypes) == 16, "BSD fstype table");

uint16
Le16(const uint8 *p)
{
   return (uint16)(p[0] | p[1] << 8);
}

uint32
Le32(const uint8 *p)
{
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

Bool
HasSignature(const uint8 *sector)
{
   return Le16(sector + kSignatureOffset) == kSignature;
}

// Types whose slice is expected to hold a disklabel, which PartitionReadTableAt then reads.
Bool
IsBsdSlice(int type)
{
   return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

// Links a heap copy of the entry into the table's list, so callers may pass a local variable;
// Partition_Free releases the copies.
void
PartitionInsertSorted(const PartitionEntry *entry, PartitionTable *table)
{
   PartitionEntry *copy = static_cast<PartitionEntry *>(Util_SafeMalloc(sizeof *copy));
   *copy = *entry;
   // Walking the links rather than the nodes makes insertion at the head no special case.
   PartitionEntry **link = &table->entries;
   // Ordered by start, then larger size first, so a container comes before a partition that begins
   // at the same sector. Full ties keep insertion order, which is why containers are inserted
   // before their contents are read.
   while (*link != NULL &&
          ((*link)->start < copy->start ||
           ((*link)->start == copy->start && (*link)->size >= copy->size))) {
      link = &(*link)->next;
   }
   copy->next = *link;
   *link = copy;
}

// State of one Partition_ReadTable call, shared by every level of the chain.
struct ReadState {
   PartitionReadFn readFn;
   void *context;
   // Next number for entries outside the four MBR slots; logical partitions, nested extended
   // entries and BSD partitions all draw from it.
   int nextNumber;
   // Sectors whose table has been read already, which breaks loops in the chain.
   std::set<uint32> visited;
};

Bool
ReadBsdLabel(ReadState *rs, PartitionTable *table, uint32 sliceStart)
{
   // The label is in the slice's second sector, and sliceStart + 1 would wrap to sector 0 here.
   if (sliceStart == UINT32_MAX) {
      Warning("Partition:BSD slice at sector %u has no label sector.\n", sliceStart);
      return FALSE;
   }
   uint8 label[PARTITION_SECTOR_SIZE];
   if (!rs->readFn(rs->context, sliceStart + 1, 1, label)) {
      return FALSE;
   }
   if (Le32(label) != kBsdMagic || Le32(label + kBsdMagic2Offset) != kBsdMagic) {
      Warning("Partition:Invalid slice magic number.\n");
      return FALSE;
   }
   // The count comes from the disk and is capped so that the loop stays inside label.
   uint32 count = MIN((uint32)Le16(label + kBsdCountOffset), kBsdMaxEntries);
   for (uint32 k = 0; k < count; k++) {
      const uint8 *e = label + kBsdEntriesOffset + k * kBsdEntrySize;
      int fstype = e[12];
      // Unused entries are skipped before a number is taken, so they leave no gap in the
      // numbering.
      if (fstype == 0) {
         continue;
      }
      PartitionEntry entry = {};
      entry.number = rs->nextNumber++;
      entry.isExtended = FALSE;
      entry.bootFlag = 0;
      entry.scheme = PARTITION_SCHEME_BSD;
      entry.type = fstype;
      // The label's start is stored as it stands, without adding sliceStart.
      entry.start = Le32(e + 4);
      entry.size = Le32(e);
      PartitionInsertSorted(&entry, table);
   }
   return TRUE;
}

// Reads the table at extBase + offset, adds its entries and follows its extended entry by
// recursion. The MBR is read with both at 0. FALSE gives up the whole read: entries inserted so
// far stay in the list until Partition_ReadTable frees the table.
Bool
PartitionReadTableAt(ReadState *rs, uint32 extBase, uint32 offset, PartitionTable *table,
                     int depth)
{
   // Summed in 64 bits so that an overflow is detected instead of wrapping to a low sector.
   uint64 at = (uint64)extBase + offset;
   if (at > UINT32_MAX) {
      Warning("Partition:Extended boot record beyond sector %u.\n", UINT32_MAX);
      return FALSE;
   }
   // The MBR is depth 0, so up to 256 tables are read and every depth still fits the byte
   // tableIndex.
   if (depth > kMaxDepth) {
      Warning("Partition:Extended partition chain is deeper than %d tables.\n", kMaxDepth);
      return FALSE;
   }
   // An insert that adds nothing means the sector was read before. An extended entry in the MBR
   // with LBA 0 also ends here, as it points back to sector 0.
   if (!rs->visited.insert((uint32)at).second) {
      Warning("Partition:Extended partition chain returns to sector %u.\n", (uint32)at);
      return FALSE;
   }

   std::vector<uint8> group(PARTITION_COPY_SIZE);
   if (!rs->readFn(rs->context, (uint32)at, PARTITION_TABLE_SECTORS, group.data())) {
      return FALSE;
   }
   if (!HasSignature(group.data())) {
      Log("Partition:Invalid sector magic number.\n");
      return FALSE;
   }
   // Appended before any recursion, so the group's index in copies equals depth.
   if (!DynBuf_Append(&table->copies, group.data(), group.size())) {
      ASSERT_MEM_ALLOC(NULL);
   }
   table->numCopies++;

   /* The group may be moved by later appends; work from this local copy. */
   const uint8 *sector = group.data();
   // A zero base is enough to recognize the MBR: a deeper table could have one only by returning
   // to sector 0, which the visited check refuses.
   Bool inMBR = extBase == 0;
   Bool extendedSeen = FALSE;
   Bool ordinarySeen = FALSE;

   for (int i = 0; i < 4; i++) {
      const uint8 *e = sector + kTableOffset + i * kEntrySize;
      int type = e[4];
      uint32 lba = Le32(e + 8);
      uint32 size = Le32(e + 12);
      PartitionEntry entry = {};
      entry.bootFlag = e[0];
      entry.scheme = PARTITION_SCHEME_BIOS;
      entry.type = type;
      entry.size = size;

      if (type == 0) {
         continue;
      }
      if (Partition_IsExtended(PARTITION_SCHEME_BIOS, type)) {
         // A further extended entry is ignored, not treated as an error; following it would also
         // break the match between depth and copy index.
         if (extendedSeen) {
            Warning("Partition:Partition table has a bad format.  Ignoring additional "
                    "extended partition.\n");
            continue;
         }
         entry.isExtended = TRUE;
         Bool ok;
         if (inMBR) {
            entry.number = i + 1;
            // MBR entries hold absolute sectors. This LBA becomes the base for the whole chain
            // below.
            entry.start = lba;
            PartitionInsertSorted(&entry, table);
            ok = PartitionReadTableAt(rs, lba, 0, table, depth + 1);
         } else {
            // Links in the chain count from the start of the outer extended partition, not from
            // the current table: base 1000 and LBA 500 lead to sector 1500.
            uint64 start = (uint64)extBase + lba;
            if (start > UINT32_MAX) {
               Warning("Partition:Extended boot record beyond sector %u.\n", UINT32_MAX);
               return FALSE;
            }
            // The link uses up a number too: if the first record holds a logical partition and
            // then a link, they get 5 and 6, and the next logical partition gets 7.
            entry.number = rs->nextNumber++;
            entry.start = (uint32)start;
            PartitionInsertSorted(&entry, table);
            ok = PartitionReadTableAt(rs, extBase, lba, table, depth + 1);
         }
         if (!ok) {
            return FALSE;
         }
         extendedSeen = TRUE;
      } else if (IsBsdSlice(type)) {
         // A BSD slice is accepted only as a primary partition; inside the chain it fails the
         // read.
         if (!inMBR) {
            Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
            return FALSE;
         }
         entry.number = i + 1;
         // A slice is marked like an extended partition because it is a container for the label's
         // partitions.
         entry.isExtended = TRUE;
         entry.start = lba;
         PartitionInsertSorted(&entry, table);
         if (!ReadBsdLabel(rs, table, lba)) {
            return FALSE;
         }
      } else {
         if (inMBR) {
            entry.number = i + 1;
            entry.start = lba;
         } else {
            // A chained table may describe one logical partition besides its link; a second makes
            // the whole read fail.
            if (ordinarySeen) {
               Warning("Partition: Bad table format(multiple entries in non-MBR desc. "
                       "sector)\n");
               return FALSE;
            }
            ordinarySeen = TRUE;
            // Unlike links, a logical partition counts from its own table: base 1000, offset 500
            // and LBA 63 give sector 1563.
            uint64 start = (uint64)extBase + offset + lba;
            if (start > UINT32_MAX) {
               Warning("Partition:Logical partition beyond sector %u.\n", UINT32_MAX);
               return FALSE;
            }
            entry.number = rs->nextNumber++;
            entry.start = (uint32)start;
         }
         entry.isExtended = FALSE;
         // These two indices let Partition_HideEntry find the entry's bytes again; they are set
         // for ordinary entries only.
         entry.tableIndex = (uint8)depth;
         entry.entryIndex = (uint8)i;
         PartitionInsertSorted(&entry, table);
      }
   }
   return TRUE;
}

const char *
LookUp(const TypeName *names, size_t count, int type)
{
   for (size_t i = 0; i < count; i++) {
      if (names[i].type == type) {
         return names[i].name;
      }
   }
   return "Unknown";
}

}  // namespace

// Returns a table the caller releases with Partition_Free, or NULL if any part of the chain or a
// BSD label cannot be read or is malformed.
PartitionTable *
Partition_ReadTable(PartitionReadFn readFn, void *context)
{
   ASSERT(readFn != NULL);
   // Zeroed memory gives an empty list and a copy count of 0, so the table can be freed even when
   // the first read fails.
   PartitionTable *table = static_cast<PartitionTable *>(Util_SafeCalloc(1, sizeof *table));
   DynBuf_Init(&table->copies);
   ReadState rs;
   rs.readFn = readFn;
   rs.context = context;
   // Numbers 1 to 4 belong to the MBR slots, whether they are used or not.
   rs.nextNumber = 5;
   if (!PartitionReadTableAt(&rs, 0, 0, table, 0)) {
      Partition_Free(table);
      return NULL;
   }
   return table;
}

void
Partition_Free(PartitionTable *table)
{
   if (table == NULL) {
      return;
   }
   DynBuf_Destroy(&table->copies);
   PartitionEntry *e = table->entries;
   while (e != NULL) {
      // The successor is fetched first, since e cannot be read once freed.
      PartitionEntry *next = e->next;
      free(e);
      e = next;
   }
   free(table);
}

// The same number means different things by scheme: 7 is "HPFS/NTFS" for BIOS and "4.2BSD" for
// BSD. The strings are static and must not be freed.
const char *
Partition_TypeName(int scheme, int type)
{
   switch (scheme) {
   case PARTITION_SCHEME_BIOS:
      return LookUp(kBiosTypes, ARRAYSIZE(kBiosTypes), type);
   case PARTITION_SCHEME_BSD:
      return LookUp(kBsdTypes, ARRAYSIZE(kBsdTypes), type);
   default:
      return "Bug!";
   }
}

Bool
Partition_IsExtended(int scheme, int type)
{
   switch (scheme) {
   case PARTITION_SCHEME_BIOS:
      return type == 0x05 || type == 0x0F || type == 0x85;
   case PARTITION_SCHEME_BSD:
      return FALSE;
   default:
      NOT_REACHED();
   }
}

const char *
Partition_SchemeName(int scheme)
{
   switch (scheme) {
   case PARTITION_SCHEME_BIOS:
      return "BIOS";
   case PARTITION_SCHEME_BSD:
      return "BSD";
   default:
      return "Bug!";
   }
}

// Changes only the sector copies held in memory; the entry list keeps its old type and nothing is
// written to disk. Pass an ordinary entry of this same table.
Bool
Partition_HideEntry(PartitionTable *table, const PartitionEntry *entry)
{
   ASSERT(table != NULL);
   ASSERT(entry != NULL);
   // Each table read added one group of fixed size, so the byte offset below follows from the
   // index alone.
   ASSERT(DynBuf_GetSize(&table->copies) == (size_t)table->numCopies * PARTITION_COPY_SIZE);
   // BSD partitions live in a disklabel, which is not among the copies.
   if (entry->scheme == PARTITION_SCHEME_BSD) {
      return FALSE;
   }
   ASSERT(entry->entryIndex <= 3);
   ASSERT(entry->tableIndex < table->numCopies);
   // A tableIndex of 2 selects the third group, two links down from the MBR.
   uint8 *copy = static_cast<uint8 *>(DynBuf_Get(&table->copies)) +
                 (size_t)entry->tableIndex * PARTITION_COPY_SIZE;
   ASSERT(HasSignature(copy));
   uint8 *e = copy + kTableOffset + kEntrySize * entry->entryIndex;
   // The start and size fields stay, so the space remains described; only the type changes and the
   // boot flag is cleared.
   e[4] = PARTITION_TYPE_HIDDEN;
   e[0] = 0;
   return TRUE;
}

// Reads sector 0 by itself, without building a table. The output is written only on success.
Bool
Partition_GetDiskSignature(PartitionReadFn readFn, void *context, uint32 *signature)
{
   ASSERT(readFn != NULL);
   ASSERT(signature != NULL);
   uint8 sector[PARTITION_SECTOR_SIZE];
   if (!readFn(context, 0, 1, sector)) {
      return FALSE;
   }
   if (!HasSignature(sector)) {
      Log("Partition:Invalid sector magic number.\n");
      return FALSE;
   }
   *signature = Le32(sector + kDiskSignatureOffset);
   return TRUE;
}

void
Partition_Dump(FILE *stream, Bool skipExtended, const PartitionEntry *first)
{
   ASSERT(stream != NULL);
   fputs("Nr      Start       Size Type Id Sytem                   \n", stream);
   fputs("-- ---------- ---------- ---- -- ------------------------\n", stream);
   for (const PartitionEntry *e = first; e != NULL; e = e->next) {
      // This also leaves out BSD slices, which carry the same flag, while their partitions are
      // still listed.
      if (skipExtended && e->isExtended) {
         continue;
      }
      fprintf(stream, "%2d %10d %10d %4s %2X %s\n", e->number, (int)e->start, (int)e->size,
              Partition_SchemeName(e->scheme), e->type, Partition_TypeName(e->scheme, e->type));
   }
}

/*
 * Checks reading, naming, dumping and hiding of disk partitions, and the guessing of a disk
 * geometry from its first sector. Tests build a sparse disk in memory with SetEntry, pass its Read
 * callback to the reader and compare the resulting list with expected rows. Entry starts inside
 * extended records are relative, while expected rows hold absolute sectors. Log messages go
 * through a capture object into a shared list, which Logged searches. The geometry tests skip the
 * disk and encode CHS addresses straight into a 512-byte sector.
 */
#include "partition.h"

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guessGeometry.h"
#include "log.h"

namespace {

// Shared by all captures: a new LogCapture empties it, so look up messages before the next one is
// built.
std::vector<std::string> gWarnings;

void
CaptureWarning(const char *fmt, va_list args)
{
   // Longer messages are cut to 4095 characters by vsnprintf, so Logged can only find text within
   // that length.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings.push_back(buf);
}

// Holds the log handlers for one scope and hands them back on leaving it, also when an ASSERT
// returns early. The collected lines outlive the object.
class LogCapture {
public:
   LogCapture() { gWarnings.clear(); Log_RegisterHandlers(CaptureWarning, CaptureWarning); }
   ~LogCapture() { Log_RegisterHandlers(NULL, NULL); }
};

Bool
Logged(const char *text)
{
   for (const std::string &line : gWarnings) {
      if (line.find(text) != std::string::npos) {
         return TRUE;
      }
   }
   return FALSE;
}

void
PutLE32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

/* A sparse disk of 512-byte sectors; unwritten sectors read as zeros. */
struct FakeDisk {
   std::map<uint32, std::vector<uint8>> sectors;
   // The default lies beyond the sectors the tests use, so reads succeed unless a case sets it.
   uint32 failAt = UINT32_MAX;

   // Creates a zeroed sector on first use and returns the same bytes later, so several SetEntry
   // calls build up one table. The pointer stays valid while other sectors are added, because map
   // nodes do not move.
   uint8 *Sector(uint32 n)
   {
      auto &s = sectors[n];
      if (s.empty()) {
         s.assign(512, 0);
      }
      return s.data();
   }

   /* A table sector at n with the signature. */
   uint8 *Table(uint32 n)
   {
      uint8 *s = Sector(n);
      s[510] = 0x55;
      s[511] = 0xAA;
      return s;
   }

   static int Read(void *context, uint32 first, uint32 count, void *buffer)
   {
      FakeDisk *d = static_cast<FakeDisk *>(context);
      uint8 *out = static_cast<uint8 *>(buffer);
      for (uint32 i = 0; i < count; i++) {
         // One bad sector fails the whole request, even after earlier sectors have been copied
         // out. There is no end of disk here: any unwritten sector gives zeros.
         if (first + i == d->failAt) {
            return 0;
         }
         auto it = d->sectors.find(first + i);
         if (it == d->sectors.end()) {
            memset(out + i * 512, 0, 512);
         } else {
            memcpy(out + i * 512, it->second.data(), 512);
         }
      }
      return 1;
   }
};

// Unpacked CHS address: sectors count from 1 and use 6 bits, cylinders use 10.
struct Chs {
   uint8 head, sector;
   uint16 cylinder;
};

// Writes one 16-byte slot of a table. Slot must be 0 to 3; slot 4 would begin at 510 and overwrite
// the signature. The CHS fields default to zero, as the reading tests use only the LBA start and
// size.
void
SetEntry(uint8 *table, int slot, uint8 type, uint32 lba, uint32 size, uint8 boot = 0,
         Chs start = {0, 0, 0}, Chs end = {0, 0, 0})
{
   uint8 *e = table + 446 + 16 * slot;
   e[0] = boot;
   e[1] = start.head;
   // The top two cylinder bits share this byte with the sector. Cylinder 1023 and sector 63 give
   // 0xC0 | 0x3F = 0xFF, and the low cylinder byte that follows is 0xFF as well.
   e[2] = (uint8)((start.sector & 0x3F) | ((start.cylinder >> 2) & 0xC0));
   e[3] = (uint8)start.cylinder;
   e[4] = type;
   e[5] = end.head;
   e[6] = (uint8)((end.sector & 0x3F) | ((end.cylinder >> 2) & 0xC0));
   e[7] = (uint8)end.cylinder;
   PutLE32(e + 8, lba);
   PutLE32(e + 12, size);
}

struct Expected {
   int number;
   bool isExtended;
   int scheme;
   int type;
   uint32 start;
   uint32 size;
};

// Compares in list order, so the expected rows must be sorted as the reader sorts them.
void
ExpectEntries(const PartitionTable *t, const std::vector<Expected> &want)
{
   size_t i = 0;
   for (const PartitionEntry *e = t->entries; e != NULL; e = e->next, i++) {
      SCOPED_TRACE(i);
      // Leaves the helper before want[i] is read out of range when the list is too long; the count
      // after the loop catches a list that is too short.
      ASSERT_LT(i, want.size());
      EXPECT_EQ(e->number, want[i].number);
      EXPECT_EQ(e->isExtended != 0, want[i].isExtended);
      EXPECT_EQ(e->scheme, want[i].scheme);
      EXPECT_EQ(e->type, want[i].type);
      EXPECT_EQ(e->start, want[i].start);
      EXPECT_EQ(e->size, want[i].size);
   }
   EXPECT_EQ(i, want.size());
}

}  // namespace

TEST(PartitionRead, SinglePrimaryPartition)
{
   FakeDisk disk;
   SetEntry(disk.Table(0), 0, 0x07, 63, 1000, 0x80);
   PartitionTable *t = Partition_ReadTable(FakeDisk::Read, &disk);
   ASSERT_NE(t, nullptr);
   ExpectEntries(t, {{1, false, 0, 0x07, 63, 1000}});
   EXPECT_EQ(t->entries->bootFlag, 0x80);
   EXPECT_EQ(t->entries->tableIndex, 0);
   EXPECT_EQ(t->entries->entryIndex, 0);
   EXPECT_STREQ(Partition_TypeName(t->entries->scheme, t->entries->type), "HPFS/NTFS");
   EXPECT_EQ(t->numCopies, 1);
   // One table keeps a raw copy of 63 sectors: 63 * 512 = 32256 bytes.
   EXPECT_EQ(DynBuf_GetSize(&t->copies), 32256u);
   Partition_Free(t);
}

TEST(PartitionRead, ExtendedChainNumbersLogicalPartitionsInReadingOrder)
{
   // E is an absolute sector, L is relative to E. The second record therefore lies at 2048 + 1000
   // = 3048.
   const uint32 E = 2048, L = 1000;
   FakeDisk disk;
   SetEntry(disk.Table(0), 0, 0x83, 63, 1985);
   SetEntry(disk.Table(0), 1, 0x0F, E, 4000);
   SetEntry(disk.Table(E), 0, 0x83, 63, 900);
   // A link counts from the first extended record, but an ordinary entry counts from the record
   // that holds it. The last partition so starts at 3048 + 63 = 3111.
   SetEntry(disk.Table(E), 1, 0x05, L, 2000);
   SetEntry(disk.Table(E + L), 0, 0x82, 63, 500);

   PartitionTable *t = Partition_ReadTable(FakeDisk::Read, &disk);
   ASSERT_NE(t, nullptr);
   /* Sorted by start; the extended range (larger) before the logical partition at E + 63. */
   ExpectEntries(t, {{1, false, 0, 0x83, 63, 1985},
                     {2, true, 0, 0x0F, E, 4000},
                     {5, false, 0, 0x83, E + 63, 900},
                     {6, true, 0, 0x05, E + L, 2000},
                     {7, false, 0, 0x82, E + L + 63, 500}});
   // One copy for the first sector and one for each of the two extended records. Logical numbers
   // begin at 5, after the four primary slots, and the link entry uses up 6.
   EXPECT_EQ(t->numCopies, 3);
   EXPECT_EQ(DynBuf_GetSize(&t->copies), 3u * 32256);
   // Skips the primary and the extended entry to reach number 5; two more steps pass the link,
   // number 6, and reach number 7.
   const PartitionEntry *logical1 = t->entries->next->next;
   const PartitionEntry *logical2 = logical1->next->next;
   EXPECT_EQ(logical1->tableIndex, 1);
   EXPECT_EQ(logical2->tableIndex, 2);

   /* Hiding changes the raw copy of the right group only. */
   EXPECT_TRUE(Partition_HideEntry(t, logical2));
   const uint8 *copies = static_cast<const uint8 *>(DynBuf_Get(&t->copies));
   // Byte 4 of slot 0 in copy 2 is the type, at 64512 + 446 + 4 = 64962. The list entry keeps its
   // old type, as only the raw copy is changed.
   EXPECT_EQ(copies[2 * 32256 + 446 + 4], 0x2D);
   EXPECT_EQ(copies[1 * 32256 + 446 + 4], 0x83);
   EXPECT_EQ(logical2->type, 0x82);
   Partition_Free(t);
}

// The slice itself is listed as extended and its label partitions follow with numbers from 5, like
// logical ones.
TEST(PartitionRead, BsdSliceAddsItsLabelPartitions)
{
   FakeDisk disk;
   SetEntry(disk.Table(0), 0, 0xA5, 100, 10000);
   // The label sits in the second sector of the slice, 100 + 1.
   uint8 *label = disk.Sector(101);
   PutLE32(label, 0x82564557);
   PutLE32(label + 132, 0x82564557);
   label[138] = 3;  /* partitions, one of them unused */
   // Label entries are 16 bytes from offset 148: size, offset, and the type at byte 12. The next
   // ones begin at 164 and 180.
   PutLE32(label + 148, 4000);       /* size */
   // Label offsets are absolute disk sectors: 116 comes back as 116, not as 100 + 116.
   PutLE32(label + 148 + 4, 116);    /* offset */
   label[148 + 12] = 7;
   // An unused entry takes no number, so the third entry becomes 6 rather than 7.
   label[164 + 12] = 0;              /* unused */
   PutLE32(label + 180, 2000);
   PutLE32(label + 180 + 4, 4116);
   label[180 + 12] = 1;

   PartitionTable *t = Partition_ReadTable(FakeDisk::Read, &disk);
   ASSERT_NE(t, nullptr);
   ExpectEntries(t, {{1, true, 0, 0xA5, 100, 10000},
                     {5, false, 1, 7, 116, 4000},
                     {6, false, 1, 1, 4116, 2000}});
   const PartitionEntry *bsd = t->entries->next;
   EXPECT_STREQ(Partition_TypeName(bsd->scheme, bsd->type), "4.2BSD");
   EXPECT_STREQ(Partition_TypeName(bsd->next->scheme, bsd->next->type), "Swap");

   // Keeps the raw bytes from before the call, since a refused hide must also leave the copies
   // unchanged.
   size_t before = DynBuf_GetSize(&t->copies);
   std::vector<uint8> raw(static_cast<uint8 *>(DynBuf_Get(&t->copies)),
                          static_cast<uint8 *>(DynBuf_Get(&t->copies)) + before);
   EXPECT_FALSE(Partition_HideEntry(t, bsd));
   EXPECT_EQ(memcmp(raw.data(), DynBuf_Get(&t->copies), before), 0);
   Partition_Free(t);
}

// Each layout must give no table at all, even if part of it was readable, and must log its reason
// where one is given.
TEST(PartitionRead, MalformedLayoutsGiveNoTable)
{
   struct Case {
      const char *name;
      void (*build)(FakeDisk *);
      const char *message;  /* NULL: the read callback's failure */
   };
   const Case cases[] = {
      {"no signature", [](FakeDisk *d) { SetEntry(d->Sector(0), 0, 0x07, 63, 100); },
       "Partition:Invalid sector magic number."},
      {"two ordinary entries in an extended boot record",
       [](FakeDisk *d) {
          SetEntry(d->Table(0), 0, 0x05, 100, 1000);
          SetEntry(d->Table(100), 0, 0x83, 63, 10);
          SetEntry(d->Table(100), 1, 0x83, 80, 10);
       },
       "multiple entries in non-MBR desc. sector"},
      {"BSD slice in an extended boot record",
       [](FakeDisk *d) {
          // The same slice type is accepted in the first sector; only its place in an extended
          // record makes it an error.
          SetEntry(d->Table(0), 0, 0x05, 100, 1000);
          SetEntry(d->Table(100), 0, 0xA5, 63, 10);
       },
       "BSD slice in non-MBR desc. sector"},
      {"BSD label without magic", [](FakeDisk *d) { SetEntry(d->Table(0), 0, 0xA6, 100, 10); },
       "Partition:Invalid slice magic number."},
      {"extended boot record without signature",
       [](FakeDisk *d) {
          SetEntry(d->Table(0), 0, 0x05, 100, 1000);
          SetEntry(d->Sector(100), 0, 0x83, 63, 10);
       },
       "Partition:Invalid sector magic number."},
      {"unreadable extended boot record",
       [](FakeDisk *d) {
          SetEntry(d->Table(0), 0, 0x05, 100, 1000);
          // The copy for the record at 100 spans sectors 100 to 162. Sector 130 fails inside it
          // although the record itself is readable, and it lies outside the first copy, sectors 0
          // to 62.
          d->failAt = 130;
       },
       NULL},
      {"chain that links back to itself",
       [](FakeDisk *d) {
          SetEntry(d->Table(0), 0, 0x05, 100, 1000);
          SetEntry(d->Table(100), 0, 0x83, 63, 10);
          // A link start of 0 is relative to the first extended record, so it points to sector 100
          // again.
          SetEntry(d->Table(100), 1, 0x05, 0, 1000);
       },
       "returns to sector 100"},
      {"chain that loops over two records",
       [](FakeDisk *d) {
          SetEntry(d->Table(0), 0, 0x0F, 100, 5000);
          // The relative start 200 leads to sector 300, whose own link of 0 returns to 100: a loop
          // that a check against only the current record would miss.
          SetEntry(d->Table(100), 0, 0x05, 200, 1000);
          SetEntry(d->Table(300), 0, 0x05, 0, 1000);
       },
       "returns to sector 100"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      FakeDisk disk;
      c.build(&disk);
      // Built anew for each case, so a message from an earlier layout cannot satisfy this one.
      LogCapture capture;
      EXPECT_EQ(Partition_ReadTable(FakeDisk::Read, &disk), nullptr);
      if (c.message != NULL) {
         EXPECT_TRUE(Logged(c.message));
      }
   }
}

TEST(PartitionRead, SecondExtendedEntryIsSkippedWithAWarning)
{
   FakeDisk disk;
   SetEntry(disk.Table(0), 0, 0x05, 100, 1000);
   // Nothing is written at sector 5000, so following this entry would find no signature and lose
   // the whole table.
   SetEntry(disk.Table(0), 1, 0x85, 5000, 1000);
   SetEntry(disk.Table(100), 0, 0x83, 63, 10);
   LogCapture capture;
   PartitionTable *t = Partition_ReadTable(FakeDisk::Read, &disk);
   ASSERT_NE(t, nullptr);
   EXPECT_TRUE(Logged("Ignoring additional extended partition."));
   ExpectEntries(t, {{1, true, 0, 0x05, 100, 1000}, {5, false, 0, 0x83, 163, 10}});
   Partition_Free(t);
}

TEST(PartitionRead, DeepButFiniteChainIsRead)
{
   /* 40 logical partitions, each record linking to the next: no loop, so it must pass. */
   FakeDisk disk;
   const uint32 E = 1000;
   SetEntry(disk.Table(0), 0, 0x05, E, 40 * 100);
   // Records lie at 1000, 1100 and so on up to 4900; the links hold only the distance from E.
   for (uint32 k = 0; k < 40; k++) {
      uint8 *t = disk.Table(E + k * 100);
      SetEntry(t, 0, 0x83, 63, 30);
      if (k + 1 < 40) {
         SetEntry(t, 1, 0x05, (k + 1) * 100, 100);
      }
   }
   PartitionTable *t = Partition_ReadTable(FakeDisk::Read, &disk);
   ASSERT_NE(t, nullptr);
   // 40 extended records plus the first sector.
   EXPECT_EQ(t->numCopies, 41);
   Partition_Free(t);
}

TEST(PartitionNames, TypesAndSchemes)
{
   // The same type number depends on its scheme: 0x11 is Linux under BSD. The BSD type 10 here is
   // decimal.
   const struct {
      int scheme, type;
      const char *name;
   } cases[] = {
      {0, 0x07, "HPFS/NTFS"}, {0, 0x2D, "Torvan Hidden"}, {0, 0x0F, "Win95 Ext'd (LBA)"},
      {0, 0x99, "Unknown"},   {1, 0x11, "Linux"},         {1, 10, "Unknown"},
      {1, 0x12, "Unknown"},   {2, 0, "Bug!"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(Partition_TypeName(c.scheme, c.type), c.name) << c.scheme << "/" << c.type;
   }
   EXPECT_STREQ(Partition_SchemeName(0), "BIOS");
   EXPECT_STREQ(Partition_SchemeName(1), "BSD");
   EXPECT_STREQ(Partition_SchemeName(7), "Bug!");
   EXPECT_TRUE(Partition_IsExtended(0, 0x85));
   EXPECT_FALSE(Partition_IsExtended(0, 0x83));
   // Type 0x05 marks an extended partition only under the BIOS scheme.
   EXPECT_FALSE(Partition_IsExtended(1, 0x05));
   // An unknown scheme ends the process, so this call runs in a child.
   EXPECT_DEATH(Partition_IsExtended(2, 0x05), "NOT_REACHED lib/partition/partition");
}

TEST(PartitionSignature, ReadsTheDiskSignature)
{
   FakeDisk disk;
   PutLE32(disk.Table(0) + 440, 0xDEADBEEF);
   uint32 sig = 0;
   EXPECT_TRUE(Partition_GetDiskSignature(FakeDisk::Read, &disk, &sig));
   EXPECT_EQ(sig, 0xDEADBEEFu);
   // Clearing one byte of the 0x55 0xAA mark makes the sector invalid, although the disk signature
   // at 440 is still there.
   disk.Sector(0)[511] = 0;
   EXPECT_FALSE(Partition_GetDiskSignature(FakeDisk::Read, &disk, &sig));
}

// The extended entry at 100 gets no row; only the logical partition at 100 + 63 = 163 is printed.
TEST(PartitionDump, PrintsHeaderAndRows)
{
   FakeDisk disk;
   SetEntry(disk.Table(0), 0, 0x05, 100, 1000);
   SetEntry(disk.Table(100), 0, 0x83, 63, 10);
   PartitionTable *t = Partition_ReadTable(FakeDisk::Read, &disk);
   ASSERT_NE(t, nullptr);
   char *text = NULL;
   size_t len = 0;
   FILE *f = open_memstream(&text, &len);
   Partition_Dump(f, TRUE, t->entries);
   // The memory stream sets text and len when it is flushed or closed, so the check must come
   // after this call. The buffer then belongs to the test, which frees it.
   fclose(f);
   EXPECT_EQ(std::string(text),
             "Nr      Start       Size Type Id Sytem                   \n"
             "-- ---------- ---------- ---- -- ------------------------\n"
             " 5        163         10 BIOS 83 Linux\n");
   free(text);
   Partition_Free(t);
}

namespace {

/* The CHS address of an LBA under a geometry, clipped to cylinder 1023 the way tools do. */
Chs
ToChs(uint32 lba, uint32 heads, uint32 sectors)
{
   uint32 cyl = lba / sectors / heads;
   // Cylinders beyond the 10-bit field become the last head and sector of cylinder 1023.
   if (cyl > 1023) {
      return {(uint8)(heads - 1), (uint8)sectors, 1023};
   }
   // Sectors count from 1: with 255 heads and 63 sectors, LBA 63 is cylinder 0, head 1, sector 1.
   return {(uint8)((lba / sectors) % heads), (uint8)(lba % sectors + 1), (uint16)cyl};
}

}  // namespace

// Encodes partitions under a known geometry and expects the guess to return it. In the second case
// the end, LBA 5543, is cylinder 5, head 7, sector 63, so the 16 heads cannot be read off the end
// address.
TEST(GuessGeometry, FromMBR)
{
   struct Part {
      uint32 lba, size;
   };
   const struct {
      const char *name;
      uint32 heads, sectors;  /* the geometry the disk was partitioned with */
      std::vector<Part> parts;
      uint64 capacity;
   } cases[] = {
      {"255 heads, clipped end", 255, 63, {{63, 40000000}}, 41000000},
      {"16 heads found by search", 16, 63, {{63, 5543 - 63 + 1}}, 1008 * 100},
      {"two partitions, 128 heads", 128, 32, {{32, 4096 * 3 - 32}, {4096 * 3, 4096 * 5}}, 4096 * 10},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      uint8 mbr[512] = {};
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      for (size_t i = 0; i < c.parts.size(); i++) {
         const Part &p = c.parts[i];
         SetEntry(mbr, (int)i, 0x83, p.lba, p.size, 0, ToChs(p.lba, c.heads, c.sectors),
                  ToChs(p.lba + p.size - 1, c.heads, c.sectors));
      }
      DiskGeometry g = {};
      ASSERT_EQ(GuessGeometry_FromMBR(mbr, c.capacity, &g), 0);
      EXPECT_EQ(g.heads, c.heads);
      EXPECT_EQ(g.sectors, c.sectors);
      // Only whole cylinders count: 41000000 / 63 / 255 gives 2552 and the remainder is dropped.
      EXPECT_EQ(g.cylinders, c.capacity / c.sectors / c.heads);
   }
}

TEST(GuessGeometry, RefusesWhatNoGeometryExplains)
{
   // Nonzero start values, so the last check can show that a refusal leaves the output alone.
   DiskGeometry g = {1, 2, 3};
   uint8 mbr[512] = {};
   EXPECT_EQ(GuessGeometry_FromMBR(mbr, 1000, &g), -1);  /* no signature */
   mbr[510] = 0x55;
   mbr[511] = 0xAA;
   EXPECT_EQ(GuessGeometry_FromMBR(mbr, 1000, &g), -1);  /* four empty slots */
   /* CHS fields that disagree with the LBA under every geometry. */
   SetEntry(mbr, 0, 0x83, 1000, 77, 0, {3, 5, 9}, {1, 2, 0});
   EXPECT_EQ(GuessGeometry_FromMBR(mbr, 100000, &g), -1);
   EXPECT_EQ(g.heads, 2u);
}

/*
 * Hostile layouts: tables come straight from a disk image the user hands us, so any bytes
 * must end in a table or NULL, never a crash, a hang or an entry the reader made up.
 */
#include "partition.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "guessGeometry.h"
#include "log.h"

namespace partitionAudit {

// Swallows the log lines that refused layouts cause; it stands in for both handlers until the end
// of the test.
void
Quiet(const char *, va_list)
{
}

const uint32 kDiskSectors = 256;

// Sparse disk in which absent sectors read as zeros. The reads counter also counts refused calls,
// so it bounds all the work the reader asks for.
struct RandomDisk {
   std::map<uint32, std::vector<uint8>> sectors;
   uint32 reads = 0;

   static int Read(void *context, uint32 first, uint32 count, void *buffer)
   {
      RandomDisk *d = static_cast<RandomDisk *>(context);
      d->reads++;
      // Widened before adding: first 0xFFFFFFFF with count 63 would wrap to 62 in 32 bits and pass
      // as an early read.
      if ((uint64)first + count > kDiskSectors) {
         return 0;
      }
      uint8 *out = static_cast<uint8 *>(buffer);
      for (uint32 i = 0; i < count; i++) {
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

void
Put32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

/* Small starts that land on other tables, so chains branch, loop and nest. */
uint32
PickSector(std::mt19937 &rng)
{
   // One draw in four may be a full 32-bit start, far past the disk, which exercises failing reads
   // and sums near the top of the range.
   switch (rng() % 4) {
   case 0: return 0;
   case 1: return rng() % 8;
   case 2: return rng() % kDiskSectors;
   default: return (uint32)rng();
   }
}

RandomDisk
MakeDisk(std::mt19937 &rng)
{
   static const uint8 kTypes[] = {0x00, 0x05, 0x0F, 0x85, 0xA5, 0xA6, 0xA9, 0xB7, 0x83, 0x07};
   RandomDisk d;
   for (uint32 n = 0; n < 12; n++) {
      std::vector<uint8> s(512);
      for (auto &b : s) {
         b = (uint8)rng();
      }
      // Two sectors in three become plausible tables; the others stay noise and carry the
      // signature only by chance.
      if (rng() % 3 != 0) {
         for (int slot = 0; slot < 4; slot++) {
            // Entries are 16 bytes from offset 446, so slot 3 covers 494 to 509 and ends right
            // before the signature at 510.
            uint8 *e = s.data() + 446 + 16 * slot;
            e[4] = kTypes[rng() % sizeof kTypes];
            Put32(e + 8, PickSector(rng));
            Put32(e + 12, rng() % 3 == 0 ? (uint32)rng() : rng() % kDiskSectors);
         }
         s[510] = 0x55;
         s[511] = 0xAA;
      }
      // The label touches only bytes 0 to 139, so a sector can be a label and a signed partition
      // table at once.
      if (rng() % 4 == 0) { /* a BSD label with a hostile entry count */
         Put32(s.data(), 0x82564557);
         Put32(s.data() + 132, 0x82564557);
         s[138] = (uint8)rng();
         s[139] = (uint8)rng();
      }
      // Sectors 0 to 7 are filled first; the last four land anywhere and may replace earlier ones.
      d.sectors[n < 8 ? n : PickSector(rng) % kDiskSectors] = s;
   }
   return d;
}

TEST(PartitionHostileLayouts, AnyBytesGiveATableOrNullWithinBoundedWork)
{
   Log_RegisterHandlers(Quiet, Quiet);
   // A fixed seed gives the same draws on each run, so the round number in a failure is enough to
   // repeat it.
   std::mt19937 rng(20240611);
   int tables = 0;
   for (int round = 0; round < 5000; round++) {
      RandomDisk d = MakeDisk(rng);
      PartitionTable *t = Partition_ReadTable(RandomDisk::Read, &d);
      /* Every table read is distinct and at most 256 deep; anything more is a loop. */
      ASSERT_LE(d.reads, 2u * 260u) << "round " << round;
      if (t != NULL) {
         tables++;
         ASSERT_GE(t->numCopies, 1);
         ASSERT_EQ(DynBuf_GetSize(&t->copies), (size_t)t->numCopies * PARTITION_COPY_SIZE);
         uint32 prev = 0;
         for (const PartitionEntry *e = t->entries; e != NULL; e = e->next) {
            ASSERT_GE(e->start, prev) << "entries are sorted by start";
            prev = e->start;
            // Only ordinary BIOS entries are checked as positions in the raw copies, four slots to
            // a table.
            if (e->scheme == PARTITION_SCHEME_BIOS && !e->isExtended) {
               ASSERT_LT((int)e->tableIndex, t->numCopies);
               ASSERT_LT(e->entryIndex, 4);
               if (e->type != PARTITION_TYPE_HIDDEN) {
                  PartitionEntry copy = *e;
                  ASSERT_TRUE(Partition_HideEntry(t, &copy));
               }
            }
         }
         FILE *sink = fopen("/dev/null", "w");
         ASSERT_NE(sink, nullptr);
         Partition_Dump(sink, round % 2 == 0, t->entries);
         fclose(sink);
         Partition_Free(t);
      }
      DiskGeometry g;
      std::vector<uint8> s0(512, 0);
      if (d.sectors.count(0)) {
         s0 = d.sectors[0];
      }
      // The cast makes the product 64 bits wide, so capacities beyond 32 bits occur too.
      uint64 capacity = rng() % 2 ? kDiskSectors : (uint64)rng() * rng();
      // A refusal is fine for random bytes; an accepted geometry must fit the limits of the CHS
      // fields.
      if (GuessGeometry_FromMBR(s0.data(), capacity, &g) == 0) {
         EXPECT_GE(g.heads, 1u);
         EXPECT_LE(g.heads, 255u);
         EXPECT_GE(g.sectors, 1u);
         EXPECT_LE(g.sectors, 63u);
      }
   }
   Log_RegisterHandlers(NULL, NULL);
   EXPECT_GT(tables, 50) << "the generator must reach the table walk, not only its refusals";
}

}  // namespace partitionAudit

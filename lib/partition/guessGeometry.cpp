/*
 * The BIOS geometry a disk was partitioned with, recovered from the CHS fields of its MBR
 * entries: the geometry under which every recorded CHS address agrees with its LBA, allowing
 * for the clipping that tools apply beyond cylinder 1023.
 */

#include "guessGeometry.h"

#include <vector>

#include "checks.h"

namespace {

const size_t kTableOffset = 446;
const size_t kEntrySize = 16;
const uint32 kMaxSectors = 63;
const uint32 kMaxHeads = 255;

// One CHS address as recorded in a table entry, next to the LBA that the same entry gives for that
// sector.
struct ChsTuple {
   uint32 head;
   uint32 sector;
   uint32 cylinder;
   uint64 lba;
};

struct UsedEntry {
   ChsTuple start;
   ChsTuple end;
};

ChsTuple
DecodeChs(const uint8 *p, uint64 lba)
{
   ChsTuple t;
   t.head = p[0];
   t.sector = p[1] & 0x3F;
   // The top two bits of the sector byte are cylinder bits 8 and 9: bytes 0xC1 0x05 give sector 1
   // and cylinder 0x305.
   t.cylinder = p[2] | ((uint32)(p[1] & 0xC0) << 2);
   t.lba = lba;
   return t;
}

uint32
Le32(const uint8 *p)
{
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

Bool
GuessGeometryEntryBad(const ChsTuple &t, uint32 heads, uint32 sectors, Bool isStart)
{
   ASSERT(sectors >= 1 && sectors <= kMaxSectors);
   ASSERT(heads >= 1 && heads <= 256);
   // A recorded head of 255 makes the caller ask for 256 heads, which is never accepted as a
   // geometry.
   if (heads == 256) {
      return TRUE;
   }
   // With 255 heads and 63 sectors, LBA 63 is cylinder 0, head 1, sector 1; sectors count from 1,
   // the other two from 0.
   uint64 sector = t.lba % sectors + 1;
   uint64 head = (t.lba / sectors) % heads;
   uint64 cylinder = t.lba / sectors / heads;

   // Head and sector must match exactly, while the cylinder may also be cut to its low 10 bits or
   // lag by one or two.
   if (t.head == head && t.sector == sector &&
       (t.cylinder == cylinder || t.cylinder == (cylinder & 0x3FF) ||
        (uint64)t.cylinder + 1 == cylinder || (uint64)t.cylinder + 2 == cylinder)) {
      return FALSE;
   }
   // An address past the CHS range may be recorded as the last head and sector of cylinder 1022 or
   // 1023.
   if (t.head == heads - 1 && t.sector == sectors &&
       ((cylinder == 1023 && t.cylinder == 1022) ||
        (cylinder > 1023 && (t.cylinder == 1022 || t.cylinder == 1023)))) {
      return FALSE;
   }
   // A start address may instead be clipped to the first sector of such a cylinder.
   if (isStart && t.head == 0 && t.sector == 1 &&
       ((cylinder == 1022 && t.cylinder == 1022) ||
        (cylinder > 1022 && (t.cylinder == 1022 || t.cylinder == 1023)))) {
      return FALSE;
   }
   return TRUE;
}

Bool
GuessGeometryAnyBad(const std::vector<UsedEntry> &entries, uint32 heads, uint32 sectors)
{
   for (const UsedEntry &e : entries) {
      if (GuessGeometryEntryBad(e.start, heads, sectors, TRUE) ||
          GuessGeometryEntryBad(e.end, heads, sectors, FALSE)) {
         return TRUE;
      }
   }
   return FALSE;
}

}  // namespace

int
GuessGeometry_FromMBR(const uint8 *sector0, uint64 capacity, DiskGeometry *geometry)
{
   ASSERT(sector0 != NULL);
   ASSERT(geometry != NULL);
   if ((sector0[510] | sector0[511] << 8) != 0xAA55) {
      return -1;
   }

   std::vector<UsedEntry> used;
   for (int i = 0; i < 4; i++) {
      const uint8 *e = sector0 + kTableOffset + i * kEntrySize;
      uint32 lba = Le32(e + 8);
      uint32 size = Le32(e + 12);
      if (e[4] == 0 || size == 0) {
         continue;
      }
      // The end is the last sector inside the partition, hence the minus 1; the 64-bit sum cannot
      // wrap.
      used.push_back({DecodeChs(e + 1, lba), DecodeChs(e + 5, (uint64)lba + size - 1)});
   }
   if (used.empty()) {
      return -1;
   }

   // The largest head and sector recorded anywhere are lower bounds for the geometry, and are
   // tried first as they stand.
   uint32 heads = 0;
   uint32 sectors = 1;
   for (const UsedEntry &e : used) {
      heads = MAX(heads, MAX(e.start.head, e.end.head));
      sectors = MAX(sectors, MAX(e.start.sector, e.end.sector));
   }
   heads += 1;

   Bool found = !GuessGeometryAnyBad(used, heads, sectors);
   if (!found) {
      const UsedEntry &first = used[0];
      // LBA = (cylinder * heads + head) * sectors + sector - 1, so removing the sector part leaves
      // a multiple of sectors. Signed, because a small LBA can go below zero.
      int64 a = (int64)first.start.lba - first.start.sector + 1;
      int64 b = (int64)first.end.lba - first.end.sector + 1;
      for (uint32 s = sectors; s <= kMaxSectors && !found; s++) {
         if (a % s != 0 || b % s != 0) {
            continue;
         }
         // What remains after the head is removed is cylinder * heads. LBA 16065 at head 0, sector
         // 1 with 63 sectors gives 255, which 255 heads divide.
         int64 ha = a / s - first.start.head;
         int64 hb = b / s - first.end.head;
         for (uint32 h = heads; h <= kMaxHeads; h++) {
            if (ha % h != 0 || hb % h != 0) {
               continue;
            }
            // Divisibility filters candidates by the first entry only; the full check decides for
            // all entries.
            if (!GuessGeometryAnyBad(used, h, s)) {
               heads = h;
               sectors = s;
               found = TRUE;
               break;
            }
         }
      }
   }
   if (!found) {
      return -1;
   }
   geometry->heads = heads;
   geometry->sectors = sectors;
   // A partial last cylinder is dropped.
   geometry->cylinders = (uint32)(capacity / sectors / heads);
   return 0;
}

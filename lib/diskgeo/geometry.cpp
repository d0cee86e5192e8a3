/*
 * Disk geometry from capacity and adapter type.
 */
#include "diskGeo.h"
#include "checks.h"

namespace {

// Derives cylinders, heads and sectors per track from a capacity counted in sectors. Adapter type
// 1 uses a fixed 16 by 63 layout with a capped cylinder count, while the SCSI path tries growing
// layouts. The translated variant instead varies the heads for type 1 and passes other types to
// DiskGeo_Compute. Cylinder counts are rounded down, so a remainder smaller than one cylinder is
// not described.
const uint64 IDE_MAX_CYLINDERS = 16383;
const uint64 IDE_SECTORS_PER_CYLINDER = 16 * 63;
/* Above these the cylinder count is capped (Compute) or the whole capacity kept
 * (ComputeForCapacity). */
const uint64 IDE_COMPUTE_LIMIT = 16515071;
// With 1008 sectors per cylinder, the limits are 16384 * 1008 - 1 = 16515071 and 16383 * 1008 - 1
// = 16514063. The first is the last capacity whose quotient is still 16383, the second the last
// whose quotient is 16382.
const uint64 IDE_COVER_LIMIT = 16514063;

void
ComputeIDE(uint64 capacity, uint64 capLimit, DiskGeometry *geo)
{
   geo->heads = 16;
   geo->sectors = 63;
   geo->cylinders = capacity > capLimit ? (uint32)IDE_MAX_CYLINDERS
                                        : (uint32)(capacity / IDE_SECTORS_PER_CYLINDER);
}

// Keeps the first layout that gives fewer than 1024 cylinders, or else the last one. A capacity of
// 2097152 gives 1024 with 64 * 32, so it moves on to 128 * 32 and 512 cylinders; 4194304 ends at
// 255 * 63 with 261.
void
ComputeSCSI(uint64 capacity, DiskGeometry *geo)
{
   /* The record holds 32 bits of cylinders; the low bits of a larger quotient are kept. */
   struct { uint32 heads, sectors; } const steps[] = { {64, 32}, {128, 32}, {255, 63} };
   uint64 cylinders = 0;
   for (const auto &s : steps) {
      geo->heads = s.heads;
      geo->sectors = s.sectors;
      cylinders = capacity / ((uint64)s.heads * s.sectors);
      if (cylinders < 1024) {
         break;
      }
   }
   geo->cylinders = (uint32)cylinders;
}

} // namespace

Bool
DiskGeo_Compute(int adapterType, uint64 capacity, DiskGeometry *geometry)
{
   ASSERT(geometry != NULL);
   ASSERT(adapterType >= 1 && adapterType <= 4);

   if (adapterType == 1) {
      ComputeIDE(capacity, IDE_COMPUTE_LIMIT, geometry);
   } else {
      ComputeSCSI(capacity, geometry);
   }
   // The product is widened to 64 bits before multiplying, so it cannot wrap and hide a geometry
   // larger than the disk.
   ASSERT((uint64)geometry->cylinders * geometry->heads * geometry->sectors <= capacity);
   // FALSE means no whole cylinder fits, as with fewer than 1008 sectors for type 1; the geometry
   // is filled in even then.
   return geometry->cylinders != 0;
}

Bool
DiskGeo_ComputeForCapacity(int adapterType, uint64 capacity, uint32 *covered,
                           DiskGeometry *geometry)
{
   ASSERT(covered != NULL && geometry != NULL);

   // Accepts only types 1 and 2, a narrower range than DiskGeo_Compute takes.
   switch (adapterType) {
   case 1:
      /* A disk of the full 16383 cylinders keeps its whole capacity instead of being cut
       * to what the geometry describes. */
      if (capacity > IDE_COVER_LIMIT) {
         geometry->cylinders = (uint32)IDE_MAX_CYLINDERS;
         geometry->heads = 16;
         geometry->sectors = 63;
         *covered = (uint32)capacity;
         return TRUE;
      }
      // UINT64_MAX switches the cap off, since larger capacities have already returned. For
      // 2000000 sectors this gives 1984 cylinders and a covered count of 1999872.
      ComputeIDE(capacity, UINT64_MAX, geometry);
      break;
   case 2:
      ComputeSCSI(capacity, geometry);
      break;
   default:
      NOT_REACHED();
   }
   *covered = geometry->cylinders * geometry->heads * geometry->sectors;
   return geometry->cylinders != 0;
}

void
DiskGeo_ComputeTranslated(int adapterType, uint64 capacity, DiskGeometry *geometry)
{
   ASSERT(geometry != NULL);

   if (adapterType != 1) {
      (void)DiskGeo_Compute(adapterType, capacity, geometry);
      return;
   }
   // Each limit but the last is 1024 * heads * 63, for example 0xFC000 = 1024 * 16 * 63, which
   // keeps the count at 1024 cylinders or below. 3000000 sectors take 64 heads and 744 cylinders.
   // The UINT64_MAX row matches whatever is left, so heads is always set.
   struct { uint64 limit; uint32 heads; } const steps[] = {
      {0xFC000, 16}, {0x1F8000, 32}, {0x3F0000, 64}, {0x7E0000, 128}, {UINT64_MAX, 255},
   };
   for (const auto &s : steps) {
      if (capacity <= s.limit) {
         geometry->heads = s.heads;
         break;
      }
   }
   geometry->sectors = 63;
   geometry->cylinders = (uint32)(capacity / ((uint64)geometry->heads * 63));
}

// Compares the shape and not the total: 1024/64/32 and 512/128/32 describe equally many sectors
// but are unequal.
Bool
DiskGeo_Equal(const DiskGeometry *a, const DiskGeometry *b)
{
   ASSERT(a != NULL && b != NULL);
   return a->cylinders == b->cylinders && a->heads == b->heads && a->sectors == b->sectors;
}

/*
 * Checks how a disk's capacity in sectors and an adapter number become cylinders, heads and
 * sectors per track. Tables of capacities on both sides of each switch are run through the
 * standard rule, the translated rule and the variant that also reports the covered sectors, and
 * ExpectGeo compares the results field by field. The remaining tests cover refused adapters and
 * the equality function.
 */
#include <gtest/gtest.h>

#include "diskGeo.h"

namespace {

struct GeoCase {
   int adapter;
   // Counted in sectors of 512 bytes, so 33554432 is 16 GiB.
   uint64 capacity;
   Bool ok;
   // Checked on failure too: a disk too small for one cylinder still gets its heads and sectors,
   // with 0 cylinders.
   DiskGeometry geo;
};

void
ExpectGeo(const DiskGeometry &want, const DiskGeometry &got)
{
   EXPECT_EQ(want.cylinders, got.cylinders);
   EXPECT_EQ(want.heads, got.heads);
   EXPECT_EQ(want.sectors, got.sectors);
}

// For adapter 1 a cylinder is 16 * 63 = 1008 sectors, so 1000 sectors fail and 1008 give one
// cylinder, with a ceiling of 16383. For the others, 2097152 / (64 * 32) would be 1024 cylinders,
// so the heads double and the count halves to 512.
TEST(DiskGeoCompute, StandardRulesForIdeAndScsi)
{
   const GeoCase cases[] = {
      {1, 1000, FALSE, {0, 16, 63}},
      {1, 1008, TRUE, {1, 16, 63}},
      {1, 16515071, TRUE, {16383, 16, 63}},
      {1, 16515072, TRUE, {16383, 16, 63}},
      {1, 33554432, TRUE, {16383, 16, 63}},           /* 16 GiB */
      {1, 1ull << 33, TRUE, {16383, 16, 63}},          /* beyond 2^32 sectors */
      {2, 2047, FALSE, {0, 64, 32}},
      {2, 2097151, TRUE, {1023, 64, 32}},
      {3, 2097152, TRUE, {512, 128, 32}},              /* 1 GiB: 1024 cylinders is too many */
      {3, 16777216, TRUE, {1044, 255, 63}},            /* 8 GiB */
      {4, 4194303, TRUE, {1023, 128, 32}},
      {3, 1ull << 36, TRUE, {4277589, 255, 63}},       /* 32 TiB */
   };
   for (const GeoCase &c : cases) {
      SCOPED_TRACE(testing::Message() << "adapter " << c.adapter << " capacity " << c.capacity);
      DiskGeometry geo = {};
      EXPECT_EQ(c.ok, DiskGeo_Compute(c.adapter, c.capacity, &geo));
      ExpectGeo(c.geo, geo);
      // The cast keeps the product in 64 bits, since 4277589 * 255 * 63 does not fit in 32.
      EXPECT_LE((uint64)geo.cylinders * geo.heads * geo.sectors, c.capacity);
   }
}

// The heads double once 1024 cylinders no longer cover the disk. 0xFC000 is exactly 1024 * 1008;
// one sector more moves to 32 heads and 512 cylinders.
TEST(DiskGeoCompute, TranslatedIdeHeadsGrowWithSize)
{
   const struct { uint64 capacity; DiskGeometry geo; } cases[] = {
      {0xFC000, {1024, 16, 63}},
      {0xFC001, {512, 32, 63}},
      {0x1F8000, {1024, 32, 63}},
      {0x1F8001, {512, 64, 63}},
      {0x3F0001, {512, 128, 63}},
      {0x7E0000, {1024, 128, 63}},
      {0x7E0001, {514, 255, 63}},
      {1ull << 40, {68441433, 255, 63}},   /* uncapped, unlike the standard rule */
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.capacity);
      DiskGeometry geo = {};
      DiskGeo_ComputeTranslated(1, c.capacity, &geo);
      ExpectGeo(c.geo, geo);
   }

   // For this adapter the translated rule must agree with the standard one.
   DiskGeometry scsi = {}, want = {};
   DiskGeo_ComputeTranslated(3, 16777216, &scsi);
   ASSERT_TRUE(DiskGeo_Compute(3, 16777216, &want));
   EXPECT_TRUE(DiskGeo_Equal(&scsi, &want));
}

// Below the cylinder ceiling the covered size is the product of the geometry, so 3000 sectors give
// 1 * 64 * 32 = 2048. At the ceiling it is the full capacity.
TEST(DiskGeoCompute, ForCapacityReportsCoveredSectors)
{
   const struct { int adapter; uint64 capacity; Bool ok; DiskGeometry geo; uint32 covered; } cases[] = {
      {1, 16514063, TRUE, {16382, 16, 63}, 16382 * 1008},
      {1, 16514064, TRUE, {16383, 16, 63}, 16514064},
      {1, 20000000, TRUE, {16383, 16, 63}, 20000000},   /* whole capacity kept */
      {1, 1007, FALSE, {0, 16, 63}, 0},
      {2, 2097152, TRUE, {512, 128, 32}, 2097152},
      {2, 3000, TRUE, {1, 64, 32}, 2048},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.adapter << "/" << c.capacity);
      DiskGeometry geo = {};
      // Starts at 1, so the failing case proves that 0 is written.
      uint32 covered = 1;
      EXPECT_EQ(c.ok, DiskGeo_ComputeForCapacity(c.adapter, c.capacity, &covered, &geo));
      ExpectGeo(c.geo, geo);
      EXPECT_EQ(c.covered, covered);
   }
}

// The two functions accept different adapters: 3 works in DiskGeo_Compute but is refused by the
// second call.
TEST(DiskGeoComputeDeathTest, RefusesAdaptersOutsideItsRules)
{
   DiskGeometry geo;
   uint32 covered;
   EXPECT_DEATH((void)DiskGeo_Compute(5, 4096, &geo), "ASSERT lib/diskgeo/geometry");
   EXPECT_DEATH((void)DiskGeo_ComputeForCapacity(3, 4096, &covered, &geo),
                "NOT_REACHED lib/diskgeo/geometry");
}

TEST(DiskGeoEqual, ComparesAllThreeFields)
{
   const DiskGeometry a = {10, 16, 63};
   DiskGeometry b = a;
   EXPECT_TRUE(DiskGeo_Equal(&a, &b));
   for (uint32 DiskGeometry::*field : {&DiskGeometry::cylinders, &DiskGeometry::heads,
                                       &DiskGeometry::sectors}) {
      // Restored in each round, so that exactly one field differs and each comparison is tested by
      // itself.
      b = a;
      b.*field += 1;
      EXPECT_FALSE(DiskGeo_Equal(&a, &b));
   }
}

} // namespace

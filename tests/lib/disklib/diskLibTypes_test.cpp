/*
 * Checks the parts of the disk library that work without an open disk: name and type lookups, the
 * per-type property table, the default options, the zero buffer and the time stamp source. Tables
 * of cases drive the lookups and compare numeric codes, so renumbering a type breaks them. Options
 * and the time stamp source are library-wide state; the tests that change them put them back, one
 * through a stop and a start, the other by setting NULL.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/disk/fakeDisk.h"

namespace {

class DiskLibTypesTest : public testing::Test {
protected:
   // gtest builds a new fixture object for each test, so the library object exists before the body
   // runs and is destroyed after it.
   fakedisk::Library lib;
};

TEST_F(DiskLibTypesTest, CreateTypesAreFoundWithoutRegardToCase)
{
   fakedisk::LogCapture log;
   const struct { const char *name; DiskLibCreateType type; } cases[] = {
      {"TWOGBMAXEXTENTSPARSE", 7}, {"monolithicsparse", 2}, {"monolithicFlat", 3},
      {"twoGbMaxExtentFlat", 8}, {"Custom", 1}, {"partitionedDevice", 10}, {"arfsRaw", 19},
      {"arfsPassthroughRawDeviceMap", 17}, {"nonsense", 0}, {"", 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.type, DiskLib_CreateTypeFromString(c.name)) << c.name;
   }
   // The capture was created before the loop, so it still holds what the lookup of the unknown
   // name logged.
   EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Unknown type of disk 'nonsense'\n"));

   for (DiskLibCreateType t = 0; t < DISKLIB_NUM_CREATETYPES; t++) {
      char *name = DiskLib_CreateTypeToString(t);
      // Type 0 is also the answer for unknown names, so it can't make the round trip through text.
      if (t == 0 || t == 15) {
         EXPECT_EQ(NULL, name) << t;   /* so no text names these two */
      } else {
         ASSERT_NE(nullptr, name) << t;
         EXPECT_EQ(t, DiskLib_CreateTypeFromString(name));
      }
      free(name);
   }
}

TEST_F(DiskLibTypesTest, CreateTypePropertiesFollowTheTable)
{
   // The order is part of the test: getter p is compared with character p of a row's string.
   Bool (*const getters[])(DiskLibCreateType) = {
      DiskLibCreateTypeIsLegacy, DiskLibCreateTypeIsSparse, DiskLibCreateTypeHasGrains,
      DiskLibCreateTypeIsGrowable, DiskLibCreateTypeHasExtentFiles,
      DiskLibCreateTypeIsMonolithic, DiskLibCreateTypeIsFlat, DiskLibCreateTypeIsARFS,
      DiskLibCreateTypeProperty8, DiskLibCreateTypeProperty9, DiskLibCreateTypeIsLegacyText,
      DiskLibCreateTypeMayBeParent,
   };
   // Type 3 has 000111100001: characters 3 to 6 and 11 are set, so it is growable, has extent
   // files, is monolithic and flat, and may be a parent.
   const struct { DiskLibCreateType type; const char *props; } rows[] = {
      {0, "000000000000"},  {2, "011111001101"},  {3, "000111100001"},
      {4, "111010001001"},  {5, "100010100011"},  {7, "011110001101"},
      {8, "000110100001"},  {12, "011011010001"}, {15, "100010010001"},
      {17, "000010010000"}, {19, "000000010000"},
   };
   for (const auto &r : rows) {
      for (size_t p = 0; p < ARRAYSIZE(getters); p++) {
         EXPECT_EQ(r.props[p] == '1', getters[p](r.type)) << "type " << r.type << " p" << p;
      }
   }
}

TEST_F(DiskLibTypesTest, AdapterAndAllocationNames)
{
   fakedisk::LogCapture log;
   const struct { const char *name; DiskLibAdapterType type; } cases[] = {
      {"LsiLogic", 3}, {"IDE", 1}, {"buslogic", 2}, {"legacyhrx", 4}, {"scsi", 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.type, DiskLib_AdapterTypeFromString(c.name)) << c.name;
   }
   EXPECT_TRUE(log.Contains("scsi\n"));
   for (DiskLibAdapterType t = 1; t <= 4; t++) {
      char *name = DiskLib_AdapterTypeToString(t);
      EXPECT_EQ(t, DiskLib_AdapterTypeFromString(name));
      free(name);
   }
   EXPECT_STREQ("ZERO_PRE_ALLOCATE", DiskLib_AllocTypeToString(0));
   EXPECT_STREQ("ARFS_SCRUBBED_PRE_ALLOCATE", DiskLib_AllocTypeToString(3));
   // A death test runs its statement in a child process, so the abort leaves this one usable. 5
   // lies one past the range of the loop above.
   EXPECT_DEATH(free(DiskLib_AdapterTypeToString(5)), "NOT_REACHED lib/disklib/diskLib");
   EXPECT_DEATH((void)DiskLibCreateTypeIsSparse(20), "ASSERT lib/disklib/diskLib");
}

TEST_F(DiskLibTypesTest, OptionsStartFromTheFixedDefaultsOnEveryStart)
{
   DiskLibOptions *o = DiskLibGetOptions();
   EXPECT_EQ(128u, o->flatZeroChunk);
   EXPECT_EQ(8192u, o->createSpaceReserve);
   EXPECT_EQ(20u, o->embeddedDescSize);
   EXPECT_EQ(0x3FF800u, o->sparseSplitSize);
   EXPECT_EQ(0x3FFE00u, o->flatSplitSize);
   EXPECT_EQ(512u, o->numGTEsPerGT);
   EXPECT_STREQ("Simple", o->bufferedAIOMgr);
   EXPECT_STREQ("Unbuf", o->unbufferedAIOMgr);
   EXPECT_STREQ(".dfgshkgrw-tmp", o->tempSuffix);
   EXPECT_STREQ(".", o->tempDirectory);
   EXPECT_EQ(1, o->lockFiles);
   EXPECT_EQ(1, o->redundantGD);
   EXPECT_EQ(64u, o->gtWriteCounterLimit);
   EXPECT_EQ(0u, o->traceLevel);
   EXPECT_EQ(8u, o->pageSize);
   EXPECT_EQ(512u, o->readAheadMax);
   EXPECT_EQ(2048u, o->cacheSize);
   EXPECT_EQ(10000u, o->cacheSpare);
   EXPECT_EQ(3u, o->cloneFlags);
   EXPECT_EQ(5u, o->gtPolicyNormal[2]);
   EXPECT_EQ(1000u, o->gtPolicyBulk[2]);
   EXPECT_EQ(10u, o->maxGrainsPerRun);
   EXPECT_EQ(32u, o->smallWriteSectors);
   EXPECT_EQ(128u, o->cloneChunk);
   EXPECT_STREQ("AES-128", o->cipherName);
   EXPECT_EQ(1, o->legacyCheckIgnoresHoles);
   EXPECT_EQ(128u, o->copyGrainSize);
   EXPECT_EQ(1, o->checkFileSizeSupport);
   EXPECT_EQ(1280u, o->combineChunk);

   // A full stop and start has to replace the changed 1 with the default 10, not carry it over.
   o->maxGrainsPerRun = 1;
   DiskLib_Exit();
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(10u, DiskLibGetOptions()->maxGrainsPerRun);
}

TEST_F(DiskLibTypesTest, ZeroBufferIsPageAlignedZeros)
{
   const uint8 *zeros = DiskLibZeroBuffer();
   ASSERT_NE(nullptr, zeros);
   EXPECT_EQ(0u, (uintptr_t)zeros % 4096);
   // The stride is 3 short of 4096, so the offset within a page shifts at each step; the last byte
   // is checked separately because the stride may miss it.
   for (size_t i = 0; i < DISKLIB_ZERO_BUFFER_SIZE; i += 4093) {
      ASSERT_EQ(0, zeros[i]);
   }
   EXPECT_EQ(0, zeros[DISKLIB_ZERO_BUFFER_SIZE - 1]);
}

TEST_F(DiskLibTypesTest, TimeStampSeamReplacesTheCounter)
{
   uint64 a = DiskLibReadTimeStamp();
   uint64 b = DiskLibReadTimeStamp();
   // Equal values are allowed, since two reads close together may see the same count.
   EXPECT_LE(a, b);
   DiskLibTimeStampFunc old = DiskLibSetTimeStampSource([]() -> uint64 { return 42; });
   // A NULL old source means the built-in counter was in use; setting NULL below brings it back.
   EXPECT_EQ(NULL, old);
   EXPECT_EQ(42u, DiskLibReadTimeStamp());
   DiskLibSetTimeStampSource(NULL);
   EXPECT_NE(42u, DiskLibReadTimeStamp());
}

} // namespace

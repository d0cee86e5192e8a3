/*
 * The hosted sparse checker: its findings on damaged files, and no finding on sound ones.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "disklib/sparse.h"
#include "disklib/sparseChecker.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"

using namespace sparsetest;

namespace {

// Builds small sparse files, damages their flags, tables, directories or length, runs
// SparseChecker_Check over them and compares the result, the summary and the log with what each
// kind of damage should give. The files come from Create, directly or through Make; Check opens
// one read-only and passes it to CheckOpen, which a test can also call itself after altering the
// header in memory. Both outcomes live in the fixture and are replaced by the next check, so a
// test must read them first. The sector numbers in the cases hold only for the 4 GiB layout, whose
// metadata takes 1152 sectors.
const uint64 k4GiB = 8388608;
// The header is sector 0 and the redundant directory sector 1, followed by its 128 tables of 4
// sectors each, 2 to 513. The main directory is sector 514, which puts its table 0 at 515.
const uint64 kGT0 = 515;    /* GT 0 of the 4 GiB layout */
const uint64 kRGT0 = 2;

class SparseCheck : public ::testing::Test {
protected:
   Library lib;
   TempDir dir;
   int files = 0;
   ExtentCheckSummary summary;
   SparseCheckResult *result = NULL;

   // Frees what the last check returned; CheckOpen has already freed the earlier ones. The pointer
   // is still NULL if that check had no finding.
   void TearDown() override { SparseChecker_FreeResult(result); }

   /* A 4 GiB file with extra grains appended and table entries set (GT and RGT). */
   std::string Make(uint32 extraGrains, std::vector<std::array<uint32, 3>> entries,
                    uint32 flags = 0x3)
   {
      std::string path = Create(dir, "k" + std::to_string(files++) + ".vmdk", k4GiB);
      std::vector<uint8> f = ReadFile(path);
      // A grain is 128 sectors of 512 bytes. The new file ends at sector 1152, so the first extra
      // grain lies there and the second at 1280; with no extra grain, an entry of 1152 points past
      // the end.
      f.resize(f.size() + extraGrains * 128 * 512, 0);
      SparsePutLE32(&f[8], flags);
      for (const auto &e : entries) {   /* {index, GTE, RGTE} in table 0 */
         // Entries are 4 bytes wide: {3, 0, 1152} puts 0 at byte 12 of table 0 and 1152 at byte 12
         // of its redundant twin. Two separate values let a case make the tables disagree.
         SparsePutLE32(&f[kGT0 * 512 + e[0] * 4], e[1]);
         SparsePutLE32(&f[kRGT0 * 512 + e[0] * 4], e[2]);
      }
      WriteFile(path, f);
      return path;
   }
   // The open has to be read-only: a read-write open runs the checker by itself and fails on
   // damage with DISKLIBERR_NEEDSREPAIR, before the test could look at the findings.
   DiskLibError Check(const std::string &path)
   {
      Extent x(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY);
      EXPECT_EQ(x.OpenError(), 0u);
      return CheckOpen(x);
   }
   // Clears the summary and frees the earlier result first, so that nothing left from another file
   // can satisfy an expectation. The checker must also leave the extent's endSector as it found
   // it, whether or not it reports damage.
   DiskLibError CheckOpen(Extent &x)
   {
      memset(&summary, 0, sizeof summary);
      SparseChecker_FreeResult(result);
      result = NULL;
      uint64 end = x.Sparse()->endSector;
      DiskLibError err = SparseChecker_Check(x.Sparse(), &summary, &result);
      EXPECT_EQ(x.Sparse()->endSector, end);
      return err;
   }
};

TEST_F(SparseCheck, SoundFilesHaveNoFinding)
{
   // The directories are at sectors 1 and 514 without a descriptor area, and at 21 and 534 behind
   // one of 20 sectors; both places are sound.
   for (uint64 desc : {0, 20}) {
      Create(dir, "s" + std::to_string(desc), k4GiB, 128, desc);
      EXPECT_EQ(Check(dir.File("s" + std::to_string(desc))), 0u);
      EXPECT_EQ(result, nullptr);
      EXPECT_FALSE(summary.errorsFound);
   }
   /* Two grains, each named by its GTE and its RGTE. */
   EXPECT_EQ(Check(Make(2, {{0, 1152, 1152}, {9, 1280, 1280}})), 0u);
   EXPECT_EQ(result, nullptr);
}

TEST_F(SparseCheck, ExcessBytesAreTheOnlyFinding)
{
   std::string path = Create(dir, "e.vmdk", k4GiB);
   std::vector<uint8> f = ReadFile(path);
   f.resize(f.size() + 100);
   WriteFile(path, f);
   fakedisk::LogCapture log;
   ASSERT_EQ(Check(path), 0u);
   ASSERT_NE(result, nullptr);
   EXPECT_EQ(result->excessBytes, 100u);
   EXPECT_TRUE(summary.errorsFound);
   EXPECT_FALSE(summary.unrepairable || summary.seriousError || summary.headerBroken);
   EXPECT_TRUE(log.Contains("100 excess bytes at end of file"));
}

TEST_F(SparseCheck, NamedFindingsAndTheirActions)
{
   // A resolved case has one usable answer, such as 0/1152 with a grain at 1152, or 0 for an entry
   // past the end. An unresolved one has none: 600 lies in the metadata, and 1152/1280 are two
   // good grains with nothing to choose between them. Only the unresolved cases make the summary
   // unrepairable; a doubly named grain and an orphan are neither.
   struct {
      const char *what;
      uint32 extra;
      std::vector<std::array<uint32, 3>> entries;
      uint32 flags;
      std::vector<std::string> lines;
      bool resolved, unresolved, clearRedundant;
      uint32 orphans;
   } cases[] = {
      {"ZG: the RGTE names the grain", 1, {{3, 0, 1152}}, 0x3,
       {"GT Error (ZG): [0][3] 0/1152", "Resolving [0][3] = 1152"}, true, false, false, 0},
      {"GZ: the GTE names the grain", 1, {{3, 1152, 0}}, 0x3,
       {"GT Error (GZ): [0][3] 1152/0", "Resolving [0][3] = 1152"}, true, false, false, 0},
      {"DD: one grain named twice", 1, {{1, 1152, 1152}, {2, 1152, 1152}}, 0x3,
       {"Grain #0 @1152 is pointed to by multiple GTEs", "GT Error (DD): [0][2] 1152/1152"},
       false, false, false, 0},
      {"EE: past the end", 0, {{4, 1152, 1152}}, 0x3,
       {"GT Error (EE): [0][4] 1152/1152", "Resolving [0][4] = 0"}, true, false, false, 0},
      {"XX: inside the metadata", 0, {{4, 600, 600}}, 0x3,
       {"GT Error (XX): [0][4] 600/600", "This is bug 34624."}, false, true, false, 0},
      {"GG2: two good grains", 2, {{4, 1152, 1280}}, 0x3,
       {"GT Error (GG2): [0][4] 1152/1280"}, false, true, false, 0},
      {"orphan", 2, {{0, 1152, 1152}}, 0x3,
       {"Grain #1 @1280 is orphaned.", "1 orphan(s) detected"}, false, false, false, 1},
      {"no redundancy, mirrored RGT", 1, {{0, 1152, 1152}}, 0x1,
       {"Non-zero RGTE[0][0]=1152"}, false, false, true, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = Make(c.extra, c.entries, c.flags);
      fakedisk::LogCapture log;
      ASSERT_EQ(Check(path), 0u);
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(summary.errorsFound);
      for (const std::string &line : c.lines) {
         EXPECT_TRUE(log.Contains("DISKLIB-SPARSECHK: ") && log.Contains(line)) << line;
      }
      EXPECT_EQ(result->resolve != NULL, c.resolved);
      EXPECT_EQ(result->unresolved != NULL, c.unresolved);
      EXPECT_EQ(summary.unrepairable != 0, c.unresolved);
      EXPECT_EQ(result->clearRedundantTables != 0, c.clearRedundant);
      EXPECT_EQ((uint32)result->orphanCount, c.orphans);
   }
   /* Without redundancy an RGTE of 0 says nothing. */
   EXPECT_EQ(Check(Make(1, {{0, 1152, 0}}, 0x1)), 0u);
   EXPECT_EQ(result, nullptr);
}

TEST_F(SparseCheck, DirectoriesMustNameTheirPreLaidTables)
{
   std::string path = Create(dir, "d.vmdk", k4GiB);
   std::vector<uint8> f = ReadFile(path);
   // Entry 5 of the main directory must be 515 + 5 * 4 = 535, and its redundant twin 2 + 5 * 4 =
   // 22. Only the first is changed, so the log shows the found pair before the expected one.
   SparsePutLE32(&f[514 * 512 + 5 * 4], 999);
   WriteFile(path, f);
   fakedisk::LogCapture log;
   ASSERT_EQ(Check(path), 0u);
   ASSERT_NE(result, nullptr);
   EXPECT_TRUE(result->invalidDirectories);
   EXPECT_TRUE(summary.seriousError);
   EXPECT_TRUE(log.Contains("Invalid GD or RGD [5]: 999,22 vs. 535,22"));
}

TEST_F(SparseCheck, SwitchedOffOrCompressedGivesNoResult)
{
   std::string packed = Create(dir, "z.vmdk", k4GiB, 128, 0, 1);
   EXPECT_EQ(Check(packed), 0u);
   EXPECT_EQ(result, nullptr);
   std::string broken = Make(0, {{4, 600, 600}});
   // The file has an entry that is otherwise reported as unrepairable, so a missing result can
   // only come from the switch. The option is put back at once, before the remaining expectations,
   // to keep it from affecting later checks.
   DiskLibGetOptions()->skipSparseCheck = 1;
   fakedisk::LogCapture log;
   EXPECT_EQ(Check(broken), 0u);
   DiskLibGetOptions()->skipSparseCheck = 0;
   EXPECT_EQ(result, nullptr);
   EXPECT_TRUE(log.Contains("Sparse checker has been disabled"));
}

/* Headers that the opener would refuse, and one it reads that only the checker refuses (a
 * table size that is not a power of two), given to the checker directly: findings or an
 * error, never a crash. */
TEST_F(SparseCheck, CraftedHeadersNeverCrashIt)
{
   // The 384 entries take 1,536 bytes, which is three whole sectors, so only the power-of-two rule
   // refuses them. The rows with headerBroken false leave open what else is found.
   struct {
      const char *what;
      void (*mutate)(SparseExtentHeader *);
      bool headerBroken;
   } cases[] = {
      {"text mode", [](SparseExtentHeader *h) { h->newlineCheckChars[2] = '\n'; }, true},
      {"grain 0", [](SparseExtentHeader *h) { h->grainSize = 0; }, true},
      {"grain 3", [](SparseExtentHeader *h) { h->grainSize = 3; }, true},
      {"grain 2^62", [](SparseExtentHeader *h) { h->grainSize = 1ull << 62; }, true},
      {"no entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, true},
      {"7 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 7; }, true},
      {"384 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 384; }, true},
      {"2^31 entries", [](SparseExtentHeader *h) { h->numGTEsPerGT = 1u << 31; }, true},
      {"capacity 2^60", [](SparseExtentHeader *h) { h->capacity = 1ull << 60; }, true},
      {"rgd 0", [](SparseExtentHeader *h) { h->rgdOffset = 0; }, true},
      {"gd near 2^64", [](SparseExtentHeader *h) { h->gdOffset = ~0ull - 3; }, true},
      {"overhead past the end", [](SparseExtentHeader *h) { h->overHead = 1ull << 40; }, true},
      {"overhead 0", [](SparseExtentHeader *h) { h->overHead = 0; }, false},
      {"descriptor wraps",
       [](SparseExtentHeader *h) { h->descriptorOffset = 5; h->descriptorSize = ~0ull; },
       false},
      {"compressed flag without algorithm", [](SparseExtentHeader *h) { h->flags |= 0x10000; },
       false},
      {"unknown flags only", [](SparseExtentHeader *h) { h->flags |= 0x80; }, false},
   };
   std::string path = Make(1, {{0, 1152, 1152}});
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Extent x(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY);
      ASSERT_EQ(x.OpenError(), 0u);
      // Only the header in memory changes. The file stays sound, and each case opens it anew, so
      // no mutation carries over to the next one.
      c.mutate(x.Sparse()->header);
      DiskLibError err = CheckOpen(x);
      EXPECT_EQ(summary.headerBroken != 0, c.headerBroken);
      if (!DISKLIB_FAILED(err) && result != NULL) {
         EXPECT_TRUE(summary.errorsFound);
      }
   }
}

}  // namespace

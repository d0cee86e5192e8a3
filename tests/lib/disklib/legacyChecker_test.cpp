/*
 * The legacy sparse checker's findings on member files made by the create and written
 * through the library, then damaged byte by byte.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/legacyChecker.h"
#include "disklib/legacySparse.h"
#include "disklib/link.h"
#include "disklib/sparse.h"
#include "disklib/sparseChecker.h"
#include "support/disk/fakeDisk.h"
#include "support/scratchFolder.h"

// Builds a small sparse member, edits its bytes in memory, writes them back and compares what the
// legacy checker logs, counts and flags with what each edit should cause. MakeFile creates the
// file and loads it into bytes, a test changes that image, Store puts it on disk, and Check opens
// the extent, runs the checker and, if repair is set, the repair. An edit reaches the checker only
// after Store. The fixture swaps in the real chain and sparse operation tables for each test and
// puts the former ones back afterwards.
extern const ExtentOps SparseExtentOps;

namespace {

// Each byte is widened to uint32 before the shift: a uint8 would promote to int, and a top byte of
// 0x80 or more shifted by 24 would not fit its positive range. The caller must keep at + 3 inside
// the vector, as the indexing is unchecked.
uint32
LE32(const std::vector<uint8> &b, size_t at)
{
   return (uint32)b[at] | ((uint32)b[at + 1] << 8) | ((uint32)b[at + 2] << 16) |
          ((uint32)b[at + 3] << 24);
}

// Overwrites four bytes in place, lowest first, so 49 becomes 31 00 00 00 in hex. It never grows
// the vector.
void
PutLE32(std::vector<uint8> &b, size_t at, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      b[at + i] = (uint8)(v >> (8 * i));
   }
}

/* Byte offset of GTE j of table 0 (the create lays table 0 at sector 5). */
size_t
Table0Entry(uint32 j)
{
   // Entries are four bytes wide, so entry 1 is at 2560 + 4 = 2564.
   return 5 * 512 + j * 4;
}

class LegacyCheckerTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      path = dir + "/c.dsk";
      ASSERT_TRUE(DiskLib_Init());
      // The setters return the table they replace, which is kept for TearDown.
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
      saved = *DiskLibGetOptions();
   }
   // Undoes SetUp in reverse order and ends with the library's exit. Restoring the whole options
   // structure lets a test change an option without resetting it itself.
   void TearDown() override
   {
      *DiskLibGetOptions() = saved;
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }

   /* A 20000-sector member with grain 16 and its three tables laid out (sectors 5, 9, 13);
    * with grains, sectors 0..31 are written, so grains 0 and 1 sit at sectors 17 and 33. */
   void MakeFile(bool withGrains)
   {
      DiskLibLegacyMagic magic = {};
      magic.isRoot = TRUE;
      magic.driveType = "ide";
      magic.generation = 5;
      // 20000 x 1 x 1 gives the same 20000 sectors as the capacity and the extent length.
      magic.u.root.totalCylinders = 20000;
      magic.u.root.totalHeads = 1;
      magic.u.root.totalSectors = 1;
      magic.numDisks = 1;
      magic.totalCapacity = 20000;
      DiskLibExtentCreateParam p = {};
      p.backingFile = path.c_str();
      p.perm = DISKLIB_PERM_RW;
      p.length = 20000;
      p.type = EXTENT_SPARSE;
      p.u.sparse.grainSize = 16;
      p.u.sparse.sparseLegacyType = DISKLIB_SPARSE_LEGACY;
      p.u.sparse.legacyMagic = &magic;
      ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&p));
      if (withGrains) {
         DiskLibHandle h = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
         std::vector<uint8> data(32 * 512, 0x6B);
         // 32 sectors fill two whole grains of 16, so the file ends at sector 17 + 2 * 16 = 49.
         // The tests' sector numbers build on this.
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 0, 32, data.data(), NULL, NULL));
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      }
      // The image is read only after the handle is closed, so it includes the table entries and
      // grains written through the library.
      std::ifstream in(path, std::ios::binary);
      bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   }

   // Truncation makes the file exactly as long as the image. The temporary stream closes at the
   // end of the statement, so the data is out before Check opens the file.
   void Store()
   {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
         .write((const char *)bytes.data(), (std::streamsize)bytes.size());
   }

   /* Opens without the open's own check, checks, answers the result (the caller frees it). */
   LegacyCheckResult *Check(DiskLibCheckSummary *summary)
   {
      DiskLibObject *extent = nullptr;
      DiskLibError err = SparseExtent_Open(DISKLIB_FLAG_DESCRIBE_ONLY, EXTENT_ACCESS_RW,
                                           ("\"" + path + "\"").c_str(), "",
                                           sizeof(DiskLinkExtentNode), 0, 0, NULL, &extent);
      EXPECT_EQ(DISKLIBERR_SUCCESS, err);
      // A failed open also gives null, like a check without findings, but the expectation above
      // has then already failed the test.
      if (extent == nullptr) {
         return nullptr;
      }
      LegacyCheckResult *result = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS, LegacyChecker_Check((SparseExtent *)extent, summary, &result));
      // Repair needs the extent still open and the result of this very check, so it runs between
      // the check and the close. The counts the caller sees are still compared with the damage
      // found before the repair.
      if (repair && result != nullptr) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, LegacyChecker_Repair((SparseExtent *)extent, result));
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, LegacySparseExtent_Close(extent));
      return result;
   }

   ombrel_test::ScratchFolder scratch{"legchk-test"};
   std::string dir;
   std::string path;
   std::vector<uint8> bytes;
   // Off unless a test sets it before calling Check; each test gets a fresh fixture, so the
   // setting does not carry over.
   bool repair = false;
   DiskLibOptions saved;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
};

TEST_F(LegacyCheckerTest, ConsistentFilesGiveNoResult)
{
   for (bool withGrains : {false, true}) {
      MakeFile(withGrains);
      DiskLibCheckSummary summary = {};
      EXPECT_EQ(nullptr, Check(&summary)) << withGrains;
      EXPECT_FALSE(summary.errorsFound);
      ASSERT_EQ(0, unlink(path.c_str()));
   }
}

TEST_F(LegacyCheckerTest, SpareSectorsAfterTheLastGrainAreOneRepairableError)
{
   MakeFile(true);
   const size_t clean = bytes.size();
   // The clean file ends with grain 1 at sector 49; the eight zero sectors added, half a grain,
   // belong to no table entry.
   bytes.resize(clean + 8 * 512, 0);
   Store();
   DiskLibCheckSummary summary = {};
   repair = true;
   fakedisk::LogCapture log;
   LegacyCheckResult *r = Check(&summary);
   ASSERT_NE(nullptr, r);
   EXPECT_TRUE(log.Contains("Repairable hole of 8 sectors after the last block."));
   EXPECT_EQ(1, r->unambiguousErrors);
   EXPECT_EQ(8u, r->trailingSectors);
   EXPECT_TRUE(summary.errorsFound);
   EXPECT_FALSE(summary.unrepairable);
   EXPECT_EQ(16u + 8, summary.sectorsToReclaim);
   LegacyChecker_FreeResult(r);
   /* The repair cut the spare sectors off. */
   std::ifstream in(path, std::ios::binary | std::ios::ate);
   // The stream was opened at its end, so tellg gives the file's size.
   EXPECT_EQ((std::streamoff)clean, (std::streamoff)in.tellg());
}

// One kind of damage: change edits the loaded image, logged is a part of the expected message, and
// the rest are the expected counts and verdict.
struct Damage {
   const char *what;
   std::function<void(std::vector<uint8> &)> change;
   const char *logged;
   int unambiguous;
   int ambiguous;
   bool unrepairable;
};

TEST_F(LegacyCheckerTest, DamagedMetadataIsFound)
{
   // With the file ending at sector 49, value 6 falls in table 0 itself (sectors 5 to 8) and 49 is
   // the first sector past the end. Directory entry 1 is at 4 * 512 + 4 = 2052, and its new value
   // 2 lies in the four header sectors. When entry 1 is redirected, grain 1's sectors 33 to 48 are
   // left at the tail, which adds an unambiguous error. A shared grain or table counts as
   // ambiguous for both claimants, since the file does not tell which one is right, and makes the
   // member unrepairable.
   const Damage cases[] = {
      {"entry inside its own table", [](std::vector<uint8> &b) { PutLE32(b, Table0Entry(0), 6); },
       "The GTE [0] in GT [0] is invalid (6)", 1, 0, false},
      {"entry beyond the end",
       [](std::vector<uint8> &b) { PutLE32(b, Table0Entry(1), (uint32)(b.size() / 512)); },
       "points to a block of sectors beyond EOF", 2 /* and grain 1's sectors are spare */, 0,
       false},
      {"directory entry into the header", [](std::vector<uint8> &b) { PutLE32(b, 4 * 512 + 4, 2); },
       "The GDE [1] is invalid (2)", 1, 0, false},
      {"two entries share a grain",
       [](std::vector<uint8> &b) { PutLE32(b, Table0Entry(1), LE32(b, Table0Entry(0))); },
       "point to same offset", 1 /* grain 1's sectors are now spare */, 2, true},
      {"two directory entries share a table",
       [](std::vector<uint8> &b) { PutLE32(b, 4 * 512 + 4, LE32(b, 4 * 512)); },
       "overlap with the same GT", 0, 6 /* the table's two grains are named twice too */, true},
   };
   for (const Damage &c : cases) {
      MakeFile(true);
      c.change(bytes);
      Store();
      fakedisk::LogCapture log;
      DiskLibCheckSummary summary = {};
      LegacyCheckResult *r = Check(&summary);
      ASSERT_NE(nullptr, r) << c.what;
      EXPECT_TRUE(log.Contains(c.logged)) << c.what;
      EXPECT_EQ(c.unambiguous, r->unambiguousErrors) << c.what;
      EXPECT_EQ(c.ambiguous, r->ambiguousErrors) << c.what;
      EXPECT_EQ(c.unrepairable, (bool)summary.unrepairable) << c.what;
      EXPECT_TRUE(summary.errorsFound) << c.what;
      LegacyChecker_FreeResult(r);
      // Every round makes its member anew at the same path, so damage does not add up across
      // cases.
      ASSERT_EQ(0, unlink(path.c_str()));
   }
}

TEST_F(LegacyCheckerTest, HolesAreCountedThenForgottenByDefault)
{
   for (bool ignore : {true, false}) {
      MakeFile(true);
      /* Grain 1 moves 16 sectors on, leaving a hole where it was. */
      uint32 moved = (uint32)(bytes.size() / 512);
      // The file grows from 49 to 65 sectors and entry 1 now names sector 49. Sectors 33 to 48 are
      // thus unused but lie between grains, so they form a hole and not trailing space.
      bytes.resize(bytes.size() + 16 * 512, 0x6B);
      PutLE32(bytes, Table0Entry(1), moved);
      Store();
      DiskLibGetOptions()->legacyCheckIgnoresHoles = ignore;
      fakedisk::LogCapture log;
      DiskLibCheckSummary summary = {};
      LegacyCheckResult *r = Check(&summary);
      // The hole is logged in both rounds; the option only decides whether it still counts as an
      // error in the result.
      EXPECT_TRUE(log.Contains("There is a hole of 16 sectors after grain [0][0]")) << ignore;
      if (ignore) {
         EXPECT_TRUE(log.Contains("Ignoring holes in extent. --Ok"));
         EXPECT_EQ(nullptr, r);
      } else {
         ASSERT_NE(nullptr, r);
         EXPECT_EQ(1, r->holes);
         EXPECT_TRUE(summary.errorsFound);
      }
      // In the ignoring round r is null here.
      LegacyChecker_FreeResult(r);
      ASSERT_EQ(0, unlink(path.c_str()));
   }
}

TEST_F(LegacyCheckerTest, CorruptHeaderIsSeriousAndUnrepairable)
{
   // Byte offsets in the header and the values put there, one field per round on a fresh member
   // without grains.
   const std::pair<size_t, uint32> fields[] = {{0x004, 7}, {0x010, 256}};
   for (auto field : fields) {
      MakeFile(false);
      PutLE32(bytes, field.first, field.second);
      if (field.first == 0x010) {
         PutLE32(bytes, 0x018, 1);   /* keep the directory covering the capacity at open */
      }
      Store();
      fakedisk::LogCapture log;
      DiskLibCheckSummary summary = {};
      LegacyCheckResult *r = Check(&summary);
      ASSERT_NE(nullptr, r) << field.first;
      EXPECT_TRUE(r->headerCorrupt);
      EXPECT_TRUE(summary.unrepairable && summary.seriousError && summary.errorsFound);
      EXPECT_TRUE(log.Contains("DISKLIB-LEGCHK: Corrupt legacy header"));
      EXPECT_TRUE(log.Contains("****** end of legacy header dump ******"));
      LegacyChecker_FreeResult(r);
      ASSERT_EQ(0, unlink(path.c_str()));
   }
}

} // namespace

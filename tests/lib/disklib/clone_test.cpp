/*
 * Clone, unlink and extent enumeration on real disks: what the destination takes from the
 * source, the two halves of its progress, what a failed clone leaves, and which files an
 * unlink removes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/create.h"
#include "disklib/link.h"
#include "diskFolderTest.h"

namespace {

// Counted in 512-byte sectors: 4096 * 512 is 2 MiB. It is four times the split size set in SetUp,
// so a split destination has to spread the data over several extents.
const uint64 kCapacity = 4096;

class CloneTest : public disklibtest::DiskFolderTest {
protected:
   void SetUp() override
   {
      DiskFolderTest::SetUp();
      // Small splits let a tiny disk have several extent files: at 1024 sectors each, a
      // 3000-sector disk needs 1024 + 1024 + 952, so three.
      DiskLibGetOptions()->sparseSplitSize = 1024;
      DiskLibGetOptions()->flatSplitSize = 1024;
   }
   void TearDown() override
   {
      // Stays null in tests that never call MakeSource. The check is an EXPECT because an ASSERT
      // would return here and skip the base class's TearDown.
      if (source != nullptr) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(source));
      }
      DiskFolderTest::TearDown();
   }

   /* A sparse source with data in two places, holes elsewhere, an lsilogic adapter and a
    * key of its own; left open in source. */
   void MakeSource()
   {
      sourcePath = Path("src.vmdk");
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, sourcePath, kCapacity);
      p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(sourcePath.c_str(), 0, NULL, &source));
      // Full image of the source, zero wherever nothing is written, so comparing against it checks
      // the holes as well as the data.
      expected.assign(kCapacity * 512, 0);
      // The runs cover sectors 5 to 304 and 3000 to 3299. The second crosses sector 3072, a
      // multiple of the 1024-sector split size, so a split destination gets it in two extents.
      for (uint64 start : {(uint64)5, (uint64)3000}) {
         std::vector<uint8> data(300 * 512);
         for (size_t i = 0; i < data.size(); i++) {
            // Values run from 1 to 251, never 0, so a lost byte can't pass for a hole. As 512 is
            // not a multiple of 251, neighbouring sectors differ: the first starts with 1, the
            // second with 11, which exposes data copied to the wrong sector.
            data[i] = (uint8)(i % 251 + 1);
         }
         ASSERT_EQ(DISKLIBERR_SUCCESS,
                   DiskLib_Write(source, start, 300, data.data(), NULL, NULL));
         std::copy(data.begin(), data.end(), expected.begin() + start * 512);
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(source, "toolsVersion", "7"));
   }

   // Reads the whole disk through a handle of its own. It uses EXPECT throughout because gtest's
   // ASSERT macros need a void function; a failed open gives an empty vector, which then also
   // fails the caller's comparison.
   std::vector<uint8> ReadAll(const std::string &path)
   {
      DiskLibHandle h = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
      std::vector<uint8> out;
      if (h == nullptr) {
         return out;
      }
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      out.resize(info->capacity * 512);
      DiskLib_FreeInfo(info);
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Read(h, 0, out.size() / 512, out.data(), NULL, NULL));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      return out;
   }

   std::string sourcePath;
   DiskLibHandle source = nullptr;
   std::vector<uint8> expected;
};

// Passed to Record as its callback data. answerFalseAt counts reports from 1, and the SIZE_MAX
// default means the operation is never cancelled.
struct Reports {
   std::vector<std::pair<uint64, uint64>> seen;
   size_t answerFalseAt = SIZE_MAX;
};

Bool
Record(void *data, uint64 done, uint64 total)
{
   Reports *r = (Reports *)data;
   r->seen.emplace_back(done, total);
   // The report just stored is already counted: with answerFalseAt 1 the first report gets FALSE,
   // with 2 the first passes and the second is refused. Later reports are refused too.
   return r->seen.size() < r->answerFalseAt;
}

// The bool says whether creating a destination of that type reports progress itself, which decides
// the total the test expects.
class CloneTypeTest : public CloneTest,
                      public testing::WithParamInterface<std::tuple<DiskLibCreateType, bool>> {};

TEST_P(CloneTypeTest, DestinationTakesDataKeysAdapterCapacityAndContentID)
{
   const DiskLibCreateType type = std::get<0>(GetParam());
   const bool reportsCreate = std::get<1>(GetParam());
   MakeSource();
   uint32 sourceCID = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetCID(source, &sourceCID));

   std::string path = Path("dst.vmdk");
   DiskLibCreateParam p = Request(type, path, 1);   /* the source's capacity wins */
   Reports progress;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(source, &p, Record, &progress));

   EXPECT_EQ(expected, ReadAll(path));
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h));
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(sourceCID, info->CID);
   EXPECT_EQ(DISKLIB_CID_NOPARENT, info->parentCID);
   EXPECT_EQ(type, info->createType);
   EXPECT_EQ(kCapacity, info->capacity);
   DiskLib_FreeInfo(info);
   // The two keys reach the source by different routes: adapterType through its create parameters,
   // toolsVersion through DiskLib_DBSet. The returned value belongs to the caller, who frees it.
   for (auto kv : {std::make_pair("adapterType", "lsilogic"), std::make_pair("toolsVersion", "7")}) {
      char *value = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(h, kv.first, &value));
      EXPECT_STREQ(kv.second, value) << kv.first;
      free(value);
   }
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   /* One range: the create's reports (if any) fill the first half, the copy the rest. */
   ASSERT_FALSE(progress.seen.empty());
   // 8192 for the flat types, where create and copy count 4096 each, and 4096 for the sparse ones,
   // where only the copy counts.
   const uint64 total = reportsCreate ? 2 * kCapacity : kCapacity;
   uint64 last = 0;
   bool sawFirstHalfEnd = false;
   // Every report must carry the same total and done may repeat but not go back, so the switch
   // from create to copy can't restart the range. A report of exactly 4096 marks the end of the
   // create half.
   for (const auto &r : progress.seen) {
      EXPECT_EQ(total, r.second);
      EXPECT_GE(r.first, last);
      last = r.first;
      sawFirstHalfEnd = sawFirstHalfEnd || r.first == kCapacity;
   }
   EXPECT_EQ(total, last);
   EXPECT_TRUE(!reportsCreate || sawFirstHalfEnd);
}

INSTANTIATE_TEST_SUITE_P(
   ImporterTypes, CloneTypeTest,
   testing::Values(std::make_tuple(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, false),
                   std::make_tuple(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, false),
                   std::make_tuple(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, true),
                   std::make_tuple(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, true)));

TEST_F(CloneTest, CancelledOrTooSmallCloneRemovesTheDestination)
{
   MakeSource();
   // Taken once the source exists, so an equal listing afterwards means that the destination's
   // files are gone and the source's are still there.
   const std::vector<std::string> before = Files();
   std::string path = Path("dst.vmdk");

   /* FALSE at the first report of the copy (the sparse create reports nothing). */
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, path, 1);
   Reports progress;
   progress.answerFalseAt = 1;
   EXPECT_EQ(DISKLIBERR_CANCELLED, DISKLIB_ERROR_CODE(DiskLib_Clone(source, &p, Record, &progress)));
   EXPECT_EQ(before, Files());

   /* Cancelled while the preallocated destination is being filled. */
   p = Request(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, path, 1);
   // Starting afresh matters: the entry left from the first clone would make the next report
   // number 2, and it would be refused one report too early.
   progress = Reports();
   progress.answerFalseAt = 2;
   EXPECT_EQ(DISKLIBERR_CANCELLED, DISKLIB_ERROR_CODE(DiskLib_Clone(source, &p, Record, &progress)));
   EXPECT_EQ(before, Files());

   /* A kept capacity below the source's. */
   p = Request(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, path, kCapacity - 1008);
   EXPECT_EQ(DISKLIBERR_RAWTOOSMALL,
             DISKLIB_ERROR_CODE(DiskLibCloneInt(source, &p, NULL, NULL, TRUE)));
   EXPECT_EQ(before, Files());
}

TEST_F(CloneTest, RefusesPartialChainsAndUnclonableTypes)
{
   /* A child disk opened without its parent. */
   std::ofstream(Path("child-flat.vmdk")).close();
   // Grows the empty file to the 2048 sectors that the descriptor's RW line declares.
   ASSERT_EQ(0, truncate(Path("child-flat.vmdk").c_str(), 2048 * 512));
   // The temporary stream is destroyed at the end of the statement, which flushes and closes the
   // descriptor before it is opened below. Its parentCID makes the disk a child, and parent.vmdk
   // is never created; the open still succeeds, and only the clone is refused.
   std::ofstream(Path("child.vmdk"))
      << "# Disk DescriptorFile\nversion=1\nCID=11111111\nparentCID=22222222\n"
         "createType=\"monolithicFlat\"\nparentFileNameHint=\"parent.vmdk\"\n\n"
         "RW 2048 FLAT \"child-flat.vmdk\" 0\n\nddb.adapterType = \"ide\"\n";
   DiskLibHandle child = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path("child.vmdk").c_str(), 0, NULL, &child));
   const std::vector<std::string> before = Files();
   std::string path = Path("dst.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 1);
   EXPECT_EQ(DISKLIBERR_PARTIALCHAIN, DISKLIB_ERROR_CODE(DiskLib_Clone(child, &p, NULL, NULL)));
   EXPECT_EQ(before, Files());
   // TearDown closes only source, so this handle must be closed here.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));

   MakeSource();
   // These types are refused as unsupported, while the type 21 and the null parameters below count
   // as invalid arguments.
   for (DiskLibCreateType type : {DISKLIB_CREATETYPE_LEGACY_PLAIN, DISKLIB_CREATETYPE_FULL_DEVICE,
                                  DISKLIB_CREATETYPE_PARTITIONED_DEVICE}) {
      p = Request(type, path, 1);
      EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, DISKLIB_ERROR_CODE(DiskLib_Clone(source, &p, NULL, NULL)));
   }
   p = Request(21, path, 1);
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskLib_Clone(source, &p, NULL, NULL)));
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskLib_Clone(source, NULL, NULL, NULL)));
}

// Stores the name as a std::string, so the list doesn't depend on the caller's buffer after the
// callback returns.
void
CollectExtent(void *data, const char *name, int count, int index)
{
   auto *seen = (std::vector<std::tuple<std::string, int, int>> *)data;
   seen->emplace_back(name, count, index);
}

TEST_F(CloneTest, EnumerationAndUnlinkCoverEveryExtentFile)
{
   std::string path = Path("disk.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, path, 3000);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
   std::vector<std::tuple<std::string, int, int>> seen;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_EnumExtents(path.c_str(), NULL, CollectExtent, &seen));
   ASSERT_EQ(3u, seen.size());
   for (int i = 0; i < 3; i++) {
      char name[32];
      // File names count from 1 but the reported index from 0: the first entry is disk-s001.vmdk
      // with count 3 and index 0, its name given with the folder's path.
      snprintf(name, sizeof name, "disk-s%03d.vmdk", i + 1);
      EXPECT_EQ(std::make_tuple(Path(name), 3, i), seen[i]);
   }
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskLib_EnumExtents(path.c_str(), NULL, NULL, NULL)));

   // The first round unlinks the disk enumerated above; the others create their own at the same
   // path, which the previous unlink must have cleared.
   for (DiskLibCreateType type :
        {DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, DISKLIB_CREATETYPE_TWOGBMAX_FLAT,
         DISKLIB_CREATETYPE_MONOLITHIC_FLAT, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE}) {
      if (type != DISKLIB_CREATETYPE_TWOGBMAX_SPARSE) {
         p = Request(type, path, 3000);
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
      }
      // Without this, the emptiness check after the unlink would also pass if nothing had been
      // created.
      ASSERT_FALSE(Files().empty());
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(path.c_str(), NULL)) << type;
      EXPECT_TRUE(Files().empty()) << type;
   }
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND, DISKLIB_ERROR_CODE(DiskLib_Unlink(path.c_str(), NULL)));
}

TEST_F(CloneTest, ChildCreateCleanUpWithoutOpeningTheDisk)
{
   std::string path = Path("disk.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, path, 3000);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
   // With the middle extent missing, the cleanup has to carry on past it: the remaining files must
   // go, and the missing one is still reported as FILENOTFOUND.
   ASSERT_EQ(0, unlink(Path("disk-s002.vmdk").c_str()));
   // The last argument is the error the create failed with, and it selects the way of cleaning up.
   // After TOOMANYOPENFILES the files are removed without opening the disk.
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND,
             DISKLIB_ERROR_CODE(CreateChildUnlink(&p, path.c_str(),
                                                  DiskLib_MakeError(DISKLIBERR_TOOMANYOPENFILES, 0))));
   EXPECT_TRUE(Files().empty());

   /* Any other failure: the disk is opened and unlinked as a whole. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS,
             CreateChildUnlink(&p, path.c_str(), DiskLib_MakeError(DISKLIBERR_NOSPACE, 0)));
   EXPECT_TRUE(Files().empty());
}

} // namespace

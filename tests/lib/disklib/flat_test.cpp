/*
 * The flat extent: parsing its line, the size check at open, the zero-fill and last-sector
 * creates with their progress and cancel, and data landing behind the backing offset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/chain.h"
#include "disklib/create.h"
#include "disklib/flat.h"
#include "disklib/link.h"
#include "support/scratchFolder.h"

namespace {

// Calls go straight to the FlatExtentOps table against files in a scratch folder. SetUp swaps in
// DiskChainOps and keeps the table it replaced; TearDown hands that one back before DiskLib_Exit,
// in the reverse order of SetUp.
class FlatTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      previousChain = DiskLibSetChainOps(&DiskChainOps);
   }
   // The zero-fill switch is global to the process and several tests turn it off, so it is set to
   // TRUE here or the setting would leak into whichever test runs next.
   void TearDown() override
   {
      FlatExtentSetFastZeroFill(TRUE);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   // Creates or truncates the file. The whole vector goes out as one fwrite item, so success is a
   // return of 1; an empty vector skips the call, since an item size of 0 would return 0 and fail
   // the check. A failed ASSERT leaves this helper, not the calling test.
   void WriteFile(const std::string &name, const std::vector<uint8> &bytes) const
   {
      FILE *f = fopen(Path(name).c_str(), "wb");
      ASSERT_NE(nullptr, f);
      if (!bytes.empty()) {
         ASSERT_EQ(1u, fwrite(bytes.data(), bytes.size(), 1, f));
      }
      fclose(f);
   }

   // A missing file gives the same empty vector as an empty one, so a test for absence has to use
   // access() instead.
   std::vector<uint8> ReadFile(const std::string &name) const
   {
      std::vector<uint8> out;
      FILE *f = fopen(Path(name).c_str(), "rb");
      if (f == nullptr) {
         return out;
      }
      // An int, so that EOF stays distinct from a data byte of 0xFF.
      int c;
      while ((c = fgetc(f)) != EOF) {
         out.push_back((uint8)c);
      }
      fclose(f);
      return out;
   }

   // The line is the part of a descriptor entry behind the type word: the quoted name and the
   // offset in sectors. A relative name is looked up in dir. The out pointer is cleared first, so
   // a refused open can be checked to leave it null; after a success the caller must close the
   // extent.
   DiskLibError Open(const std::string &line, uint64 sectors, DiskLibObject **extent)
   {
      *extent = nullptr;
      return FlatExtentOps.Open(0, EXTENT_ACCESS_RW, line.c_str(), dir.c_str(),
                                sizeof(DiskLinkExtentNode), 0, sectors, NULL, extent);
   }

   ombrel_test::ScratchFolder scratch{"flat-test"};
   std::string dir;
   const DiskChainOpsTable *previousChain = nullptr;
};

// fileBytes is the real size of the backing file on disk, sectors the length the extent claims;
// the two disagree on purpose in some cases.
struct OpenCase {
   const char *name;
   const char *line;
   uint64 fileBytes;
   uint64 sectors;
   uint32 code;
};

class FlatOpenTest : public FlatTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(FlatOpenTest, ChecksLineAndBackingSize)
{
   const OpenCase &c = GetParam();
   WriteFile("disk-f001.vmdk", std::vector<uint8>(c.fileBytes, 0));
   DiskLibObject *extent = nullptr;
   DiskLibError err = Open(c.line, c.sectors, &extent);
   EXPECT_EQ(c.code, DISKLIB_ERROR_CODE(err));
   if (c.code == DISKLIBERR_SUCCESS) {
      ASSERT_NE(nullptr, extent);
      ExtentInfo *info = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.GetInfo(extent, &info));
      EXPECT_EQ(Path("disk-f001.vmdk"), info->fileName);
      EXPECT_EQ(c.sectors, info->capacity);
      // The size follows from the extent's length, not from the file: the empty backing file still
      // reports 8 * 512 = 4096, and so does the 5120-byte file with offset 2.
      EXPECT_EQ(c.sectors * 512, info->fileSize);
      EXPECT_EQ((uint32)EXTENT_FLAT, info->type);
      // The info and its file name are separate heap blocks, both released by the caller.
      free(info->fileName);
      free(info);
      char *name = FlatExtentOps.GetDescriptorFileName(extent);
      std::string line = c.line;
      // The returned text runs from the opening quote to the end of the line, so it includes the
      // offset and not just the name.
      EXPECT_EQ(line.substr(line.find('"')), name);
      free(name);
      EXPECT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.Close(extent));
   } else {
      EXPECT_EQ(nullptr, extent);
   }
}

// The backing must hold offset + length: 2 + 8 = 10 sectors fits 5120 bytes exactly, while 3 + 8 =
// 11 needs 5632 and is refused. An empty file is the exception and passes. The offset
// 36028797018963968 is 2^55; times 512 it is 2^64, which wraps to 0 in 64 bits, so the range has
// to be checked before multiplying. Missing quotes give a different code from a bad offset.
INSTANTIATE_TEST_SUITE_P(
   Lines, FlatOpenTest,
   testing::Values(
      OpenCase{"RelativeNameInBaseDirectory", "\"disk-f001.vmdk\" 0", 8 * 512, 8,
               DISKLIBERR_SUCCESS},
      OpenCase{"EmptyBackingFileIsAccepted", "\"disk-f001.vmdk\" 0", 0, 8, DISKLIBERR_SUCCESS},
      OpenCase{"OffsetPlusLengthFitsExactly", "\"disk-f001.vmdk\" 2", 10 * 512, 8,
               DISKLIBERR_SUCCESS},
      OpenCase{"OneByteShort", "\"disk-f001.vmdk\" 0", 8 * 512 - 1, 8, DISKLIBERR_INVALIDDISK},
      OpenCase{"OffsetPushesPastTheEnd", "\"disk-f001.vmdk\" 3", 10 * 512, 8,
               DISKLIBERR_INVALIDDISK},
      OpenCase{"NoQuotes", "disk-f001.vmdk 0", 8 * 512, 8, DISKLIBERR_INVAL},
      OpenCase{"NoOffset", "\"disk-f001.vmdk\"", 8 * 512, 8, DISKLIBERR_INVALIDDISK},
      OpenCase{"NegativeOffset", "\"disk-f001.vmdk\" -1", 8 * 512, 8, DISKLIBERR_INVALIDDISK},
      OpenCase{"OffsetBeyondByteRange", "\"disk-f001.vmdk\" 36028797018963968", 8 * 512, 8,
               DISKLIBERR_INVALIDDISK},
      OpenCase{"MissingFile", "\"other.vmdk\" 0", 8 * 512, 8, DISKLIBERR_FILENOTFOUND}),
   [](const testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

// The same absolute backing path is formatted twice. With its own directory as the base the name
// is cut to the last component; with another directory the full path stays, or the line would
// point to the wrong place. The caller frees each line.
TEST_F(FlatTest, DescriptorLineNamesTheFileBareOnlyInItsOwnDirectory)
{
   DiskLibExtentCreateParam param = {};
   std::string inside = Path("disk-flat.vmdk");
   param.backingFile = inside.c_str();
   param.type = EXTENT_FLAT;
   param.u.flat.backingFileOffset = 7;
   char *line = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.MakeDescriptorLine(&param, dir.c_str(), &line));
   EXPECT_STREQ("FLAT \"disk-flat.vmdk\" 7\n", line);
   free(line);
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.MakeDescriptorLine(&param, "/elsewhere", &line));
   EXPECT_EQ("FLAT \"" + inside + "\" 7\n", line);
   free(line);
}

// cancelAt counts reports, not sectors; the default is too large to be reached, so such a run is
// not cancelled.
struct Progress {
   std::vector<uint64> done;
   size_t cancelAt = SIZE_MAX;
};

// Returning FALSE asks the running operation to stop. With cancelAt 2 the first report gives 1 < 2
// and goes on, the second gives 2 < 2 and cancels.
Bool
Record(void *data, uint64 done, uint64 total)
{
   (void)total;
   Progress *p = (Progress *)data;
   p->done.push_back(done);
   return p->done.size() < p->cancelAt;
}

// reports lists the exact done values expected, in sectors and in order; fileBytes is the file
// size after the create.
struct CreateCase {
   const char *name;
   DiskLibAllocateType allocate;
   uint64 sectors;
   Bool cloneTarget;
   Bool fast;
   uint64 fileBytes;
   std::vector<uint64> reports;
   uint64 step = 1;   /* sectors of one progress step */
};

class FlatCreateTest : public FlatTest, public testing::WithParamInterface<CreateCase> {};

TEST_P(FlatCreateTest, FillsTheRangeInChunksWithProgress)
{
   const CreateCase &c = GetParam();
   FlatExtentSetFastZeroFill(c.fast);
   std::string path = Path("disk-flat.vmdk");
   DiskLibExtentCreateParam param = {};
   param.backingFile = path.c_str();
   param.perm = DISKLIB_PERM_RW;
   param.length = c.sectors;
   param.type = EXTENT_FLAT;
   param.u.flat.create = TRUE;
   param.u.flat.allocate = c.allocate;
   param.u.flat.cloneTarget = c.cloneTarget;

   Progress seen;
   DiskLibProgressRecord progress;
   DiskLibProgressInit(&progress, 1, Record, &seen);
   // Set after DiskLibProgressInit, which was given a placeholder total of 1, so that the total
   // and step of the case are the ones in force.
   progress.total = c.sectors;
   progress.step = c.step;   /* 1: a report after every chunk */
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.CheckCreateParams(&param));
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.Create(&param, NULL, 0, &progress));

   std::vector<uint8> bytes = ReadFile("disk-flat.vmdk");
   EXPECT_EQ(c.fileBytes, bytes.size());
   EXPECT_EQ(std::vector<uint8>(c.fileBytes, 0), bytes);
   EXPECT_EQ(c.reports, seen.done);
}

// Zeros go out in chunks of 128 sectors, so 300 sectors report 128, 256 and a short last chunk at
// 300. On demand, one sector is written at the end and the report is 1, yet the file has its full
// size. A clone target is not extended at all: no bytes and no reports.
INSTANTIATE_TEST_SUITE_P(
   Allocations, FlatCreateTest,
   testing::Values(
      CreateCase{"PreallocatedWritten", DISKLIB_ALLOC_ZERO_PRE_ALLOCATE, 300, FALSE, FALSE,
                 300 * 512, {128, 256, 300}},
      CreateCase{"PreallocatedExtended", DISKLIB_ALLOC_ZERO_PRE_ALLOCATE, 300, FALSE, TRUE,
                 300 * 512, {128, 256, 300}},
      /* Steps of four chunks: each is reported, whether zeros are written or reserved. */
      CreateCase{"PreallocatedWrittenCoarseSteps", DISKLIB_ALLOC_ZERO_PRE_ALLOCATE, 1300, FALSE,
                 FALSE, 1300 * 512, {512, 1024, 1300}, 512},
      CreateCase{"PreallocatedExtendedCoarseSteps", DISKLIB_ALLOC_ZERO_PRE_ALLOCATE, 1300, FALSE,
                 TRUE, 1300 * 512, {512, 1024, 1300}, 512},
      CreateCase{"OnDemandLastSectorOnly", DISKLIB_ALLOC_ON_DEMAND_ALLOCATE, 1000, FALSE, FALSE,
                 1000 * 512, {1}},
      CreateCase{"OnDemandCloneTargetStaysEmpty", DISKLIB_ALLOC_ON_DEMAND_ALLOCATE, 1000, TRUE,
                 FALSE, 0, {}}),
   [](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST_F(FlatTest, OnDemandCreateWritesOnlyTheLastSector)
{
   std::string path = Path("disk-flat.vmdk");
   DiskLibExtentCreateParam param = {};
   param.backingFile = path.c_str();
   param.length = 1000;
   param.type = EXTENT_FLAT;
   param.u.flat.create = TRUE;
   param.u.flat.allocate = DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
   FlatExtentSetFastZeroFill(FALSE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.Create(&param, NULL, 0, NULL));
   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   // The last of the 1000 sectors is number 999 and starts at 999 * 512 = 511488.
   EXPECT_EQ(511488 + 512, st.st_size);
   // st_blocks counts 512-byte units really allocated. The 64 KiB bound leaves room for the file
   // system's own block size, yet is far below the 512000 bytes of a full fill.
   EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "more than the last sector was written";
}

TEST_F(FlatTest, CancelledOrRefusedCreateLeavesNoNewFile)
{
   std::string path = Path("disk-flat.vmdk");
   DiskLibExtentCreateParam param = {};
   param.backingFile = path.c_str();
   param.length = 1024;
   param.type = EXTENT_FLAT;
   param.u.flat.create = TRUE;
   param.u.flat.allocate = DISKLIB_ALLOC_ZERO_PRE_ALLOCATE;

   // The second round also relies on the first having removed its file: a leftover would make
   // Create refuse at once instead of reaching the cancel in the second report.
   for (Bool fast : {FALSE, TRUE}) {
      FlatExtentSetFastZeroFill(fast);
      Progress seen;
      seen.cancelAt = 2;
      DiskLibProgressRecord progress;
      DiskLibProgressInit(&progress, 1024, Record, &seen);
      progress.step = 128;
      EXPECT_EQ(DISKLIBERR_CANCELLED,
                DISKLIB_ERROR_CODE(FlatExtentOps.Create(&param, NULL, 0, &progress)));
      EXPECT_EQ(2u, seen.done.size());
      EXPECT_NE(0, access(path.c_str(), F_OK)) << "fast=" << fast;
   }

   /* An existing file is never overwritten by a create, nor removed by its failure. */
   WriteFile("disk-flat.vmdk", std::vector<uint8>(512, 0xAB));
   EXPECT_TRUE(DISKLIB_FAILED(FlatExtentOps.Create(&param, NULL, 0, NULL)));
   EXPECT_EQ(std::vector<uint8>(512, 0xAB), ReadFile("disk-flat.vmdk"));
}

// Offset 10 plus length 20 asks for 30 sectors and the file has 15, so sectors 15 to 29 are added
// as zeros. Sectors 10 to 14 already belong to the extent and must keep their 0xAB.
TEST_F(FlatTest, ExistingShortFileIsFilledOnlyBehindItsDataUpToOffsetPlusLength)
{
   std::string path = Path("disk-flat.vmdk");
   DiskLibExtentCreateParam param = {};
   param.backingFile = path.c_str();
   param.length = 20;
   param.type = EXTENT_FLAT;
   param.u.flat.create = FALSE;
   param.u.flat.backingFileOffset = 10;
   param.u.flat.allocate = DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
   for (Bool fast : {FALSE, TRUE}) {
      // Cuts the file back to 15 sectors, since the previous round left it at 30.
      WriteFile("disk-flat.vmdk", std::vector<uint8>(15 * 512, 0xAB));
      FlatExtentSetFastZeroFill(fast);
      param.u.flat.allocate = fast ? DISKLIB_ALLOC_ZERO_PRE_ALLOCATE
                                   : DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
      ASSERT_EQ(DISKLIBERR_SUCCESS, FlatExtentOps.Create(&param, NULL, 0, NULL));
      std::vector<uint8> bytes = ReadFile("disk-flat.vmdk");
      ASSERT_EQ(30u * 512, bytes.size());
      std::vector<uint8> expect(15 * 512, 0xAB);
      expect.resize(30 * 512, 0);
      EXPECT_EQ(expect, bytes);
   }
}

TEST_F(FlatTest, DataLandsBehindTheBackingOffsetAlsoBeyondFourGiB)
{
   /* Two extents: a small one behind an offset, and one addressed beyond 2^32 bytes. */
   const uint64 bigSectors = 10485760;   /* 5 GiB, sparse on disk */
   std::string small = Path("small.bin");
   std::string big = Path("big.bin");
   WriteFile("small.bin", {});
   WriteFile("big.bin", {});
   // Extends the empty file to offset 3 plus length 8, the least that the size check at open
   // accepts for a file that is not empty.
   ASSERT_EQ(0, truncate(small.c_str(), (3 + 8) * 512));
   ASSERT_EQ(0, truncate(big.c_str(), (off_t)bigSectors * 512));
   std::string desc = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\n\n"
                      "RW 8 FLAT \"small.bin\" 3\n"
                      "RW " + std::to_string(bigSectors) + " FLAT \"big.bin\" 0\n\n"
                      "ddb.adapterType = \"ide\"\n";
   FILE *f = fopen(Path("disk.vmdk").c_str(), "w");
   ASSERT_NE(nullptr, f);
   fputs(desc.c_str(), f);
   fclose(f);

   DiskLibHandle handle = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path("disk.vmdk").c_str(), 0, NULL, &handle));
   std::vector<uint8> a(512, 0x11);
   std::vector<uint8> b(512, 0x22);
   // The first extent covers disk sectors 0 to 7, so this is sector 9000000 of big.bin, at byte
   // 4608000000 and thus above 2^32 = 4294967296.
   const uint64 far = 8 + 9000000;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, 1, 1, a.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(handle, far, 1, b.data(), NULL, NULL));
   std::vector<uint8> back(512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(handle, far, 1, back.data(), NULL, NULL));
   EXPECT_EQ(b, back);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));

   // The files are read directly, after the close, because a write and a read that shared the same
   // wrong offset would still agree with each other. Disk sector 1 must be at sector 3 + 1 of
   // small.bin, byte 2048.
   int fd = open(small.c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(512, pread(fd, back.data(), 512, (3 + 1) * 512));
   close(fd);
   EXPECT_EQ(a, back);
   fd = open(big.c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   // The cast comes before the multiplication, as 9000000 * 512 does not fit a 32-bit int.
   ASSERT_EQ(512, pread(fd, back.data(), 512, (off_t)9000000 * 512));
   close(fd);
   EXPECT_EQ(b, back);
}

} // namespace

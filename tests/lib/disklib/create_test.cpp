/*
 * Disk creation: extent names and the split rule, the four create types the importer uses
 * end to end (files, final descriptor text, data written through the library as another
 * program reads it), the free-space check, refusals, and what a failed create leaves.
 *
 * qemu-img is the outside reader; without the qemu tools those checks are skipped, except under
 * CI=true.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/create.h"
#include "disklib/flat.h"
#include "disklib/link.h"
#include "diskFolderTest.h"
#include "support/qemuTools.h"

namespace {

// Tests disk creation from its parts up to whole disks. Extent naming and splitting are called
// directly and need no files; the rest goes through DiskLib_Create in a folder of its own and is
// judged by the directory listing, the descriptor text and the data. Two parameterized fixtures
// run tables of create types and of refused requests. Tests shrink the split sizes in the
// library's options or install a free-space function to reach large-disk behaviour with small
// files. Names returned by the library are heap strings that the caller frees.
std::string
Name(char *text)
{
   std::string out = text != nullptr ? text : "<null>";
   free(text);
   return out;
}

TEST(ExtentNames, FollowStemKindNumberAndExtension)
{
   // The index counts from zero and the name from one, padded to three digits but not cut: 11
   // gives 012 and 999 gives 1000. An index of -1 leaves the number out. The suffix goes before
   // the last dot of the file name; a dot in a folder name does not count, so dir.d/disk gets it
   // at the end.
   struct Case {
      const char *base;
      int index;
      const char *kind;
      const char *expected;
   } cases[] = {
      {"dir/disk.vmdk", 0, "s", "dir/disk-s001.vmdk"},
      {"dir/disk.vmdk", 11, "f", "dir/disk-f012.vmdk"},
      {"dir/disk.vmdk", 999, "s", "dir/disk-s1000.vmdk"},
      {"dir/disk.vmdk", -1, "flat", "dir/disk-flat.vmdk"},
      {"dir/disk.vmdk", -1, "pt", "dir/disk-pt.vmdk"},
      {"dir.d/disk", 0, "s", "dir.d/disk-s001"},
      {"disk.new.vmdk", 1, "f", "disk.new-f002.vmdk"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, Name(DiskLibMakeExtentFileName(c.base, c.index, c.kind)))
         << c.base << " " << c.index << " " << c.kind;
   }

   // Legacy names follow another rule. The first extent keeps the base name, and later ones get a
   // two-digit number before the first dot of the whole path, so disk.dsk.REDO becomes
   // disk-02.dsk.REDO and even a dot in a folder name is taken.
   struct Legacy {
      const char *base;
      int index;
      const char *expected;
   } legacy[] = {
      {"disk.dsk", 0, "disk.dsk"},
      {"disk.dsk", 1, "disk-02.dsk"},
      {"disk.dsk", 4, "disk-05.dsk"},
      {"disk.dsk.REDO", 1, "disk-02.dsk.REDO"},
      {"vm.d/disk", 1, "vm-02.d/disk"},
      {"disk", 1, "disk-02"},
   };
   for (const Legacy &c : legacy) {
      EXPECT_EQ(c.expected, Name(DiskLibLegacyExtentName(c.base, c.index))) << c.base;
   }
}

TEST(SplitExtents, LengthsFillTheCapacityWithFullExtentsFirst)
{
   ASSERT_TRUE(DiskLib_Init());
   // Full extent lengths in sectors, both under the 4194304 sectors of 2 GiB: a sparse extent
   // stays 2048 sectors below, a flat one 512.
   const uint64 S = 0x3FF800;
   const uint64 F = 0x3FFE00;
   // The last extent takes exactly what is left, without rounding to a grain: 2 * S + 1 gives a
   // third extent of one sector, while 2 * S gives no empty third one.
   struct Case {
      Bool sparse;
      uint64 capacity;
      std::vector<uint64> lengths;
   } cases[] = {
      {TRUE, 2 * S, {S, S}},
      {TRUE, 2 * S + 1, {S, S, 1}},
      {TRUE, 1, {1}},
      {FALSE, 2 * F, {F, F}},
      {FALSE, F + 5, {F, 5}},
   };
   for (const Case &c : cases) {
      int count = 0;
      DiskLibExtentCreateParam *extents =
         c.sparse ? DiskLibSplitSparseExtents("d/disk.vmdk", c.capacity, 128, 0, &count)
                  : DiskLibSplitFlatExtents("d/disk.vmdk", c.capacity, FALSE, FALSE, &count);
      // Stops here on a wrong count, since the loop below indexes the expected lengths by it.
      ASSERT_EQ(c.lengths.size(), (size_t)count);
      for (int i = 0; i < count; i++) {
         EXPECT_EQ(c.lengths[i], extents[i].length);
         char expected[64];
         snprintf(expected, sizeof expected, "d/disk-%s%03d.vmdk", c.sparse ? "s" : "f", i + 1);
         EXPECT_STREQ(expected, extents[i].backingFile);
         if (c.sparse) {
            EXPECT_EQ(EXTENT_SPARSE, extents[i].type);
            // No room for an embedded descriptor, because a split disk keeps its descriptor in a
            // separate file.
            EXPECT_EQ(0u, extents[i].u.sparse.embeddedDescSize);
            EXPECT_EQ(128u, extents[i].u.sparse.grainSize);
         } else {
            EXPECT_EQ(EXTENT_FLAT, extents[i].type);
            // The split was asked for without preallocation, which must arrive here as allocation
            // on demand.
            EXPECT_EQ(DISKLIB_ALLOC_ON_DEMAND_ALLOCATE, extents[i].u.flat.allocate);
            EXPECT_TRUE(extents[i].u.flat.create);
         }
      }
      // The list is released with the count the split returned.
      DiskLibFreeExtentList(extents, count);
   }
   DiskLib_Exit();
}

class CreateTest : public disklibtest::DiskFolderTest {
protected:
   void TearDown() override
   {
      // A test's free-space function must not stay installed for the next test.
      DiskLibSetFreeSpaceFunc(NULL);
      DiskFolderTest::TearDown();
   }

   /* name and size of every entry of the directory, sorted. */
   std::vector<std::pair<std::string, int64>> Listing() const
   {
      std::vector<std::pair<std::string, int64>> out;
      for (const std::string &name : Files()) {
         struct stat st;
         EXPECT_EQ(0, lstat(Path(name).c_str(), &st));
         // A directory is listed with -1 instead of a size, so one left behind still shows up as
         // an entry. lstat describes a symbolic link itself, so a dangling one would be listed
         // too.
         out.emplace_back(name, S_ISDIR(st.st_mode) ? -1 : (int64)st.st_size);
      }
      return out;
   }

   // Tells an unopened disk from a missing key by two different marker strings; a missing key is a
   // successful call with a null value.
   std::string DBValue(const std::string &path, const char *key)
   {
      DiskLibHandle h = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h));
      // An assertion that returns cannot be used in a function with a result, so the failed open
      // is handled by hand.
      if (h == nullptr) {
         return "<no disk>";
      }
      char *value = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(h, key, &value));
      std::string out = value != nullptr ? value : "<none>";
      free(value);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      return out;
   }

};

// Returns standard output and error together for use in failure messages. The status is the exit
// code, or -1 when the command did not start or was ended by a signal.
std::string
RunCommand(const std::string &command, int *status)
{
   std::string out;
   FILE *p = popen((command + " 2>&1").c_str(), "r");
   char buffer[4096];
   size_t n;
   // Reads to the end before pclose, so a command with long output is not cut off by a closed
   // pipe.
   while (p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0) {
      out.append(buffer, n);
   }
   int rc = p != nullptr ? pclose(p) : -1;
   *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
   return out;
}

std::string
ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

/* The descriptor text with its content ID masked. */
std::string
MaskCID(const std::string &text)
{
   // The newline in front keeps parentCID from matching. Just eight lower-case hex digits are
   // masked, so an ID in another form stays in the text and fails the comparison.
   return std::regex_replace(text, std::regex("\nCID=[0-9a-f]{8}\n"), "\nCID=<cid>\n");
}

// The files must be given in sorted order, as they are compared with the sorted listing one by
// one, and the extent lengths must add up to the capacity of 5000 sectors used by the test.
struct TypeCase {
   const char *name;
   DiskLibCreateType type;
   std::vector<std::pair<std::string, int64>> files;   /* -1: any size */
   const char *descriptorFile;                          /* where the text lives */
   std::vector<std::pair<std::string, uint64>> extents; /* name, sectors */
};

// The end of the expected descriptor for a disk of 5000 sectors. A cylinder has 63 * 16 = 1008
// sectors, so there are 5000 / 1008 = 4 whole cylinders; another capacity needs other text.
const char *const kTail =
   "\n"
   "# The Disk Data Base \n"
   "#DDB\n"
   "\n"
   "ddb.adapterType = \"ide\"\n"
   "ddb.geometry.sectors = \"63\"\n"
   "ddb.geometry.heads = \"16\"\n"
   "ddb.geometry.cylinders = \"4\"\n";

class CreateTypeTest : public CreateTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(CreateTypeTest, MakesItsFilesAndAnotherReaderSeesTheData)
{
   const TypeCase &c = GetParam();
   /* Small split sizes show the split rule on a disk of a few megabytes. */
   DiskLibGetOptions()->sparseSplitSize = 2048;
   // 5000 sectors then split into 2048, 2048 and 904.
   DiskLibGetOptions()->flatSplitSize = 2048;
   const uint64 capacity = 5000;
   std::string path = Path("disk.vmdk");
   DiskLibCreateParam p = Request(c.type, path, capacity);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));

   auto listing = Listing();
   ASSERT_EQ(c.files.size(), listing.size());
   for (size_t i = 0; i < listing.size(); i++) {
      EXPECT_EQ(c.files[i].first, listing[i].first);
      // Files that hold metadata have no fixed size in the table; flat extents must have their
      // full length at once.
      if (c.files[i].second >= 0) {
         EXPECT_EQ(c.files[i].second, listing[i].second) << listing[i].first;
      }
   }

   std::string text = ReadText(Path(c.descriptorFile));
   // A single sparse file has no text file of its own. Its first sector is the header, which is
   // skipped, and the zero padding after the text is cut off, so the same comparison serves all
   // types.
   if (c.type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
      /* The embedded area: from sector 1, up to its padding. */
      text = text.substr(512);
      text = text.substr(0, text.find('\0'));
   }
   std::string expected = std::string("# Disk DescriptorFile\nversion=1\nCID=<cid>\n"
                                      "parentCID=ffffffff\ncreateType=\"") +
                          c.name + "\"\n\n# Extent description\n";
   for (const auto &e : c.extents) {
      const char *kind = c.type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT ||
                                 c.type == DISKLIB_CREATETYPE_TWOGBMAX_FLAT
                            ? "FLAT"
                            : "SPARSE";
      // Flat extent lines end with an offset into the file, here 0; sparse lines have none.
      expected += "RW " + std::to_string(e.second) + " " + kind + " \"" + e.first + "\"" +
                  (kind[0] == 'F' ? " 0" : "") + "\n";
   }
   expected += kTail;
   EXPECT_EQ(expected, MaskCID(text));

   /* Data across the extent boundaries and at the last sector, also written to a raw copy. */
   std::vector<uint8> raw(capacity * 512, 0);
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   // Each write is 16 sectors: 2040-2055 crosses the boundary at 2048, 4090-4105 the one at 4096,
   // and 4984-4999 ends with the disk.
   for (uint64 start : {(uint64)0, (uint64)2040, (uint64)4090, capacity - 16}) {
      std::vector<uint8> data(16 * 512);
      for (size_t i = 0; i < data.size(); i++) {
         // The start sector is part of the pattern, so data that landed at another write's place
         // is noticed: the four writes begin with bytes 1, 249, 251 and 121.
         data[i] = (uint8)(start + i * 7 + 1);
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, start, 16, data.data(), NULL, NULL));
      std::copy(data.begin(), data.end(), raw.begin() + start * 512);
   }
   // Closed before the outside reader opens the files, so that it sees the finished disk.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   {
      // Made only after the listing was compared, where it would count as an extra file. The block
      // closes the stream, so the file is complete before it is compared.
      std::ofstream out(Path("reference.raw"), std::ios::binary);
      out.write((const char *)raw.data(), raw.size());
   }

   // The checks above need just the library, so they come first and still run where the tools are
   // absent.
   OMBREL_REQUIRE_QEMU();
   int status = 0;
   std::string out = RunCommand("qemu-img check -f vmdk '" + path + "'", &status);
   EXPECT_EQ(0, status) << out;
   // Compares the whole disk, so sectors that were never written must read as zeros too.
   out = RunCommand("qemu-img compare -f vmdk -F raw '" + path + "' '" + Path("reference.raw") + "'",
             &status);
   EXPECT_EQ(0, status) << out;
   out = RunCommand("qemu-img info --output=json '" + path + "'", &status);
   ASSERT_EQ(0, status) << out;
   EXPECT_NE(std::string::npos,
             out.find(std::string("\"create-type\": \"") + c.name + "\"")) << out;
   EXPECT_NE(std::string::npos,
             out.find("\"virtual-size\": " + std::to_string(capacity * 512))) << out;
   for (const auto &e : c.extents) {
      // The size must stand directly before the file name, which ties it to that extent: the last
      // split extent has 904 * 512 = 462848 bytes.
      std::regex extent("\"virtual-size\": " + std::to_string(e.second * 512) +
                        ",\\s*\"filename\": \"" + Path(e.first) + "\"");
      EXPECT_TRUE(std::regex_search(out, extent)) << e.first << "\n" << out;
   }
}

// In the file lists a name with a dash comes before disk.vmdk, because a dash sorts before a dot.
// The case name is also the create type expected in the descriptor and in the tool's output.
INSTANTIATE_TEST_SUITE_P(
   ImporterTypes, CreateTypeTest,
   testing::Values(
      TypeCase{"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
               {{"disk.vmdk", -1}}, "disk.vmdk", {{"disk.vmdk", 5000}}},
      TypeCase{"monolithicFlat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
               {{"disk-flat.vmdk", 5000 * 512}, {"disk.vmdk", -1}}, "disk.vmdk",
               {{"disk-flat.vmdk", 5000}}},
      TypeCase{"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE,
               {{"disk-s001.vmdk", -1}, {"disk-s002.vmdk", -1}, {"disk-s003.vmdk", -1},
                {"disk.vmdk", -1}},
               "disk.vmdk",
               {{"disk-s001.vmdk", 2048}, {"disk-s002.vmdk", 2048}, {"disk-s003.vmdk", 904}}},
      TypeCase{"twoGbMaxExtentFlat", DISKLIB_CREATETYPE_TWOGBMAX_FLAT,
               {{"disk-f001.vmdk", 2048 * 512}, {"disk-f002.vmdk", 2048 * 512},
                {"disk-f003.vmdk", 904 * 512}, {"disk.vmdk", -1}},
               "disk.vmdk",
               {{"disk-f001.vmdk", 2048}, {"disk-f002.vmdk", 2048}, {"disk-f003.vmdk", 904}}}),
   [](const testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

TEST_F(CreateTest, ContentIDsDifferAndOnlyThinFlatDisksSayThinProvisioned)
{
   std::string a = Path("a.vmdk");
   std::string b = Path("b.vmdk");
   std::string c = Path("c.vmdk");
   DiskLibCreateParam pa = Request(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, a, 2048);
   // Disk a is a single flat file allocated on demand, b is split flat without preallocation and c
   // keeps the allocation of the standard request. Only a carries the database entry; b does not,
   // although it is not preallocated either.
   pa.u.flat.allocate = DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
   DiskLibCreateParam pb = Request(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, b, 2048);
   pb.u.splitFlat.preallocate = FALSE;
   DiskLibCreateParam pc = Request(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, c, 2048);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&pa, NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&pb, NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&pc, NULL, NULL));
   EXPECT_EQ("1", DBValue(a, "thinProvisioned"));
   EXPECT_EQ("<none>", DBValue(b, "thinProvisioned"));
   EXPECT_EQ("<none>", DBValue(c, "thinProvisioned"));

   // Disks a and b are created back to back, so their IDs must differ even when little time lies
   // between them.
   uint32 cids[2];
   int i = 0;
   for (const std::string &path : {a, b}) {
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h));
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(DISKLIB_CID_NOPARENT, info->parentCID);
      cids[i++] = info->CID;
      DiskLib_FreeInfo(info);
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }
   EXPECT_NE(cids[0], cids[1]);
}

// One request and the code it must answer. The code may also be success, which pins the accepted
// side of a limit.
struct Refusal {
   const char *name;
   DiskLibCreateType type;
   DiskLibAdapterType adapter;
   uint64 capacity;
   uint32 code;
};

class CreateRefusalTest : public CreateTest, public testing::WithParamInterface<Refusal> {};

TEST_P(CreateRefusalTest, AnswersItsErrorAndCreatesNothing)
{
   const Refusal &c = GetParam();
   std::string path = Path("disk.vmdk");
   DiskLibCreateParam p = Request(c.type, path, c.capacity);
   // Replaces the adapter of the standard request, so a case can also ask for a number outside the
   // valid range.
   p.adapterType = c.adapter;
   EXPECT_EQ(c.code, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
   // An accepted request does leave files, so just the refused ones require an empty folder.
   if (c.code != DISKLIBERR_SUCCESS) {
      EXPECT_TRUE(Listing().empty());
   }
}

// The limits are tested at their edges: adapters 0 and 5 lie on either side of the valid 1 to 4,
// and 1007 sectors are one short of a cylinder of 63 * 16 = 1008, which is accepted. Some types
// are invalid, others are known but not supported, and the two have different codes.
INSTANTIATE_TEST_SUITE_P(
   Requests, CreateRefusalTest,
   testing::Values(
      Refusal{"UnnamedType15", 15, DISKLIB_ADAPTER_IDE, 2048, DISKLIBERR_INVAL},
      Refusal{"TypeAbove19", 20, DISKLIB_ADAPTER_IDE, 2048, DISKLIBERR_INVAL},
      Refusal{"LegacyPlain", DISKLIB_CREATETYPE_LEGACY_PLAIN, DISKLIB_ADAPTER_IDE, 2048,
              DISKLIBERR_INVAL},
      Refusal{"ArfsLegacy", DISKLIB_CREATETYPE_ARFS_LEGACY, DISKLIB_ADAPTER_IDE, 2048,
              DISKLIBERR_NOTSUPPORTED},
      Refusal{"ArfsLegacySparse", DISKLIB_CREATETYPE_ARFS_LEGACY_SPARSE, DISKLIB_ADAPTER_IDE,
              2048, DISKLIBERR_NOTSUPPORTED},
      Refusal{"NoAdapter", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, 2048, DISKLIBERR_INVAL},
      Refusal{"AdapterAbove4", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 5, 2048,
              DISKLIBERR_INVAL},
      Refusal{"BelowOneCylinder", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_ADAPTER_IDE,
              1007, DISKLIBERR_INVAL},
      Refusal{"OneCylinder", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_ADAPTER_IDE, 1008,
              DISKLIBERR_SUCCESS}),
   [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(CreateTest, NullRequestAndKeylessEncryptionAreRefused)
{
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskLib_Create(NULL, NULL, NULL)));
   std::string path = Path("disk.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 2048);
   DiskLibEncryptParam enc = {};
   enc.encrypt = TRUE;
   // The pointer only has to be non-null. It points at the parameter record itself, which is no
   // cipher, so this works only as long as the missing key ring is refused before the cipher is
   // used.
   enc.cipher = (const struct CryptoCipher *)&enc;   /* any cipher: the ring is checked next */
   p.encryption = &enc;
   EXPECT_EQ(DISKLIBERR_NOKEY, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
   EXPECT_TRUE(Listing().empty());
}

uint64 gFreeBytes = 0;

// Gives the same answer for every path, so the amount does not depend on the real disk under the
// test folder.
uint64
FakeFreeSpace(const char *path)
{
   (void)path;
   return gFreeBytes;
}

TEST_F(CreateTest, FreeSpaceMustCoverTheNeedPlusTheReserve)
{
   DiskLibSetFreeSpaceFunc(FakeFreeSpace);
   std::string path = Path("disk.vmdk");
   /* 2048 sectors of extent and one of descriptor, on one file system, plus 8192. */
   const uint64 need = 2048 + 1 + 8192;
   // The need is 2048 + 1 + 8192 = 10241 sectors, or 5243392 bytes. One byte less must be refused,
   // before any file is made.
   gFreeBytes = need * 512 - 1;
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, path, 2048);
   EXPECT_EQ(DISKLIBERR_NOSPACE, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
   EXPECT_TRUE(Listing().empty());
   // Exactly the need is enough; the limit itself is accepted. The refused attempt left nothing,
   // so the same path can be used again.
   gFreeBytes = need * 512;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
}

Bool
CancelAt(void *data, uint64 done, uint64 total)
{
   (void)total;
   // Goes on while the progress is below the limit that data points to, and cancels at the first
   // report that reaches it.
   return done < *(uint64 *)data;
}

TEST_F(CreateTest, CancelledCreateLeavesNoFileAndNoLock)
{
   // The extents are 2048, 2048 and 904 sectors long, so the stop at 3000 falls between 2048 and
   // 4096.
   DiskLibGetOptions()->flatSplitSize = 2048;
   std::string path = Path("disk.vmdk");
   // Runs with the fast zero fill off and on, as both must honour a cancel. Both rounds use the
   // same path, so a file left by the first would also disturb the second.
   for (Bool fast : {FALSE, TRUE}) {
      FlatExtentSetFastZeroFill(fast);
      /* Stops in the second extent, after the first one is complete. */
      uint64 stopAt = 3000;
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, path, 5000);
      EXPECT_EQ(DISKLIBERR_CANCELLED, DISKLIB_ERROR_CODE(DiskLib_Create(&p, CancelAt, &stopAt)));
      // Covers the finished first extent, the partial second one, the descriptor and the locks.
      EXPECT_TRUE(Listing().empty()) << Listing().size() << " entries left, fast=" << fast;
   }
}

TEST_F(CreateTest, ExistingDescriptorIsKeptAndNothingElseIsMade)
{
   std::string path = Path("disk.vmdk");
   {
      // The block closes the stream, so the text is in the file before the create runs.
      std::ofstream out(path);
      out << "mine";
   }
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, path, 2048);
   EXPECT_EQ(DISKLIBERR_FILEEXISTS, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
   EXPECT_EQ("mine", ReadText(path));
   // Besides the old content, the count shows that no extent file and no lock remain next to it.
   EXPECT_EQ(1u, Listing().size());
}

// There is nothing to compare: the test passes when each dump returns. It covers an extent with a
// legacy record, extents without one, an adapter and a create type outside the named values, and a
// null request.
TEST_F(CreateTest, DumpTakesEveryRequestIncludingTypesOutsideTheTable)
{
   DiskLibLegacyMagic magic = {};
   magic.driveType = "ide";
   DiskLibExtentCreateParam extents[3] = {};
   extents[0].type = EXTENT_SPARSE;
   extents[0].u.sparse.legacyMagic = &magic;
   extents[1].type = EXTENT_FLAT;
   extents[2].type = EXTENT_ARFS;
   DiskLibCreateParam p = {};
   p.adapterType = 9;
   p.createType = DISKLIB_CREATETYPE_CUSTOM;
   p.u.custom.numExtents = 3;
   p.u.custom.extents = extents;
   DiskLib_DumpCreateParam(&p);
   // The union still holds the custom extent list, but the type no longer says so.
   p.createType = 42;
   DiskLib_DumpCreateParam(&p);
   DiskLib_DumpCreateParam(NULL);
}

} // namespace

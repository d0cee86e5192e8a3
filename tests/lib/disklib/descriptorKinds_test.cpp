/*
 * The descriptor kinds other than text: legacy text descriptors (plain disk and raw device)
 * read and rewritten, their extent-line splitter, the legacy write of an incomplete
 * description, and the one-extent kinds that this product refuses.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/ddb.h"
#include "disklib/descriptor.h"
#include "disklib/descriptorOther.h"
#include "disklib/deviceCreate.h"
#include "disklib/legacySparse.h"
#include "disklib/link.h"
#include "support/disk/fakeDisk.h"
#include "support/scratchFolder.h"

// Runs the legacy descriptor code on small texts written to a scratch folder and compares the
// extent list, the ddb keys and the log with what each text should give. The fixture swaps the
// library-wide chain and extent tables for the real ones and puts the old ones back, so its tests
// rely on set-up and tear-down running in pairs. Cases sit in tables that a loop feeds through one
// open or parse call. The raw device test also replaces the device probe layer, which lets it
// describe a disk the machine does not have.
extern const ExtentOps SparseExtentOps;
extern const ExtentOps FlatExtentOps;

namespace {

class DescriptorKindsTest : public testing::Test {
protected:
   void SetUp() override
   {
      // Path() and Write() build on dir, so it is set before the assertion that can end SetUp
      // early.
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      // Each setter returns the table it replaces; that value is kept because TearDown has to hand
      // it back.
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
      previousFlat = DiskLinkSetExtentOps(EXTENT_FLAT, &FlatExtentOps);
   }
   void TearDown() override
   {
      // The tables go back in the reverse order of SetUp, and the library is shut down only after
      // that.
      DiskLinkSetExtentOps(EXTENT_FLAT, previousFlat);
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }
   std::string Path(const std::string &name) const { return dir + "/" + name; }
   // The stream is a temporary that dies at the end of its statement, so the text is flushed and
   // the file closed before the path is returned. Truncation lets a loop reuse one name without
   // leftovers from a longer text.
   std::string Write(const std::string &name, const std::string &text) const
   {
      std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
      return Path(name);
   }
   // Binary mode keeps line ends as they are, which matters for the byte-exact comparisons. A file
   // that cannot be opened reads as an empty string.
   static std::string Slurp(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   ombrel_test::ScratchFolder scratch{"dkinds-test"};
   std::string dir;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
   const ExtentOps *previousFlat = nullptr;
};

TEST_F(DescriptorKindsTest, LegacyTypeIsJudgedByTheFirst22Lines)
{
   std::string filler;
   for (int i = 0; i < 22; i++) {
      filler += "# comment\n";
   }
   // DRIVETYPE without DEVICE means a plain disk and DEVICE without DRIVETYPE a raw device. Both
   // together, or neither of them, is not a legacy text, and ACCESS lines alone do not make one.
   struct Case {
      std::string text;
      bool legacy;
      bool plainDisk;
   } cases[] = {
      {"DRIVETYPE ide\nACCESS a 0 10\n", true, true},
      {"DEVICE /dev/x\nACCESS 0 9\n", true, false},
      {"DEVICE /dev/x\nDRIVETYPE ide\n", false, false},
      {"ACCESS a 0 10\n", false, false},
      {filler + "DRIVETYPE ide\n", false, false},
      {"drivetype ide\n", false, false},   /* case-sensitive */
   };
   for (const Case &c : cases) {
      std::string path = Write("probe", c.text);
      FILE *file = fopen(path.c_str(), "r");
      ASSERT_NE(nullptr, file);
      // Starts as the opposite of the expected answer, so the check below passes only if the call
      // really stores a value.
      Bool plainDisk = !c.plainDisk;
      EXPECT_EQ(c.legacy, (bool)DescriptorGetLegacyType(file, &plainDisk)) << c.text;
      // For a text that is not legacy the plain-disk answer has no meaning and is left unchecked.
      if (c.legacy) {
         EXPECT_EQ(c.plainDisk, (bool)plainDisk) << c.text;
      }
      fclose(file);
   }
}

TEST(DescriptorLegacyLine, SplitsPermissionNameAndNumbers)
{
   // The splitter does not compare the two numbers: "100 50" passes, since their meaning depends
   // on the caller (start and count for a plain disk, first and last sector for a raw device).
   // With wantName false the numbers follow the permission directly, as in "NO_ACCESS 100 199". A
   // null reason belongs to the rows that succeed.
   struct Case {
      const char *line;
      bool wantName;
      bool ok;
      const char *perm;
      const char *name;
      int64 first, second;
      const char *reason;
   } cases[] = {
      {"ACCESS \"a b.dsk\" 0 100", true, true, "ACCESS", "a b.dsk", 0, 100, nullptr},
      {"RDONLY\tplain.dsk  100\t50", true, true, "RDONLY", "plain.dsk", 100, 50, nullptr},
      {"NO_ACCESS 100 199", false, true, "NO_ACCESS", nullptr, 100, 199, nullptr},
      {"ACCESS", true, false, nullptr, nullptr, 0, 0, "Perm Line Error"},
      {"ACCESS \"open 0 1", true, false, nullptr, nullptr, 0, 0, "FileName error"},
      {"ACCESS name", true, false, nullptr, nullptr, 0, 0, "FileName error"},
      {"ACCESS name 5", true, false, nullptr, nullptr, 0, 0, "FirstSecond error"},
   };
   for (const Case &c : cases) {
      // The capture lives for one row, so a message is looked for among those of its own line.
      fakedisk::LogCapture log;
      char *perm = nullptr;
      char *name = nullptr;
      int64 first = -1;
      int64 second = -1;
      Bool ok = DescriptorParseLegacyExtentLine(c.line, c.wantName, &perm,
                                                c.wantName ? &name : nullptr, &first, &second);
      // Fatal on a mismatch, because the checks below choose what to compare by the expected
      // result and would read strings that were never set.
      ASSERT_EQ(c.ok, (bool)ok) << c.line;
      if (c.ok) {
         EXPECT_STREQ(c.perm, perm) << c.line;
         if (c.wantName) {
            EXPECT_STREQ(c.name, name) << c.line;
         }
         EXPECT_EQ(c.first, first);
         EXPECT_EQ(c.second, second);
      } else {
         EXPECT_EQ(nullptr, perm);
         EXPECT_TRUE(log.Contains(c.reason)) << c.line;
      }
      // The caller owns both strings. After a refused line, or when no name was asked for, free()
      // simply gets a null pointer.
      free(perm);
      free(name);
   }
   // Permission and numbers are valid here, so the name of 1025 characters is the only thing left
   // to refuse.
   std::string longName = "ACCESS " + std::string(1025, 'n') + " 0 1";
   char *perm = nullptr;
   char *name = nullptr;
   int64 a, b;
   fakedisk::LogCapture log;
   EXPECT_FALSE(DescriptorParseLegacyExtentLine(longName.c_str(), TRUE, &perm, &name, &a, &b));
   EXPECT_TRUE(log.Contains("MaxPath error"));
}

TEST_F(DescriptorKindsTest, PlainDiskOpensItsFlatFilesAndRewritesItsVersionLines)
{
   // Each file holds 150 sectors of 512 bytes, room enough for the 100 and 50 sectors that the two
   // extent lines claim.
   for (const char *name : {"a b.dsk", "c.dsk"}) {
      std::ofstream(Path(name), std::ios::binary) << std::string(150 * 512, '\x3c');
   }
   // The second extent starts at 100, just where the first one ends, and 100 + 50 gives the
   // CAPACITY of 150. The blank line and the last comment are there to show that the rewrite keeps
   // them.
   std::string text = "#vm|VERSION 3\n"
                      "DRIVETYPE scsi\n"
                      "CYLINDERS 100\nHEADS 16\nSECTORS 63\n"
                      "CAPACITY 150\n"
                      "\n"
                      "ACCESS \"" + Path("a b.dsk") + "\" 0 100\n"
                      "RDONLY " + Path("c.dsk") + " 100 50\n"
                      "# trailing comment\n";
   std::string path = Write("plain.dsk", text);

   Descriptor *d = Descriptor_New(path.c_str());
   DiskLibObject *first = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenLegacyText(d, 0, &first));
   EXPECT_EQ(DISKLIB_CREATETYPE_LEGACY_PLAIN, d->createType);
   EXPECT_EQ(DISKLIB_CID_NOPARENT, d->parentCID);
   // Must be fatal, as the lines below index both extents.
   ASSERT_EQ(2, d->extentCount);
   EXPECT_EQ(EXTENT_FLAT, d->extents[0].type);
   EXPECT_EQ(EXTENT_ACCESS_RW, d->extents[0].access);
   EXPECT_EQ(100u, d->extents[0].sectors);
   // The file info is the quoted name, the offset in the file and a closing blank; the quotes keep
   // the space in "a b.dsk" from splitting the name.
   EXPECT_EQ("\"" + Path("a b.dsk") + "\" 0 ", d->extents[0].fileInfo);
   EXPECT_EQ(EXTENT_ACCESS_RDONLY, d->extents[1].access);
   EXPECT_EQ(50u, d->extents[1].sectors);
   // The descriptor lines end up as ddb keys: scsi becomes the adapter type buslogic, and the
   // version line supplies virtualHWVersion. DDB_Get hands out a string that the caller frees.
   for (auto kv : {std::make_pair("adapterType", "buslogic"),
                   std::make_pair("virtualHWVersion", "3"),
                   std::make_pair("geometry.cylinders", "100"),
                   std::make_pair("geometry.heads", "16"),
                   std::make_pair("geometry.sectors", "63")}) {
      char *value = DDB_Get(d->ddb, kv.first);
      EXPECT_STREQ(kv.second, value) << kv.first;
      free(value);
   }
   // Only the extents are closed here; d stays alive, because the rewrite below works from it
   // alone.
   DiskLinkCloseExtents(ExtentNode(first));

   /* The rewrite keeps every line but moves the version line to the end with its value;
    * without a toolsVersion key no TOOLSVERSION line is written. */
   DDB_Set(d->ddb, "virtualHWVersion", "%s", "4");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorWriteLegacyText(d));
   std::string expected = text.substr(strlen("#vm|VERSION 3\n")) + "#vm|VERSION 4\n";
   EXPECT_EQ(expected, Slurp(path));
   Descriptor_Free(d);
}

TEST_F(DescriptorKindsTest, PlainDiskRefusals)
{
   // Every body follows a DRIVETYPE line, so it is parsed as a plain disk. In the first row the
   // first extent covers sectors 0 to 9, so the next must start at 10 and 11 leaves a gap. The
   // test creates no file named f: these texts are refused while parsing.
   struct Case {
      const char *what;
      std::string body;
      const char *message;
   } cases[] = {
      {"start not at the running position", "ACCESS f 0 10\nACCESS f 11 10\n",
       "Bad format in descriptor line."},
      {"zero sectors", "ACCESS f 0 0\n", "Bad format in descriptor line."},
      {"one number", "ACCESS f 0\n", "Wrong format in descriptor line."},
      {"raw-device permission", "NO_ACCESS f 0 10\n", "Unknown permStr."},
      {"unknown permission", "WRITE f 0 10\n", "Unknown permStr."},
      {"capacity of 0", "CAPACITY 0\nACCESS f 0 10\n", "Capacity of 0 sectors."},
      {"no extent", "CYLINDERS 3\n", "No extent."},
   };
   for (const Case &c : cases) {
      std::string path = Write("bad.dsk", "DRIVETYPE ide\n" + c.body);
      Descriptor *d = Descriptor_New(path.c_str());
      DiskLibObject *first = nullptr;
      fakedisk::LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_CODE(DescriptorOpenLegacyText(d, 0, &first))) << c.what;
      EXPECT_EQ(nullptr, first);
      EXPECT_TRUE(log.Contains(std::string("Failed to parse in legacy mode : ") + c.message))
         << c.what;
      Descriptor_Free(d);
   }
}

/* A 20000-sector IDE device that exists only for the probe layer. */
Bool FakeIsBlock(const char *path) { return strcmp(path, "/dev/fakedisk") == 0; }
// Reports 20000 sectors of 512 bytes, 10240000 bytes in all; the size of the last gap in the raw
// device test follows from this number.
Bool
FakeSize(const char *, uint64 *bytes, uint32 *blockSize)
{
   *bytes = 20000 * 512;
   *blockSize = 512;
   return TRUE;
}
// count is in sectors, so the buffer must hold count * 512 bytes. Whatever the position, the
// content is zeros.
Bool
FakeRead(const char *, uint64, uint64 count, void *buffer)
{
   memset(buffer, 0, count * 512);
   return TRUE;
}
char *FakeInterconnect(const char *) { return strdup("SATA"); }
char *FakeNone(const char *) { return nullptr; }
char *FakeNode(const char *, uint64) { return nullptr; }

// The entries are matched by position, so they must follow the member order of DeviceProbeOps; the
// two null entries are operations that are not faked.
const DeviceProbeOps kFakeProbe = {FakeIsBlock, FakeSize, nullptr, nullptr,
                                   FakeRead,    FakeInterconnect, FakeNone, FakeNode};

TEST_F(DescriptorKindsTest, RawDeviceGapsAreNoAccessExtents)
{
   // The old probe table is put back on the last line of the test. An ASSERT in between would
   // return early and leave the fake installed for later tests.
   const DeviceProbeOps *previous = DeviceCreateSetProbe(&kFakeProbe);
   std::string path = Write("raw.dsk", "DEVICE /dev/fakedisk\nRDONLY 100 199\n");
   Descriptor *d = Descriptor_New(path.c_str());
   DiskLibObject *first = nullptr;
   /* The extents themselves cannot open (the device is not real); the list is what counts. */
   EXPECT_TRUE(DISKLIB_FAILED(DescriptorOpenLegacyText(d, 0, &first)));
   // The type and the extent list are filled in before any extent is opened, so they can be
   // checked although the open failed.
   EXPECT_EQ(DISKLIB_CREATETYPE_LEGACY_SAFE_RAW, d->createType);
   EXPECT_EQ(3, d->extentCount);
   // The numbers of a raw device line are the first and last sector, both included: 100 to 199 is
   // 100 sectors. Sectors 0 to 99 before it and 200 to 19999 after it become gaps of 100 and
   // 19800, which brings the total to 20000.
   struct Want {
      ExtentAccess access;
      uint64 sectors;
      const char *fileInfo;
   } want[] = {{EXTENT_ACCESS_NOACCESS, 100, "\"/dev/fakedisk\" 0 "},
               {EXTENT_ACCESS_RDONLY, 100, "\"/dev/fakedisk\" 100 "},
               {EXTENT_ACCESS_NOACCESS, 19800, "\"/dev/fakedisk\" 200 "}};
   // The count check in the loop condition prevents indexing past a shorter list, since the
   // expectation above does not stop the test.
   for (int i = 0; i < 3 && d->extentCount == 3; i++) {
      EXPECT_EQ(EXTENT_FLAT, d->extents[i].type) << i;
      EXPECT_EQ(want[i].access, d->extents[i].access) << i;
      EXPECT_EQ(want[i].sectors, d->extents[i].sectors) << i;
      EXPECT_STREQ(want[i].fileInfo, d->extents[i].fileInfo) << i;
   }
   char *adapter = DDB_Get(d->ddb, "adapterType");
   EXPECT_STREQ("ide", adapter);
   free(adapter);
   Descriptor_Free(d);

   // After 100 to 199 the running position is 200, so a line starting at 50 goes backwards. "100
   // 99" ends before it starts. The last row has a device name of 65 characters.
   struct Bad {
      std::string text;
      const char *message;
   } bad[] = {
      {"DEVICE /dev/fakedisk\nRDONLY 100 199\nRDONLY 50 60\n", "Bad offset in descriptor line."},
      {"DEVICE /dev/fakedisk\nRDONLY 100 99\n", "Bad format in descriptor line."},
      {"DEVICE /dev/" + std::string(60, 'x') + "\nRDONLY 0 1\n", "Extent name too long."},
   };
   for (const Bad &b : bad) {
      path = Write("raw.dsk", b.text);
      d = Descriptor_New(path.c_str());
      fakedisk::LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_CODE(DescriptorOpenLegacyText(d, 0, &first))) << b.text;
      EXPECT_TRUE(log.Contains(b.message)) << b.text;
      Descriptor_Free(d);
   }
   DeviceCreateSetProbe(previous);
}

TEST_F(DescriptorKindsTest, IncompleteLegacyDescriptionIsNotWritten)
{
   // The geometry of 1000 x 1 x 1 agrees with the total capacity and with the extent length of
   // 1000 sectors set below.
   DiskLibLegacyMagic magic = {};
   magic.isRoot = TRUE;
   magic.driveType = "ide";
   magic.generation = 9;
   magic.u.root.totalCylinders = 1000;
   magic.u.root.totalHeads = 1;
   magic.u.root.totalSectors = 1;
   magic.numDisks = 1;
   magic.totalCapacity = 1000;
   std::string path = Path("cow.dsk");
   DiskLibExtentCreateParam p = {};
   p.backingFile = path.c_str();
   p.perm = DISKLIB_PERM_RW;
   p.length = 1000;
   p.type = EXTENT_SPARSE;
   p.u.sparse.grainSize = 16;
   p.u.sparse.sparseLegacyType = DISKLIB_SPARSE_LEGACY;
   p.u.sparse.legacyMagic = &magic;
   ASSERT_EQ(DISKLIBERR_SUCCESS, LegacySparse_Create(&p));

   Descriptor *d = Descriptor_New(path.c_str());
   DiskLibObject *first = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenLegacyCOW(d, 0, &first));
   // Taken before either write attempt and compared at the end, so it shows that neither of them
   // changed a byte.
   std::string before = Slurp(path);
   // An adapter type that the legacy header does not accept makes the write fail with an error,
   // unlike the incomplete description below.
   DDB_Set(d->ddb, "adapterType", "%s", "floppy");
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DescriptorWriteLegacyInfo(d, first)));
   {
      /* The created header has a hardware version, so drop the key to make it incomplete. */
      Descriptor *fresh = Descriptor_New(path.c_str());
      // Takes over only the count, not the extents themselves, so that the writer sees a
      // descriptor that fits the open link.
      fresh->extentCount = d->extentCount;
      fresh->CID = 2;
      fakedisk::LogCapture log;
      // The aborted write still returns success; just the log line and the unchanged file tell
      // that nothing was written.
      EXPECT_EQ(DISKLIBERR_SUCCESS, DescriptorWriteLegacyInfo(fresh, first));
      EXPECT_TRUE(log.Contains("Attempt to write incomplete descriptor aborted.  Bad."));
      // Back to zero before the free, because fresh never received extents of its own.
      fresh->extentCount = 0;
      Descriptor_Free(fresh);
   }
   EXPECT_EQ(before, Slurp(path));
   DiskLinkCloseExtents(ExtentNode(first));
   Descriptor_Free(d);
}

TEST_F(DescriptorKindsTest, NetworkBlockDeviceOpenIsRefused)
{
   Descriptor *d = Descriptor_New("user@host:disk");
   DiskLibObject *first = nullptr;
   fakedisk::LogCapture log;
   // Any failure will do here; the exact code is not fixed by the test. The link must stay null,
   // so there is nothing to close.
   EXPECT_TRUE(DISKLIB_FAILED(DescriptorOpenNBD(d, 0, &first)));
   EXPECT_EQ(nullptr, first);
   EXPECT_TRUE(log.Contains("Failed to open NBD extent."));
   Descriptor_Free(d);
}

} // namespace

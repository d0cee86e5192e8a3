/*
 * Descriptors written by another program (qemu-img) must parse, their "ddb." keys landing
 * in the disk database. Without qemu-img the test is skipped, except under CI=true.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/descriptor.h"
#include "support/scratchFolder.h"

namespace {

// The shell exits with 0 only if the program starts and succeeds; a program that is not found
// gives 127, so absence and failure both count as not installed.
bool
HaveQemuImg()
{
   return system("qemu-img --version >/dev/null 2>&1") == 0;
}

std::string
Value(DDB ddb, const char *key)
{
   char *v = DDB_Get(ddb, key);
   std::string out = v != NULL ? v : "<none>";
   free(v);
   return out;
}

// Starts at p[7], the highest byte, and shifts each lower one in behind it, so the result depends
// neither on the host's byte order nor on alignment: bytes 00 02 followed by six zeros give 512.
uint64
Le64(const unsigned char *p)
{
   uint64 v = 0;
   for (int i = 7; i >= 0; i--) {
      v = v << 8 | p[i];
   }
   return v;
}

class QemuDescriptors : public testing::Test {
protected:
   void SetUp() override
   {
      if (!HaveQemuImg()) {
         const char *ci = getenv("CI");
         if (ci != NULL && strcmp(ci, "true") == 0) {
            FAIL() << "qemu-img is required under CI=true (package qemu-utils)";
         }
         GTEST_SKIP() << "qemu-img not installed";
      }
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      started = true;
   }
   void TearDown() override
   {
      if (started) {
         DiskLib_Exit();
      }
   }

   ombrel_test::ScratchFolder scratch{"descriptor-peer"};
   std::string dir;
   // TearDown runs even after SetUp has failed or skipped, so this flag keeps DiskLib_Exit paired
   // with a DiskLib_Init that succeeded.
   bool started = false;
};

TEST_F(QemuDescriptors, EverySubformatParsesWithItsDiskDatabase)
{
   // A 5 GB disk cut into pieces of at most 2 GB needs three extents (2 + 2 + 1); the monolithic
   // kinds have one.
   struct Case {
      const char *subformat;
      DiskLibCreateType createType;
      int extents;
      ExtentType type;
      bool embedded;
   } cases[] = {
      {"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 1, EXTENT_SPARSE, true},
      {"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, 3, EXTENT_SPARSE, false},
      {"monolithicFlat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, EXTENT_FLAT, false},
      {"twoGbMaxExtentFlat", DISKLIB_CREATETYPE_TWOGBMAX_FLAT, 3, EXTENT_FLAT, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.subformat);
      std::string path = dir + "/" + c.subformat + ".vmdk";
      // The single quotes keep a blank in the scratch folder's path from splitting the argument in
      // the shell.
      std::string cmd = std::string("qemu-img create -q -f vmdk -o subformat=") + c.subformat +
                        " '" + path + "' 5G";
      ASSERT_EQ(0, system(cmd.c_str()));

      Descriptor *d = Descriptor_New(path.c_str());
      const char *message = NULL;
      DiskLibError err;
      if (c.embedded) {
         /* The area's place comes from the sparse header (descriptor offset and size in
          * sectors at bytes 28 and 36). */
         FILE *f = fopen(path.c_str(), "rb");
         ASSERT_NE(nullptr, f);
         unsigned char header[512];
         ASSERT_EQ(1u, fread(header, sizeof header, 1, f));
         ASSERT_EQ(0, memcmp(header, "KDMV", 4));
         // The header counts in sectors, the descriptor in bytes: a field of 1 becomes offset 512.
         // Descriptor_GetKind must find the same two numbers by itself further down.
         d->embeddedOffset = Le64(header + 28) * 512;
         d->embeddedSize = Le64(header + 36) * 512;
         std::string area(d->embeddedSize, '\0');
         ASSERT_EQ(0, fseek(f, (long)d->embeddedOffset, SEEK_SET));
         ASSERT_EQ(1u, fread(area.data(), area.size(), 1, f));
         fclose(f);
         DescriptorKind kind;
         uint64 offset, size;
         ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_GetKind(path.c_str(), 0, &kind, &offset, &size));
         EXPECT_EQ(DESCRIPTOR_TEXT, kind);
         EXPECT_EQ(d->embeddedOffset, offset);
         EXPECT_EQ(d->embeddedSize, size);
         // TRUE selects the embedded rule, under which a line cut off by the end of the area is
         // dropped. The state points into area, which therefore has to outlive the parse.
         DescriptorBufferLineState state = {area.data(), area.data() + area.size(), TRUE};
         err = DescriptorParseLines(DescriptorReadBufferLine, &state, d, &message);
      } else {
         DescriptorKind kind;
         uint64 offset, size;
         ASSERT_EQ(DISKLIBERR_SUCCESS, Descriptor_GetKind(path.c_str(), 0, &kind, &offset, &size));
         EXPECT_EQ(DESCRIPTOR_TEXT, kind);
         FILE *f = DescriptorOpenFile(path.c_str(), "r");
         ASSERT_NE(nullptr, f);
         DescriptorFileLineState state = {f, d};
         err = DescriptorParseLines(DescriptorReadFileLine, &state, d, &message);
         fclose(f);
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, err) << (message != NULL ? message : "");
      EXPECT_EQ(1, d->version);
      EXPECT_EQ(DISKLIB_CID_NOPARENT, d->parentCID);
      EXPECT_EQ(c.createType, d->createType);
      ASSERT_EQ(c.extents, d->extentCount);
      uint64 total = 0;
      for (int i = 0; i < d->extentCount; i++) {
         EXPECT_EQ(c.type, d->extents[i].type);
         EXPECT_EQ(EXTENT_ACCESS_RW, d->extents[i].access);
         ASSERT_NE(nullptr, d->extents[i].fileInfo);
         // The parser keeps the file information as written, opening quote included.
         EXPECT_EQ('"', d->extents[i].fileInfo[0]);
         total += d->extents[i].sectors;
      }
      // 5 * 2^30 bytes / 512 = 10485760 sectors, however many extents share them.
      EXPECT_EQ(10485760u, total);
      EXPECT_EQ("ide", Value(d->ddb, "adapterType"));
      EXPECT_EQ("16", Value(d->ddb, "geometry.heads"));
      EXPECT_EQ("63", Value(d->ddb, "geometry.sectors"));
      // Cylinders and hardware version are checked for presence only, so a qemu-img that picks
      // other values still passes.
      EXPECT_NE("<none>", Value(d->ddb, "geometry.cylinders"));
      EXPECT_NE("<none>", Value(d->ddb, "virtualHWVersion"));
      Descriptor_Free(d);
   }
}

} // namespace

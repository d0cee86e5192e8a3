/*
 * Shrink in place and defragment of a monolithicSparse disk through the public calls:
 * the file layout afterwards, the data read back, and qemu-img's check and comparison
 * with a copy taken before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "support/qemuTools.h"
#include "file.h"
#include "sparseHarness.h"

namespace {

using disklibtest::DiskFolderTest;

class ShrinkDefragmentTest : public DiskFolderTest {
protected:
   /* A 4096-sector disk with grains 1 and 2 written and grain 0 written with zeros. */
   std::string MakeDisk()
   {
      std::string path = Path("d.vmdk");
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 4096);
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> zeros(128 * 512, 0);
      std::vector<uint8> data(128 * 512, 0xA5);
      EXPECT_EQ(DiskLib_Write(h, 0, 128, zeros.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Write(h, 128, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      data.assign(data.size(), 0x5A);
      EXPECT_EQ(DiskLib_Write(h, 256, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return path;
   }

   void ExpectContent(const std::string &path)
   {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> buf(384 * 512);
      ASSERT_EQ(DiskLib_Read(h, 0, 384, buf.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      for (size_t i = 0; i < buf.size(); i++) {
         uint8 want = i < 65536 ? 0 : (i < 131072 ? 0xA5 : 0x5A);
         ASSERT_EQ(buf[i], want) << i;
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   void QemuAgrees(const std::string &path, const std::string &before)
   {
      std::string out;
      EXPECT_EQ(sparsetest::Run("qemu-img check -f vmdk '" + path + "' 2>&1", &out), 0) << out;
      EXPECT_EQ(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + path + "' '" + before +
                                "' 2>&1", &out), 0) << out;
   }

   std::string RawCopy(const std::string &path)
   {
      std::string raw = Path("before.raw");
      EXPECT_EQ(sparsetest::Run("qemu-img convert -f vmdk -O raw '" + path + "' '" + raw +
                                "'"), 0);
      return raw;
   }
};

TEST_F(ShrinkDefragmentTest, InPlaceShrinkKeepsTheData)
{
   OMBREL_REQUIRE_QEMU();
   std::string path = MakeDisk();
   std::string raw = RawCopy(path);
   size_t before = sparsetest::ReadFile(path).size();

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   EXPECT_LE(sparsetest::ReadFile(path).size(), before);
   ExpectContent(path);
   QemuAgrees(path, raw);
}

TEST_F(ShrinkDefragmentTest, CopiesKeepTheDataAndPassQemusCheck)
{
   OMBREL_REQUIRE_QEMU();
   struct Case {
      const char *name;
      int mode;        /* -1 defragment */
   } cases[] = {{"defragment", -1}, {"shrink by copy", 0}, {"shrink mode 2", 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = MakeDisk();
      std::string raw = RawCopy(path);
      size_t before = sparsetest::ReadFile(path).size();
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      if (c.mode < 0) {
         EXPECT_EQ(DiskLib_Defragment(h, NULL, NULL), DISKLIBERR_SUCCESS);
      } else {
         EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, c.mode), DISKLIBERR_SUCCESS);
      }
      uint32 percent = 99;
      EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), DISKLIBERR_SUCCESS);
      EXPECT_EQ(percent, 0u);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_LE(sparsetest::ReadFile(path).size(), before);
      EXPECT_FALSE(File_Exists((path + ".dfgshkgrw-tmp").c_str()));
      ExpectContent(path);
      QemuAgrees(path, raw);
      (void)DiskLib_Unlink(path.c_str(), NULL);
      (void)File_Unlink(raw.c_str());
   }
}

}  // namespace

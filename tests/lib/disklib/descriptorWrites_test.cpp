/*
 * How often a create and a clone sync the new disk's file: the settings of a new disk (its
 * content IDs, geometry, adapter and the keys a clone copies) reach its descriptor in one
 * write, not one write each, and the disk holds all of them.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"

namespace {

std::string watched;   /* the file whose syncs are counted */
int syncs = 0;

}  // namespace

extern "C" int
fsync(int fd)
{
   static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
   char link[64];
   char target[PATH_MAX];
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = readlink(link, target, sizeof target - 1);
   if (n > 0 && !watched.empty()) {
      target[n] = '\0';
      syncs += watched == target;
   }
   return real(fd);
}

namespace {

using disklibtest::DiskFolderTest;

class DescriptorWritesTest : public DiskFolderTest {
protected:
   void TearDown() override
   {
      watched.clear();
      DiskFolderTest::TearDown();
   }

   std::string Key(const std::string &path, const char *key)
   {
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
      char *value = NULL;
      EXPECT_EQ(DiskLib_DBGet(h, key, &value), DISKLIBERR_SUCCESS);
      std::string out = value != NULL ? value : "<none>";
      free(value);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return out;
   }
};

TEST_F(DescriptorWritesTest, ACreateAndACloneSyncTheNewDiskAFewTimesOnly)
{
   const std::string source = Path("source.vmdk");
   watched = source;
   syncs = 0;
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, source, 1 << 20);
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
   /* Content IDs, three geometry keys and the adapter: one rewrite. */
   EXPECT_LE(syncs, 1);
   EXPECT_EQ(Key(source, "adapterType"), "lsilogic");
   EXPECT_NE(Key(source, "geometry.cylinders"), "<none>");

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(source.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_DBSet(h, "toolsVersion", "42"), DISKLIBERR_SUCCESS);
   std::vector<uint8> data(128 * 512, 0x6B);
   ASSERT_EQ(DiskLib_Write(h, 4096, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   const std::string copy = Path("copy.vmdk");
   watched = copy;
   syncs = 0;
   ASSERT_EQ(DiskLib_Open(source.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
   DiskLibCreateParam c = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, copy, 1);
   ASSERT_EQ(DiskLib_Clone(h, &c, NULL, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   /* The create's rewrite, the new content ID before the first data, the data, and the
    * descriptor with the copied keys and the source's content ID at the close. */
   EXPECT_LE(syncs, 4);
   watched.clear();
   EXPECT_EQ(Key(copy, "toolsVersion"), "42");
   EXPECT_EQ(Key(copy, "adapterType"), "lsilogic");
   std::vector<uint8> back(128 * 512);
   ASSERT_EQ(DiskLib_Open(copy.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Read(h, 4096, 128, back.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   const uint32 copyCID = info->CID;
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(back == data);
   ASSERT_EQ(DiskLib_Open(source.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(copyCID, info->CID) << "the copy takes the source's content ID";
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

}  // namespace

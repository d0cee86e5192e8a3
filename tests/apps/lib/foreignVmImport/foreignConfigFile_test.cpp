/*
 * Checks how a path alone selects a reader or a disk class. The last extension of the file name
 * decides: a configuration name that nothing serves gives NULL, while a disk format that nothing
 * serves throws status 9. A failure inside the chosen reader reaches the caller as an
 * ImportException.
 */
#include "foreignVmImport/foreignConfigFile.h"

#include <gtest/gtest.h>

#include <memory>

#include "engineTestSupport.h"
#include "foreignVmImport/parallelsPvs.h"

namespace {

using enginetest::TempDir;
using enginetest::WriteFile;

struct DestroyReader {
   void operator()(ForeignConfigFile *reader) const { ForeignConfigFile_Destroy(reader); }
};

TEST(ConfigFactory, ParallelsByLastExtensionInAnyCase)
{
   TempDir dir;
   for (const char *name : {"xp.pvs", "XP.PVS", "backup.tar.pvs", "v1.d.Pvs"}) {
      const std::string path = dir / name;
      WriteFile(path, "[System]\nMemory = 64\n");
      std::unique_ptr<ForeignConfigFile, DestroyReader> reader(
         ForeignConfigFile_Create(path.c_str()));
      EXPECT_NE(nullptr, dynamic_cast<ParallelsPvs *>(reader.get())) << name;
   }
}

TEST(ConfigFactory, UnknownExtensionsGiveNoReader)
{
   TempDir dir;
   // The name "pvs" has no dot, and in "a.pvs/x.txt" the extension belongs to the folder, so
   // neither may match. None of these files is created; the name is enough for the refusal.
   for (const char *name : {"xp", "xp.pvs.bak", "xp.pv", "pvs", "a.pvs/x.txt"}) {
      EXPECT_EQ(nullptr, ForeignConfigFile_Create((dir / name).c_str())) << name;
   }
   ForeignConfigFile_Destroy(NULL);
}

TEST(ConfigFactory, ReaderFailurePassesThrough)
{
   TempDir dir;
   try {
      ForeignConfigFile_Destroy(ForeignConfigFile_Create((dir / "missing.pvs").c_str()));
      FAIL() << "no exception";
   } catch (const ImportException &e) {
      EXPECT_EQ(7, e.status);
      EXPECT_STREQ("", e.what());
   }
}

TEST(DiskFactory, UnknownFormatsAreNine)
{
   for (const char *path : {"/src/disk.vhd", "/src/disk", "/src/disk.hdd.bak", "/src/x.vmdk"}) {
      try {
         // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining paths are still
         // tried.
         delete ForeignDisk_Create(path);
         ADD_FAILURE() << path;
      } catch (const ImportException &e) {
         EXPECT_EQ(9, e.status) << path;
      }
      try {
         ForeignDisk_GetSizes(path, NULL, NULL);
         ADD_FAILURE() << path;
      } catch (const ImportException &e) {
         EXPECT_EQ(9, e.status) << path;
      }
   }
}

}  // namespace

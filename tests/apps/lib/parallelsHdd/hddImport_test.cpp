/*
 * Parallels machines through ombrel-import, end to end: an expanding disk and a
 * descriptor-folder disk (split storages on a parent snapshot), each into the four target
 * forms, checked with qemu-img as the outside reader.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "../foreignVmImport/engineTestSupport.h"
#include "hddImageGen.h"
#include "support/qemuTools.h"

using enginetest::Exists;
using enginetest::ImporterPath;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;
using namespace hddtest;

namespace {

bool
RequireQemu()
{
   if (HaveQemuImg()) {
      return true;
   }
   EXPECT_FALSE(ombrel_test::UnderCi()) << "qemu-img is required under CI";
   return false;
}

/* Tracks of 128 sectors, so that one track is one grain of a sparse target. */
ExpandingLayout
Image(uint64 base, uint32 seed, uint32 cylinders, std::set<uint32> allocated)
{
   ExpandingLayout layout;
   layout.cylinders = cylinders;
   layout.heads = 2;
   layout.sectorsPerTrack = 128;
   layout.sectorBase = base;
   layout.seed = seed;
   layout.allocated = std::move(allocated);
   return layout;
}

class HddImport : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const char *sub : {"user", "machine", "vm"}) {
         mkdir((dir / sub).c_str(), 0777);
      }
   }

   /* Imports a Linux machine whose one disk is diskPath; the importer's exit status. */
   int Import(const std::string &diskPath, const std::string &bundle, const std::string &flags)
   {
      WriteFile(dir / "vm/box.pvs",
                "[System]\nParallels VM Name = Box\nMemory = 256\nOS Type = 149\n"
                "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\nDisk 0:0 connected = 1\n"
                "Disk 0:0 media = 0\nDisk 0:0 image = " + diskPath + "\n");
      std::string command = "OMBREL_USER_LIBRARY='" + dir / "user" +
                            "' OMBREL_MACHINE_LIBRARY='" + dir / "machine" + "' '" +
                            ImporterPath() + "' " + flags + " '" + dir / "vm/box.pvs" + "' '" +
                            bundle + "' </dev/null >'" + dir / "out.txt" + "' 2>&1";
      return RunCommand(command);
   }

   /* Every target form: the importer's result checked against reference, which qemu reads
    * in referenceFormat; allocated are the source's tracks with data. */
   void CheckAllForms(const std::string &diskPath, const std::string &reference,
                      const char *referenceFormat, const std::set<uint32> &allocated)
   {
      const struct {
         const char *flags;
         bool sparse, split;
      } forms[] = {
         {"--no-split", true, false},
         {"--no-split --preallocate", false, false},
         {"", true, true},
         {"--preallocate", false, true},
      };
      int n = 0;
      for (const auto &form : forms) {
         SCOPED_TRACE(form.flags);
         std::string bundle = dir / ("Box" + std::to_string(n++) + ".torvanvm");
         ASSERT_EQ(Import(diskPath, bundle, form.flags), 0) << ReadFile(dir / "out.txt");
         std::string vmdk = bundle + "/disk.vmdk";
         ASSERT_TRUE(Exists(vmdk));
         EXPECT_NE(ReadFile(bundle + "/Box" + std::to_string(n - 1) + ".tvx")
                      .find("ide0:0.fileName = \"disk.vmdk\""),
                   std::string::npos);
         if (!RequireQemu()) {
            continue;
         }
         EXPECT_EQ(RunCommand(std::string("qemu-img compare -q -f ") + referenceFormat + " '" +
                              reference + "' -F vmdk '" + vmdk + "'"), 0);
         if (form.sparse) {
            EXPECT_EQ(RunCommand("qemu-img check -q '" + vmdk + "'"), 0);
         }
         if (form.sparse && !form.split) {
            EXPECT_EQ(AllocatedGrains(vmdk), allocated);
         }
      }
   }

   /* The grains qemu-img map reports as data. */
   std::set<uint32> AllocatedGrains(const std::string &vmdk)
   {
      std::string mapPath = dir / "map.txt";
      EXPECT_EQ(RunCommand("qemu-img map --output=json '" + vmdk + "' | tr -d ' ' > '" +
                           mapPath + "'"), 0);
      std::string map = ReadFile(mapPath);
      std::set<uint32> grains;
      for (size_t at = map.find("{"); at != std::string::npos; at = map.find("{", at + 1)) {
         std::string entry = map.substr(at, map.find("}", at) - at);
         if (entry.find("\"data\":true") == std::string::npos) {
            continue;
         }
         uint64 start = std::stoull(entry.substr(entry.find("\"start\":") + 8));
         uint64 length = std::stoull(entry.substr(entry.find("\"length\":") + 9));
         for (uint64 g = start / 65536; g < (start + length + 65535) / 65536; g++) {
            grains.insert((uint32)g);
         }
      }
      return grains;
   }

   TempDir dir;
};

TEST_F(HddImport, ExpandingDiskIntoEveryForm)
{
   /* 32 tracks of 64 KB, half of them with data. */
   std::set<uint32> allocated;
   for (uint32 t = 0; t < 32; t += 2) {
      allocated.insert(t + (t / 2) % 2);
   }
   ExpandingLayout layout = Image(0, 3, 16, allocated);
   std::string disk = dir / "vm/disk.hdd";
   WriteFile(disk, ExpandingImage(layout));
   CheckAllForms(disk, disk, "parallels", allocated);
}

TEST_F(HddImport, DescriptorFolderIntoEveryForm)
{
   /* 32 tracks split at track 16 into two storages, each with a base link over a link of
    * the parent snapshot; the base holds tracks 0, 5, 17 and 31, the parent 1, 5 and 20. */
   const char parentGuid[] = "{0badc0de-0000-4000-8000-000000000001}";
   std::string disk = dir / "vm/disk.hdd";
   mkdir(disk.c_str(), 0777);
   ExpandingLayout base0 = Image(0, 4, 8, {0, 5});
   ExpandingLayout base1 = Image(2048, 4, 8, {1, 15});
   ExpandingLayout parent0 = Image(0, 6, 8, {1, 5});
   ExpandingLayout parent1 = Image(2048, 6, 8, {4});
   WriteFile(disk + "/base0.hdd", ExpandingImage(base0));
   WriteFile(disk + "/base1.hdd", ExpandingImage(base1));
   WriteFile(disk + "/parent0.hdd", ExpandingImage(parent0));
   WriteFile(disk + "/parent1.hdd", ExpandingImage(parent1));
   DescriptorLayout layout;
   layout.diskSize = "4096";
   layout.cylinders = "16";
   layout.heads = "2";
   layout.sectors = "128";
   layout.shots = {{baseGuid, parentGuid}, {parentGuid, noParentGuid}};
   layout.storages = {{"0", "2048", "2048", {{parentGuid, "parent0.hdd"}, {baseGuid, "base0.hdd"}}},
                    {"2048", "4096", "2048",
                     {{parentGuid, "parent1.hdd"}, {baseGuid, "base1.hdd"}}}};
   WriteFile(disk + "/DiskDescriptor.xml", DescriptorXml(layout));

   std::string reference = ExpandingContents(parent0) + ExpandingContents(parent1);
   std::string own = ExpandingContents(base0) + ExpandingContents(base1);
   for (uint32 t : {0, 5, 17, 31}) {
      reference.replace(t * 65536, 65536, own, t * 65536, 65536);
   }
   WriteFile(dir / "reference.raw", reference);
   CheckAllForms(disk, dir / "reference.raw", "raw", {0, 1, 5, 17, 20, 31});
}

}  // namespace

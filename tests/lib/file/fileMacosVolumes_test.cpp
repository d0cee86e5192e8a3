/*
 * Unmounting and mounting again the volumes of a real device: loop devices of the test's
 * own, each with an ext4 volume. What comes back must be what went, option for option,
 * and nothing of another device may move.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file.h"
#include "support/loopVolume.h"

namespace {

using ombrel_test::LoopVolume;

void
ExpectSameMount(const DiskArbMount &before, const DiskArbMount &after)
{
   EXPECT_EQ(before.root, after.root);
   EXPECT_EQ(before.options, after.options);
   EXPECT_EQ(before.propagation, after.propagation);
   EXPECT_EQ(before.fsType, after.fsType);
   EXPECT_EQ(before.source, after.source);
   EXPECT_EQ(before.superOptions, after.superOptions);
   EXPECT_EQ(before.major, after.major);
   EXPECT_EQ(before.minor, after.minor);
}

int
CountMountsAt(const std::string &point)
{
   int n = 0;
   for (const DiskArbMount &m : DiskArb_ReadMounts()) {
      n += m.mountPoint == point;
   }
   return n;
}

class DeviceVolumes : public testing::Test {
protected:
   void SetUp() override
   {
      std::string why = LoopVolume::Unavailable();
      if (!why.empty()) {
         GTEST_SKIP() << "no loop devices: " << why;
      }
      ASSERT_EQ("", volume.Make(16 << 20));
      ASSERT_TRUE(volume.Mount(MS_NOSUID | MS_NODEV | MS_NOATIME, "commit=17"));
      std::ofstream(volume.MountPoint() + "/marker") << "still here";
      /* A folder of the volume bound elsewhere, read-only: a second mount of the device. */
      ASSERT_EQ(0, mkdir((volume.MountPoint() + "/sub").c_str(), 0755));
      bound = volume.Folder() + "/bound";
      ASSERT_EQ(0, mkdir(bound.c_str(), 0755));
      ASSERT_EQ(0, mount((volume.MountPoint() + "/sub").c_str(), bound.c_str(), NULL, MS_BIND,
                         NULL));
      ASSERT_EQ(0, mount(NULL, bound.c_str(), NULL,
                         MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOEXEC | MS_RELATIME, NULL));
      ASSERT_TRUE(LoopVolume::MountAt(volume.MountPoint(), &whole));
      ASSERT_TRUE(LoopVolume::MountAt(bound, &boundMount));
      ASSERT_EQ("/sub", boundMount.root);
   }

   LoopVolume volume;
   std::string bound;
   DiskArbMount whole;
   DiskArbMount boundMount;
};

TEST_F(DeviceVolumes, UnmountedVolumesComeBackAsTheyWere)
{
   LoopVolume neighbour;
   ASSERT_EQ("", neighbour.Make(8 << 20));
   ASSERT_TRUE(neighbour.Mount(0, NULL));

   EXPECT_EQ(FILEMACOS_UNMOUNT_SUCCESS, FileMacos_UnmountDev(volume.Device().c_str(), FALSE,
                                                            FALSE));
   DiskArbMount m;
   EXPECT_FALSE(LoopVolume::MountAt(volume.MountPoint(), &m));
   EXPECT_FALSE(LoopVolume::MountAt(bound, &m));
   EXPECT_TRUE(LoopVolume::MountAt(neighbour.MountPoint(), &m)) << "another device moved";
   EXPECT_FALSE(FileMacos_HasMountedVolumes(volume.Device().c_str()));
   EXPECT_TRUE(FileMacos_HasMountedVolumes(neighbour.Device().c_str()));
   EXPECT_EQ(FILEMACOS_UNMOUNT_NOT_MOUNTED,
             FileMacos_UnmountDev(volume.Device().c_str(), FALSE, FALSE));

   /* A node of one's own, outside /dev, names the same device by its number. */
   struct stat st;
   ASSERT_EQ(0, stat(volume.Device().c_str(), &st));
   std::string node = volume.Folder() + "/node";
   ASSERT_EQ(0, mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev));
   FileMacos_MountDevAsyncNoResult(node.c_str(), TRUE);

   DiskArbMount wholeAgain;
   DiskArbMount boundAgain;
   ASSERT_TRUE(LoopVolume::MountAt(volume.MountPoint(), &wholeAgain));
   ASSERT_TRUE(LoopVolume::MountAt(bound, &boundAgain));
   {
      SCOPED_TRACE("the whole volume");
      ExpectSameMount(whole, wholeAgain);
   }
   {
      SCOPED_TRACE("the bound folder");
      ExpectSameMount(boundMount, boundAgain);
   }
   std::string text;
   std::getline(std::ifstream(volume.MountPoint() + "/marker"), text);
   EXPECT_EQ("still here", text);

   /* What was mounted again is forgotten: asking twice mounts nothing twice. */
   FileMacos_MountDevAsyncNoResult(volume.Device().c_str(), TRUE);
   EXPECT_EQ(1, CountMountsAt(volume.MountPoint()));
   EXPECT_EQ(1, CountMountsAt(bound));
   EXPECT_EQ(1, CountMountsAt(neighbour.MountPoint()));
}

TEST_F(DeviceVolumes, ABusyVolumeLeavesTheDeviceAsItWas)
{
   /* The bound folder goes first (deeper path); the busy volume then refuses. */
   int busy = open((volume.MountPoint() + "/marker").c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(busy, 0);
   EXPECT_EQ(FILEMACOS_UNMOUNT_FAILED, FileMacos_UnmountDev(volume.Device().c_str(), FALSE,
                                                           FALSE));
   close(busy);
   EXPECT_TRUE(FileMacos_HasMountedVolumes(volume.Device().c_str()));

   DiskArbMount wholeNow;
   DiskArbMount boundNow;
   ASSERT_TRUE(LoopVolume::MountAt(volume.MountPoint(), &wholeNow));
   ASSERT_TRUE(LoopVolume::MountAt(bound, &boundNow)) << "the bound folder was not put back";
   ExpectSameMount(whole, wholeNow);
   ExpectSameMount(boundMount, boundNow);

   /* Nothing is remembered from a failed unmount. */
   FileMacos_MountDevAsyncNoResult(volume.Device().c_str(), TRUE);
   EXPECT_EQ(1, CountMountsAt(volume.MountPoint()));
   EXPECT_EQ(1, CountMountsAt(bound));
}

}  // namespace

/*
 * Full-device disks over real block devices (loop devices of the test's own with an ext4
 * volume): the volume is unmounted while the disk is open and mounted again after, writes
 * reach the device, a busy volume is never written behind its back, and a node only the
 * super user may open is opened again with the super user's rights by a process that can
 * take them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/deviceCreate.h"
#include "disklib/link.h"
#include "support/logCapture.h"
#include "support/loopVolume.h"

namespace {

using ombrel_test::LogCapture;
using ombrel_test::LoopVolume;

// 16 MiB, or 32768 sectors of 512 bytes.
const uint64 kVolumeBytes = 16 << 20;
const uid_t kOtherUser = 65534;

class FlatDevice : public testing::Test {
protected:
   void SetUp() override
   {
      // An empty text means loop devices can be used; otherwise it holds the reason for skipping.
      // The skip returns from SetUp at once, but TearDown still runs.
      std::string why = LoopVolume::Unavailable();
      if (!why.empty()) {
         GTEST_SKIP() << "no loop devices: " << why;
      }
      ASSERT_EQ("", volume.Make(kVolumeBytes));
      ASSERT_TRUE(DiskLib_Init());
      // Tells TearDown that there is something to undo, as a skip or a failed assertion above
      // leaves SetUp early.
      initialised = true;
      // The chain operations are a setting shared by the process, so the former table is kept and
      // put back in TearDown.
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      descriptor = volume.Folder() + "/device.vmdk";
   }
   void TearDown() override
   {
      if (initialised) {
         DiskLibSetChainOps(previousChain);
         DiskLib_Exit();
      }
   }

   /* A full-device disk over node, its descriptor readable by everybody. */
   DiskLibError CreateDisk(const std::string &node)
   {
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = DISKLIB_CREATETYPE_FULL_DEVICE;
      p.descriptorFile = descriptor.c_str();
      p.u.fullDevice.devicePath = node.c_str();
      DiskLibError err = DiskLib_Create(&p, NULL, NULL);
      if (!DISKLIB_FAILED(err)) {
         // One test opens the disk as another user. An unreadable descriptor would make that fail
         // before the device node is even tried.
         chmod(descriptor.c_str(), 0644);
      }
      return err;
   }

   bool Mounted() const
   {
      DiskArbMount m;
      return LoopVolume::MountAt(volume.MountPoint(), &m);
   }

   // Destroyed after TearDown, so the device is still there while the library shuts down.
   LoopVolume volume;
   std::string descriptor;
   bool initialised = false;
   const DiskChainOpsTable *previousChain = nullptr;
};

TEST_F(FlatDevice, MountedVolumeIsAwayWhileTheDiskIsOpenAndComesBackAsItWas)
{
   // A second mounted volume shows that only the device of the disk is unmounted.
   LoopVolume neighbour;
   ASSERT_EQ("", neighbour.Make(8 << 20));
   ASSERT_TRUE(neighbour.Mount(0, NULL));
   // Flags and an option that a default mount would not have, so the comparison at the end can
   // tell a faithful remount from a plain one.
   ASSERT_TRUE(volume.Mount(MS_NOSUID | MS_NODEV, "commit=23"));
   // The temporary stream is closed at the end of the statement. A file left open would keep the
   // volume busy and prevent the unmount.
   std::ofstream(volume.MountPoint() + "/marker") << "still here";
   DiskArbMount before;
   ASSERT_TRUE(LoopVolume::MountAt(volume.MountPoint(), &before));
   const std::string dev = volume.Device();

   LogCapture log;
   ASSERT_EQ(DISKLIBERR_SUCCESS, CreateDisk(dev));
   EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : Unmounted \"" + dev + "\" on create.\n"));
   EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : Requesting \"" + dev +
                            "\" to be remounted on create completion.\n"));
   // Creation unmounts only for its own duration. The volume goes away again when the disk is
   // opened.
   EXPECT_TRUE(Mounted()) << "creating the disk left the volume unmounted";

   // Drops the messages of the creation, so the checks below see those of open and close only.
   log.Clear();
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(descriptor.c_str(), 0, NULL, &h));
   EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : Unmounted \"" + dev + "\" on open.\n"));
   EXPECT_FALSE(Mounted());
   DiskArbMount m;
   EXPECT_TRUE(LoopVolume::MountAt(neighbour.MountPoint(), &m)) << "another device moved";

   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(kVolumeBytes / 512, info->capacity);
   DiskLib_FreeInfo(info);
   /* The first 1024 bytes of an ext4 volume are not the file system's. */
   std::vector<uint8> pattern(1024);
   for (size_t i = 0; i < pattern.size(); i++) {
      pattern[i] = (uint8)(i * 7 + 3);
   }
   // Starts at sector 0 and covers two sectors, which are the 1024 bytes of the pattern.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, 0, 2, pattern.data(), NULL, NULL));
   std::vector<uint8> back(1024);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, 2, back.data(), NULL, NULL));
   EXPECT_EQ(pattern, back);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : Requesting \"" + dev +
                            "\" to be remounted on close.\n"));

   DiskArbMount after;
   ASSERT_TRUE(LoopVolume::MountAt(volume.MountPoint(), &after));
   // The options of the mount and those of the file system are compared separately, as nosuid and
   // nodev belong to the mount and commit to ext4.
   EXPECT_EQ(before.options, after.options);
   EXPECT_EQ(before.superOptions, after.superOptions);
   EXPECT_EQ(before.source, after.source);
   std::string text;
   // The marker proves that the same file system is back and has survived the writes to its first
   // 1024 bytes.
   std::getline(std::ifstream(volume.MountPoint() + "/marker"), text);
   EXPECT_EQ("still here", text);

   std::vector<uint8> onDevice(1024);
   // Reads the file behind the loop device, past the disk library, so data held only in the
   // library would not pass.
   std::ifstream(volume.Image(), std::ios::binary).read((char *)onDevice.data(), 1024);
   EXPECT_EQ(pattern, onDevice) << "the writes did not reach the device";
}

TEST_F(FlatDevice, DeviceWithoutMountedVolumesIsOpenedWithoutUnmounting)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, CreateDisk(volume.Device()));
   // Begins after the creation, so only messages of open and close can match.
   LogCapture log;
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(descriptor.c_str(), 0, NULL, &h));
   EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : \"" + volume.Device() +
                            "\" is already unmounted on open.\n"));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_FALSE(log.Contains("to be remounted")) << "nothing was unmounted, nothing to mount";
   EXPECT_FALSE(Mounted());
}

TEST_F(FlatDevice, BusyVolumeIsReadButNeverWrittenBehindItsBack)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, CreateDisk(volume.Device()));
   ASSERT_TRUE(volume.Mount(0, NULL));
   // An open directory on the volume is enough to make the unmount fail with EBUSY.
   int busy = open((volume.MountPoint() + "/lost+found").c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(busy, 0);

   DiskLibHandle h = nullptr;
   // A writable open needs the volume unmounted, so it is refused, leaves no handle and does not
   // disturb the mount.
   DiskLibError err = DiskLib_Open(descriptor.c_str(), 0, NULL, &h);
   EXPECT_EQ(DISKLIBERR_SYSTEM, DISKLIB_ERROR_CODE(err));
   EXPECT_STREQ("Device or resource busy", DiskLib_Err2String(err));
   EXPECT_EQ(nullptr, h);
   EXPECT_TRUE(Mounted());

   // Reading cannot harm a mounted file system, so a read-only open succeeds and leaves the volume
   // where it is.
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Open(descriptor.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
   EXPECT_TRUE(Mounted());
   std::vector<uint8> superblock(1024);
   // Sector 2 is byte 1024, where the ext4 superblock begins. Its magic is stored low byte first.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 2, 2, superblock.data(), NULL, NULL));
   EXPECT_EQ(0x53, superblock[0x38]);   /* the ext4 magic 0xEF53 */
   EXPECT_EQ(0xEF, superblock[0x39]);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   close(busy);
   EXPECT_TRUE(Mounted());
}

/* What a process working as another user saw of the root-only node. */
struct OtherUserReport {
   // Also 0 when the pipe, the fork or the report itself failed, so a test has to check it before
   // the other members.
   int idsSet;
   DiskLibError factsErr;
   uint64 capacity;
   DiskLibError openErr;
   int superblockRead;
   // The effective user once the calls were done, to show that raised rights did not outlast them.
   uid_t effectiveAfter;
};

/*
 * Forks a process that works as kOtherUser (real and effective) with the given saved user,
 * as a program installed set-user-id root does, and opens the disk there.
 */
OtherUserReport
OpenAsOtherUser(uid_t saved, const std::string &descriptor, const std::string &node)
{
   OtherUserReport r = {};
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return r;
   }
   // The identity is changed in a child, because a process that gives up its saved user 0 as well
   // cannot return to it and the remaining tests need root.
   pid_t pid = fork();
   if (pid == 0) {
      // The groups go first and the user last: once the effective user is no longer root, the
      // process may not change its groups. The saved group stays 0 only where the saved user does.
      r.idsSet = setgroups(0, NULL) == 0 &&
                 setresgid(kOtherUser, kOtherUser, saved == 0 ? 0 : kOtherUser) == 0 &&
                 setresuid(kOtherUser, kOtherUser, saved) == 0;
      if (r.idsSet) {
         DiskGeometry geo;
         DiskGeometry bios;
         Bool isIDE;
         r.factsErr = GetDeviceFacts(node.c_str(), &r.capacity, &geo, &bios, &isIDE);
         DiskLibHandle h = nullptr;
         r.openErr = DiskLib_Open(descriptor.c_str(), 0, NULL, &h);
         if (!DISKLIB_FAILED(r.openErr)) {
            uint8 block[1024];
            // The bytes are looked at only if the read succeeded, as block is not initialised.
            r.superblockRead = !DISKLIB_FAILED(DiskLib_Read(h, 2, 2, block, NULL, NULL)) &&
                               block[0x38] == 0x53 && block[0x39] == 0xEF;
            (void)DiskLib_Close(h);
         }
         r.effectiveAfter = geteuid();
      }
      ssize_t n = write(fds[1], &r, sizeof r);
      // Leaves without running exit handlers or flushing output buffers copied from the parent.
      // Returning would run the rest of the test, and the cleanup of its volume, a second time.
      _exit(n == (ssize_t)sizeof r ? 0 : 1);
   }
   // With the parent's copy of the write end closed, a child that dies early makes the read below
   // end instead of waiting forever.
   close(fds[1]);
   if (pid < 0 || read(fds[0], &r, sizeof r) != (ssize_t)sizeof r) {
      // Drops a partial report, so idsSet is 0 and the test stops there.
      r = {};
   }
   close(fds[0]);
   int status = 0;
   // Waits again when a signal interrupts the call, so the child is always collected. After a
   // failed fork there is nothing to wait for.
   while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return r;
}

TEST_F(FlatDevice, RootOnlyNodeIsOpenedAgainWithTheSuperUsersRights)
{
   struct stat st;
   ASSERT_EQ(0, stat(volume.Device().c_str(), &st));
   std::string node = volume.Folder() + "/root-only-node";
   // A second node for the same device number, with mode 0600, so the rights of the system's own
   // node do not matter.
   ASSERT_EQ(0, mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev))
      << "cannot make a device node here: " << strerror(errno);
   // Created by the test process itself, so in the child only opening the device is in question.
   ASSERT_EQ(DISKLIBERR_SUCCESS, CreateDisk(node));

   struct Case {
      const char *name;
      uid_t saved;
      bool opens;
   } cases[] = {
      {"saved user 0: the right is granted", 0, true},
      {"no way to the super user: refused", kOtherUser, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Real and effective user are the same in both cases. Only a saved user of 0 lets the
      // process raise its effective user to root again.
      OtherUserReport r = OpenAsOtherUser(c.saved, descriptor, node);
      ASSERT_TRUE(r.idsSet) << "the child could not take the other user's identity";
      EXPECT_EQ(kOtherUser, r.effectiveAfter) << "the raised rights were not given back";
      if (c.opens) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DISKLIB_ERROR_CODE(r.factsErr));
         EXPECT_EQ(kVolumeBytes / 512, r.capacity);
         EXPECT_EQ(DISKLIBERR_SUCCESS, DISKLIB_ERROR_CODE(r.openErr))
            << DiskLib_Err2String(r.openErr);
         EXPECT_TRUE(r.superblockRead);
      } else {
         // Without that way up the permission error of the first attempt has to remain the answer,
         // both for the facts and for the open.
         EXPECT_EQ(DISKLIBERR_FILENOPERMISSION, DISKLIB_ERROR_CODE(r.factsErr))
            << "a device that cannot be read has no facts";
         EXPECT_EQ(DISKLIBERR_FILENOPERMISSION, DISKLIB_ERROR_CODE(r.openErr))
            << DiskLib_Err2String(r.openErr);
      }
   }
}

}  // namespace

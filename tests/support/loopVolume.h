/*
 * A file system of its own on a loop device of its own, for tests of device disks.
 *
 * Make() creates a scratch folder, an image file with an ext4 file system in it and a loop
 * device over the image; Mount() mounts it in the folder. MakePartitioned() makes the same
 * folder and device over an image with an MBR partition table in place of the file system,
 * with a node for every partition. Everything is removed when the
 * object goes, and also when the test process dies: a watchdog process started by Make()
 * waits for the process to end, then unmounts whatever is mounted inside the folder,
 * detaches the loop devices of this image (found by the image's name, never by number, so
 * a device that another run took over is never touched) and removes the folder.
 */
#pragma once

#include <sys/types.h>

#include <string>

#include "basicTypes.h"
#include "platform/diskarb/diskArb.h"

namespace ombrel_test {

class LoopVolume {
public:
   LoopVolume() = default;
   ~LoopVolume();
   LoopVolume(const LoopVolume &) = delete;
   LoopVolume &operator=(const LoopVolume &) = delete;

   /* Why loop devices cannot be made here (not root, no usable /dev/loop-control, a
    * command missing), for a skip; "" when they can. */
   static std::string Unavailable();
   /* The same for partitioned devices, which need sfdisk and partx too. */
   static std::string UnavailablePartitioned();

   /* Makes the folder, an image of bytes with an ext4 file system and the loop device.
    * Answers "" on success, else what failed. */
   std::string Make(uint64 bytes);

   /* Makes the folder and an image of bytes, writes the partition table of an sfdisk script
    * into it ("label: dos" and a line per primary partition), fills every byte after the
    * first sector with fill and attaches a loop device that shows the partitions. Answers ""
    * on success, else what failed. */
   std::string MakePartitioned(uint64 bytes, const std::string &table, uint8 fill);

   /* Writes a new table through the device and makes the kernel's partitions follow it;
    * none of the partitions whose start or presence changes may be open. */
   std::string Repartition(const std::string &table);

   /* "/dev/loopNpK". */
   std::string PartitionNode(int number) const { return device + "p" + std::to_string(number); }

   /* Mounts the volume at MountPoint() with mount(2) flags and file-system data. */
   bool Mount(unsigned long flags, const char *data);

   const std::string &Folder() const { return folder; }
   const std::string &Image() const { return image; }
   const std::string &Device() const { return device; }   /* "/dev/loopN" */
   const std::string &MountPoint() const { return mountPoint; }

   /* The mount at point, as mountinfo shows it; false when nothing is mounted there. */
   static bool MountAt(const std::string &point, DiskArbMount *mount);

private:
   std::string Prepare(uint64 bytes);
   std::string Attach(bool partitioned);
   std::string SyncPartitions();

   std::string folder;
   std::string image;
   std::string device;
   std::string mountPoint;
   pid_t watchdog = -1;
   int watchdogPipe = -1;
};

}  // namespace ombrel_test

/*
 * Device facts and disk arbitration on Linux: what a disk is (from /sys/class/block), where
 * its volumes are mounted (/proc/self/mountinfo), unmounting (umount2) and mounting again
 * what was unmounted, ejecting, and the block-device ioctls. Callers are the file utilities
 * and the device-disk code.
 *
 * Device names are the kernel's ("sda", "sda1", "loop0"); a leading "/dev/" is accepted
 * and dropped. What Linux cannot do is answered as a failure and logged.
 */
#pragma once

#include <string>
#include <vector>

#include "basicTypes.h"

struct DiskArbDescription {
   std::string name;       /* the device itself, without "/dev/" */
   std::string wholeDisk;  /* the whole disk holding it (name itself for a whole disk) */
   uint64 mediaSize = 0;   /* bytes */
   std::string mediaName;  /* "vendor model", "" when the kernel does not tell */
   /* Removable, or attached through USB, FireWire or Thunderbolt. */
   Bool external = FALSE;
   Bool readOnly = FALSE;
   std::string loopBackingFile; /* for a loop device: the image file, else "" */
};

struct DiskArbMount {
   uint32 major = 0;
   uint32 minor = 0;
   std::string root;         /* the folder of the file system shown here ("/" unless bound) */
   std::string mountPoint;
   std::string options;      /* per-mount options, as "rw,nosuid,relatime" */
   std::string propagation;  /* the optional fields, as "shared:5" ("" when private) */
   std::string source;       /* the mounted-from name, as "/dev/sda1" */
   std::string fsType;
   std::string superOptions; /* the file system's own options, as "rw,errors=remount-ro" */
};

struct DiskArbDeviceFacts {
   uint64 sizeBytes = 0;   /* BLKGETSIZE64 */
   uint32 sectorSize = 0;  /* BLKSSZGET */
   Bool readOnly = FALSE;  /* BLKROGET */
};

/* The name without a leading "/dev/". */
std::string DiskArb_DeviceName(const char *bsdName);

/*
 * The kernel's name of a device: for a path naming a block device node anywhere (a link
 * under /dev/disk, a node of one's own), the name of the device with that number under
 * sysRoot + "/dev/block"; otherwise DiskArb_DeviceName.
 */
std::string DiskArb_NodeName(const char *sysRoot, const char *bsdName);

/*
 * The mount(2) flags and file-system data that bring a mount back as mountinfo showed it:
 * flags from the per-mount options (no atime option means strict atime) and from the
 * flag-like file-system options ("ro", "sync", "dirsync", "lazytime", "mand"); data is the
 * file system's other options, without the "seclabel" marker that no mount accepts.
 */
void DiskArb_MountArguments(const DiskArbMount &mount, unsigned long *flags,
                            std::string *data);

/*
 * Describes the device from sysRoot + "/class/block/<name>" (sysRoot is normally "/sys").
 * FALSE when the device is unknown or its size attribute is out of range (logged).
 */
Bool DiskArb_DescribeDisk(const char *sysRoot, const char *bsdName, DiskArbDescription *out);

/* Parses the text of a mountinfo file (octal escapes such as "\040" decoded). */
std::vector<DiskArbMount> DiskArb_ParseMountInfo(const std::string &text);
/* The mounts of this process (/proc/self/mountinfo); empty when it cannot be read. */
std::vector<DiskArbMount> DiskArb_ReadMounts(void);

/* The mounted-from name of the mount that holds path (which must exist), or "". */
std::string DiskArb_MountSourceOf(const char *path);

/*
 * The mounts among mounts that come from the device or, for a whole disk, from any of its
 * partitions (matched by device number; by "/dev/<name>" source only for the file systems
 * that show no device number of their own, as btrfs), deepest mount point first. sysRoot
 * as for DiskArb_DescribeDisk.
 */
std::vector<DiskArbMount> DiskArb_MountsOfDevice(const std::vector<DiskArbMount> &mounts,
                                                 const char *sysRoot, const char *bsdName);

enum {
   DISKARB_UNMOUNTED = 0,
   DISKARB_NOT_MOUNTED = 1,
   DISKARB_FAILED = 2,
};
/*
 * Unmounts every mount of the device, deepest first (force: lazy detach of busy ones), and
 * remembers them for DiskArb_Mount. DISKARB_NOT_MOUNTED when nothing was mounted from it.
 * When one of them cannot be unmounted, those already unmounted are mounted again and the
 * answer is DISKARB_FAILED: the device is left as it was.
 */
int DiskArb_Unmount(const char *bsdName, Bool force);

/* Ejects the medium (CDROMEJECT). FALSE, logged, when the device refuses or cannot. */
Bool DiskArb_Eject(const char *bsdName);

/*
 * Mounts again what DiskArb_Unmount unmounted from the device, at the same points with the
 * same options: whole file systems first, shallowest first, then the folders bound from
 * them; the propagation type (shared, private, unbindable) is restored too. A mount the
 * kernel refuses with its old file-system options is tried once without them (logged).
 * FALSE, logged, when nothing was remembered or some mount failed.
 */
Bool DiskArb_Mount(const char *bsdName);

/* The block-device ioctls of an open block device descriptor. */
Bool DiskArb_GetDeviceFacts(int fd, DiskArbDeviceFacts *facts);

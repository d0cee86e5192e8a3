/*
 * Device disks: whether a path is a block device, a device's size, geometry and bus kind,
 * its partition list from its partition table, the lookups between a partition and its
 * device node, and the open-time check that a partitioned-device disk still matches its
 * device.
 *
 * Device facts come from a probe layer (DeviceProbeOps) over the block-device ioctls and
 * the device registry; tests install a fake. Lists returned on success belong to the caller
 * (DeviceCreate_FreePartitionList); a failing call frees what it made. Log tags "DEVCREAT: "
 * and "DISKLIB-DEVCRM: ".
 */
#pragma once

#include "basicTypes.h"
#include "diskLib.h"
#include "diskGeo.h"

struct PartitionTable;
struct PartitionEntry;
struct DiskLinkInfo;

typedef struct DeviceFacts {
   uint64 capacity;              /* sectors */
   DiskGeometry geometry;
   DiskGeometry biosGeometry;
   Bool isIDE;
   char *devicePath;             /* owned; NULL for a virtual disk */
   int numTables;                /* partition-table locations: the MBR and one per extended entry */
   uint64 *tableSectors;         /* owned, numTables entries */
   struct PartitionTable *partitionTable;   /* owned */
} DeviceFacts;

typedef struct DevicePartition {
   Bool selected;                /* the disk maps this partition's data */
   uint64 start;                 /* sector */
   uint64 size;                  /* sectors */
   char *typeName;               /* owned */
   struct PartitionEntry *entry; /* inside facts->partitionTable */
} DevicePartition;

typedef struct DevicePartitionList {
   char *devicePath;             /* owned; NULL for a list read from a virtual disk */
   int numPartitions;
   DevicePartition *partitions;  /* owned */
   DeviceFacts *facts;           /* owned */
} DevicePartitionList;

/* TRUE when stat succeeds and path is a block special file. */
Bool IsBlockDevice(const char *path);

/*
 * The device's capacity (sectors, top 9 bits of the block count cleared), its geometry for
 * its adapter kind, its BIOS geometry (from the MBR, else translated with at most 1024
 * cylinders) and whether it is IDE-class. The outputs are zeroed first. INVALIDDEVICE for a
 * path that is not a block device or a block size other than 512; IOMGR when it cannot be
 * opened or asked.
 */
[[nodiscard]] DiskLibError GetDeviceFacts(const char *devicePath, uint64 *capacity,
                                          DiskGeometry *geometry, DiskGeometry *biosGeometry,
                                          Bool *isIDE);

/* The device's usable partitions in table order. INVALIDDEVICE, IOMGR,
 * INVALIDPARTITIONTABLE. */
[[nodiscard]] DiskLibError GetPartitionList(const char *devicePath, DevicePartitionList **list);

/* The list of the device behind a partitioned-device link, with the partitions the disk
 * maps marked selected; PARTMISMATCH when the disk no longer fits the device. */
[[nodiscard]] DiskLibError DeviceCreate_GetPartitionsForDisk(const struct DiskLinkInfo *linkInfo,
                                                             DevicePartitionList **list);

/* The open-time check of a partitioned-device disk; SUCCESS for every other disk. */
[[nodiscard]] DiskLibError DeviceCreate_CheckPartitions(DiskLibHandle handle);

/* Frees the list, its facts, table and texts; NULL does nothing. */
void DeviceCreate_FreePartitionList(DevicePartitionList *list);

/* The device node of the partition of wholeDevicePath that starts at partition->start
 * (new text), or NULL. */
char *DeviceCreateMacos_GetPartitionDevice(const char *wholeDevicePath,
                                           const DevicePartition *partition);
/* "/dev/" + the whole disk that holds devicePath (new text), or NULL when unknown. */
char *DeviceCreateMacos_GetWholeDevice(const char *devicePath);
/* Moves the root of the kernel's device tree that the device lookups read (NULL: "/sys");
 * for tests, which build a tree of their own. */
void DeviceCreateMacos_SetSysfsRoot(const char *root);
/* Partition nodes can be looked up on this host: TRUE. */
Bool DeviceCreateMacos_IsSupported(void);

/*
 * The probe layer. Real devices: ioctls on an open descriptor and the registry; tests put
 * a fake in with DeviceCreateSetProbe (NULL restores the real one; answers the one before).
 */
typedef struct DeviceProbeOps {
   /* TRUE when path names a block device. */
   Bool (*isBlockDevice)(const char *path);
   /* Size in bytes and logical block size; FALSE when they cannot be read. */
   Bool (*getSize)(const char *path, uint64 *bytes, uint32 *blockSize);
   /* Optional facts that are only logged: max sectors per read, writability. */
   Bool (*getMaxReadSectors)(const char *path, uint64 *sectors);
   Bool (*isWritable)(const char *path, Bool *writable);
   /* Reads count sectors at sector first; FALSE on failure. */
   Bool (*read)(const char *path, uint64 first, uint64 count, void *buffer);
   /* The bus of the device ("SATA", "USB", ...), new text, or NULL when unknown. */
   char *(*getInterconnect)(const char *path);
   /* The whole disk holding path ("/dev/sda" for "/dev/sda1"), new text, or NULL. */
   char *(*getWholeDevice)(const char *path);
   /* The node of the partition of the whole disk that starts at byte offset, or NULL. */
   char *(*getPartitionNode)(const char *wholePath, uint64 startBytes);
} DeviceProbeOps;

const DeviceProbeOps *DeviceCreateSetProbe(const DeviceProbeOps *ops);

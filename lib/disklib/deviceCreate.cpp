/*
 * Device disks: facts and partition lists of block devices, and the check that a
 * partitioned-device disk still matches its device.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "deviceCreate.h"
#include "aioMgr.h"
#include "chain.h"
#include "extentOps.h"
#include "diskGeo.h"
#include "guessGeometry.h"
#include "log.h"
#include "partition.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

// Builds partition lists for a block device and for a virtual disk laid over one, and compares the
// two. Both lists come from one builder, DeviceCreateBuildPartitionList, which takes a read
// callback, so the same filtering applies to either source. The device is reached through the
// shared probe pointer, the virtual disk through DiskLib_Read. A device named by a disk's extent
// is first mapped to its whole device, whose table is then read. Once a table has been read the
// list owns the facts, and DeviceCreate_FreePartitionList releases both.
#define DEVPFX "DEVCREAT: "
#define DEVCRMPFX "DISKLIB-DEVCRM: "

extern const DeviceProbeOps DeviceCreateHostProbe;   /* deviceCreateMacos.cpp */

namespace {

// Shared by all callers and changed without a lock, so swap it only while no device call is
// running.
const DeviceProbeOps *probe = &DeviceCreateHostProbe;

const uint64 SECTOR = 512;
/* Clearing the top 9 bits of a block count keeps count x 512 inside 64 bits. */
const uint64 CAPACITY_MASK = (1ULL << 55) - 1;

void
LogNotTested(int line)
{
   Log("NOT_TESTED %s:%d\n", __FILE__, line);
}

DiskLibError
Success()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

/* The device read callback of the partition reader; context is the device path. */
int
DeviceCreateReadDevice(void *context, uint32 first, uint32 count, void *buffer)
{
   if (!probe->read((const char *)context, first, count, buffer)) {
      LogNotTested(__LINE__);
      return 0;
   }
   return 1;
}

/* The virtual-disk read callback; context is a DiskLibHandle. */
int
DeviceCreateReadDisk(void *context, uint32 first, uint32 count, void *buffer)
{
   return !DISKLIB_FAILED(
      DiskLib_Read((DiskLibHandle)context, first, count, buffer, NULL, NULL));
}

// Ownership of facts depends on how far this gets. While list->facts is NULL the caller must free
// facts itself; once the table is read the list owns it, even if a later entry makes the call
// fail. The capacity must already be set, as the range check uses it, and the list must start
// zeroed because its array grows by realloc.
DiskLibError
DeviceCreateBuildPartitionList(DevicePartitionList *list, DeviceFacts *facts,
                               PartitionReadFn readFn, void *context)
{
   ASSERT(list != NULL && facts != NULL && readFn != NULL);

   PartitionTable *table = Partition_ReadTable(readFn, context);
   if (table == NULL) {
      LogNotTested(__LINE__);
      Warning(DEVPFX "Unable to read partitions from device\n");
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   facts->partitionTable = table;
   list->facts = facts;
   facts->numTables = 1;
   // Slot 0 keeps the zero from calloc, which is the MBR's sector. Extended entries are appended
   // after it: one that starts at sector 2048 makes numTables 2 and the array 0, 2048.
   facts->tableSectors = (uint64 *)Util_SafeCalloc(1, sizeof(uint64));
   list->numPartitions = 0;

   for (const PartitionEntry *e = table->entries; e != NULL; e = e->next) {
      // An extended entry only leads to a further table, so its start is kept as a table location
      // and it never joins the partitions. The checks below are not applied to it.
      if (e->scheme == PARTITION_SCHEME_BIOS && Partition_IsExtended(e->scheme, e->type)) {
         facts->tableSectors = (uint64 *)Util_SafeRealloc(
            facts->tableSectors, (facts->numTables + 1) * sizeof(uint64));
         facts->tableSectors[facts->numTables++] = e->start;
         continue;
      }
      if (e->scheme == PARTITION_SCHEME_BSD) {
         LogNotTested(__LINE__);
         Log(DEVPFX "Non-BIOS partition type encountered. Skipping.\n");
         continue;
      }
      if (e->size == 0) {
         LogNotTested(__LINE__);
         Log(DEVPFX "Zero size partition encountered. Skipping.\n");
         continue;
      }
      if (e->start == 0) {
         LogNotTested(__LINE__);
         Log(DEVPFX "Start sector 0 partition encountered. Skipping.\n");
         continue;
      }
      // Only 0x80 (active) and 0 (inactive) are legal. Any other value casts doubt on the whole
      // table, so the call fails instead of skipping the entry.
      if (e->bootFlag != 0x80 && e->bootFlag != 0) {
         Log(DEVPFX "Bogus partition table detected. Invalid active flag.\n");
         return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      }
      uint64 start = e->start;
      uint64 size = e->size;
      // Testing start and size on their own first keeps the sum from wrapping, since a device's
      // capacity is below 2^55. With a capacity of 1000, start 900 and size 100 pass because the
      // end is exclusive, while size 101 is refused.
      if (start >= facts->capacity || size > facts->capacity ||
          start + size > facts->capacity) {
         Log(DEVPFX "Bogus partition table detected. Invalid start/size.\n");
         return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      }
      // Growing may move the array, so pointers to earlier elements don't survive this call. The
      // free routine walks numPartitions entries, so no return may come between raising the count
      // and filling typeName.
      list->partitions = (DevicePartition *)Util_SafeRealloc(
         list->partitions, (list->numPartitions + 1) * sizeof(DevicePartition));
      DevicePartition *p = &list->partitions[list->numPartitions++];
      p->selected = FALSE;
      p->start = start;
      p->size = size;
      p->typeName = Util_SafeStrdup(Partition_TypeName(e->scheme, e->type));
      p->entry = const_cast<PartitionEntry *>(e);
   }

   Log(DEVPFX "PartitionTables : %d\n", facts->numTables);
   for (int i = 0; i < facts->numTables; i++) {
      Log(DEVPFX "At %lld\n", (long long)facts->tableSectors[i]);
   }
   return Success();
}

// Reads the table through the virtual disk, so the list shows what the disk presents, not what the
// device holds. Only the capacity is set beforehand; geometry and device paths stay zero.
DiskLibError
DeviceCreateGetDiskPartitionList(DiskLibHandle handle, DevicePartitionList **out)
{
   DeviceFacts *facts = (DeviceFacts *)Util_SafeCalloc(1, sizeof *facts);
   DevicePartitionList *list = (DevicePartitionList *)Util_SafeCalloc(1, sizeof *list);

   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_FAILED(err)) {
      free(facts);
      free(list);
      return err;
   }
   facts->capacity = info->capacity;
   DiskLib_FreeInfo(info);

   err = DeviceCreateBuildPartitionList(list, facts, DeviceCreateReadDisk, handle);
   // Facts that were handed over are freed with the list below; freeing them here as well would be
   // a double free.
   if (list->facts == NULL) {
      free(facts);
   }
   if (DISKLIB_FAILED(err)) {
      DeviceCreate_FreePartitionList(list);
      return err;
   }
   *out = list;
   return Success();
}

/* The first extent of the link whose file is a block device, or NULL. */
const char *
FirstDeviceExtent(const DiskLinkInfo *link)
{
   for (int i = 0; i < link->numExtents; i++) {
      const char *name = link->extents[i]->fileName;
      if (name != NULL && IsBlockDevice(name)) {
         return name;
      }
   }
   return NULL;
}

// Frees the list before returning the error, so callers must not touch it afterwards. NULL is
// accepted for a failure that comes before a list exists.
DiskLibError
Mismatch(const char *message, DevicePartitionList *list)
{
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
   Log(DEVPFX "%s", message);
   Log(DEVPFX "GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err), (int)err);
   DeviceCreate_FreePartitionList(list);
   return err;
}

} // namespace

// Keeps the pointer, not a copy, so ops must outlive its use. Passing the returned value back
// restores the earlier probe.
const DeviceProbeOps *
DeviceCreateSetProbe(const DeviceProbeOps *ops)
{
   const DeviceProbeOps *before = probe;
   probe = ops != NULL ? ops : &DeviceCreateHostProbe;
   return before;
}

Bool
IsBlockDevice(const char *path)
{
   return path != NULL && probe->isBlockDevice(path);
}

// Capacity is cleared at the start and written last, so it is 0 after any failure. The bus kind is
// found early because it picks the adapter for both geometry calculations.
DiskLibError
GetDeviceFacts(const char *devicePath, uint64 *capacity, DiskGeometry *geometry,
               DiskGeometry *biosGeometry, Bool *isIDE)
{
   ASSERT(devicePath != NULL && capacity != NULL && geometry != NULL &&
          biosGeometry != NULL && isIDE != NULL);
   *capacity = 0;
   memset(geometry, 0, sizeof *geometry);
   memset(biosGeometry, 0, sizeof *biosGeometry);

   if (!IsBlockDevice(devicePath)) {
      LogNotTested(__LINE__);
      Log(DEVCRMPFX "'%s' does not appear to be a valid block device.\n", devicePath);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }

   *isIDE = TRUE;
   char *interconnect = probe->getInterconnect(devicePath);
   Log(DEVCRMPFX "'%s' is of type '%s'.\n", devicePath,
       interconnect != NULL ? interconnect : "NOT FOUND");
   // A device whose bus is unknown keeps the IDE default set above. ATA, ATAPI and SATA count as
   // IDE; any other name, such as USB, leads to the LSI Logic adapter.
   if (interconnect != NULL) {
      *isIDE = strcmp(interconnect, "ATA") == 0 || strcmp(interconnect, "ATAPI") == 0 ||
               strcmp(interconnect, "SATA") == 0;
      free(interconnect);
   }

   uint64 maxRead = 0;
   if (probe->getMaxReadSectors != NULL && probe->getMaxReadSectors(devicePath, &maxRead)) {
      Log(DEVCRMPFX "Max read block count for %s: %lld\n", devicePath, (long long)maxRead);
   } else {
      Log(DEVCRMPFX "DKIOCGETMAXBLOCKCOUNTREAD on %s failed.\n", devicePath);
   }
   Bool writable = FALSE;
   if (probe->isWritable != NULL && probe->isWritable(devicePath, &writable)) {
      Log(DEVCRMPFX "%s is %swritable.\n", devicePath, writable ? "" : "not ");
   } else {
      Log(DEVCRMPFX "DKIOCISWRITABLE on %s failed.\n", devicePath);
   }

   uint64 bytes = 0;
   uint32 blockSize = 0;
   // Cleared so that a value left by an earlier call isn't reported as the cause. If the probe
   // fails without setting errno, EIO stands in: on Linux that is 5, stored as 5 << 8 = 0x500.
   errno = 0;
   if (!probe->getSize(devicePath, &bytes, &blockSize)) {
      /* An I/O manager result of class 0 would read as success: the errno says why. */
      uint32 err = errno != 0 ? (uint32)errno : (uint32)EIO;
      return DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_ERROR_ERRNO | (err << 8));
   }
   // Table entries count in the device's own blocks, while this code scales by 512. On a device
   // with 4096-byte blocks, start 256 would be taken as byte 131072 instead of 1048576.
   if (blockSize != SECTOR) {
      Log(DEVCRMPFX "%s has a block size of %u bytes; only 512 is supported.\n", devicePath,
          blockSize);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   uint64 sectors = (bytes / SECTOR) & CAPACITY_MASK;
   int adapter = *isIDE ? DISKLIB_ADAPTER_IDE : DISKLIB_ADAPTER_LSILOGIC;

   // aligned_alloc wants a size that is a multiple of the alignment, so a full 4096 bytes are
   // taken although one sector is read.
   uint8 *sector0 = (uint8 *)aligned_alloc(4096, 4096);
   ASSERT_MEM_ALLOC(sector0);
   // An unreadable sector 0 is no error here; like a failed guess, it leads to the translated
   // geometry below.
   Bool guessed = probe->read(devicePath, 0, 1, sector0) &&
                  GuessGeometry_FromMBR(sector0, sectors, biosGeometry) == 0;
   free(sector0);
   if (!guessed) {
      DiskGeo_ComputeTranslated(adapter, sectors, biosGeometry);
      ASSERT(biosGeometry->sectors != 0);
      if (biosGeometry->cylinders > 1024) {
         biosGeometry->cylinders = 1024;
      }
   }

   // The BIOS geometry is already filled at this point, so a failure has to clear it again or the
   // caller would see half a result.
   if (!DiskGeo_Compute(adapter, sectors, geometry)) {
      Log(DEVCRMPFX "%s is too small for a disk geometry (%lld sectors).\n", devicePath,
          (long long)sectors);
      memset(biosGeometry, 0, sizeof *biosGeometry);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   *capacity = sectors;
   return Success();
}

DiskLibError
GetPartitionList(const char *devicePath, DevicePartitionList **out)
{
   ASSERT(out != NULL);
   DiskLibError err;
   DevicePartitionList *list = NULL;

   if (devicePath == NULL || !IsBlockDevice(devicePath)) {
      LogNotTested(__LINE__);
      Log(DEVPFX "'%s' does not appear to be a device\n", devicePath != NULL ? devicePath : "");
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   } else {
      DeviceFacts *facts = (DeviceFacts *)Util_SafeCalloc(1, sizeof *facts);
      list = (DevicePartitionList *)Util_SafeCalloc(1, sizeof *list);
      err = GetDeviceFacts(devicePath, &facts->capacity, &facts->geometry,
                           &facts->biosGeometry, &facts->isIDE);
      if (DISKLIB_FAILED(err)) {
         free(facts);
      } else {
         facts->devicePath = Util_SafeStrdup(devicePath);
         list->devicePath = Util_SafeStrdup(devicePath);
         err = DeviceCreateBuildPartitionList(list, facts, DeviceCreateReadDevice,
                                              (void *)devicePath);
         if (list->facts == NULL) {
            free(facts->devicePath);
            free(facts);
         }
      }
   }

   if (DISKLIB_FAILED(err)) {
      Log(DEVPFX "Failed to get partition list of '%s': %s (%d).\n",
          devicePath != NULL ? devicePath : "", DiskLib_Err2String(err), (int)err);
      DeviceCreate_FreePartitionList(list);
      return err;
   }
   *out = list;
   return Success();
}

namespace {

/*
 * The partition list of the whole device that holds a disk's device extent. An extent may
 * name its device through any node or link; one that leads to no device the host knows is
 * refused, as the disk cannot be matched against a table that cannot be found.
 */
DiskLibError
WholeDevicePartitionList(const char *device, DevicePartitionList **out)
{
   Log(DEVPFX "Found a device: %s\n", device);
   char *whole = DeviceCreateMacos_GetWholeDevice(device);
   if (whole == NULL) {
      Log(DEVPFX "No whole device found for '%s'.\n", device);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   DiskLibError err = GetPartitionList(whole, out);
   free(whole);
   return err;
}

} // namespace

DiskLibError
DeviceCreate_GetPartitionsForDisk(const DiskLinkInfo *linkInfo, DevicePartitionList **out)
{
   ASSERT(linkInfo != NULL && out != NULL);
   ASSERT(linkInfo->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE);

   const char *device = FirstDeviceExtent(linkInfo);
   if (device == NULL) {
      return Mismatch("Your disk doesn't have a single partition selected.  Please "
                      "regenerate.\n", NULL);
   }
   DevicePartitionList *list = NULL;
   DiskLibError err = WholeDevicePartitionList(device, &list);
   if (DISKLIB_FAILED(err)) {
      Log(DEVPFX "GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }

   // Extents lie end to end, and position is the disk sector where extents[next] begins. With
   // extents of 63 and 1000 sectors and a partition at 63, the first extent moves position to 63
   // and next to 1, so extent 1 holds the partition. Position never goes back, so partitions must
   // come in ascending order of start to match.
   int next = 0;
   uint64 position = 0;
   for (int i = 0; i < list->numPartitions; i++) {
      DevicePartition *p = &list->partitions[i];
      while (position < p->start) {
         if (next >= linkInfo->numExtents) {
            return Mismatch("Partition mismatch!\n", list);
         }
         position += linkInfo->extents[next++]->capacity;
      }
      // Overshooting means an extent runs across the partition's start; running out of extents
      // means the disk ends there.
      if (position != p->start || next >= linkInfo->numExtents) {
         return Mismatch("Partition mismatch!\n", list);
      }
      p->selected = linkInfo->extents[next]->type == EXTENT_FLAT;
   }
   *out = list;
   return Success();
}

DiskLibError
DeviceCreate_CheckPartitions(DiskLibHandle handle)
{
   ASSERT(DiskLibHandleIsValid(handle));
   DiskLibObject *chain = handle->chain;
   const DiskChainOpsTable *ops = DISKLIB_CHAIN_OPS(chain);

   DiskChainInfo *info = NULL;
   DiskLibError err = ops->GetInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const DiskLinkInfo *base = info->linkInfo[info->numLinks - 1];
   if (base->createType != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      ops->FreeInfo(info);
      return Success();
   }

   DevicePartitionList *deviceList = NULL;
   DevicePartitionList *diskList = NULL;
   // This points into info, so info must stay alive until the device lookup is done; FreeInfo
   // therefore comes last.
   const char *device = FirstDeviceExtent(base);
   if (device == NULL) {
      Log(DEVPFX "Your disk doesn't have a single partition selected.  Please regenerate.\n");
      err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
   } else {
      err = WholeDevicePartitionList(device, &deviceList);
      if (!DISKLIB_FAILED(err)) {
         err = DeviceCreateGetDiskPartitionList(handle, &diskList);
      }
   }

   if (!DISKLIB_FAILED(err)) {
      const char *problem = NULL;
      // Counts are compared first because the loop uses one index for both arrays. Both lists
      // passed the same filter in table order, so entry i of one is held against entry i of the
      // other.
      if (deviceList->numPartitions != diskList->numPartitions) {
         problem = "num Partition mismatch!\n";
      }
      for (int i = 0; problem == NULL && i < deviceList->numPartitions; i++) {
         const DevicePartition *dev = &deviceList->partitions[i];
         const DevicePartition *disk = &diskList->partitions[i];
         if (dev->start != disk->start || dev->size != disk->size) {
            // Type names may differ when the disk shows the hidden type, so a partition can be
            // masked in the disk's table and still pass. Start and size must agree even then.
            problem = "Partition start or size mismatch\n";
         } else if (strcasecmp(dev->typeName, disk->typeName) != 0 &&
                    strcmp(disk->typeName,
                           Partition_TypeName(PARTITION_SCHEME_BIOS, PARTITION_TYPE_HIDDEN)) !=
                       0) {
            problem = "Partition type mismatch\n";
         }
      }
      if (problem != NULL) {
         Log(DEVPFX "%s", problem);
         err = DiskLib_MakeError(DISKLIBERR_PARTMISMATCH, 0);
      }
   }

   DeviceCreate_FreePartitionList(deviceList);
   DeviceCreate_FreePartitionList(diskList);
   ops->FreeInfo(info);
   return err;
}

void
DeviceCreate_FreePartitionList(DevicePartitionList *list)
{
   if (list == NULL) {
      return;
   }
   // Type names go before the array that holds them. Each partition's entry points into the table
   // freed below, so it must not be used after this call.
   for (int i = 0; i < list->numPartitions; i++) {
      free(list->partitions[i].typeName);
   }
   free(list->partitions);
   if (list->facts != NULL) {
      free(list->facts->devicePath);
      free(list->facts->tableSectors);
      Partition_Free(list->facts->partitionTable);
      free(list->facts);
   }
   free(list->devicePath);
   free(list);
}

char *
DeviceCreateMacos_GetPartitionDevice(const char *wholeDevicePath,
                                     const DevicePartition *partition)
{
   ASSERT(wholeDevicePath != NULL && partition != NULL);
   // The probe matches on byte offsets, so sector 2048 is passed as 1048576.
   return probe->getPartitionNode(wholeDevicePath, partition->start * SECTOR);
}

char *
DeviceCreateMacos_GetWholeDevice(const char *devicePath)
{
   ASSERT(devicePath != NULL);
   char *whole = probe->getWholeDevice(devicePath);
   if (whole != NULL) {
      // A whole device that isn't a prefix of the path, as when a link under /dev/disk/by-id leads
      // to a partition of /dev/sda, is only logged; the result is still returned.
      if (strncmp(devicePath, whole, strlen(whole)) != 0) {
         LogNotTested(__LINE__);
      }
      if (strcmp(whole, devicePath) != 0) {
         Log("DISKLIB-DEVCRM:Whole device name for %s is %s.\n", devicePath, whole);
      }
   }
   return whole;
}

Bool
DeviceCreateMacos_IsSupported(void)
{
   return TRUE;
}

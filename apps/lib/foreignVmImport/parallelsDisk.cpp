/*
 * The Parallels ".hdd" source disk: sizes and conversion through the ".hdd" reader and the
 * Parallels disk converter.
 */
#include "parallelsDisk.h"

#include <memory>

#include "diskLib.h"
#include "log.h"
#include "foreignConfigFile.h"
#include "parallelsHdd/parallelsHdd.h"
#include "parallelsHdd/parallelsHddConvert.h"
#include "checks.h"

namespace {

struct HddCloser {
   void operator()(ParallelsHddHandle *handle) const { ParallelsHdd_Close(handle); }
};
typedef std::unique_ptr<ParallelsHddHandle, HddCloser> HddPtr;

}  // namespace

ParallelsDisk::ParallelsDisk(const std::string &path, const ForeignDiskPlace &place)
   : path(path), place(place)
{
}

ParallelsDisk::~ParallelsDisk() = default;

/*
 * Opens the source. A failure warns with failureFormat (one %s, the path) and throws: 8 for
 * a descriptor whose storage leads out of the disk's folder (a damaged, or hostile, source)
 * or one far too large, else 9; where the status alone cannot say why (a storage leading
 * out, an encrypted disk, the newer image format), the failure detail does. A source that
 * opens as another file (or folder) than the one its reader found at the checked place is
 * refused (8), and so is a disk smaller than the smallest target, before anything is written.
 */
static HddPtr
OpenSource(const std::string &path, const ForeignDiskPlace &place, const char *who,
           const char *failureFormat)
{
   ParallelsHddHandle *opened = NULL;
   ParallelsHddRefusal refusal;
   if (!ParallelsHdd_Success(ParallelsHdd_OpenExplained(path.c_str(), &opened, &refusal))) {
      Warning(failureFormat, path.c_str());
      if (refusal.reason != PARALLELSHDD_REFUSED_NONE) {
         ForeignVmImport_NoteFailureDetail(refusal.text);
      } else if (ParallelsHdd_IsNewerImageFormat(path.c_str())) {
         ForeignVmImport_NoteFailureDetail("Parallels disks in the newer \"WithouFreSpacExt\" "
                                           "image format are not read");
      }
      const bool damaged = refusal.reason == PARALLELSHDD_REFUSED_STORAGE_OUTSIDE ||
                           refusal.reason == PARALLELSHDD_REFUSED_DESCRIPTOR_TOO_LARGE;
      throw ImportException(damaged ? IMPORT_STATUS_SOURCE_DISK_CORRUPT
                                    : IMPORT_STATUS_SOURCE_DISK_UNOPENABLE);
   }
   HddPtr handle(opened);
   /* The path was checked before, and opened again now: it must still be the same file. */
   uint64 device = 0;
   uint64 inode = 0;
   if (place.checked &&
       (!ParallelsHdd_GetSourceIdentity(handle.get(), &device, &inode) ||
        !ForeignDisk_OpenedAtPlace(place, device, inode))) {
      handle.reset();
      ForeignDisk_RefuseLeadingOut(who, path, place);
   }
   ParallelsHddInfo info;
   ParallelsHdd_GetInfo(handle.get(), &info);
   /* The target is made for the IDE adapter (see ConvertToVmdk). */
   const uint64 smallest = ForeignDisk_SmallestCapacity(DISKLIB_ADAPTER_IDE);
   if (info.capacity / 512 < smallest) {
      ForeignDisk_RefuseTooSmall(who, path, info.capacity, smallest);
   }
   return handle;
}

void
ParallelsDisk::GetDiskSizes(uint64 *capacity, uint64 *sizeOnDisk) const
{
   HddPtr handle =
      OpenSource(path, place, "ParallelsDisk::GetDiskSizes", "Unable to get size for %s\n");
   ParallelsHddInfo info;
   ParallelsHdd_GetInfo(handle.get(), &info);
   if (capacity != NULL) {
      *capacity = info.capacity;
   }
   if (sizeOnDisk != NULL) {
      *sizeOnDisk = info.sizeOnDisk;
   }
}

void
ParallelsDisk::ConvertToVmdk(const char *targetPath, const ImportOptions &options,
                             ForeignDiskProgressFunc progress, void *progressData)
{
   /* A preallocated target, split or not, takes its first half to be reserved. */
   ParallelsDiskProgressAdapter adapter = {progress, progressData, options.preallocateDisk};

   HddPtr handle =
      OpenSource(path, place, "ParallelsDisk::ConvertToVmdk", "Unable to open %s for conversion\n");

   ParallelsHddConvertParams params;
   params.targetType = options.preallocateDisk
                          ? (options.splitDisk ? PARALLELSHDD_TARGET_FLAT_SPLIT
                                               : PARALLELSHDD_TARGET_FLAT)
                          : (options.splitDisk ? PARALLELSHDD_TARGET_SPARSE_SPLIT
                                               : PARALLELSHDD_TARGET_SPARSE);
   params.adapterType = 0;   /* "ide" */
   params.hwVersion = 3;     /* "6" */
   params.setGeometry = FALSE;

   ParallelsHddError result = ParallelsHddConvert(handle.get(), targetPath, &params,
                                                  ParallelsDisk_ProgressAdapter, &adapter);
   handle.reset();
   if (result != PARALLELSHDD_SUCCESS) {
      Warning("ParallelsDisk::ConvertToVmdk: conversion process returned %d\n", result);
   }
   ImportStatus status = ParallelsDisk_StatusFromResult(result);
   if (status != IMPORT_STATUS_SUCCESS) {
      throw ImportException(status);
   }
}

ImportStatus
ParallelsDisk_StatusFromResult(ParallelsHddError result)
{
   switch (result) {
   case PARALLELSHDD_SUCCESS:
      return IMPORT_STATUS_SUCCESS;
   case PARALLELSHDD_CANCELLED:
      return IMPORT_STATUS_CANCELLED;
   case PARALLELSHDD_SOURCE_OPEN_FAILED:
   case PARALLELSHDD_SOURCE_READ_ERROR:
      return IMPORT_STATUS_SOURCE_DISK_UNOPENABLE;
   case PARALLELSHDD_SOURCE_CORRUPT:
   case PARALLELSHDD_UNKNOWN_DISK_KIND:
      return IMPORT_STATUS_SOURCE_DISK_CORRUPT;
   case PARALLELSHDD_TARGET_NOT_CREATED:
   case PARALLELSHDD_TARGET_NOT_WRITTEN:
      return IMPORT_STATUS_TARGET_DISK_FAILED;
   default:
      return IMPORT_STATUS_HDD_CONVERSION_FAILED;
   }
}

Bool
ParallelsDisk_ProgressAdapter(void *data, const ParallelsHddConvertProgress *report)
{
   const ParallelsDiskProgressAdapter *adapter =
      static_cast<const ParallelsDiskProgressAdapter *>(data);
   int percent = (int)report->percent;
   if (adapter->twoPhase) {
      percent = report->phase == PARALLELSHDD_PHASE_CREATE ? (int)(report->percent / 2)
                                                           : 50 + (int)(report->percent / 2);
   }
   return adapter->progress != NULL ? adapter->progress(percent, adapter->progressData) : TRUE;
}

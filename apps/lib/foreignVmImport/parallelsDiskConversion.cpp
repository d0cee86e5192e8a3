/*
 * The disk conversion driver: every hard disk of a run, one after another, with progress
 * weighted by the disks' sizes on disk.
 */
#include <memory>
#include <vector>

#include "foreignConfigFile.h"
#include "hostinfo.h"
#include "importCallback.h"
#include "log.h"
#include "parallelsDisk.h"

namespace {

/* The longest time without a report, and so without a chance to cancel. */
const uint64 repeatIntervalUs = 100000;

}  // namespace

// Works in two passes: the first weighs every disk so that the total is known before any progress
// is reported, the second converts. Disks, sizes and targets are matched by index, so the three
// lists must keep the same order. An exception in either pass ends the run, and the disks after it
// are not converted.
void
ForeignVmImport_ConvertDisks(const ForeignConfigFile &reader, const ImportOptions &options,
                             const std::string &destVmDir, ImportCallback callback,
                             void *cbData)
{
   std::vector<ForeignDiskInfo> disks;
   reader.GetDisks(&disks);

   std::vector<int32> diskMB;
   int64 sum = 0;
   for (const ForeignDiskInfo &disk : disks) {
      uint64 sizeOnDisk = 0;
      ForeignDisk_GetSizes(disk, NULL, &sizeOnDisk);
      int32 mb = ForeignDisk_BytesToMB(sizeOnDisk);
      diskMB.push_back(mb);
      sum += mb;
   }
   // Summed in 64 bits and clamped here, so that several huge disks cannot overflow the 32-bit
   // total.
   const int32 footprint = sum > INT32_MAX ? INT32_MAX : (int32)sum;
   Log("The on-disk footprint of the VM is %d MB\n", footprint);

   DiskConversionProgress progress = {};
   progress.totalMB = footprint;
   progress.lastPercent = -1;
   progress.donePercent = 0;
   progress.callback = callback;
   progress.cbData = cbData;
   progress.diskCount = (int32)disks.size();

   ConversionStartCallback(callback, cbData);

   const std::vector<std::string> targets = ForeignDisk_GetTargetPaths(disks, destVmDir);
   for (size_t i = 0; i < disks.size(); i++) {
      std::unique_ptr<ForeignDisk> disk(ForeignDisk_Create(disks[i]));
      progress.diskPath = disks[i].path.c_str();
      progress.diskMB = diskMB[i];
      try {
         disk->ConvertToVmdk(targets[i].c_str(), options, ConversionProgressCallback,
                             &progress);
      } catch (const ImportException &e) {
         // A cancel is the callback's own answer, not a fault of this disk, so no failure is noted
         // for it; the exception goes on to the caller either way.
         if (e.status != IMPORT_STATUS_CANCELLED) {
            ForeignDisk_NoteFailure(disks[i].path);
         }
         throw;
      }
      // Added only once the disk is finished, because the callback adds the running disk's share
      // itself. With disks of 300 and 100 MB the first leaves 75 here; the second at 50 percent
      // then reports 75 + 12.5, rounded to 88.
      progress.donePercent += footprint > 0 ? diskMB[i] * 100.0 / footprint
                                            : 100.0 / (double)disks.size();
   }
}


Bool
ConversionProgressCallback(int percent, void *data)
{
   DiskConversionProgress *progress = static_cast<DiskConversionProgress *>(data);
   /* Without a footprint (every disk under 1 MB) the disks share the run equally. */
   double share = progress->totalMB > 0
                     ? (double)progress->diskMB * percent / progress->totalMB
                     : (double)percent / (progress->diskCount > 0 ? progress->diskCount : 1);
   int32 whole = (int32)(share + progress->donePercent + 0.5);
   const uint64 now = (uint64)Hostinfo_MonotonicUS();
   // lastPercent starts at -1, which no percent from 0 to 100 yields, so the first report always
   // reaches the callback.
   if (whole == progress->lastPercent && now - progress->lastReportUs < repeatIntervalUs) {
      return TRUE;
   }
   Bool answer = DiskProgressCallback(progress->diskPath, whole, progress->callback,
                                      progress->cbData);
   progress->lastPercent = whole;
   progress->lastReportUs = now;
   return answer;
}

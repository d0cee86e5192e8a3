/*
 * The Parallels ".hdd" source disk, and the conversion driver that converts every hard disk
 * of a run (ForeignVmImport_ConvertDisks, declared in foreignVmImport.h).
 *
 * ParallelsDisk keeps only its path: every operation opens the source with the ".hdd"
 * reader and closes it again, and conversion runs the Parallels disk converter, whose
 * results become ImportStatus values (ParallelsDisk_StatusFromResult).
 *
 * The driver weighs each disk by its size on disk (whole MB, rounded down) and turns each
 * disk's percent into step 5 reports of the whole run, never repeating a percent.
 */
#pragma once

#include <string>

#include "foreignConfigFile.h"
#include "foreignVmImport.h"
#include "parallelsHdd/parallelsHddConvert.h"

class ParallelsDisk : public ForeignDisk {
public:
   /* place: where the reader found the disk inside its machine's folder, if it checked;
    * what each open finds must be that file (or folder), else it is refused (8). */
   explicit ParallelsDisk(const std::string &path, const ForeignDiskPlace &place = {});
   ~ParallelsDisk() override;

   /* A source that does not open: status 9 (an encrypted disk too); a storage of its
    * folder that leads out of the folder, a disk that opens as another file than its
    * checked place, or a disk smaller than the smallest target: 8. */
   void GetDiskSizes(uint64 *capacity, uint64 *sizeOnDisk) const override;

   /*
    * Converts into targetPath: sparse or preallocated, split into 2 GB extents or not, as
    * options say; adapter "ide", "virtualHWVersion" "6". A source refused at its open as by
    * GetDiskSizes; the converter's failures as ParallelsDisk_StatusFromResult maps them (a
    * FALSE answer of progress ends it with 3). The converter removes an unfinished target.
    */
   void ConvertToVmdk(const char *targetPath, const ImportOptions &options,
                      ForeignDiskProgressFunc progress, void *progressData) override;

private:
   std::string path;
   ForeignDiskPlace place;
};

/* The status of a converter result: 0 none (success), 1 gives 3, 4 and 5 give 9, 6 and 12
 * give 8, 9 and 11 give 6, anything else 2. */
ImportStatus ParallelsDisk_StatusFromResult(ParallelsHddError result);

/*
 * Turns the converter's two phases into one percent for the ForeignDisk progress function.
 * With twoPhase (a preallocated target, split or not, whose creation is slow) the create
 * phase fills the first half and the copy the second; otherwise each phase's percent passes
 * unchanged.
 */
struct ParallelsDiskProgressAdapter {
   ForeignDiskProgressFunc progress;
   void *progressData;
   Bool twoPhase;
};

/* data is a ParallelsDiskProgressAdapter; answers what its progress function answers. */
Bool ParallelsDisk_ProgressAdapter(void *data, const ParallelsHddConvertProgress *report);

/* The driver's progress record, handed to each disk's conversion as its progress data. */
struct DiskConversionProgress {
   const char *diskPath;    /* source path of the disk being converted */
   int32 diskMB;            /* its size on disk */
   int32 totalMB;           /* the run's footprint: the sum over all disks */
   int32 lastPercent;       /* last percent reported, -1 before the first */
   double donePercent;      /* share of the disks already converted, in percent */
   ImportCallback callback;
   void *cbData;
   int32 diskCount;         /* disks of the run, for equal shares when totalMB is 0 */
   uint64 lastReportUs;     /* monotonic time of the last report, 0 before the first */
};

/*
 * The progress function of every ConvertToVmdk: percent of the current disk (0 to 100) and
 * a DiskConversionProgress. Reports the weighted percent of the whole conversion as step 5
 * unless it equals the last one reported less than 100 ms ago (a repeat lets the callback
 * cancel during a long stretch without visible progress); answers the callback's answer
 * (TRUE when nothing was reported). A footprint of 0 MB gives every disk an equal share.
 */
Bool ConversionProgressCallback(int percent, void *data);

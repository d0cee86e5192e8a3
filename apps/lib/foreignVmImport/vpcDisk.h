/*
 * One Virtual PC hard disk: a ".vhdp" package folder holding "BaseDrive.vhd" and, when the
 * machine keeps undo disks, "UndoDrive1.vud".
 *
 * The image is read only through the disk library, which serves a dynamic or fixed
 * "BaseDrive.vhd" read-only; a conversion clones it into a new VMDK disk. The undo disk is
 * never read. The object holds only its path: every call opens and closes the image itself.
 */
#pragma once

#include <string>

#include "foreignConfigFile.h"

class VpcDisk : public ForeignDisk {
public:
   /* packagePath: the ".vhdp" folder. Nothing is opened. */
   explicit VpcDisk(const std::string &packagePath);
   ~VpcDisk() override;

   /* "UndoDrive1.vud" exists in the package, whatever it holds. */
   bool HasUndoDisk() const override;

   /*
    * capacity: the image's capacity in bytes; sizeOnDisk: the size of "BaseDrive.vhd".
    * Throws 21 when the image may not be read, 9 when it does not open as a disk.
    */
   void GetDiskSizes(uint64 *capacity, uint64 *sizeOnDisk) const override;

   /*
    * Clones the image into the VMDK disk targetPath, with IDE as its adapter type:
    * monolithicSparse, twoGbMaxExtentSparse (both 128-sector grains), monolithicFlat
    * (zeroed) or twoGbMaxExtentFlat (allocated on demand), as options ask. progress gets the
    * percent of the whole clone. Throws 3 when progress answered FALSE, 9 on any disk
    * library failure.
    */
   void ConvertToVmdk(const char *targetPath, const ImportOptions &options,
                      ForeignDiskProgressFunc progress, void *progressData) override;

   const std::string &BasePath() const { return basePath; }

private:
   std::string basePath;   /* packagePath + "/BaseDrive.vhd" */
};

/* The state ConvertToVmdk hands to the clone's progress function. */
struct VpcCloneProgress {
   ForeignDiskProgressFunc progress;
   void *data;
   Bool cancelled;   /* the last answer was FALSE */
};

/*
 * The clone's DiskLibProgressFunc; data is a VpcCloneProgress. Passes done * 100 / total
 * (rounded down; 100 when total is 0) to the caller's function and answers what it answered.
 */
Bool VpcDisk_CloneProgress(void *data, uint64 done, uint64 total);

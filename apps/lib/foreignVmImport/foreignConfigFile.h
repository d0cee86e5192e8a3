/*
 * The two abstractions the engine works through, whatever the source product:
 * ForeignConfigFile reads a source configuration, ForeignDisk is one source disk that tells
 * its sizes and converts itself into a VMDK disk. Factories pick the implementation by the
 * path's last extension, compared without regard to case.
 *
 * Implementations live in this folder, each in files named after it:
 *    parallelsPvs.h    class ParallelsPvs : ForeignConfigFile, ParallelsPvs(const std::string &)
 *    vpcConfig.h       class VpcConfig : ForeignConfigFile,    VpcConfig(const std::string &)
 *    parallelsDisk.h   class ParallelsDisk : ForeignDisk,      ParallelsDisk(const std::string &)
 *    vpcDisk.h         class VpcDisk : ForeignDisk,            VpcDisk(const std::string &)
 *
 * Everything here throws ImportException (foreignVmImport.h) on failure.
 */
#pragma once

#include <string>
#include <vector>

#include "foreignVmImport.h"
#include "basicTypes.h"

/*
 * Where a reader found a hard disk when it checked that the disk lies inside the machine's
 * folder: the disk object compares what it opens with this, so that a name changed between
 * the check and the open (a link swapped in) cannot hand over a host file.
 */
struct ForeignDiskPlace {
   bool checked = false;          /* the reader accepted the disk as inside its folder */
   std::string resolved;          /* its path with links followed; "" when nothing was there */
   uint64 device = 0;             /* st_dev and st_ino found there, 0 when nothing was */
   uint64 inode = 0;
};

/* One hard disk or CD drive of the source. */
struct ForeignDiskInfo {
   int32 bus = 0;                 /* IDE bus, 0 or 1 */
   int32 unit = 0;                /* position on the bus, 0 or 1 */
   bool startConnected = false;
   bool unreachable = false;      /* the file is not where the configuration says */
   std::string path;              /* disk file or package, CD image; "" for a host drive */
   ForeignDiskPlace place;        /* hard disks a reader checked; unchecked otherwise */

   /* Readers find the record given to SetDiskPath in their own list by this equality; the
    * place, found again at each listing, is not part of it. */
   bool operator==(const ForeignDiskInfo &other) const
   {
      return bus == other.bus && unit == other.unit &&
             startConnected == other.startConnected && unreachable == other.unreachable &&
             path == other.path;
   }
};

/* One network adapter; readers list only types 1 NAT, 2 bridged and 3 host-only. */
struct NetworkInfo {
   int32 index = 0;               /* adapter number, from 0 */
   bool startConnected = false;
   int32 type = 0;
};

/* One floppy drive; fileName is never empty. */
struct FloppyInfo {
   int32 index = 0;
   bool startConnected = false;
   std::string fileName;
};

/*
 * A source configuration. A reader reads its file in its constructor (throwing status 7
 * when it cannot) and answers every question from that; only SetGuestOS and SetDiskPath
 * change it afterwards.
 *
 * The list operations append to a list that the caller passes empty; they are called many
 * times in one run and give the same entries in the same order each time. Sound and USB:
 * 0 absent, 1 present but not connected at start (sound) / not connecting automatically
 * (USB), 2 present and connected / connecting automatically.
 */
class ForeignConfigFile {
public:
   virtual ~ForeignConfigFile();

   virtual int32 GetMemorySize() const = 0;            /* MB */
   virtual std::string GetDisplayName() const = 0;
   virtual int32 GetGuestOS() const = 0;               /* code of GuestOSKeyTable */
   virtual bool IsLocked() const = 0;                  /* in use */
   virtual bool IsSuspended() const = 0;
   virtual void GetDisks(std::vector<ForeignDiskInfo> *disks) const = 0;
   virtual void GetCdRoms(std::vector<ForeignDiskInfo> *cdroms) const = 0;
   virtual void GetNetworks(std::vector<NetworkInfo> *networks) const = 0;
   virtual void GetFloppies(std::vector<FloppyInfo> *floppies) const = 0;
   virtual int32 GetSound() const = 0;
   virtual int32 GetUsb() const = 0;
   /*
    * The folder holding the configuration, links followed ("" when it cannot be resolved):
    * the one place whose files the target may name as the source did.
    */
   virtual std::string GetSourceFolder() const = 0;

   /*
    * Afterwards GetGuestOS answers code. The base does nothing: the target configuration
    * then names the source's own code.
    */
   virtual void SetGuestOS(int32 code);

   /*
    * Afterwards GetDisks holds newPath for disk (found by equality) with its unreachable
    * flag clear. The base does nothing, which suits readers that never report a disk
    * unreachable.
    */
   virtual void SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath);
};

/* The progress function of a conversion: percent of this disk (0 to 100) and its data;
 * FALSE stops the conversion, which then fails with status 3. */
typedef Bool (*ForeignDiskProgressFunc)(int percent, void *data);

/* One source disk. */
class ForeignDisk {
public:
   virtual ~ForeignDisk();

   /* The source keeps changes in undo disks beside its base disk. The base: false. */
   virtual bool HasUndoDisk() const;

   /*
    * Capacity and size on disk in bytes (what the source's files occupy, so a sparse source
    * reports less than its capacity); only the non-NULL ones are written.
    */
   virtual void GetDiskSizes(uint64 *capacity, uint64 *sizeOnDisk) const = 0;

   /* Creates the VMDK disk targetPath in the form options ask for and fills it. */
   virtual void ConvertToVmdk(const char *targetPath, const ImportOptions &options,
                              ForeignDiskProgressFunc progress, void *progressData) = 0;
};

/*
 * The reader for path: ".pvs" a ParallelsPvs, ".plist" a VpcConfig on path, ".vpc7" a
 * VpcConfig on path + "/Configuration.plist". Any other extension (or none) logs a warning
 * and answers NULL. A reader's constructor may throw (status 7); that passes through. The
 * caller owns the reader (ForeignConfigFile_Destroy).
 */
[[nodiscard]] ForeignConfigFile *ForeignConfigFile_Create(const char *path);

/* Deletes reader; NULL is allowed. */
void ForeignConfigFile_Destroy(ForeignConfigFile *reader);

/*
 * The disk object for path: ".hdd" a ParallelsDisk, ".vhdp" a VpcDisk; any other extension
 * logs a warning and throws status 9. Never NULL; the caller owns (deletes) it.
 */
[[nodiscard]] ForeignDisk *ForeignDisk_Create(const char *path);

/* ForeignDisk_Create for disk.path; a disk object that opens it checks it against
 * disk.place when the reader checked it. */
[[nodiscard]] ForeignDisk *ForeignDisk_Create(const ForeignDiskInfo &disk);

/*
 * Whether the file opened as the disk, of identity (device, inode), is the one found at
 * place. An unchecked place holds anything; a checked one where nothing was holds nothing.
 */
bool ForeignDisk_OpenedAtPlace(const ForeignDiskPlace &place, uint64 device, uint64 inode);

/*
 * Refuses the disk at path, whose open found another file than the one its reader checked
 * inside the machine's folder (status 8): a log line from reader naming both, and the
 * failure detail.
 */
[[noreturn]] void ForeignDisk_RefuseLeadingOut(const char *reader, const std::string &path,
                                               const ForeignDiskPlace &place);

/*
 * Makes the disk object for path, asks its sizes and deletes it again, also on a throw; a
 * failure records path for ForeignVmImport_FailedDiskPath.
 */
void ForeignDisk_GetSizes(const char *path, uint64 *capacity, uint64 *sizeOnDisk);
/* The same for disk, its place checked as by ForeignDisk_Create. */
void ForeignDisk_GetSizes(const ForeignDiskInfo &disk, uint64 *capacity, uint64 *sizeOnDisk);

/*
 * Records path as the disk that ended the run (ForeignVmImport_FailedDiskPath); "" clears
 * it and the failure detail.
 */
void ForeignDisk_NoteFailure(const std::string &path);

/* Records why the run failed where the status alone cannot say (ForeignVmImport_FailureDetail). */
void ForeignVmImport_NoteFailureDetail(const std::string &detail);

/*
 * The most a configuration reader takes in, as one line or as a whole file: far above any
 * real ".pvs" or property list (a few KB), and low enough that a file of gigabytes is
 * refused at once, in bounded memory, instead of being read whole.
 */
const uint64 FOREIGN_CONFIG_MAX_BYTES = 4 << 20;

/*
 * Throws status 7, with a log line naming reader and path and the failure detail, when the
 * open regular file fd holds more than FOREIGN_CONFIG_MAX_BYTES (or cannot be measured).
 */
void ForeignConfigFile_CheckSize(int fd, const char *reader, const std::string &path);

/*
 * Status 7 for a configuration that grew past FOREIGN_CONFIG_MAX_BYTES while it was read
 * (or holds a line as long): the log line and the failure detail, then the throw.
 */
[[noreturn]] void ForeignConfigFile_RefuseTooLarge(const char *reader, const std::string &path);

/*
 * The fewest sectors a converted disk can have when the disk library makes it for
 * adapterType (a DiskLibAdapterType, IDE for any other value): one cylinder of the geometry
 * it gives a new disk, 1,008 sectors for IDE and 2,048 for the SCSI adapters. A smaller
 * source cannot be converted: the library refuses to make a disk without a cylinder.
 */
uint64 ForeignDisk_SmallestCapacity(int adapterType);

/*
 * Refuses a source disk of bytes, fewer than smallest sectors, as a damaged one (status 8):
 * a log line from reader and the failure detail give its size and the smallest. The
 * caller's disk path is recorded as for any failed disk.
 */
[[noreturn]] void ForeignDisk_RefuseTooSmall(const char *reader, const std::string &path,
                                             uint64 bytes, uint64 smallest);

/* bytes in whole MB (rounded down), at most INT32_MAX: the engine's MB counts are int32. */
int32 ForeignDisk_BytesToMB(uint64 bytes);

/*
 * The VMDK file made from disk: the file name of disk.path with ".vmdk" in place of its last
 * extension (winxp.hdd gives winxp.vmdk, disk gives disk.vmdk); destDir + "/" + that name,
 * or the bare name when destDir is empty (the form the target ".tvx" names).
 */
std::string ForeignDisk_GetTargetPath(const ForeignDiskInfo &disk, const std::string &destDir);

/*
 * The VMDK files of the disks of one bundle, in list order: each as ForeignDisk_GetTargetPath,
 * except that a name already given (case aside), or one that a split or flat disk's extent
 * files would share, gets "-2", "-3", ... before its extension (a/G.hdd and b/G.hdd give
 * G.vmdk and G-2.vmdk). The target disks and the ".tvx" both take their names from here.
 */
std::vector<std::string> ForeignDisk_GetTargetPaths(const std::vector<ForeignDiskInfo> &disks,
                                                    const std::string &destDir);

/* The file name of path without its folder: the text after its last "/". */
std::string ForeignVmImport_FileName(const std::string &path);

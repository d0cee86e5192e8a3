/*
 * The engine's exception, the interface bases and the factories that choose a source kind
 * by extension.
 */
#include "foreignConfigFile.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <memory>

#include "diskGeo.h"
#include "diskLib.h"
#include "file.h"
#include "log.h"
#include "parallelsDisk.h"
#include "parallelsPvs.h"
#include "checks.h"
#include "vpcConfig.h"
#include "vpcDisk.h"

// Chooses the reader or disk class for a path by its extension and supplies the base classes'
// default behaviour. It also holds the shared checks on configuration size, disk size and disk
// identity, whose refusals log a line, record a detail and throw. Two strings private to this file
// carry the failed disk's path and the detail from the point of failure to whoever reports it.
// They outlive the exception, so they must be cleared with ForeignDisk_NoteFailure("") before a
// new run.
ImportException::ImportException(ImportStatus status)
   : std::runtime_error(""), status(status)
{
}

ImportException::~ImportException() = default;

// Virtual, so that ForeignConfigFile_Destroy can delete any reader through the base pointer.
ForeignConfigFile::~ForeignConfigFile() = default;

void
ForeignConfigFile::SetGuestOS(int32 code)
{
   (void)code;
}

void
ForeignConfigFile::SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath)
{
   (void)disk;
   (void)newPath;
}

ForeignDisk::~ForeignDisk() = default;

bool
ForeignDisk::HasUndoDisk() const
{
   return false;
}

/* The text from the last "." of path (a "." inside a folder name counts too), or NULL. */
static const char *
PathExtension(const char *path)
{
   // For "/vm.d/disk" this gives ".d/disk", which equals no extension tested here, so such a path
   // counts as unrecognized.
   return strrchr(path, '.');
}

// The whole tail has to match, dot included: "a.HDD" matches ".hdd", but "a.hdd.bak" and "a.hdd/"
// do not.
static bool
HasExtension(const char *path, const char *extension)
{
   const char *ext = PathExtension(path);
   return ext != NULL && strcasecmp(ext, extension) == 0;
}

ForeignConfigFile *
ForeignConfigFile_Create(const char *path)
{
   ASSERT(path != NULL);

   if (HasExtension(path, ".pvs")) {
      return new ParallelsPvs(path);
   }
   if (HasExtension(path, ".plist")) {
      return new VpcConfig(path);
   }
   // Here the extension belongs to a folder, and the reader is given the property list inside it.
   if (HasExtension(path, ".vpc7")) {
      return new VpcConfig(std::string(path) + "/" + "Configuration.plist");
   }
   // An unknown configuration is answered with NULL, which the caller must test for, whereas
   // ForeignDisk_Create throws for an unknown disk.
   Warning("%s: unrecognized config file %s\n", "ForeignConfigFile_Create", path);
   return NULL;
}

void
ForeignConfigFile_Destroy(ForeignConfigFile *reader)
{
   delete reader;
}

ForeignDisk *
ForeignDisk_Create(const char *path)
{
   ASSERT(path != NULL);

   if (HasExtension(path, ".hdd")) {
      return new ParallelsDisk(path);
   }
   if (HasExtension(path, ".vhdp")) {
      return new VpcDisk(path);
   }
   Warning("%s: unrecognized disk format %s\n", "ForeignDisk_Create", path);
   throw ImportException(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE);
}

ForeignDisk *
ForeignDisk_Create(const ForeignDiskInfo &disk)
{
   // A ".hdd" disk also receives the place its reader recorded. Other paths go through the
   // overload by path, which throws on an unknown extension, so neither overload returns NULL.
   if (HasExtension(disk.path.c_str(), ".hdd")) {
      return new ParallelsDisk(disk.path, disk.place);
   }
   return ForeignDisk_Create(disk.path.c_str());
}

bool
ForeignDisk_OpenedAtPlace(const ForeignDiskPlace &place, uint64 device, uint64 inode)
{
   if (!place.checked) {
      return true;
   }
   // Inode 0 marks a place where nothing was found, so it must match no file. The device is
   // compared as well because inode numbers are unique only within one file system.
   return place.inode != 0 && place.device == device && place.inode == inode;
}

void
ForeignDisk_RefuseLeadingOut(const char *reader, const std::string &path,
                             const ForeignDiskPlace &place)
{
   Warning("%s: '%s' opened as another file than '%s', which lay inside the machine's folder "
           "when it was checked; not read\n",
           reader, path.c_str(), place.resolved.empty() ? "[nothing]" : place.resolved.c_str());
   // The detail is recorded before the throw; the disk's path is added by ForeignDisk_GetSizes
   // when the exception passes through it.
   ForeignVmImport_NoteFailureDetail("the disk '" + path +
                                     "' led out of the machine's folder when it was opened");
   throw ImportException(IMPORT_STATUS_SOURCE_DISK_CORRUPT);
}

namespace {

// Set by ForeignDisk_NoteFailure and kept until the next call replaces it.
std::string failedDiskPath;
// Holds the latest detail only; a new one replaces it.
std::string failureDetail;

}  // namespace

void
ForeignDisk_NoteFailure(const std::string &path)
{
   failedDiskPath = path;
   // A real path leaves the detail alone, because the detail was recorded deeper down, before the
   // exception reached the code that notes the path.
   if (path.empty()) {
      failureDetail.clear();
   }
}

void
ForeignVmImport_NoteFailureDetail(const std::string &detail)
{
   failureDetail = detail;
}

std::string
ForeignVmImport_FailureDetail()
{
   return failureDetail;
}

std::string
ForeignVmImport_FailedDiskPath()
{
   return failedDiskPath;
}

void
ForeignDisk_GetSizes(const ForeignDiskInfo &disk, uint64 *capacity, uint64 *sizeOnDisk)
{
   // The object is made inside the try block so that a throwing constructor is recorded too. The
   // unique_ptr deletes it before the handler runs, and the bare throw passes on the same
   // exception with its status.
   try {
      std::unique_ptr<ForeignDisk> object(ForeignDisk_Create(disk));
      object->GetDiskSizes(capacity, sizeOnDisk);
   } catch (const ImportException &) {
      ForeignDisk_NoteFailure(disk.path);
      throw;
   }
}

void
ForeignDisk_GetSizes(const char *path, uint64 *capacity, uint64 *sizeOnDisk)
{
   try {
      std::unique_ptr<ForeignDisk> disk(ForeignDisk_Create(path));
      disk->GetDiskSizes(capacity, sizeOnDisk);
   } catch (const ImportException &) {
      ForeignDisk_NoteFailure(path);
      throw;
   }
}

namespace {

void
NoteConfigurationTooLarge()
{
   // The limit is 4 << 20 bytes, so the shift back gives "4 MB" in the text.
   ForeignVmImport_NoteFailureDetail("the file holds more than " +
                                     std::to_string(FOREIGN_CONFIG_MAX_BYTES >> 20) +
                                     " MB, far more than any configuration");
}

}  // namespace

void
ForeignConfigFile_CheckSize(int fd, const char *reader, const std::string &path)
{
   struct stat st;
   // Measures the open descriptor and not the path, so the size is that of the very file about to
   // be read.
   if (fstat(fd, &st) != 0) {
      Warning("%s: '%s' cannot be measured: %s\n", reader, path.c_str(), Err_ErrString());
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }
   // A file of exactly 4194304 bytes is accepted; one byte more is refused.
   if ((uint64)st.st_size > FOREIGN_CONFIG_MAX_BYTES) {
      Warning("%s: '%s' holds %llu bytes, more than the %llu bytes a configuration may "
              "hold\n",
              reader, path.c_str(), (unsigned long long)st.st_size,
              (unsigned long long)FOREIGN_CONFIG_MAX_BYTES);
      NoteConfigurationTooLarge();
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }
}

// Serves readers that meet too much data while reading, which the single measurement in
// ForeignConfigFile_CheckSize cannot foresee.
void
ForeignConfigFile_RefuseTooLarge(const char *reader, const std::string &path)
{
   Warning("%s: '%s' holds more than the %llu bytes a configuration may hold\n", reader,
           path.c_str(), (unsigned long long)FOREIGN_CONFIG_MAX_BYTES);
   NoteConfigurationTooLarge();
   throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
}

uint64
ForeignDisk_SmallestCapacity(int adapterType)
{
   if (adapterType < DISKLIB_ADAPTER_IDE || adapterType > DISKLIB_ADAPTER_LEGACY_HRX) {
      adapterType = DISKLIB_ADAPTER_IDE;
   }
   /* The geometry has a cylinder from some capacity on, and for every larger one. */
   uint64 low = 1;
   // Upper end of the search, 1048576 sectors. It is never tried itself and would be the answer if
   // no smaller capacity worked.
   uint64 high = 1 << 20;
   // Binary search: every capacity below low is known to fail, and high works or is the untried
   // upper end. The first middle is 524288; a success there keeps the lower half, a failure the
   // upper one, so 20 calls settle the answer.
   while (low < high) {
      const uint64 middle = low + (high - low) / 2;
      DiskGeometry geometry;
      if (DiskGeo_Compute(adapterType, middle, &geometry)) {
         high = middle;
      } else {
         low = middle + 1;
      }
   }
   return low;
}

void
ForeignDisk_RefuseTooSmall(const char *reader, const std::string &path, uint64 bytes,
                           uint64 smallest)
{
   // Whole sectors, rounded down: 1000 bytes are reported as "1 sector (1000 bytes)", and the byte
   // count beside it keeps the exact size.
   const uint64 sectors = bytes / 512;
   const std::string held = std::to_string(sectors) + (sectors == 1 ? " sector (" : " sectors (") +
                            std::to_string(bytes) + " bytes)";
   Warning("%s: %s holds only %s, fewer than the %llu sectors of the smallest target disk\n",
           reader, path.c_str(), held.c_str(), (unsigned long long)smallest);
   const std::string detail = "the disk holds only " + held +
                              "; the smallest disk a VMDK can hold is one cylinder, " +
                              std::to_string(smallest) + " sectors (" +
                              std::to_string(smallest * 512) + " bytes)";
   ForeignVmImport_NoteFailureDetail(detail);
   throw ImportException(IMPORT_STATUS_SOURCE_DISK_CORRUPT);
}

int32
ForeignDisk_BytesToMB(uint64 bytes)
{
   uint64 mb = bytes >> 20;
   // The cap is applied before the cast, which could otherwise turn a huge size negative. One byte
   // short of 3 MB gives 2.
   return mb > INT32_MAX ? INT32_MAX : (int32)mb;
}

std::string
ForeignVmImport_FileName(const std::string &path)
{
   char *base = NULL;
   // Only the last part is asked for. It comes back allocated, so it is copied and then freed. The
   // extension stays on, which MachineName relies on when it strips the bundle's.
   File_SplitName(path.c_str(), NULL, NULL, &base);
   std::string name(base);
   free(base);
   return name;
}

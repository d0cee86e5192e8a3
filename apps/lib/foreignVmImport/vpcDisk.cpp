/*
 * The Virtual PC disk: sizes and conversion through the disk library's read-only Virtual PC
 * extents.
 */
#include "vpcDisk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aioMgr.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "checks.h"

namespace {

const char baseDriveName[] = "BaseDrive.vhd";
const char undoDriveName[] = "UndoDrive1.vud";
const uint64 grainSectors = 128;

/* Closes the handle it holds, if any. */
struct DiskHandle {
   DiskHandle() = default;
   ~DiskHandle() { Close(); }
   DiskHandle(const DiskHandle &) = delete;
   DiskHandle &operator=(const DiskHandle &) = delete;

   void Close()
   {
      if (handle != NULL) {
         (void)DiskLib_Close(handle);
         handle = NULL;
      }
   }

   DiskLibHandle handle = NULL;
};

struct InfoHolder {
   ~InfoHolder() { DiskLib_FreeInfo(info); }
   DiskLibInfo *info = NULL;
};

/*
 * FALSE when path can be read and carries no VHD footer (its last 512 bytes, or 511 for old writers) or its
 * copy at the start. The disk library opens whatever a text descriptor names, so a source
 * disk must be checked to be a real VHD before it is handed over: a text file posing as
 * "BaseDrive.vhd" could otherwise name other host files or devices as extents. A file that
 * cannot be read answers TRUE, so the disk library reports why it cannot be opened.
 */
bool
MayBeVhdFile(const std::string &path)
{
   static const char cookie[] = "conectix";
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   if (FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return true;
   }
   bool found = false;
   int64 size = FileIO_GetSize(&fd);
   const int64 offsets[] = {0, size - 512, size - 511};
   for (int64 offset : offsets) {
      char buf[8];
      if (found || offset < 0 || size < 512 ||
          FileIO_Seek(&fd, offset, FILEIO_SEEK_BEGIN) != offset ||
          FileIO_Read(&fd, buf, sizeof buf, NULL) != FILEIO_SUCCESS) {
         continue;
      }
      found = memcmp(buf, cookie, sizeof buf) == 0;
   }
   (void)FileIO_Close(&fd);
   return found;
}

/*
 * Opens the source disk, a real VHD only (INVALIDDISK for anything else, *isVhd false), and
 * only for reading: the source is never changed, and a disk on read-only media or one the
 * user may read but not write must open.
 *
 * A disk whose descriptor is encrypted is answered NEEDKEY here, so that the user learns a
 * key is missing: the run has no key ring, and the file is not handed to the library, which
 * could meet another file at the same path by then.
 */
DiskLibError
OpenSource(const std::string &path, DiskLibOpenFlags flags, DiskLibHandle *handle, bool *isVhd)
{
   *isVhd = MayBeVhdFile(path);
   if (!*isVhd) {
      if (DiskLib_IsDescriptorEncrypted(path.c_str())) {
         Warning("%s: %s is an encrypted disk\n", "VpcDisk", path.c_str());
         return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
      }
      Warning("%s: %s is not a Virtual PC disk image\n", "VpcDisk", path.c_str());
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return DiskLib_Open(path.c_str(), flags | DISKLIB_FLAG_READ_ONLY, NULL, handle);
}

/* The status of a source disk that did not open (or whose information could not be read). */
ImportStatus
SourceFailure(DiskLibError err, bool isVhd)
{
   switch (DISKLIB_ERROR_CODE(err)) {
   case DISKLIBERR_FILENOPERMISSION:
      return IMPORT_STATUS_DISK_NO_PERMISSION;
   case DISKLIBERR_INVALIDDISK:
      /* A file that carries a VHD footer but does not open as one is damaged. */
      return isVhd ? IMPORT_STATUS_SOURCE_DISK_CORRUPT : IMPORT_STATUS_SOURCE_DISK_UNOPENABLE;
   case DISKLIBERR_NEEDKEY:
      ForeignVmImport_NoteFailureDetail("the disk is encrypted and its key is missing: "
                                        "the importer takes no keys");
      return IMPORT_STATUS_SOURCE_DISK_UNOPENABLE;
   default:
      return IMPORT_STATUS_SOURCE_DISK_UNOPENABLE;
   }
}

/* A read that ran into the end of the file: the file is shorter than its own layout says. */
bool
IsEndOfFile(DiskLibError err)
{
   const uint32 code = DISKLIB_ERROR_CODE(err);
   return (code == DISKLIBERR_IOMGR && AIOMGR_ERROR_CLASS((uint32)err >> 8) == AIOMGR_ERROR_EOF) ||
          (code == DISKLIBERR_FILEIO && (((uint32)err >> 12) & 0xF) == FILEIO_READ_ERROR_EOF);
}

/*
 * The status of a failed clone of a source that opened, by the disk it failed on: the
 * target's failure (not created, not written, a full destination) is 6; the source's is
 * its own, never the target's: 8 when it turned out damaged on the way (a refused layout,
 * or cut short since its open), 9 when it could not be read.
 */
ImportStatus
CloneFailure(DiskLibError err, DiskLibCloneSide side)
{
   if (side != DISKLIB_CLONE_SIDE_SOURCE) {
      return IMPORT_STATUS_TARGET_DISK_FAILED;
   }
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_INVALIDDISK || IsEndOfFile(err)) {
      return IMPORT_STATUS_SOURCE_DISK_CORRUPT;
   }
   return IMPORT_STATUS_SOURCE_DISK_UNOPENABLE;
}

/*
 * Refuses (status 8) a source smaller than the smallest disk its clone can make: the clone
 * makes the new disk for the source's adapter type, and the library will not make one
 * without a whole cylinder. Found at the start, before anything is written.
 */
void
CheckCapacity(DiskLibHandle source, const std::string &path, uint64 capacity)
{
   char *adapter = NULL;
   int adapterType = DISKLIB_ADAPTER_IDE;
   if (!DISKLIB_FAILED(DiskLib_DBGet(source, "adapterType", &adapter)) && adapter != NULL) {
      adapterType = DiskLib_AdapterTypeFromString(adapter);
   }
   free(adapter);
   const uint64 smallest = ForeignDisk_SmallestCapacity(adapterType);
   if (capacity < smallest) {
      ForeignDisk_RefuseTooSmall("VpcDisk", path, capacity * 512, smallest);
   }
}

}  // namespace

VpcDisk::VpcDisk(const std::string &packagePath)
   : basePath(packagePath + "/" + baseDriveName)
{
}

VpcDisk::~VpcDisk() = default;

bool
VpcDisk::HasUndoDisk() const
{
   /* basePath ends in baseDriveName; the undo disk lies beside it in the package. */
   std::string undoPath =
      basePath.substr(0, basePath.size() - strlen(baseDriveName)) + undoDriveName;
   return File_Exists(undoPath.c_str());
}

void
VpcDisk::GetDiskSizes(uint64 *capacity, uint64 *sizeOnDisk) const
{
   DiskHandle disk;
   InfoHolder info;
   bool isVhd = false;
   DiskLibError err = OpenSource(basePath, DISKLIB_FLAG_DESCRIBE_ONLY, &disk.handle, &isVhd);
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_GetInfo(disk.handle, &info.info);
   }
   if (!DISKLIB_FAILED(err)) {
      CheckCapacity(disk.handle, basePath, info.info->capacity);
      if (capacity != NULL) {
         *capacity = info.info->capacity * 512;
      }
      if (sizeOnDisk != NULL) {
         *sizeOnDisk = (uint64)File_GetSize(basePath.c_str());
      }
   }
   disk.Close();

   if (DISKLIB_FAILED(err)) {
      Warning("%s: %s for disk %s\n", "GetDiskSizes", DiskLib_Err2String(err),
              basePath.c_str());
      throw ImportException(SourceFailure(err, isVhd));
   }
}

Bool
VpcDisk_CloneProgress(void *data, uint64 done, uint64 total)
{
   VpcCloneProgress *state = static_cast<VpcCloneProgress *>(data);
   ASSERT(state != NULL && state->progress != NULL);
   /* Nothing to copy is all copied; a zero total must never divide. */
   uint64 percent = total == 0 ? 100 : done * 100 / total;
   Bool answer = state->progress((int)percent, state->data);
   state->cancelled = !answer;
   return answer;
}

void
VpcDisk::ConvertToVmdk(const char *targetPath, const ImportOptions &options,
                       ForeignDiskProgressFunc progress, void *progressData)
{
   ASSERT(targetPath != NULL && progress != NULL);

   VpcCloneProgress state = {progress, progressData, FALSE};
   DiskHandle source;
   DiskHandle target;
   DiskLibError err;

   /* Every step runs only while the one before it succeeded; the handles close in reverse. */
   bool isVhd = false;
   ImportStatus failure = IMPORT_STATUS_SOURCE_DISK_UNOPENABLE;
   err = OpenSource(basePath, 0, &source.handle, &isVhd);
   if (DISKLIB_FAILED(err)) {
      Warning("%s: Unable to open source disk %s\n", "ConvertToVmdk", basePath.c_str());
      failure = SourceFailure(err, isVhd);
   }

   uint64 capacity = 0;
   if (!DISKLIB_FAILED(err)) {
      InfoHolder info;
      err = DiskLib_GetInfo(source.handle, &info.info);
      if (DISKLIB_FAILED(err)) {
         Warning("%s: Unable to get info for source disk %s.", "ConvertToVmdk",
                 basePath.c_str());
      } else {
         capacity = info.info->capacity;
         Log("%s: The source capacity is %llu sectors\n", "ConvertToVmdk",
             (unsigned long long)capacity);
         CheckCapacity(source.handle, basePath, capacity);
      }
   }

   if (!DISKLIB_FAILED(err)) {
      DiskLibCreateParam param = {};
      param.adapterType = DISKLIB_ADAPTER_IDE;
      param.descriptorFile = targetPath;
      if (!options.preallocateDisk) {
         param.createType = options.splitDisk ? DISKLIB_CREATETYPE_TWOGBMAX_SPARSE
                                              : DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
         param.u.sparse.capacity = capacity;
         param.u.sparse.grainSize = grainSectors;
      } else if (!options.splitDisk) {
         param.createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
         param.u.flat.capacity = capacity;
         param.u.flat.allocate = DISKLIB_ALLOC_ZERO_PRE_ALLOCATE;
      } else {
         param.createType = DISKLIB_CREATETYPE_TWOGBMAX_FLAT;
         param.u.splitFlat.capacity = capacity;
         /* Every extent reserved, as the one file of the unsplit form is. */
         param.u.splitFlat.preallocate = TRUE;
      }
      Log("%s: Starting clone to disk %s\n", "ConvertToVmdk", targetPath);
      DiskLibCloneSide side = DISKLIB_CLONE_SIDE_NONE;
      err = DiskLib_CloneTellingSide(source.handle, &param, VpcDisk_CloneProgress, &state,
                                     &side);
      if (DISKLIB_FAILED(err)) {
         failure = CloneFailure(err, side);
      }
   }

   if (!DISKLIB_FAILED(err)) {
      Log("%s: disk cloning completed\n", "ConvertToVmdk");
      err = DiskLib_Open(targetPath, DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &target.handle);
      if (DISKLIB_FAILED(err)) {
         Warning("%s: Unable to open output disk %s\n", "ConvertToVmdk", targetPath);
         failure = IMPORT_STATUS_TARGET_DISK_FAILED;
      }
   }

   if (!DISKLIB_FAILED(err)) {
      /* The clone copied the source's adapter type (bus logic); the target's bus is IDE. */
      err = DiskLib_DBSet(target.handle, "adapterType", "ide");
      if (DISKLIB_FAILED(err)) {
         Warning("%s: Unable to set adapter type for disk %s\n", "ConvertToVmdk",
                 basePath.c_str());
         failure = IMPORT_STATUS_TARGET_DISK_FAILED;
      }
   }

   target.Close();
   source.Close();

   if (state.cancelled) {
      throw ImportException(IMPORT_STATUS_CANCELLED);
   }
   if (DISKLIB_FAILED(err)) {
      printf("%s: diskLib error: %s\n", "ConvertToVmdk", DiskLib_Err2String(err));
      fflush(stdout);
      throw ImportException(failure);
   }
}

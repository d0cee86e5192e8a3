/*
 * The Virtual PC disk: sizes and conversion through the disk library's read-only Virtual PC
 * extents.
 */
#include "vpcDisk.h"

#include <cstdio>
#include <cstdlib>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "log.h"
#include "vm_assert.h"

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

std::string
FolderOf(const std::string &path)
{
   char *dir = NULL;
   File_SplitName(path.c_str(), NULL, &dir, NULL);
   std::string folder = dir != NULL ? dir : "";
   free(dir);
   return folder;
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
   std::string undoPath = FolderOf(basePath) + undoDriveName;
   return File_Exists(undoPath.c_str());
}

void
VpcDisk::GetDiskSizes(uint64 *capacity, uint64 *sizeOnDisk) const
{
   DiskHandle disk;
   InfoHolder info;
   DiskLibError err = DiskLib_Open(basePath.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL,
                                   &disk.handle);
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_GetInfo(disk.handle, &info.info);
   }
   if (!DISKLIB_FAILED(err)) {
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
      throw ImportException(DISKLIB_ERROR_CODE(err) == DISKLIBERR_FILENOPERMISSION
                               ? IMPORT_STATUS_DISK_NO_PERMISSION
                               : IMPORT_STATUS_SOURCE_DISK_UNOPENABLE);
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
   err = DiskLib_Open(basePath.c_str(), 0, NULL, &source.handle);
   if (DISKLIB_FAILED(err)) {
      Warning("%s: Unable to open source disk %s\n", "ConvertToVmdk", basePath.c_str());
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
         /* Split flat extents are allocated on demand. */
         param.u.splitFlat.preallocate = FALSE;
      }
      Log("%s: Starting clone to disk %s\n", "ConvertToVmdk", targetPath);
      err = DiskLib_Clone(source.handle, &param, VpcDisk_CloneProgress, &state);
   }

   if (!DISKLIB_FAILED(err)) {
      Log("%s: disk cloning completed\n", "ConvertToVmdk");
      err = DiskLib_Open(targetPath, DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &target.handle);
      if (DISKLIB_FAILED(err)) {
         Warning("%s: Unable to open output disk %s\n", "ConvertToVmdk", targetPath);
      }
   }

   if (!DISKLIB_FAILED(err)) {
      /* The clone copied the source's adapter type (bus logic); the target's bus is IDE. */
      err = DiskLib_DBSet(target.handle, "adapterType", "ide");
      if (DISKLIB_FAILED(err)) {
         Warning("%s: Unable to set adapter type for disk %s\n", "ConvertToVmdk",
                 basePath.c_str());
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
      throw ImportException(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE);
   }
}

/*
 * Block-list extents. The block-list service is never installed on this product and the
 * descriptor probe refuses block-list names first, so only the name rule, the error texts
 * and a refusing table exist.
 */
#include <cstring>
#include <strings.h>

#include "blklstExtent.h"
#include "checks.h"

namespace {

// Recognises block-list names, turns numeric error codes into text and refuses to open such
// extents. The texts are found by position: code 1 is the first entry and code 27 the last, so
// inserting or reordering a line changes the meaning of the codes after it. The three functions
// are independent of each other and share no changing state.
const char *const errorTexts[] = {
   "Unspecified error",
   "Connect to RPC server failed",
   "RPC Protocol version mismatch",
   "No file/virt. disk/datastore with the specified name exists",
   "Specified file/virt disk is locked exclusively by another process or virtual machine",
   "Operation timed out",
   "Invalid block list handle",
   "The specified request is invalid",
   "Block list lease expired already",
   "Invalid RPC reply received",
   "Block map does not describe all blocks",
   "Out of memory",
   "Invalid map type (file or virt. disk expected)",
   "RPC communication failure",
   "Lease renewal failed",
   "Need to call EndIO before attempting this operation",
   "StartIO has been called successfully on this handle already",
   "One LUN could not be opened",
   "One LUN could not be closed",
   "Specified offset is beyond the end of the file/virt. disk",
   "Attempt to map a file that is not handled by the hrxkernel (no Fs_FileHandleID for it)",
   "Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)",
   "Backend is not initialized",
   "Invalid argument in initialization",
   "Attempt to initialize more than once",
   "Invalid SCSI disk ID specified",
   "I/O Operation failed",
};

} // namespace

// The prefix is compared without regard to case and without its terminator, so further text may
// follow it. An '@' must also occur somewhere in the name. The NULL test has to come first, since
// the string calls need a valid pointer.
Bool
Blklst_IsBlklstName(const char *name)
{
   return name != NULL && strncasecmp(name, BLKLST_PREFIX, strlen(BLKLST_PREFIX)) == 0 &&
          strchr(name, '@') != NULL;
}

const char *
BlklstExtent_ErrorText(uint32 code)
{
   // Codes start at 1, so code 12 reads index 11, "Out of memory". Code 0 has to be stopped here
   // because the unsigned subtraction would wrap to a huge index.
   ASSERT(code >= 1 && code <= ARRAYSIZE(errorTexts));
   return errorTexts[code - 1];
}

// Unlike ArfsExtentOpen, this requires a non-NULL extent and refuses without logging anything.
DiskLibError
BlklstExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                  const char *baseDirectory, uint32 privSize, uint64 startSector,
                  uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent)
{
   (void)flags;
   (void)access;
   (void)fileInfo;
   (void)baseDirectory;
   (void)privSize;
   (void)startSector;
   (void)numSectors;
   (void)dataKey;
   ASSERT(extent != NULL);
   *extent = NULL;
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

// The slots are filled by position and must keep the member order of ExtentOps. Two differ from
// the ARFS tables: the create-parameter check is the shared DoNothing_ one, and setting a file
// name is treated as unreachable.
const ExtentOps BlklstExtentOps = {
   "blklst",
   BlklstExtent_Open,
   DoNothing_UnreachableClose,
   DoNothing_UnreachableRWv,
   DoNothing_UnreachableIO,
   DoNothing_CheckCreateParams,
   DoNothing_CheckCreateSpace,
   DoNothing_Create,
   DoNothing_MakeDescriptorLine,
   DoNothing_GetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset,
   DoNothing_UnreachableGetInfo,
   DoNothing_UnreachableSetFileName,
   DoNothing_GetFragmentation,
   DoNothing_Defragment,
   DoNothing_Shrink,
   DoNothing_GetAllocatedSectors,
   DoNothing_Check,
   DoNothing_Repair,
   DoNothing_FreeCheckResult,
   DoNothing_GetLegacyInfo,
   DoNothing_SetLegacyInfo,
   DoNothing_UnreachablePoll,
   DoNothing_IOControl,
   DoNothing_IdleFlush,
   DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

/*
 * Server-file-system disks: refusals only. No server file system exists on this product,
 * so no ARFS extent is ever opened; the slots behind Open are never reached.
 */
#include "arfsStub.h"
#include "diskLibCreate.h"
#include "log.h"
#include "checks.h"

// Answers the disk library's calls for ARFS disks without keeping any state. One macro builds all
// eight extent tables, which differ only in their type name. Their open and create-parameter slots
// lead to the two functions defined below, and the other slots to shared DoNothing_ functions.
// Since opening never yields an object, the slots that would work on an open extent can be the
// Unreachable variants. The initialisers are positional, so their order must follow the members of
// ExtentOps.
#define ARFS_EXTENT_OPS(tableName, typeName)                                                   \
   const ExtentOps tableName = {                                                               \
      typeName,                                                                                \
      ArfsExtentOpen,                                                                          \
      DoNothing_UnreachableClose,                                                              \
      DoNothing_UnreachableRWv,                                                                \
      DoNothing_UnreachableIO,                                                                 \
      ArfsExtent_CheckCreateParams,                                                            \
      DoNothing_CheckCreateSpace,                                                              \
      DoNothing_Create,                                                                        \
      DoNothing_MakeDescriptorLine,                                                            \
      DoNothing_GetDescriptorFileName,                                                         \
      DoNothing_GetEmbeddedDescriptorOffset,                                                   \
      DoNothing_UnreachableGetInfo,                                                            \
      DoNothing_SetFileName,                                                                   \
      DoNothing_GetFragmentation,                                                              \
      DoNothing_Defragment,                                                                    \
      DoNothing_Shrink,                                                                        \
      DoNothing_GetAllocatedSectors,                                                           \
      DoNothing_Check,                                                                         \
      DoNothing_Repair,                                                                        \
      DoNothing_FreeCheckResult,                                                               \
      DoNothing_GetLegacyInfo,                                                                 \
      DoNothing_SetLegacyInfo,                                                                 \
      DoNothing_UnreachablePoll,                                                               \
      DoNothing_IOControl,                                                                     \
      DoNothing_IdleFlush,                                                                     \
      DoNothing_InvalidateGrains,                                                              \
      DoNothing_GetAllocationMap,                                                              \
   }

// These const tables are visible to other sources only because the header declares them extern; a
// namespace-scope const is otherwise local to its source file in C++. A further kind therefore
// needs a table here, a declaration there and a case in ArfsExtent_CheckCreateParams.
ARFS_EXTENT_OPS(ArfsExtentOps, "arfs");
ARFS_EXTENT_OPS(ArfsSparseExtentOps, "arfsSparse");
ARFS_EXTENT_OPS(ArfsLegacyExtentOps, "arfsLegacy");
ARFS_EXTENT_OPS(ArfsLegacySparseExtentOps, "arfsLegacySparse");
ARFS_EXTENT_OPS(ArfsLegacyRDMExtentOps, "arfsLegacyRDM");
ARFS_EXTENT_OPS(ArfsRDMExtentOps, "arfsRDM");
ARFS_EXTENT_OPS(ArfsRawExtentOps, "arfsRaw");
ARFS_EXTENT_OPS(ArfsFlatDeltaExtentOps, "arfsFlatDelta");

// The handle is never read, so the answer does not depend on its state and no I/O takes place.
Bool
ArfsStub_Probe1(AIOMgrHandle *handle)
{
   (void)handle;
   return FALSE;
}

Bool
ArfsStub_Probe2(AIOMgrHandle *handle)
{
   (void)handle;
   return FALSE;
}

// Takes a path where the other two probes take a handle. The path is neither opened nor checked,
// so a missing file also gives FALSE.
Bool
ArfsStub_Probe3(const char *path)
{
   (void)path;
   return FALSE;
}

// Refuses before looking at any argument, so the extent's file is not touched and dataKey is
// neither used nor released here. Each call logs its own warning, so repeated attempts repeat the
// message.
DiskLibError
ArfsExtentOpen(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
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
   // A NULL extent is tolerated. Otherwise the pointer is cleared, so that a caller cannot mistake
   // an old value for an opened object after the error.
   if (extent != NULL) {
      *extent = NULL;
   }
   Warning("ArfsExtentOpen: Arfs not supported on this product.\n");
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError
ArfsExtent_CheckCreateParams(const struct DiskLibExtentCreateParam *param)
{
   ASSERT(param != NULL);
   // All eight tables share this check, so the switch lists every ARFS type and does not compare
   // the type with the table it was called through.
   switch (param->type) {
   case EXTENT_ARFS:
   case EXTENT_LEGACYARFS:
   case EXTENT_ARFSSPARSE:
   case EXTENT_ARFSRDM:
   case EXTENT_ARFSRAW:
   case EXTENT_ARFSFLATDELTA:
   case EXTENT_LEGACYARFSSPARSE:
   case EXTENT_LEGACYARFSRDM:
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   // Reaching this means that a table of this family was chosen for a foreign extent type. No
   // value is returned here, so the branch relies on NOT_REACHED not coming back.
   default:
      NOT_REACHED();
   }
}

// Reports success and not NOTSUPPORTED because the hook also runs for disks of other kinds, whose
// opening would otherwise be handed an error.
DiskLibError
ArfsStub_OpenHierarchy(DiskLibHandle handle)
{
   (void)handle;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Opening a hierarchy acquires nothing, so there is nothing to release, and force makes no
// difference.
DiskLibError
ArfsStub_CloseHierarchy(DiskLibHandle handle, Bool force)
{
   (void)handle;
   (void)force;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Unlike the hierarchy hooks this must fail: success would tell the caller that the links had been
// merged although no data was moved. The chain description is not read.
DiskLibError
ArfsStub_Combine(const struct DiskChainInfo *info, uint32 firstLink, uint32 numLinks)
{
   (void)info;
   (void)firstLink;
   (void)numLinks;
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

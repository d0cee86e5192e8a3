/*
 * Network block device extents. The client is absent on this product: its connect always
 * answers NBD_ERR_NOT_IMPLEMENTED, so no NbdExtent is ever built and the table's slots
 * behind Open are never reached.
 */
#include <cstring>

#include "nbd.h"
#include "checks.h"

// Recognizes NBD names, turns NBD codes into text, and supplies an operations table whose open
// fails. The open checks its arguments, passes the name to the connect stub and wraps the stub's
// code in a DISKLIBERR_NBD error. Nbd_ErrorMsgId and Nbd_ErrorText translate such a code from one
// static table, so their results are not to be freed.
#define NBD_MSG(name) "@&!*@*@(msg.nbd." #name ")" #name

namespace {

// Indexed directly by code, so the order must follow the enum in nbd.h. An entry left out at the
// end would be a null pointer, which Nbd_ErrorText would pass to strchr.
const char *const errorMsgIds[NBD_ERR_NUM_CODES] = {
   NBD_MSG(NBD_ERR_SUCCESS),
   NBD_MSG(NBD_ERR_GENERIC),
   NBD_MSG(NBD_ERR_INVALID_INPUT),
   NBD_MSG(NBD_ERR_INSUFFICIENT_RESOURCES),
   NBD_MSG(NBD_ERR_SYSTEM_CALL),
   NBD_MSG(NBD_ERR_MALFORMED_NAME),
   NBD_MSG(NBD_ERR_HANDSHAKE),
   NBD_MSG(NBD_ERR_SOCKET_CREATION),
   NBD_MSG(NBD_ERR_HOSTNAME_LOOKUP),
   NBD_MSG(NBD_ERR_NETWORK_CONNECT),
   NBD_MSG(NBD_ERR_SOCKET_IO),
   NBD_MSG(NBD_ERR_DEVICE_SERVER),
   NBD_MSG(NBD_ERR_LOST_CONNECTION),
   NBD_MSG(NBD_ERR_HASHFILE_VOLUME),
   NBD_MSG(NBD_ERR_HASHFILE_CREATION),
   NBD_MSG(NBD_ERR_HASHFILE_INIT),
   NBD_MSG(NBD_ERR_HASHFILE_IO),
   NBD_MSG(NBD_ERR_WRITE_FAILED),
   NBD_MSG(NBD_ERR_NOT_IMPLEMENTED),
   NBD_MSG(NBD_ERR_DISKLIB),
};

// Needs its own ')' too, because Nbd_ErrorText steps past the first one in whatever text it gets.
const char invalidMsgId[] = "@&!*@*@(msg.nbd.invalid)invalid NBD error code";

/* The client's connect: there is no client on this product. */
NbdError
NbdClientConnect(const char *name, DiskLibOpenFlags flags)
{
   (void)name;
   (void)flags;
   return NBD_ERR_NOT_IMPLEMENTED;
}

} // namespace

Bool
Nbd_IsNbdName(const char *name)
{
   if (name == NULL) {
      return FALSE;
   }
   const char *at = strchr(name, '@');
   // The search for ':' starts after the first '@', so "a@b:c" matches and "a:b@c" does not.
   return at != NULL && strchr(at + 1, ':') != NULL;
}

const char *
Nbd_ErrorMsgId(uint32 code)
{
   return code < NBD_ERR_NUM_CODES ? errorMsgIds[code] : invalidMsgId;
}

const char *
Nbd_ErrorText(NbdError code)
{
   const char *text = Nbd_ErrorMsgId(code);
   // Code 18 gives "NBD_ERR_NOT_IMPLEMENTED"; 20 or more gives "invalid NBD error code".
   return strchr(text, ')') + 1;
}

DiskLibError
NbdExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
               const char *baseDirectory, uint32 privSize, uint64 startSector,
               uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent)
{
   (void)access;
   (void)privSize;
   ASSERT(fileInfo != NULL && baseDirectory != NULL && extent != NULL);
   *extent = NULL;
   if (dataKey != NULL || startSector != 0 || numSectors != 0) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   NbdError err = NbdClientConnect(fileInfo, flags & ~DISKLIB_FLAG_LOCK);
   // A success here would report an open extent while *extent is still NULL.
   ASSERT(err != NBD_ERR_SUCCESS);
   return DiskLib_MakeError(DISKLIBERR_NBD, err);
}

// Entries are matched by position, so their order must follow the members of ExtentOps.
const ExtentOps NbdExtentOps = {
   "nbd",
   NbdExtent_Open,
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

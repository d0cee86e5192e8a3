/*
 * Helpers of both Virtual PC extent formats.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "vpcUtil.h"
#include "link.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

/* Name buffer of the original open: at most 1023 characters. */
#define VPC_MAX_NAME 1023u

// Decodes the footer of a Virtual PC disk and does the work that its two extent formats share.
// Opening starts with VpcUtil_OpenFile, which turns a descriptor's file information into a path
// and an I/O handle; VpcUtil_SyncIO and VpcUtil_NewInfo then work on that handle. Capacities are
// in sectors, while transfer lengths and offsets are in bytes. No state is kept between calls:
// what a call creates is handed to the caller through out parameters or as the return value.
void
Vpc_DecodeFooter(const uint8 *bytes, VpcFooter *footer)
{
   ASSERT(bytes != NULL && footer != NULL);
   // Exactly eight bytes are compared, without a terminator. The other fields are filled even when
   // the cookie differs, so cookieOk must be tested before they are used.
   footer->cookieOk = memcmp(bytes + VPC_FOOTER_OFF_COOKIE, VPC_COOKIE, VPC_COOKIE_BYTES) == 0;
   footer->dataOffset = VpcBE64(bytes + VPC_FOOTER_OFF_DATA_OFFSET);
   footer->originalSize = VpcBE64(bytes + VPC_FOOTER_OFF_ORIGINAL_SIZE);
   footer->currentSize = VpcBE64(bytes + VPC_FOOTER_OFF_CURRENT_SIZE);
   footer->diskType = VpcBE32(bytes + VPC_FOOTER_OFF_DISK_TYPE);
}

// Each limit is 1024 x heads x sectors, for example 1024 x 16 x 31 = 0x7C000, so the rows must
// stay in ascending order for the first match to be the smallest fit. A capacity of 2097152
// sectors passes 0x1F8000, stops at 0x3F0000 and gets 64 heads, 63 sectors and 2097152 / 4032 =
// 520 cylinders.
void
Vpc_ComputeGeometry(uint64 capacity, uint32 *cylinders, uint32 *heads, uint32 *sectors)
{
   ASSERT(cylinders != NULL && heads != NULL && sectors != NULL);
   struct Row {
      uint64 limit;
      uint32 heads;
      uint32 sectors;
   };
   static const Row rows[] = {
      {0x7C000, 16, 31},
      {0xFC000, 16, 63},
      {0x1F8000, 32, 63},
      {0x3F0000, 64, 63},
      {0x7E0000, 128, 63},
   };
   uint32 h = 255;
   uint32 s = 63;
   for (const Row &row : rows) {
      if (capacity <= row.limit) {
         h = row.heads;
         s = row.sectors;
         break;
      }
   }
   *heads = h;
   *sectors = s;
   *cylinders = (uint32)(capacity / ((uint64)h * s));
}

DiskLibError
VpcUtil_SyncIO(AIOMgrHandle *aio, uint64 length, int direction, void *buffer, uint64 offset)
{
   ASSERT(aio != NULL && buffer != NULL && length > 0 && direction >= 0 && direction < 2);
   // The vector lives on this stack frame, which is enough only because the transfer ends before
   // the call returns. No completion callback is passed, so err is the whole result.
   struct iovec entry = {buffer, (size_t)length};
   AIOMgrError err = AIOMgr_Queue(aio, &entry, 1, direction, offset, length, NULL, NULL, NULL);
   if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
VpcUtil_OpenFile(const char *logPrefix, DiskLibOpenFlags flags, const char *fileInfo,
                 const char *baseDirectory, char **path, AIOMgrHandle **aio,
                 const char **message)
{
   ASSERT(logPrefix != NULL && fileInfo != NULL && path != NULL && aio != NULL &&
          message != NULL);
   *path = NULL;
   *aio = NULL;
   *message = "";

   const char *open = strchr(fileInfo, '"');
   const char *close = open != NULL ? strchr(open + 1, '"') : NULL;
   // A missing first quote leaves close NULL as well, so the subtraction is never reached with a
   // NULL pointer. For "disk.vhd" in quotes the length is 8.
   if (close == NULL || (size_t)(close - open - 1) > VPC_MAX_NAME) {
      *message = "Failed to parse backing file name.";
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   std::string name(open + 1, close - open - 1);
   std::string full = name;
   if (baseDirectory != NULL && baseDirectory[0] != '\0' && name[0] != '/' &&
       strncmp(name.c_str(), "http://", 7) != 0) {
      full = std::string(baseDirectory) + "/" + name;
   }
   *path = Util_SafeStrdup(full.c_str());

   const DiskLibOptions *options = DiskLibGetOptions();
   const char *backEnd = strncmp(full.c_str(), "http://", 7) == 0 ? "Http"
                         : (flags & DISKLIB_FLAG_BUFFERED_IO)    ? options->bufferedAIOMgr
                                                                 : options->unbufferedAIOMgr;
   /* Read access only: the format never writes, and a read-only file or medium must open. */
   FileIOAccess access =
      (DiskLib_OpenFlagsToFileIO(flags) & ~(FileIOAccess)FILEIO_OPEN_ACCESS_WRITE) |
      FILEIO_OPEN_ACCESS_READ;
   AIOMgrError err = AIOMgr_Open(aio, *path, access, FILEIO_OPEN, backEnd);
   // A first attempt that already used "Simple" is not repeated, since the same open would be
   // tried again.
   if (!AIOMGR_ERROR_IS_SUCCESS(err) && strcasecmp(backEnd, "Simple") != 0) {
      Warning("%sOpening unbuffered failed; trying Simple\n", logPrefix);
      err = AIOMgr_Open(aio, *path, access, FILEIO_OPEN, "Simple");
   }
   if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      *aio = NULL;
      *message = "AIOMgr_Open failed";
      return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

ExtentLegacyInfo *
VpcUtil_NewLegacyInfo(uint64 capacity)
{
   // The record starts zeroed, so fields not set below stay 0 or NULL.
   ExtentLegacyInfo *info = (ExtentLegacyInfo *)Util_SafeCalloc(1, sizeof *info);
   info->numDisks = 1;
   info->diskNum = 0;
   info->capacity = capacity;
   info->capacity2 = capacity;
   info->CID = 1;
   info->toolsVersion = 1;
   info->hwVersion = 6;
   info->adapterType = DISKLIB_ADAPTER_BUSLOGIC;
   info->hasParent = FALSE;
   uint32 cylinders, heads, sectors;
   Vpc_ComputeGeometry(capacity, &cylinders, &heads, &sectors);
   info->u.geometry.cylinders = (int)cylinders;
   info->u.geometry.heads = (int)heads;
   info->u.geometry.sectors = (int)sectors;
   return info;
}

DiskLibError
VpcUtil_RefuseWrite(IOVector *piece, DiskLibCompletion *completion)
{
   ASSERT(piece != NULL && completion != NULL && !piece->read);
   // The byte count is read first because piece is gone after IOV_Free. RDONLY reaches the
   // requester through the completion, while the return value only says that the completion
   // carries the result.
   uint64 bytes = piece->numBytes;
   IOV_Free(piece);
   DiskLink_CompleteIO(completion, bytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
VpcUtil_NewInfo(const char *path, AIOMgrHandle *aio, uint64 capacity, ExtentType type,
                ExtentInfo **info)
{
   ASSERT(aio != NULL && info != NULL);
   uint64 size = 0;
   // The size is read before anything is allocated, so a failure leaves nothing to free and *info
   // untouched.
   AIOMgrError err = AIOMgr_GetSize(aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
   }
   ExtentInfo *record = (ExtentInfo *)Util_SafeCalloc(1, sizeof *record);
   record->fileName = path != NULL ? Util_SafeStrdup(path) : NULL;
   record->capacity = capacity;
   record->fileSize = size;
   record->type = (uint32)type;
   *info = record;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
VpcUtil_SetPath(char **path, const ExtentInfo *info)
{
   ASSERT(path != NULL && info != NULL);
   // The old path is freed before the copy is made, so info->fileName must not be the same string
   // as *path. Records from VpcUtil_NewInfo meet this, as they hold their own copy.
   free(*path);
   *path = info->fileName != NULL ? Util_SafeStrdup(info->fileName) : NULL;
}

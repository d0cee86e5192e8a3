/*
 * Clone: a new disk made from a request and filled with a whole source disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chain.h"
#include "create.h"
#include "extentOps.h"
#include "link.h"
#include "iovector.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

#define LGPFX "DISKLIB-LIB   : "

namespace {

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

void
LogCloneFailure(DiskLibError err)
{
   Log(LGPFX "Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
}

/* The name the create gives the new disk. */
const char *
DestinationName(const DiskLibCreateParam *param)
{
   if (param->descriptorFile != NULL) {
      return param->descriptorFile;
   }
   if (param->createType == DISKLIB_CREATETYPE_CUSTOM && param->u.custom.numExtents > 0) {
      return param->u.custom.extents[0].backingFile;
   }
   return NULL;
}

struct UserRing *
RequestRing(const DiskLibCreateParam *param)
{
   return param->encryption != NULL ? param->encryption->keyRing : NULL;
}

/* Gives the destination the source's content ID (the copy's writes gave it a new one). */
DiskLibError
SetContentID(DiskLibHandle handle, uint32 cid)
{
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   info->CID = cid;
   err = DiskLib_SetInfo(handle, info);
   DiskLib_FreeInfo(info);
   return err;
}

/*
 * The copy of server-file-system disks, which the chain's copy does not serve: chunk by
 * chunk through the public calls, skipping zero chunks on a thin destination. Flushes,
 * gives the destination cid on success and closes it in every case. *side tells where a
 * failure came from.
 */
DiskLibError
CopyChunks(DiskLibHandle source, DiskLibHandle destination, uint64 capacity, uint32 cid,
           DiskLibCloneProgressState *progress, DiskLibCloneSide *side)
{
   const uint64 chunk = DiskLibGetOptions()->cloneChunk;
   const Bool thin = DiskLibIsThinProvisioned(destination);
   uint8 *buffer = (uint8 *)Util_SafeMalloc(chunk * 512);
   DiskLibError err = Err(DISKLIBERR_SUCCESS);

   for (uint64 pos = 0; pos < capacity;) {
      uint64 n = MIN(chunk, capacity - pos);
      err = DiskLib_Read(source, pos, n, buffer, NULL, NULL);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Read error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
         *side = DISKLIB_CLONE_SIDE_SOURCE;
         break;
      }
      if (!(thin && IOV_BufferIsZero(buffer, n * 512))) {
         err = DiskLib_Write(destination, pos, n, buffer, NULL, NULL);
         if (DISKLIB_FAILED(err)) {
            Log(LGPFX "Write error: %s (%d)\n", DiskLib_Err2String(err), (int)err);
            *side = DISKLIB_CLONE_SIDE_DESTINATION;
            break;
         }
      }
      pos += n;
      if (!DiskLibCloneProgress(progress, pos, capacity)) {
         Log(LGPFX "Canceling disk clone operation\n");
         err = Err(DISKLIBERR_CANCELLED);
         break;
      }
   }
   free(buffer);

   DiskLibError flushErr = DiskLib_IOControl(destination, 0);
   if (!DISKLIB_FAILED(err)) {
      err = flushErr;
   }
   if (!DISKLIB_FAILED(err)) {
      err = SetContentID(destination, cid);
   }
   DiskLibError closeErr = DiskLib_Close(destination);
   if (!DISKLIB_FAILED(err)) {
      err = closeErr;
   }
   if (DISKLIB_FAILED(err) && *side == DISKLIB_CLONE_SIDE_NONE &&
       DISKLIB_ERROR_CODE(err) != DISKLIBERR_CANCELLED) {
      *side = DISKLIB_CLONE_SIDE_DESTINATION;
   }
   return err;
}

/*
 * A new disk's flat extents read as zeros over their whole length; one allocated on demand
 * for a clone has no length yet (its create leaves the writing to the copy), so it is
 * extended here as a hole, and the copy then writes only what is not zero.
 */
DiskLibError
GiveFlatExtentsTheirLength(DiskLibHandle destination)
{
   DiskLibObject *chain = destination->chain;
   DiskChainInfo *info = NULL;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   for (uint32 l = 0; l < info->numLinks && !DISKLIB_FAILED(err); l++) {
      const DiskLinkInfo *link = info->linkInfo[l];
      for (int i = 0; i < link->numExtents && !DISKLIB_FAILED(err); i++) {
         const ExtentInfo *extent = link->extents[i];
         const uint64 bytes = extent->capacity * 512;   /* a new extent starts its file */
         struct stat st;
         if (extent->type != EXTENT_FLAT || extent->fileName == NULL) {
            continue;
         }
         if (stat(extent->fileName, &st) != 0 ||
             (S_ISREG(st.st_mode) && (uint64)st.st_size < bytes &&
              truncate(extent->fileName, (off_t)bytes) != 0)) {
            err = DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
         }
      }
   }
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(info);
   return err;
}

/* Copies every disk-database key of source onto destination, in order. */
DiskLibError
CopyKeys(DiskLibHandle source, DiskLibHandle destination)
{
   char **keys = DiskLib_DBGetKeys(source);
   if (keys == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   DiskLibError err = Err(DISKLIBERR_SUCCESS);
   for (char **key = keys; *key != NULL; key++) {
      if (!DISKLIB_FAILED(err)) {
         char *value = NULL;
         err = DiskLib_DBGet(source, *key, &value);
         if (!DISKLIB_FAILED(err) && value != NULL) {
            err = DiskLib_DBSet(destination, *key, value);
         }
         free(value);
      }
      free(*key);
   }
   free(keys);
   return err;
}

/* DiskLibCloneInt; *side names the disk a failure came from (NONE beforehand). */
DiskLibError
Clone(DiskLibHandle srcHandle, DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
      void *progressData, Bool keepCapacity, DiskLibCloneSide *side)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (param == NULL || !DiskLibHandleIsValid(srcHandle)) {
      Log(LGPFX "Invalid handle\n");
      return Err(DISKLIBERR_INVAL);
   }
   const DiskLibCreateType type = param->createType;
   if (type < DISKLIB_CREATETYPE_CUSTOM || type >= DISKLIB_NUM_CREATETYPES) {
      Log(LGPFX "Invalid type (%d)\n", type);
      return Err(DISKLIBERR_INVAL);
   }

   DiskLibInfo *srcInfo = NULL;
   DiskLibError err = DiskLib_GetInfo(srcHandle, &srcInfo);
   if (DISKLIB_FAILED(err)) {
      LogCloneFailure(err);
      *side = DISKLIB_CLONE_SIDE_SOURCE;
      return err;
   }
   const uint64 capacity = srcInfo->capacity;
   const uint32 srcCID = srcInfo->CID;
   const DiskLibCreateType srcType = srcInfo->createType;
   const Bool whole = srcInfo->parentCID == DISKLIB_CID_NOPARENT;
   DiskLib_FreeInfo(srcInfo);

   if (!whole) {
      err = Err(DISKLIBERR_PARTIALCHAIN);
   } else {
      char *adapter = NULL;
      err = DiskLib_DBGet(srcHandle, "adapterType", &adapter);
      if (!DISKLIB_FAILED(err) && adapter == NULL) {
         err = Err(DISKLIBERR_INVAL);
      }
      if (!DISKLIB_FAILED(err)) {
         DiskLibAdapterType adapterType = DiskLib_AdapterTypeFromString(adapter);
         if (adapterType == DISKLIB_ADAPTER_NONE) {
            err = Err(DISKLIBERR_INVAL);
         } else {
            param->adapterType = adapterType;
         }
      }
      free(adapter);
   }
   if (DISKLIB_FAILED(err)) {
      /* A child without its parents, or no adapter type that a new disk could take. */
      *side = DISKLIB_CLONE_SIDE_SOURCE;
   }

   if (!DISKLIB_FAILED(err)) {
      switch (type) {
      case DISKLIB_CREATETYPE_CUSTOM: {
         uint64 sum = 0;
         for (int i = 0; i < param->u.custom.numExtents; i++) {
            sum += param->u.custom.extents[i].length;
         }
         if (sum != capacity) {
            Log(LGPFX "The total capacity of your disk is different than the source.\n");
            err = Err(DISKLIBERR_INVAL);
         }
         break;
      }
      case DISKLIB_CREATETYPE_LEGACY_PLAIN:
      case DISKLIB_CREATETYPE_LEGACY_SAFE_RAW:
      case DISKLIB_CREATETYPE_FULL_DEVICE:
      case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
         err = Err(DISKLIBERR_NOTSUPPORTED);
         break;
      default:
         /* Every remaining variant starts with its capacity. */
         if (!keepCapacity) {
            param->u.sparse.capacity = capacity;
         }
         if (DiskLibCreateTypeIsARFS(type)) {
            param->u.arfs.scrubbedPreallocate = FALSE;
         }
         break;
      }
   }
   if (DISKLIB_FAILED(err)) {
      LogCloneFailure(err);
      return err;
   }

   DiskLibCloneProgressState progress;
   memset(&progress, 0, sizeof progress);
   progress.progressFn = progressFn;
   progress.progressData = progressData;
   progress.inCreate = TRUE;

   err = DiskLibCreateInt(param, TRUE, DiskLibCloneProgress, &progress);
   if (DISKLIB_FAILED(err)) {
      LogCloneFailure(err);
      if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_CANCELLED) {
         *side = DISKLIB_CLONE_SIDE_DESTINATION;
      }
      return err;
   }

   const char *name = DestinationName(param);
   DiskLibOpenFlags flags = (DiskLibGetOptions()->cloneFlags & 1) != 0
                               ? DISKLIB_FLAG_BUFFERED_IO
                               : 0;
   DiskLibHandle destination = NULL;
   err = DiskLib_Open(name, flags, RequestRing(param), &destination);
   if (!DISKLIB_FAILED(err)) {
      DiskLibInfo *dstInfo = NULL;
      err = DiskLib_GetInfo(destination, &dstInfo);
      if (!DISKLIB_FAILED(err)) {
         if (dstInfo->capacity < capacity) {
            Log(LGPFX "The destination disk isn't large enough: %lld < %lld\n",
                (long long)dstInfo->capacity, (long long)capacity);
            err = Err(DISKLIBERR_RAWTOOSMALL);
         }
         DiskLib_FreeInfo(dstInfo);
      }
   }
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_IOControl(destination, 1);
   }
   if (!DISKLIB_FAILED(err)) {
      /* The copied keys reach the descriptor with the next write of it: the new content ID
       * before the first data, or the source's at the end. */
      DiskLinkDescriptorWriteHold hold;
      err = CopyKeys(srcHandle, destination);
   }
   if (DISKLIB_FAILED(err)) {
      *side = DISKLIB_CLONE_SIDE_DESTINATION;
   } else {
      progress.inCreate = FALSE;
      DiskLibHandle open = destination;
      destination = NULL;   /* both copies close it */
      if (DiskLibCreateTypeIsARFS(type) || DiskLibCreateTypeIsARFS(srcType)) {
         err = CopyChunks(srcHandle, open, capacity, srcCID, &progress, side);
      } else {
         /* Every named type was just made to read as zeros; custom extents may name files
          * that already hold data. */
         if (type != DISKLIB_CREATETYPE_CUSTOM) {
            err = GiveFlatExtentsTheirLength(open);
            DiskChainFromObject(open->chain)->readsAsZeros = !DISKLIB_FAILED(err);
         }
         if (DISKLIB_FAILED(err)) {
            *side = DISKLIB_CLONE_SIDE_DESTINATION;
            (void)DiskLib_Close(open);
         } else {
            /* A failed write marks the destination; any other failure of the copy itself
             * is the source's, and one of the flush, CID or close after it the new disk's. */
            Bool writeFailed = FALSE;
            DiskChainFromObject(open->chain)->writeFailed = &writeFailed;
            DiskLibError copied = Err(DISKLIBERR_SUCCESS);
            err = DiskLibCopyChain(srcHandle, open, DiskLibCloneProgress, &progress, srcCID,
                                   &copied);
            if (DISKLIB_FAILED(err) && DISKLIB_ERROR_CODE(err) != DISKLIBERR_CANCELLED) {
               *side = writeFailed || !DISKLIB_FAILED(copied) ? DISKLIB_CLONE_SIDE_DESTINATION
                                                              : DISKLIB_CLONE_SIDE_SOURCE;
            }
         }
      }
   }

   if (DISKLIB_FAILED(err)) {
      if (destination != NULL) {
         (void)DiskLib_Close(destination);
      }
      (void)DiskLib_Unlink(name, RequestRing(param));
      LogCloneFailure(err);
      return err;
   }
   return Err(DISKLIBERR_SUCCESS);
}

} // namespace

DiskLibError
DiskLibCloneInt(DiskLibHandle srcHandle, DiskLibCreateParam *param,
                DiskLibProgressFunc progressFn, void *progressData, Bool keepCapacity,
                DiskLibCloneSide *failedSide)
{
   DiskLibCloneSide side = DISKLIB_CLONE_SIDE_NONE;
   DiskLibError err = Clone(srcHandle, param, progressFn, progressData, keepCapacity, &side);
   if (failedSide != NULL) {
      *failedSide = DISKLIB_FAILED(err) ? side : DISKLIB_CLONE_SIDE_NONE;
   }
   return err;
}

DiskLibError
DiskLib_Clone(DiskLibHandle srcHandle, DiskLibCreateParam *param,
              DiskLibProgressFunc progressFn, void *progressData)
{
   return DiskLibCloneInt(srcHandle, param, progressFn, progressData, FALSE);
}

DiskLibError
DiskLib_CloneTellingSide(DiskLibHandle srcHandle, DiskLibCreateParam *param,
                         DiskLibProgressFunc progressFn, void *progressData,
                         DiskLibCloneSide *failedSide)
{
   ASSERT(failedSide != NULL);
   return DiskLibCloneInt(srcHandle, param, progressFn, progressData, FALSE, failedSide);
}

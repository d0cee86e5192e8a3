/*
 * Deleting a disk with all its files, listing its extent files, and the clean-up after a
 * failed child create.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "create.h"
#include "extentOps.h"
#include "file.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

// Deletes a disk's files by first opening the disk to learn which files it has, and offers the
// same listing to callers through a callback. Both public entry points go through ReadChainInfo,
// which opens, copies the chain information and closes again, so no handle is held while files are
// deleted or the callback runs. The clean-up after a failed child create takes the same road,
// except when the process ran out of open files: then it works out the names from the create
// parameters instead of opening anything.
#define LGPFX "DISKLIB-LIB   : "

namespace {

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

DiskLibError
SystemError(int err)
{
   return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)err);
}

/*
 * Opens path, reads its chain information and closes it again. A failed close fails the call
 * unless closeMayFail: a disk about to be deleted must not stay behind because its header
 * could not be rewritten on the way out.
 */
DiskLibError
ReadChainInfo(const char *path, DiskLibOpenFlags flags, struct UserRing *keyRing,
              DiskChainInfo **info, Bool closeMayFail = FALSE)
{
   // The early returns leave *info as the caller set it, so callers pass a pointer initialised to
   // NULL and can then free it on every path.
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(path, flags, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibObject *chain = handle->chain;
   const DiskChainOpsTable *ops = DISKLIB_CHAIN_OPS(chain);   /* the chain dies with the close */
   err = ops->GetInfo(chain, info);
   DiskLibError closeErr = DiskLib_Close(handle);
   // A GetInfo failure takes precedence over a close failure, which is dropped without a log line.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (DISKLIB_FAILED(closeErr)) {
      if (closeMayFail) {
         Log(LGPFX "Closing '%s' failed : %s\n", path, DiskLib_Err2String(closeErr));
         return err;
      }
      // A failed close normally takes the information away again, so a failure never comes with a
      // result the caller would have to free.
      ops->FreeInfo(*info);
      *info = NULL;
   }
   return closeErr;
}

void
FreeChainInfo(DiskChainInfo *info)
{
   if (info != NULL) {
      DiskLibGetChainOps()->FreeInfo(info);
   }
}

/* Deletes path; a failure becomes the result (with errno) and the deletion goes on. */
void
UnlinkFile(const char *path, DiskLibError *result)
{
   if (File_Unlink(path) != 0) {
      *result = SystemError(errno);
   }
}

} // namespace

// Deletes the files of linkInfo[0] only; files of further links in the chain are left alone.
// Deletion does not stop at a failure, and the value returned is the last failure, not the first.
DiskLibError
DiskLib_Unlink(const char *path, struct UserRing *keyRing)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (path == NULL) {
      return Err(DISKLIBERR_INVAL);
   }

   DiskChainInfo *info = NULL;
   DiskLibError result = ReadChainInfo(path, DISKLIB_FLAG_DESCRIBE_ONLY, keyRing, &info, TRUE);
   if (!DISKLIB_FAILED(result)) {
      if (info->numLinks == 0) {
         result = Err(DISKLIBERR_INVAL);
      } else {
         const DiskLinkInfo *link = info->linkInfo[0];
         const char *descriptor = link->descriptorFileName;
         // For create types without extent files of their own, the names in the extent list are
         // not touched.
         if (DiskLibCreateTypeHasExtentFiles(link->createType)) {
            for (int i = 0; i < link->numExtents; i++) {
               const char *name = link->extents[i]->fileName;
               if (name != NULL && link->extents[i]->type != EXTENT_ZERO) {
                  UnlinkFile(name, &result);
               }
            }
         }
         if (link->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE && descriptor != NULL) {
            char *pt = DiskLibMakeExtentFileName(descriptor, -1, "pt");
            UnlinkFile(pt, &result);
            free(pt);
         }
         if (link->genFilePath != NULL && File_Exists(link->genFilePath)) {
            UnlinkFile(link->genFilePath, &result);
         }
         // When the descriptor path is also one of the files deleted above, it is gone by now; the
         // existence test keeps that from being reported as an error.
         if (descriptor != NULL && File_Exists(descriptor)) {
            UnlinkFile(descriptor, &result);
         }
      }
   }
   FreeChainInfo(info);
   if (DISKLIB_FAILED(result)) {
      Log(LGPFX "Failed to unlink '%s' : %s\n", path, DiskLib_Err2String(result));
   }
   return result;
}

DiskLibError
DiskLib_EnumExtents(const char *path, struct UserRing *keyRing, DiskLibEnumExtentsFunc fn,
                    void *data)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (path == NULL || fn == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   DiskChainInfo *info = NULL;
   DiskLibError err = ReadChainInfo(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY,
                                    keyRing, &info);
   if (!DISKLIB_FAILED(err)) {
      // Stricter than DiskLib_Unlink: exactly one link is required, otherwise the callback is
      // never called.
      if (info->numLinks != 1) {
         err = Err(DISKLIBERR_INVAL);
      } else {
         const DiskLinkInfo *link = info->linkInfo[0];
         for (int i = 0; i < link->numExtents; i++) {
            const char *name = link->extents[i]->fileName;
            // The name points into info, which is freed after the loop, so a callback must copy
            // what it wants to keep. It cannot stop the walk.
            fn(data, name != NULL ? name : "", link->numExtents, i);
         }
      }
   }
   FreeChainInfo(info);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to enum '%s' : %d\n", path, (int)err);
   }
   return err;
}

DiskLibError
CreateChildUnlink(const DiskLibCreateParam *param, const char *path, DiskLibError error)
{
   ASSERT(param != NULL && path != NULL);
   struct UserRing *ring = param->encryption != NULL ? param->encryption->keyRing : NULL;
   // Reading the chain needs more open files, which is just what is lacking after
   // TOOMANYOPENFILES.
   if (DISKLIB_ERROR_CODE(error) != DISKLIBERR_TOOMANYOPENFILES) {
      return DiskLib_Unlink(path, ring);
   }

   DiskLibError result = Err(DISKLIBERR_SUCCESS);
   const char *last = path;
   if (param->createType == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE && param->descriptorFile != NULL) {
      const uint64 split = DiskLibGetOptions()->sparseSplitSize;
      const uint64 capacity = param->u.sparse.capacity;
      // Rounds up so that a partial last piece counts: a capacity of 10 with a split size of 4
      // gives 2 + 1 = 3 names, indexes 0 to 2.
      const uint64 n = capacity / split + (capacity % split != 0 ? 1 : 0);
      for (uint64 i = 0; i < n; i++) {
         char *name = DiskLibMakeExtentFileName(param->descriptorFile, (int)i, "s");
         if (!File_Exists(name)) {
            Log(LGPFX "Did not find file during clean-up '%s'.\n", name);
            // A missing or undeletable piece is remembered while the loop goes on; later successes
            // do not clear it.
            result = Err(DISKLIBERR_FILENOTFOUND);
         } else if (File_Unlink(name) != 0) {
            // errno is saved before the logging calls, which may change it.
            int err = errno;
            result = SystemError(err);
            Log(LGPFX "Could not unlink '%s': %s.\n", name, strerror(err));
         }
         free(name);
      }
      last = param->descriptorFile;
   } else {
      Log(LGPFX "Too many file errors occurred on non-2GB sparse file. Unlinking only %s.\n",
          path);
   }
   if (File_Unlink(last) != 0) {
      int err = errno;
      DiskLibError failure = SystemError(err);
      Log(LGPFX "CreateChildUnlink failed: %s.\n", DiskLib_Err2String(failure));
      // A failure on this last file replaces whatever the loop recorded.
      return failure;
   }
   return result;
}

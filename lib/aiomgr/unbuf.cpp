/*
 * The "Unbuf" back end: "Simple" with every file opened uncached (the file module's
 * unbuffered access bit). Transfers finish inline, through the routine the manager state
 * records at init.
 */

#include <cerrno>

#include "aioMgrPosix.h"
#include "log.h"
#include "vm_assert.h"

namespace {

const uint64 kMaxTransfer = 0xFFFFFFFFull;

typedef AIOMgrError (*UnbufDoIOFn)(AIOMgrPosixHandle *hs, const struct iovec *entries,
                                   uint32 count, int isWrite, uint64 offset, uint64 length,
                                   uint64 *done);

struct UnbufManagerState {
   AIOMgrPosixStats stats;  /* first: handles reach it through their stats pointer */
   UnbufDoIOFn doIO;
};

AIOMgrError
AIOMgrMakeError(uint32 errClass, uint32 code)
{
   switch (errClass) {
   case AIOMGR_ERROR_FILEIO:
      if (code == FILEIO_SUCCESS) {
         return AIOMGR_ERROR_SUCCESS;
      }
      if (code == FILEIO_ERROR) {
         return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
      }
      if (code == FILEIO_READ_ERROR_EOF) {
         return AIOMGR_ERROR_EOF;
      }
      return (code << 4) | AIOMGR_ERROR_FILEIO;
   case AIOMGR_ERROR_CRYPTO:
      if (code == 0) {
         return AIOMGR_ERROR_SUCCESS;
      }
      return (code << 4) | AIOMGR_ERROR_CRYPTO;
   case AIOMGR_ERROR_ERRNO:
      if (code == 0) {
         return AIOMGR_ERROR_SUCCESS;
      }
      return (code << 8) | AIOMGR_ERROR_ERRNO;
   default:
      return errClass | (code << 4);
   }
}

AIOMgrError
AIOMgrUnbuf_DoIO(AIOMgrPosixHandle *hs, const struct iovec *entries, uint32 count,
                 int isWrite, uint64 offset, uint64 length, uint64 *done)
{
   if (length >= kMaxTransfer) {
      NOT_IMPLEMENTED();
   }
   if (FileIO_Seek(&hs->file, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
      *done = length;
      return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
   }
   size_t moved = 0;
   FileIOResult res = isWrite
      ? FileIO_Writev(&hs->file, entries, (int)count, (size_t)length, &moved)
      : FileIO_Readv(&hs->file, entries, (int)count, (size_t)length, &moved);
   /* A failure counts as the whole transfer so byte-counting completions can finish. */
   *done = res == FILEIO_SUCCESS ? moved : length;
   return AIOMgrMakeError(AIOMGR_ERROR_FILEIO, res);
}

void
UnbufGetSizes(size_t *managerStateSize, size_t *handleStateSize)
{
   *managerStateSize = sizeof(UnbufManagerState);
   *handleStateSize = sizeof(AIOMgrPosixHandle);
}

Bool
UnbufInit(AIOMgrManager *mgr)
{
   static_cast<UnbufManagerState *>(mgr->state)->doIO = AIOMgrUnbuf_DoIO;
   return TRUE;
}

void
UnbufExit(AIOMgrManager *mgr)
{
   const AIOMgrPosixStats *s = &static_cast<const UnbufManagerState *>(mgr->state)->stats;
   if (s->opens != 0) {
      Log("AIOMGR-U : stat o=%d r=%d w=%d i=%d br=%lld bw=%lld\n", (int)s->opens,
          (int)s->reads, (int)s->writes, (int)s->ioctls, (long long)s->bytesRead,
          (long long)s->bytesWritten);
   }
}

AIOMgrError
UnbufOpen(AIOMgrManager *mgr, AIOMgrHandle *h, const char *path, FileIOAccess access,
          FileIOOpenAction action)
{
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   UnbufManagerState *ms = static_cast<UnbufManagerState *>(mgr->state);

   FileIO_Invalidate(&hs->file);
   hs->stats = &ms->stats;
   ms->stats.opens++;
   FileIOResult res = FileIO_Open(&hs->file, path, access | FILEIO_OPEN_UNBUFFERED, action);
   if (res == FILEIO_SUCCESS) {
      ASSERT((FileIO_GetFlags(&hs->file) & FILEIO_OPEN_UNBUFFERED) != 0);
   }
   return AIOMgrMakeError(AIOMGR_ERROR_FILEIO, res);
}

AIOMgrError
UnbufQueue(AIOMgrHandle *h, const struct iovec *entries, uint32 count, int isWrite,
           uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   ASSERT(isWrite == 0 || isWrite == 1);
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   UnbufManagerState *ms = reinterpret_cast<UnbufManagerState *>(hs->stats);

   if (isWrite) {
      ms->stats.writes++;
      ms->stats.bytesWritten += length;
   } else {
      ms->stats.reads++;
      ms->stats.bytesRead += length;
   }

   uint64 done = 0;
   AIOMgrError result = ms->doIO(hs, entries, count, isWrite, offset, length, &done);
   if (callback == NULL) {
      return result;
   }
   callback(data, tag, done, result);
   return AIOMGR_ERROR_ASYNC;
}

}  // namespace

const AIOMgrOps AIOMgrUnbufOps = {
   "Unbuf",
   UnbufGetSizes,
   UnbufInit,
   UnbufExit,
   UnbufOpen,
   AIOMgrSimpleClose,
   UnbufQueue,
   AIOMgrSimpleReserved,
   AIOMgrSimpleIoctl,
   AIOMgrSimplePoll,
   AIOMgrSimpleGetSize,
   AIOMgrSimpleSetSize,
   AIOMgrSimpleSync,
   AIOMgrSimpleIsAsync,
   AIOMgrSimpleHint,
   AIOMgrSimplePollAll,
   AIOMgrSimpleSupportsFileSize,
};

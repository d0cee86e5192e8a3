/*
 * The "Simple" back end: ordinary buffered file I/O through the file module. Every
 * transfer finishes before the queue call returns; the callback then runs at once.
 */

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "aioMgrPosix.h"
#include "id.h"
#include "log.h"
#include "checks.h"

namespace {

/* The length limit of one transfer: the counters and the file calls take 32-bit sizes. */
const uint64 kMaxTransfer = 0xFFFFFFFFull;

// AIOMgr_Register and AIOMgr_Open append this many zeroed bytes to the manager and to each handle,
// so the counters and the hint start at zero.
void
SimpleGetSizes(size_t *managerStateSize, size_t *handleStateSize)
{
   *managerStateSize = sizeof(AIOMgrPosixStats);
   *handleStateSize = sizeof(AIOMgrPosixHandle);
}

Bool
SimpleInit(AIOMgrManager *)
{
   return TRUE;
}

void
SimpleExit(AIOMgrManager *mgr)
{
   AIOMgrPosixLogStats("AIOMGR-S", static_cast<const AIOMgrPosixStats *>(mgr->state));
}

AIOMgrError
SimpleOpen(AIOMgrManager *mgr, AIOMgrHandle *h, const char *path, FileIOAccess access,
           FileIOOpenAction action)
{
   // Uncached access belongs to "Unbuf", and the asynchronous bit would send AIOMgrPosixTransfer
   // down its seek path, so neither is accepted here.
   ASSERT((access & FILEIO_OPEN_UNBUFFERED) == 0);
   ASSERT((access & FILEIO_OPEN_ASYNCHRONOUS) == 0);
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   AIOMgrPosixStats *stats = static_cast<AIOMgrPosixStats *>(mgr->state);

   FileIO_Invalidate(&hs->file);
   hs->stats = stats;
   // Counted before the open is tried, so failed opens appear in the statistics as well.
   stats->opens++;
   FileIOResult res = FileIO_Open(&hs->file, path, access, action);
   return AIOMgrMakeError(AIOMGR_ERROR_FILEIO, res);
}

AIOMgrError
SimpleQueue(AIOMgrHandle *h, const struct iovec *entries, uint32 count, int isWrite,
            uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   ASSERT(isWrite == 0 || isWrite == 1);
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   // The counters record what was asked for, not what was moved: a failed read of 4096 bytes still
   // adds one read and 4096 bytes.
   AIOMgrPosixCount(hs->stats, isWrite, length);
   uint64 done = 0;
   AIOMgrError result = AIOMgrPosixTransfer(hs, entries, count, isWrite, offset, length, &done);
   return AIOMgrPosixFinish(result, done, tag, callback, data);
}

}  // namespace

// Packs a class and its detail into one value. Zero details collapse to plain success, so callers
// can pass a result on without testing it first.
AIOMgrError
AIOMgrMakeError(uint32 errClass, uint32 code)
{
   switch (errClass) {
   case AIOMGR_ERROR_FILEIO:
      if (code == FILEIO_SUCCESS) {
         return AIOMGR_ERROR_SUCCESS;
      }
      if (code == FILEIO_ERROR) {
         // errno is read at this point, so nothing that could change it may run between the failed
         // file call and this one.
         return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
      }
      // End of file becomes a class of its own, without a detail, so that callers can tell it from
      // other file errors.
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
      // Other classes keep their detail from bit 4 up, even a success: AIOMgrSimpleIoctl passes
      // its non-negative return value this way, so 5 is stored as 0x50 beside the class.
      return errClass | (code << 4);
   }
}

void
AIOMgrPosixCount(AIOMgrPosixStats *stats, int isWrite, uint64 length)
{
   if (isWrite) {
      stats->writes++;
      stats->bytesWritten += length;
   } else {
      stats->reads++;
      stats->bytesRead += length;
   }
}

AIOMgrError
AIOMgrPosixTransfer(AIOMgrPosixHandle *hs, const struct iovec *entries, uint32 count,
                    int isWrite, uint64 offset, uint64 length, uint64 *done)
{
   // The limit itself is refused too, so the longest transfer let through is 0xFFFFFFFE bytes.
   if (length >= kMaxTransfer) {
      NOT_IMPLEMENTED();
   }
   /* A failure counts as the whole transfer so byte-counting completions can finish. */
   *done = length;
   FileIOResult res;
   // On the positioned path *done keeps the full length whatever the outcome, so the result alone
   // tells success from failure.
   if ((FileIO_GetFlags(&hs->file) & FILEIO_OPEN_ASYNCHRONOUS) == 0) {
      /* Positioned vector I/O: one system call per request, no seek before it. */
      res = isWrite ? FileIO_Pwritev(&hs->file, entries, (int)count, offset, (size_t)length)
                    : FileIO_Preadv(&hs->file, entries, (int)count, offset, (size_t)length);
   } else {
      /* The caller asked for no positioned I/O on this file. */
      if (FileIO_Seek(&hs->file, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
         return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
      }
      size_t moved = 0;
      res = isWrite ? FileIO_Writev(&hs->file, entries, (int)count, (size_t)length, &moved)
                    : FileIO_Readv(&hs->file, entries, (int)count, (size_t)length, &moved);
      // Only a successful call replaces the full length with the count actually moved.
      if (res == FILEIO_SUCCESS) {
         *done = moved;
      }
   }
   return AIOMgrMakeError(AIOMGR_ERROR_FILEIO, res);
}

// With a callback, the result reaches the caller only through it; the return value says ASYNC even
// for a failure.
AIOMgrError
AIOMgrPosixFinish(AIOMgrError result, uint64 done, void *tag, AIOMgrCallback callback,
                  void *data)
{
   if (callback == NULL) {
      return result;
   }
   // This runs on the queuing caller's stack, so everything the callback uses must be ready before
   // the request is queued.
   callback(data, tag, done, result);
   return AIOMGR_ERROR_ASYNC;
}

void
AIOMgrPosixLogStats(const char *prefix, const AIOMgrPosixStats *s)
{
   if (s->opens != 0) {
      Log("%s : stat o=%d r=%d w=%d i=%d br=%lld bw=%lld\n", prefix, (int)s->opens,
          (int)s->reads, (int)s->writes, (int)s->ioctls, (long long)s->bytesRead,
          (long long)s->bytesWritten);
   }
}

FileIOResult
AIOMgrSimpleClose(AIOMgrHandle *h)
{
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   // The hook is given the file while it is still open, so it must stay ahead of the close.
   FileIO_HookBeforeClose(&hs->file);
   return FileIO_Close(&hs->file) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

// Raises the effective user only around the system call, and only for files opened with the
// privileged flag.
AIOMgrError
AIOMgrSimpleIoctl(AIOMgrHandle *h, unsigned long request, void *argument, void *tag,
                  AIOMgrCallback callback, void *data)
{
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   hs->stats->ioctls++;

   Bool privileged = (FileIO_GetFlags(&hs->file) & FILEIO_OPEN_PRIVILEGED_IOCTL) != 0;
   // Remembers whether the process already ran as root, so that the restore below does not drop
   // rights it had before.
   Bool wasSuper = geteuid() == 0;
   if (privileged) {
      Id_SetSuperUser(TRUE);
   }
   int ret = ioctl(hs->file.fd, request, argument);
   // Switching the user back makes further calls that may overwrite errno, so the ioctl's value is
   // kept and then put back.
   int savedErrno = errno;
   if (privileged) {
      Id_SetSuperUser(wasSuper);
   }
   errno = savedErrno;

   AIOMgrError result = ret < 0 ? AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)savedErrno)
                                : AIOMgrMakeError(AIOMGR_ERROR_SUCCESS, (uint32)ret);
   return AIOMgrPosixFinish(result, 0, tag, callback, data);
}

// Nothing is ever outstanding, as every request finishes inside its queue call. AIOMgr_Close
// asserts this answer.
Bool
AIOMgrSimplePoll(AIOMgrHandle *, int, int)
{
   return FALSE;
}

AIOMgrError
AIOMgrSimpleGetSize(AIOMgrHandle *h, uint64 *size)
{
   int64 s = FileIO_GetSize(&AIOMgrPosixState(h)->file);
   // On failure *size is left untouched, so callers must check the result before using it.
   if (s == -1) {
      return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
   }
   *size = (uint64)s;
   return AIOMGR_ERROR_SUCCESS;
}

AIOMgrError
AIOMgrSimpleSetSize(AIOMgrHandle *h, uint64 size)
{
   if (!FileIO_Truncate(&AIOMgrPosixState(h)->file, size)) {
      return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
   }
   return AIOMGR_ERROR_SUCCESS;
}

AIOMgrError
AIOMgrSimpleSync(AIOMgrHandle *h)
{
   if (FileIO_Sync(&AIOMgrPosixState(h)->file) != 0) {
      return AIOMgrMakeError(AIOMGR_ERROR_ERRNO, (uint32)errno);
   }
   return AIOMGR_ERROR_SUCCESS;
}

Bool
AIOMgrSimpleIsAsync(AIOMgrHandle *)
{
   return FALSE;
}

// Raises nest: after two raises, two lowers bring the count back to zero, and a third trips the
// assertion.
void
AIOMgrSimpleHint(AIOMgrHandle *h, Bool raise)
{
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   if (raise) {
      hs->hint++;
   } else {
      ASSERT(hs->hint > 0);
      hs->hint--;
   }
}

void
AIOMgrSimplePollAll(AIOMgrManager *)
{
}

Bool
AIOMgrSimpleSupportsFileSize(AIOMgrHandle *h, uint64 bytes)
{
   return FileIO_SupportsFileSize(&AIOMgrPosixState(h)->file, bytes);
}

void
AIOMgrSimpleReserved(void)
{
   NOT_IMPLEMENTED();
}

// The entries are positional and must follow the field order of AIOMgrOps. The table's address
// also identifies the back end in AIOMgr_SetBackendEnabled and AIOMgr_FileDescriptor.
const AIOMgrOps AIOMgrSimpleOps = {
   "Simple",
   SimpleGetSizes,
   SimpleInit,
   SimpleExit,
   SimpleOpen,
   AIOMgrSimpleClose,
   SimpleQueue,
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

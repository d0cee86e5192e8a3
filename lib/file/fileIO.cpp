/*
 * Portable front of file I/O: handle state, the advisory lock of a handle and the result
 * texts.
 */
#include "fileIO.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "fileInt.h"
#include "fileLock.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/* Indexed by FileIOResult; codes 10 and 11 share their English text. */
const char *const resultTexts[] = {
   "@&!*@*@(msg.fileio.success)Success",
   "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user",
   "@&!*@*@(msg.fileio.generic)Generic error",
   "@&!*@*@(msg.fileio.exists)The file already exists",
   "@&!*@*@(msg.fileio.lock)Failed to lock the file",
   "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
   "@&!*@*@(msg.fileio.notfound)Could not find the file",
   "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file",
   "@&!*@*@(msg.fileio.namelong)The file name is too long",
   "@&!*@*@(msg.fileio.fBig)The file is too large",
   "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
   "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};
// FileIO_MsgError indexes the table by result code, so a new code needs its text at the same
// position. This check catches a missing text but not two swapped ones.
static_assert(ARRAYSIZE(resultTexts) == FILEIO_ERROR_LAST);

const unsigned lockWaitMs = 2500;

}  // namespace

// Only overwrites the fields. A name still held would leak and a lock would be forgotten, so
// FileIO_Close runs FileIO_Unlock and FileIO_ClearName first.
void
FileIO_Invalidate(FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   fd->fd = -1;
   fd->access = 0;
   fd->name = NULL;
   fd->locked = FALSE;
   fd->adviceRegion = 0;
}

Bool
FileIO_IsValid(const FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   return fd->fd != -1;
}

// The handle owns this copy until FileIO_ClearName frees it. An earlier name is not freed here.
void
FileIO_SetName(FileIOHandle *fd, const char *name)
{
   ASSERT(fd != NULL);
   fd->name = Util_SafeStrdup(name);
}

void
FileIO_ClearName(FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   free(fd->name);
   fd->name = NULL;
}

uint32
FileIO_GetFlags(const FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   ASSERT(FileIO_IsValid(fd));
   return fd->access;
}

// Covers failures of opening; a full disk or quota falls to FILEIO_ERROR here and gets its own
// code in WriteFailure.
FileIOResult
FileIOErrnoToResult(int error)
{
   switch (error) {
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case EEXIST:
      return FILEIO_OPEN_ERROR_EXIST;
   case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   default:
      return FILEIO_ERROR;
   }
}

namespace {

std::atomic<uint64> changesSeen{0};
// Zero turns the crash point off.
std::atomic<uint64> crashPoint{0};

}  // namespace

void
FileIO_SetCrashPoint(uint64 n)
{
   // Counting restarts before the new point is set, so a concurrent change is not measured against
   // n with the old count.
   changesSeen = 0;
   crashPoint = n;
}

uint64
FileIO_ChangeCount(void)
{
   return changesSeen;
}

// Runs before the change is made: with n = 3, two changes go through and the process ends ahead of
// the third. _exit skips exit handlers and stdio flushing, much as a crash would.
void
FileIOBeforeChange(void)
{
   uint64 seen = ++changesSeen;
   uint64 at = crashPoint;
   if (at != 0 && seen >= at) {
      _exit(FILEIO_CRASH_EXIT_STATUS);
   }
}

FileIOResult
FileIO_Lock(FileIOHandle *fd, int access)
{
   ASSERT(fd != NULL);
   if ((access & FILEIO_OPEN_LOCKED) == 0) {
      return FILEIO_SUCCESS;
   }
   ASSERT(!fd->locked);
   ASSERT(fd->name != NULL);

   // The lock is found by name, so the name must be set first. 1 means locked, 0 timed out, and a
   // negative value is a negated errno.
   int res = FileLock_Lock(fd->name, (access & FILEIO_OPEN_ACCESS_WRITE) == 0, lockWaitMs);
   if (res == 1) {
      fd->locked = TRUE;
      return FILEIO_SUCCESS;
   }
   Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->name,
           res == 0 ? "Lock timed out" : Err_ErrnoText(-res));
   return res == 0 ? FILEIO_LOCK_FAILED : FILEIO_ERROR;
}

FileIOResult
FileIO_Unlock(FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   if (!fd->locked) {
      return FILEIO_SUCCESS;
   }
   FileIOResult result = FILEIO_SUCCESS;
   int res = FileLock_Unlock(fd->name);
   if (res != 0) {
      Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->name, Err_ErrnoText(-res));
      result = FILEIO_ERROR;
   }
   // Cleared even when unlocking failed, so the handle can still be invalidated and reused.
   fd->locked = FALSE;
   return result;
}

const char *
FileIO_MsgError(FileIOResult result)
{
   int code = static_cast<int>(result);
   if (code >= 0 && code < FILEIO_ERROR_LAST) {
      return resultTexts[code];
   }
   if (code == FILEIO_ERROR_LAST) {
      NOT_IMPLEMENTED();
   }
   Warning("FileIO_MsgError was passed bad code %d\n", code);
   ASSERT(FALSE);
   return resultTexts[FILEIO_ERROR];
}

const char *
FileIO_ErrorEnglish(FileIOResult result)
{
   const char *text = FileIO_MsgError(result);
   if (strncmp(text, "@&!*@*@", 7) == 0) {
      // The marker fills indexes 0 to 6 and '(' is at 7, so the search starts inside the message
      // id. "@&!*@*@(msg.fileio.success)Success" gives "Success", a pointer into the static table
      // that must not be freed.
      const char *close = strchr(text + 8, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return text;
}

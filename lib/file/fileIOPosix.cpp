/*
 * POSIX back of file I/O: everything that touches a descriptor.
 *
 * Invariants:
 *  1. A failed FileIO_Open leaves the handle invalidated (no descriptor, name or lock) and
 *     errno as the failing step left it.
 *  2. A file that FileIO_Open itself created is removed again when a later step of the open
 *     fails, so a failed open never leaves a new empty file behind.
 *  3. Coalescing owns its bounce buffer from FileIOCoalesce to FileIOCoalesceFinish; the
 *     system call then sees exactly one entry.
 *  4. Uncached handles keep the page cache small without paying for it on every request.
 *     The file is cut into regions of kAdviceWindow bytes; when a write first reaches past
 *     a region, the writeback of the region it left is started (sync_file_range), and the
 *     region before that, whose writeback had the whole previous region's time to finish,
 *     is waited for and dropped (posix_fadvise DONTNEED). So writing and writeback overlap
 *     and the cache holds about two regions of a file being written; one DONTNEED over the
 *     file when a writable handle closes drops what is left. Reads never drop pages: a
 *     source keeps its cached pages (and the kernel's read-ahead) while it is read, and the
 *     clean pages it leaves cost the kernel nothing to reclaim, where dropping them would
 *     cost time now and evict what another reader of the file still uses. O_DIRECT is not
 *     used because callers' buffers are not aligned for it.
 */
#include "fileIO.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config.h"
#include "file.h"
#include "fileInt.h"
#include "id.h"
#include "iovector.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

struct CoalesceSettings {
   Bool loaded = FALSE;
   Bool enable = TRUE;
   int32 count = 5;
   int32 size = 16384;
};
CoalesceSettings coalesce;

/* Once-per-process log flags (plain variables: a race only repeats a line). */
Bool readRetryLogged = FALSE;
Bool writeRetryLogged = FALSE;
Bool shortReadLogged = FALSE;
Bool shortWriteLogged = FALSE;

const int actionFlags[] = {
   0,                   /* FILEIO_OPEN */
   O_TRUNC,             /* FILEIO_OPEN_EMPTY */
   O_CREAT,             /* FILEIO_OPEN_CREATE */
   O_CREAT | O_EXCL,    /* FILEIO_OPEN_CREATE_SAFE */
   O_CREAT | O_TRUNC,   /* FILEIO_OPEN_CREATE_EMPTY */
};

void
FileIOHookAfterOpen(FileIOHandle *)
{
}

void
FileIOHookAfterClose(FileIOHandle *)
{
}

Bool
IsUncached(const FileIOHandle *fd)
{
   return (fd->access & (FILEIO_OPEN_UNCACHED | FILEIO_OPEN_UNBUFFERED)) != 0;
}

/* Positioned vectors up to this size are coalesced whatever the settings say. */
const size_t kForcedCoalesceMax = 64 * 1024;

/* Large enough that advice costs nothing per request, small enough to bound the cache. */
const uint64 kAdviceWindow = 32ull << 20;

/* Keeps errno: dropping the cache is advice, its failure is no I/O failure. */
void
DropCache(const FileIOHandle *fd)
{
   int saved = errno;
   (void)posix_fadvise(fd->fd, 0, 0, POSIX_FADV_DONTNEED);
   errno = saved;
}

/* Invariant 4, after a write of length bytes at offset (-1: at the file position). */
void
AdviseAfterWrite(FileIOHandle *fd, int64 offset, size_t length)
{
   if (!IsUncached(fd) || length == 0) {
      return;
   }
   int saved = errno;
   if (offset < 0) {
      offset = (int64)lseek(fd->fd, 0, SEEK_CUR) - (int64)length;
   }
   if (offset >= 0) {
      const uint64 region = ((uint64)offset + length - 1) / kAdviceWindow;
      if (region + 1 > fd->adviceRegion) {
         if (fd->adviceRegion >= 1) {
            const off_t left = (off_t)((fd->adviceRegion - 1) * kAdviceWindow);
            (void)sync_file_range(fd->fd, left, (off_t)kAdviceWindow, SYNC_FILE_RANGE_WRITE);
         }
         if (fd->adviceRegion >= 2) {
            const off_t before = (off_t)((fd->adviceRegion - 2) * kAdviceWindow);
            (void)sync_file_range(fd->fd, before, (off_t)kAdviceWindow,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                     SYNC_FILE_RANGE_WAIT_AFTER);
            (void)posix_fadvise(fd->fd, before, (off_t)kAdviceWindow, POSIX_FADV_DONTNEED);
         }
         fd->adviceRegion = region + 1;
      }
   }
   errno = saved;
}

void
LoadCoalesceSettings()
{
   if (!coalesce.loaded) {
      coalesce.enable = Config_GetBool(TRUE, "filePosix.coalesce.enable");
      coalesce.count = Config_GetLong(5, "filePosix.coalesce.count");
      coalesce.size = Config_GetLong(16384, "filePosix.coalesce.size");
      coalesce.loaded = TRUE;
   }
}

/*
 * Answers TRUE and a single entry over a new bounce buffer (gathered for a write) when the
 * request is coalesced.
 */
Bool
FileIOCoalesce(const struct iovec *entries, int count, size_t totalSize, Bool isWrite,
               Bool force, struct iovec *single)
{
   LoadCoalesceSettings();
   if (count <= 1) {
      return FALSE;
   }
   if (!force && !(coalesce.enable && count > coalesce.count &&
                   totalSize / (size_t)count < (size_t)coalesce.size)) {
      return FALSE;
   }
   void *buf = malloc(totalSize > 0 ? totalSize : 1);
   ASSERT_MEM_ALLOC(buf);
   if (isWrite) {
      IOV_WriteIovToBuf(entries, (uint32)count, buf, totalSize);
   }
   single->iov_base = buf;
   single->iov_len = totalSize;
   return TRUE;
}

void
FileIOCoalesceFinish(const struct iovec *entries, int count, Bool isWrite,
                     struct iovec *single, size_t actual)
{
   ASSERT(actual <= single->iov_len);
   if (!isWrite) {
      IOV_WriteBufToIov(single->iov_base, actual, entries, (uint32)count);
   }
   if (actual < single->iov_len) {
      NOT_TESTED();
   }
   free(single->iov_base);
   single->iov_base = NULL;
}

/* The directory part of path plus "." ("." for a bare name), for statfs. */
char *
DirectoryProbe(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (slash == NULL) {
      return strdup(".");
   }
   size_t keep = (size_t)(slash - path) + 1;
   char *dir = (char *)malloc(keep + 2);
   if (dir != NULL) {
      memcpy(dir, path, keep);
      dir[keep] = '.';
      dir[keep + 1] = '\0';
   }
   return dir;
}

/* Opens through a child and receives its descriptor; -1 with errno on failure. */
int
OpenThroughChild(const char *path, int flags, mode_t mode)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) {
      errno = ENOMEM;
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(sv[0]);
      close(sv[1]);
      errno = ENOMEM;
      return -1;
   }
   if (pid == 0) {
      int child = open(path, flags, mode);
      int childErr = errno;
      if (child >= 0) {
         childErr = 0;
      }
      struct iovec iov = {&childErr, sizeof childErr};
      union {
         char buf[CMSG_SPACE(sizeof(int))];
         struct cmsghdr align;
      } control;
      memset(&control, 0, sizeof control);
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (child >= 0) {
         msg.msg_control = control.buf;
         msg.msg_controllen = sizeof control.buf;
         struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
         cmsg->cmsg_level = SOL_SOCKET;
         cmsg->cmsg_type = SCM_RIGHTS;
         cmsg->cmsg_len = CMSG_LEN(sizeof(int));
         memcpy(CMSG_DATA(cmsg), &child, sizeof child);
      }
      (void)sendmsg(sv[1], &msg, 0);
      _exit(0);
   }

   int error = 0;
   int result = -1;
   struct iovec iov = {&error, sizeof error};
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   memset(&control, 0, sizeof control);
   struct msghdr msg;
   memset(&msg, 0, sizeof msg);
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;

   ssize_t got;
   do {
      got = recvmsg(sv[0], &msg, 0);
   } while (got < 0 && errno == EINTR);
   if (got == 0) {
      error = EIO;
   } else if (got < 0) {
      error = errno;
   } else {
      struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
      if (cmsg != NULL) {
         if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
             cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(&result, CMSG_DATA(cmsg), sizeof result);
         } else {
            error = EIO;
         }
      }
   }
   while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
   }
   close(sv[0]);
   close(sv[1]);
   if (result >= 0 && error != 0) {
      /* A descriptor with an error word is not trusted. */
      close(result);
      result = -1;
   }
   if (result < 0 && error == 0) {
      error = EIO;
   }
   errno = error;
   return result;
}

/*
 * The result of a write call that answered r <= 0; errno is the call's (a write without
 * progress counts as EIO, so the caller does not spin). A full disk or quota keeps its own
 * result, so the caller can say so.
 */
FileIOResult
WriteFailure(ssize_t r, const char *fn)
{
   if (r == 0) {
      errno = EIO;
   }
   Log("FILE: %s failed %d.\n", fn, errno);
   switch (errno) {
   case EFBIG:
      return FILEIO_WRITE_ERROR_FBIG;
   case ENOSPC:
      return FILEIO_WRITE_ERROR_NOSPC;
   case EDQUOT:
      return FILEIO_WRITE_ERROR_DQUOT;
   default:
      return FILEIO_ERROR;
   }
}

/*
 * Opens never wait: a FIFO (or a socket) posing as a file would block the open, or every
 * read, until a peer turns up. Such files are refused with EINVAL; everything else gets
 * back the blocking mode the caller asked for.
 */
Bool
KeepOpenedFile(int desc, const char *path, Bool nonBlocking)
{
   struct stat st;
   if (fstat(desc, &st) != 0) {
      return FALSE;
   }
   if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      Log("FILE: '%s' is a pipe or socket, not a file; not opened.\n", path);
      errno = EINVAL;
      return FALSE;
   }
   if (!nonBlocking) {
      int flags = fcntl(desc, F_GETFL);
      if (flags < 0 || fcntl(desc, F_SETFL, flags & ~O_NONBLOCK) != 0) {
         return FALSE;
      }
   }
   return TRUE;
}

void
RemoveIfCreatedHere(const char *path, Bool mayHaveCreated, Bool existedBefore)
{
   if (!mayHaveCreated || existedBefore) {
      return;
   }
   struct stat st;
   if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      (void)unlink(path);
   }
}

}  // namespace

int
FileIOPosixOpen(const char *path, int flags, mode_t mode)
{
   if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0) {
      return open(path, flags, mode);
   }
   struct stat st;
   if (!(lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) {
      char *dir = DirectoryProbe(path);
      if (dir == NULL) {
         errno = ENOMEM;
         return -1;
      }
      struct statfs sfs;
      int res = statfs(dir, &sfs);
      free(dir);
      if (res == 0 && strcmp(FileFsTypeName(&sfs), "nfs") != 0) {
         return open(path, flags, mode);
      }
   }
   return OpenThroughChild(path, flags, mode);
}

Bool
FileIO_IsRegularFile(const FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   struct stat st;
   return FileIO_IsValid(fd) && fstat(fd->fd, &st) == 0 && S_ISREG(st.st_mode);
}

FileIOHandle
FileIO_CreateFromFd(int fd, int openFlags)
{
   FileIOHandle handle;
   FileIO_Invalidate(&handle);
   handle.fd = fd;
   switch (openFlags & O_ACCMODE) {
   case O_RDWR:
      handle.access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      break;
   case O_WRONLY:
      handle.access = FILEIO_OPEN_ACCESS_WRITE;
      break;
   default:
      break;
   }
   if ((openFlags & O_SYNC) == O_SYNC) {
      handle.access |= FILEIO_OPEN_UNCACHED;
   }
   return handle;
}

FileIOResult
FileIO_Open(FileIOHandle *fd, const char *path, FileIOAccess access, FileIOOpenAction action)
{
   ASSERT(fd != NULL);
   ASSERT(path != NULL);
   ASSERT(!FileIO_IsValid(fd));
   ASSERT(!fd->locked);
   ASSERT(action >= FILEIO_OPEN && action <= FILEIO_OPEN_CREATE_EMPTY);

   FileIO_SetName(fd, path);

   FileIOResult result = FileIO_Lock(fd, (int)access);
   int desc = -1;
   Bool mayHaveCreated = FALSE;
   Bool existedBefore = FALSE;

   if (result == FILEIO_SUCCESS) {
      int flags;
      if ((access & FILEIO_OPEN_ACCESS_READ) && (access & FILEIO_OPEN_ACCESS_WRITE)) {
         flags = O_RDWR;
      } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
         flags = O_WRONLY;
      } else {
         flags = O_RDONLY;
      }
      if ((access & FILEIO_OPEN_EXCLUSIVE_READ) && (access & FILEIO_OPEN_EXCLUSIVE_WRITE)) {
         flags |= O_EXCL;
      }
      /* Always opened without waiting (KeepOpenedFile restores the caller's mode). */
      flags |= O_NONBLOCK | actionFlags[action];
      fd->access = access;

      if (flags & O_CREAT) {
         mayHaveCreated = TRUE;
         if ((flags & O_EXCL) == 0) {
            struct stat st;
            existedBefore = lstat(path, &st) == 0;
         }
      }

      Bool privileged = (access & FILEIO_OPEN_PRIVILEGED) != 0;
      Bool wasSuperUser = geteuid() == 0;
      if (privileged) {
         Id_SetSuperUser(TRUE);
      }
      desc = FileIOPosixOpen(path, flags, 0600);
      int saved = errno;
      if (privileged) {
         Id_SetSuperUser(wasSuperUser);
      }
      errno = saved;

      if (desc < 0) {
         result = FileIOErrnoToResult(errno);
         mayHaveCreated = FALSE;
      } else if (!KeepOpenedFile(desc, path, (access & FILEIO_OPEN_NONBLOCK) != 0)) {
         result = FileIOErrnoToResult(errno);
      }
      if (result == FILEIO_SUCCESS && (access & FILEIO_OPEN_EXCLUDE_FROM_BACKUP) &&
          !FileIO_SetExcludedFromTimeMachine(path)) {
         result = FILEIO_ERROR;
      }
      if (result == FILEIO_SUCCESS && (access & FILEIO_OPEN_DELETE_ASAP) &&
          unlink(path) != 0) {
         result = FileIOErrnoToResult(errno);
      }
   }

   if (result == FILEIO_SUCCESS) {
      fd->fd = desc;
      FileIOHookAfterOpen(fd);
      return FILEIO_SUCCESS;
   }

   int saved = errno;
   if (desc >= 0) {
      close(desc);
   }
   RemoveIfCreatedHere(path, mayHaveCreated, existedBefore);
   (void)FileIO_Unlock(fd);
   FileIO_ClearName(fd);
   FileIO_Invalidate(fd);
   errno = saved;
   return result;
}

int
FileIO_Close(FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   if (IsUncached(fd) && (fd->access & FILEIO_OPEN_ACCESS_WRITE) != 0) {
      DropCache(fd);
   }
   int res = close(fd->fd);
   int saved = errno;
   FileIOHookAfterClose(fd);
   (void)FileIO_Unlock(fd);
   FileIO_ClearName(fd);
   FileIO_Invalidate(fd);
   errno = saved;
   return res;
}

void
FileIO_HookBeforeClose(FileIOHandle *)
{
}

FileIOResult
FileIO_Read(FileIOHandle *fd, void *buf, size_t size, size_t *bytesRead)
{
   ASSERT(fd != NULL);
   if (size > (size_t)INT32_MAX) {
      NOT_IMPLEMENTED();
   }
   FileIOResult result = FILEIO_SUCCESS;
   size_t done = 0;
   while (done < size) {
      ssize_t r = read(fd->fd, (char *)buf + done, size - done);
      if (r < 0) {
         if (errno == EINTR) {
            NOT_TESTED();
            continue;
         }
         result = FILEIO_ERROR;
         break;
      }
      if (r == 0) {
         result = FILEIO_READ_ERROR_EOF;
         break;
      }
      done += (size_t)r;
   }
   if (bytesRead != NULL) {
      *bytesRead = done;
   }
   return result;
}

FileIOResult
FileIO_Write(FileIOHandle *fd, const void *buf, size_t size, size_t *bytesWritten)
{
   ASSERT(fd != NULL);
   if (size > (size_t)INT32_MAX) {
      NOT_IMPLEMENTED();
   }
   FileIOBeforeChange();
   FileIOResult result = FILEIO_SUCCESS;
   size_t done = 0;
   while (done < size) {
      ssize_t r = write(fd->fd, (const char *)buf + done, size - done);
      if (r < 0 && errno == EINTR) {
         NOT_TESTED();
         continue;
      }
      if (r <= 0) {
         result = WriteFailure(r, "FileIO_Write");
         break;
      }
      done += (size_t)r;
   }
   AdviseAfterWrite(fd, -1, done);
   if (bytesWritten != NULL) {
      *bytesWritten = done;
   }
   return result;
}

namespace {

/* Drops the first bytes of the entries from *first on (a transfer moved them already). */
void
SkipTransferred(struct iovec *entries, int count, int *first, size_t bytes)
{
   while (bytes > 0 && *first < count) {
      struct iovec &e = entries[*first];
      if (bytes < e.iov_len) {
         e.iov_base = (char *)e.iov_base + bytes;
         e.iov_len -= bytes;
         return;
      }
      bytes -= e.iov_len;
      (*first)++;
   }
}

/*
 * readv or writev of the whole vector, through a single buffer where coalescing pays. A
 * short transfer goes on with the rest, so the result is either everything or the error of
 * the call that failed (a full disk shows as FILEIO_WRITE_ERROR_NOSPC, not a stale errno).
 */
FileIOResult
VectorIO(FileIOHandle *fd, const struct iovec *entries, int count, size_t totalSize,
         Bool isWrite, size_t *bytesDone)
{
   ASSERT(fd != NULL);
   if (totalSize > (size_t)INT32_MAX) {
      NOT_IMPLEMENTED();
   }
   if (isWrite) {
      FileIOBeforeChange();
   }
   FileIOResult result = FILEIO_ERROR;
   size_t done = 0;
   if (count > 0) {
      struct iovec single;
      Bool coalesced = FileIOCoalesce(entries, count, totalSize, isWrite, FALSE, &single);
      const struct iovec *vec = coalesced ? &single : entries;
      const int n = coalesced ? 1 : count;
      struct iovec *rest = NULL;   /* a copy to shorten, made at the first short transfer */
      int first = 0;
      ssize_t r = 0;
      for (;;) {
         const struct iovec *at = rest != NULL ? rest + first : vec;
         const int left = n - first;
         r = isWrite ? writev(fd->fd, at, left) : readv(fd->fd, at, left);
         if (r < 0 && errno == EINTR) {
            continue;
         }
         if (r <= 0) {
            break;
         }
         done += (size_t)r;
         if (done >= totalSize) {
            break;
         }
         if (rest == NULL) {
            rest = (struct iovec *)Util_SafeMalloc(sizeof *rest * (size_t)n);
            memcpy(rest, vec, sizeof *rest * (size_t)n);
         }
         SkipTransferred(rest, n, &first, (size_t)r);
      }
      int saved = errno;
      free(rest);
      if (coalesced) {
         FileIOCoalesceFinish(entries, count, isWrite, &single, done);
      }
      errno = saved;

      if (done >= totalSize) {
         result = FILEIO_SUCCESS;
      } else if (isWrite) {
         result = WriteFailure(r, "FileIO_Writev");
      } else if (r == 0) {
         result = FILEIO_READ_ERROR_EOF;
      }
      if (isWrite) {
         AdviseAfterWrite(fd, -1, done);
      }
   }
   if (bytesDone != NULL) {
      *bytesDone = done;
   }
   return result;
}

}  // namespace

FileIOResult
FileIO_Readv(FileIOHandle *fd, const struct iovec *entries, int count, size_t totalSize,
             size_t *bytesRead)
{
   return VectorIO(fd, entries, count, totalSize, FALSE, bytesRead);
}

FileIOResult
FileIO_Writev(FileIOHandle *fd, const struct iovec *entries, int count, size_t totalSize,
              size_t *bytesWritten)
{
   return VectorIO(fd, entries, count, totalSize, TRUE, bytesWritten);
}

namespace {

FileIOResult
PositionedIO(FileIOHandle *fd, const struct iovec *entries, int count, uint64 offset,
             size_t totalSize, Bool isWrite)
{
   ASSERT(fd != NULL);
   ASSERT(entries != NULL);
   ASSERT((fd->access & FILEIO_OPEN_ASYNCHRONOUS) == 0);
   if ((ssize_t)totalSize < 0) {
      NOT_IMPLEMENTED();
   }
   if (count <= 0) {
      return totalSize == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
   }

   if (isWrite) {
      FileIOBeforeChange();
   }
   const char *fn = isWrite ? "FileIO_Pwritev" : "FileIO_Preadv";
   /* Small vectors always go through one bounce buffer; large ones only by the settings,
    * since copying every byte of a disk's data costs more than the system call saves. */
   struct iovec single;
   Bool coalesced = FileIOCoalesce(entries, count, totalSize, isWrite,
                                   totalSize <= kForcedCoalesceMax, &single);
   const struct iovec *vec = coalesced ? &single : entries;
   const int n = coalesced ? 1 : count;

   /*
    * One preadv/pwritev for the whole vector (IOV_MAX entries at a time, pread/pwrite for
    * the last entry alone); after a short transfer the rest of the entry it stopped in goes
    * alone, then whole entries again.
    */
   size_t done = 0;
   Bool eof = FALSE;
   int i = 0;
   size_t skip = 0;   /* bytes of vec[i] already moved */
   while (i < n && done < totalSize) {
      const off_t at = (off_t)(offset + done);
      size_t asked;
      ssize_t r;
      if (skip > 0 || i == n - 1) {
         char *base = (char *)vec[i].iov_base + skip;
         asked = vec[i].iov_len - skip;
         r = isWrite ? pwrite(fd->fd, base, asked, at) : pread(fd->fd, base, asked, at);
      } else {
         const int batch = MIN(n - i, IOV_MAX);
         asked = 0;
         for (int k = 0; k < batch; k++) {
            asked += vec[i + k].iov_len;
         }
         r = isWrite ? pwritev(fd->fd, vec + i, batch, at) : preadv(fd->fd, vec + i, batch, at);
      }
      if (r < 0) {
         if (errno == EINTR || errno == EAGAIN) {
            Bool &logged = isWrite ? writeRetryLogged : readRetryLogged;
            if (!logged) {
               logged = TRUE;
               Log("FILE: %s got %s.  Retrying\n", fn, errno == EINTR ? "EINTR" : "EAGAIN");
               NOT_TESTED();
            }
            continue;
         }
         break;
      }
      if (r == 0 && asked > 0) {
         eof = !isWrite;
         if (isWrite) {
            errno = EIO;  /* a write without progress would spin */
         }
         break;
      }
      if ((size_t)r < asked) {
         if (isWrite && !shortWriteLogged) {
            shortWriteLogged = TRUE;
            Log("FILE: %s wrote %zd out of %zu bytes.\n", fn, r, asked);
         } else if (!isWrite && !shortReadLogged) {
            shortReadLogged = TRUE;
            Log("FILEIO: pread got %zd out of %zu bytes.\n", r, asked);
         }
      }
      done += (size_t)r;
      /* Step over the entries the transfer filled. */
      size_t moved = (size_t)r + skip;
      skip = 0;
      while (i < n && moved >= vec[i].iov_len) {
         moved -= vec[i].iov_len;
         i++;
      }
      skip = moved;
   }

   int saved = errno;
   if (coalesced) {
      FileIOCoalesceFinish(entries, count, isWrite, &single, done);
   }
   if (isWrite) {
      AdviseAfterWrite(fd, (int64)offset, done);
   }
   errno = saved;

   if (done == totalSize) {
      return FILEIO_SUCCESS;
   }
   if (isWrite) {
      /* errno is the failing call's (EIO for one without progress). */
      return WriteFailure(-1, fn);
   }
   return eof ? FILEIO_READ_ERROR_EOF : FILEIO_ERROR;
}

}  // namespace

FileIOResult
FileIO_Preadv(FileIOHandle *fd, const struct iovec *entries, int count, uint64 offset,
              size_t totalSize)
{
   return PositionedIO(fd, entries, count, offset, totalSize, FALSE);
}

FileIOResult
FileIO_Pwritev(FileIOHandle *fd, const struct iovec *entries, int count, uint64 offset,
               size_t totalSize)
{
   return PositionedIO(fd, entries, count, offset, totalSize, TRUE);
}

FileIOResult
FileIO_Pread(FileIOHandle *fd, void *buf, size_t size, uint64 offset)
{
   struct iovec entry = {buf, size};
   return FileIO_Preadv(fd, &entry, 1, offset, size);
}

FileIOResult
FileIO_Pwrite(FileIOHandle *fd, const void *buf, size_t size, uint64 offset)
{
   struct iovec entry = {const_cast<void *>(buf), size};
   return FileIO_Pwritev(fd, &entry, 1, offset, size);
}

int64
FileIO_Seek(FileIOHandle *fd, int64 offset, FileIOSeekOrigin origin)
{
   ASSERT(fd != NULL);
   int whence;
   switch (origin) {
   case FILEIO_SEEK_BEGIN:
      whence = SEEK_SET;
      break;
   case FILEIO_SEEK_CURRENT:
      whence = SEEK_CUR;
      break;
   case FILEIO_SEEK_END:
      whence = SEEK_END;
      break;
   default:
      NOT_REACHED();
   }
   return lseek(fd->fd, (off_t)offset, whence);
}

Bool
FileIO_Truncate(FileIOHandle *fd, uint64 length)
{
   ASSERT(fd != NULL);
   FileIOBeforeChange();
   return ftruncate(fd->fd, (off_t)length) == 0;
}

int
FileIO_Sync(FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   FileIOBeforeChange();
   return fsync(fd->fd);
}

int64
FileIO_GetSize(const FileIOHandle *fd)
{
   ASSERT(fd != NULL);
   struct stat st;
   return fstat(fd->fd, &st) == 0 ? (int64)st.st_size : -1;
}

Bool
FileIO_SupportsFileSize(const FileIOHandle *fd, uint64 size)
{
   ASSERT(fd != NULL);
   struct statfs sfs;
   if (fstatfs(fd->fd, &sfs) != 0) {
      Log("FILE: %s fstatfs failure: %s\n", "FileIO_SupportsFileSize", Err_ErrString());
      return TRUE;
   }
   const char *type = FileFsTypeName(&sfs);
   return !((strcasecmp(type, "msdos") == 0 || strcasecmp(type, "ufs") == 0) &&
            size >= (1ULL << 32));
}

int64
FileIO_GetSizeByPath(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   return stat(path, &st) == 0 ? (int64)st.st_size : -1;
}

FileIOResult
FileIO_Access(const char *path, int testBits)
{
   ASSERT(path != NULL);
   int mode = F_OK;
   if (testBits & FILEIO_ACCESS_READ) {
      mode |= R_OK;
   }
   if (testBits & FILEIO_ACCESS_WRITE) {
      mode |= W_OK;
   }
   if (testBits & FILEIO_ACCESS_EXEC) {
      mode |= X_OK;
   }
   return access(path, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

/* The system backup exclusion this call stands for does not exist here. */
Bool
FileIO_SetExcludedFromTimeMachine(const char *)
{
   return TRUE;
}

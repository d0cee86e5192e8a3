/*
 * File I/O: the one layer through which the library opens, reads, writes, sizes and locks
 * files. An open file is a FileIOHandle owned by the caller; most calls answer a
 * FileIOResult, and every result has a user text that carries a message identifier.
 *
 * Conventions:
 *  - A NULL handle, opening a handle that is open or locked, positioned I/O on a handle
 *    opened with FILEIO_OPEN_ASYNCHRONOUS, and sizes of 2 GiB or more for FileIO_Read,
 *    FileIO_Write, FileIO_Readv and FileIO_Writev are fatal (Panic).
 *  - A failed FileIO_Open leaves the handle closed, nameless and unlocked, with errno set by
 *    the failing step.
 *  - Read and write failures report how many bytes were transferred before the failure.
 */
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "basicTypes.h"

typedef enum {
   FILEIO_SUCCESS = 0,             /* "msg.fileio.success" */
   FILEIO_CANCELLED = 1,           /* "msg.fileio.cancel" */
   FILEIO_ERROR = 2,               /* "msg.fileio.generic" */
   FILEIO_OPEN_ERROR_EXIST = 3,    /* "msg.fileio.exists" */
   FILEIO_LOCK_FAILED = 4,         /* "msg.fileio.lock" */
   FILEIO_READ_ERROR_EOF = 5,      /* "msg.fileio.eof" */
   FILEIO_FILE_NOT_FOUND = 6,      /* "msg.fileio.notfound" */
   FILEIO_NO_PERMISSION = 7,       /* "msg.fileio.noPerm" */
   FILEIO_FILE_NAME_TOO_LONG = 8,  /* "msg.fileio.namelong" */
   FILEIO_WRITE_ERROR_FBIG = 9,    /* "msg.fileio.fBig" */
   FILEIO_WRITE_ERROR_NOSPC = 10,  /* "msg.fileio.noSpc" */
   FILEIO_WRITE_ERROR_DQUOT = 11,  /* "msg.fileio.dQuot" */
   FILEIO_ERROR_LAST = 12,         /* no text: FileIO_MsgError of it is fatal */
} FileIOResult;

/* FileIOAccess bits for FileIO_Open. */
enum {
   FILEIO_OPEN_ACCESS_READ = 0x1,
   /* With READ: read-write; alone: write-only; neither: read-only. */
   FILEIO_OPEN_ACCESS_WRITE = 0x2,
   /* Uncached: the page cache is dropped for the file's data (posix_fadvise DONTNEED). */
   FILEIO_OPEN_UNCACHED = 0x4,
   /* The name is removed right after a successful open; the descriptor stays usable. */
   FILEIO_OPEN_DELETE_ASAP = 0x8,
   /* Unbuffered: treated as uncached. */
   FILEIO_OPEN_UNBUFFERED = 0x10,
   /* Hold the advisory lock of the file from before the open until close: shared without
    * the write bit, exclusive with it. */
   FILEIO_OPEN_LOCKED = 0x20,
   /* Not for positioned I/O: FileIO_Preadv/Pwritev refuse the handle (fatal). */
   FILEIO_OPEN_ASYNCHRONOUS = 0x40,
   FILEIO_OPEN_NONBLOCK = 0x80,
   /* Open with super-user rights (the calling thread only, for the open(2) call). */
   FILEIO_OPEN_PRIVILEGED = 0x100,
   /* Only both together add O_EXCL. */
   FILEIO_OPEN_EXCLUSIVE_READ = 0x200,
   FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400,
   /* Read by the I/O manager's control call, which then runs with super-user rights. */
   FILEIO_OPEN_PRIVILEGED_IOCTL = 0x1000,
   /* No effect on this platform. */
   FILEIO_OPEN_MULTIWRITER = 0x2000,
   FILEIO_OPEN_CLIENT_LOCK = 0x4000,
   /* Exclude the file from the system backup after the open. */
   FILEIO_OPEN_EXCLUDE_FROM_BACKUP = 0x8000,
};
typedef uint32 FileIOAccess;

/* What the open does about an existing or missing file. */
typedef enum {
   FILEIO_OPEN = 0,              /* the file must exist */
   FILEIO_OPEN_EMPTY = 1,        /* adds O_TRUNC */
   FILEIO_OPEN_CREATE = 2,       /* adds O_CREAT */
   FILEIO_OPEN_CREATE_SAFE = 3,  /* adds O_CREAT|O_EXCL: FILEIO_OPEN_ERROR_EXIST when present */
   FILEIO_OPEN_CREATE_EMPTY = 4, /* adds O_CREAT|O_TRUNC */
} FileIOOpenAction;

typedef enum {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Test bits of FileIO_Access. */
enum {
   FILEIO_ACCESS_READ = 0x1,
   FILEIO_ACCESS_WRITE = 0x2,
   FILEIO_ACCESS_EXEC = 0x4,
   FILEIO_ACCESS_EXISTS = 0x8,
};

/*
 * An open (or merely named) file. Owned by the caller; the name is a heap copy owned by the
 * handle. A handle may hold a name and the advisory lock without a descriptor (FileIO_SetName
 * then FileIO_Lock), which is released with FileIO_Unlock and FileIO_ClearName.
 */
typedef struct FileIOHandle {
   int fd;       /* -1 while not open */
   uint32 access;
   char *name;
   Bool locked;  /* this handle holds the advisory lock of name */
   uint64 adviceRegion;  /* uncached handles: 1 + the cache-advice region of the furthest write */
} FileIOHandle;

/* Handle state. */
void FileIO_Invalidate(FileIOHandle *fd);           /* closed state; call before the first open */
Bool FileIO_IsValid(const FileIOHandle *fd);        /* holds a descriptor */
void FileIO_SetName(FileIOHandle *fd, const char *name); /* stores a copy; NULL stores NULL */
void FileIO_ClearName(FileIOHandle *fd);
uint32 FileIO_GetFlags(const FileIOHandle *fd);     /* the access bits; the handle must be open */
Bool FileIO_IsRegularFile(const FileIOHandle *fd); /* an open handle on a regular file */
/* Wraps an existing descriptor (no name, no lock): O_RDWR gives read|write, O_WRONLY write,
 * O_RDONLY neither; O_SYNC adds FILEIO_OPEN_UNCACHED. */
FileIOHandle FileIO_CreateFromFd(int fd, int openFlags);

/* Opens path. On success the handle is open, named and, with FILEIO_OPEN_LOCKED, locked.
 * Answers SUCCESS, LOCK_FAILED, OPEN_ERROR_EXIST, FILE_NOT_FOUND, NO_PERMISSION,
 * FILE_NAME_TOO_LONG or ERROR. A create action that fails after making a new file removes
 * that file again. */
[[nodiscard]] FileIOResult FileIO_Open(FileIOHandle *fd, const char *path, FileIOAccess access,
                                       FileIOOpenAction action);
/* Always closes, unlocks, frees the name and invalidates; answers close(2)'s 0 or -1/errno. */
int FileIO_Close(FileIOHandle *fd);
/* Called by the I/O manager's back ends just before they close a file; does nothing here. */
void FileIO_HookBeforeClose(FileIOHandle *fd);

/* Sequential I/O at the current position. The byte-count outputs may be NULL. */
[[nodiscard]] FileIOResult FileIO_Read(FileIOHandle *fd, void *buf, size_t size,
                                       size_t *bytesRead);   /* SUCCESS, READ_ERROR_EOF, ERROR */
[[nodiscard]] FileIOResult FileIO_Write(FileIOHandle *fd, const void *buf, size_t size,
                                        size_t *bytesWritten); /* SUCCESS, FBIG, NOSPC, DQUOT, ERROR */
/* One readv(2)/writev(2); totalSize must equal the sum of the entry lengths. Many small
 * entries go through one bounce buffer ("filePosix.coalesce.*" settings). Readv answers
 * READ_ERROR_EOF for a short read; Writev ERROR for a short write. */
[[nodiscard]] FileIOResult FileIO_Readv(FileIOHandle *fd, const struct iovec *entries, int count,
                                        size_t totalSize, size_t *bytesRead);
[[nodiscard]] FileIOResult FileIO_Writev(FileIOHandle *fd, const struct iovec *entries, int count,
                                         size_t totalSize, size_t *bytesWritten);

/* Positioned I/O: the file position is neither used nor moved. Multi-entry requests always
 * go through one bounce buffer. Preadv answers READ_ERROR_EOF when the file ends first. */
[[nodiscard]] FileIOResult FileIO_Preadv(FileIOHandle *fd, const struct iovec *entries, int count,
                                         uint64 offset, size_t totalSize);
[[nodiscard]] FileIOResult FileIO_Pwritev(FileIOHandle *fd, const struct iovec *entries, int count,
                                          uint64 offset, size_t totalSize);
[[nodiscard]] FileIOResult FileIO_Pread(FileIOHandle *fd, void *buf, size_t size, uint64 offset);
[[nodiscard]] FileIOResult FileIO_Pwrite(FileIOHandle *fd, const void *buf, size_t size,
                                         uint64 offset);

/* Other calls on an open handle. */
int64 FileIO_Seek(FileIOHandle *fd, int64 offset, FileIOSeekOrigin origin); /* new position or -1 */
[[nodiscard]] Bool FileIO_Truncate(FileIOHandle *fd, uint64 length);
int FileIO_Sync(FileIOHandle *fd);                  /* fsync(2): 0 or -1/errno */
int64 FileIO_GetSize(const FileIOHandle *fd);       /* fstat size or -1 */
/* FALSE only for 4 GiB or more on an "msdos" or "ufs" file system. */
Bool FileIO_SupportsFileSize(const FileIOHandle *fd, uint64 size);

/* Calls on a path. */
int64 FileIO_GetSizeByPath(const char *path);       /* stat size or -1 */
/* FILEIO_SUCCESS when access(2) allows all FILEIO_ACCESS_* bits given, else FILEIO_ERROR. */
FileIOResult FileIO_Access(const char *path, int testBits);
/* Backup exclusion: nothing to do on this platform; answers TRUE. */
Bool FileIO_SetExcludedFromTimeMachine(const char *path);

/* Advisory lock of the handle's name (the handle needs a name, not a descriptor).
 * FileIO_Lock does nothing without FILEIO_OPEN_LOCKED in access; else waits at most
 * 2500 ms: SUCCESS, LOCK_FAILED (timed out) or ERROR. FileIO_Unlock: SUCCESS or ERROR;
 * the handle is unlocked afterwards either way. */
[[nodiscard]] FileIOResult FileIO_Lock(FileIOHandle *fd, int access);
FileIOResult FileIO_Unlock(FileIOHandle *fd);

/* Texts. Both answer static strings. MsgError gives "@&!*@*@(msg.fileio.x)English";
 * ErrorEnglish only the English part. FILEIO_ERROR_LAST and unknown values are fatal. */
const char *FileIO_MsgError(FileIOResult result);
const char *FileIO_ErrorEnglish(FileIOResult result);

/*
 * Crash seam for tests: with n > 0 the process ends itself (_exit with
 * FILEIO_CRASH_EXIT_STATUS) just before the n-th change to a file counted from this call:
 * a write, sync, truncate, rename or removal through this library. 0 switches it off.
 * FileIO_ChangeCount answers the changes counted since the last FileIO_SetCrashPoint.
 */
#define FILEIO_CRASH_EXIT_STATUS 86
void FileIO_SetCrashPoint(uint64 n);
uint64 FileIO_ChangeCount(void);

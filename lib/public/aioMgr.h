/*
 * Asynchronous I/O manager: one interface for file I/O that may complete later. Files are
 * opened through a named back end; reads and writes are queued as scatter/gather lists
 * with an optional completion callback.
 *
 * The two built-in back ends, "Simple" (buffered file I/O) and "Unbuf" (the same with every
 * file opened uncached), finish each transfer before AIOMgr_Queue returns and call the
 * callback right there, on the calling thread; callers must work either way.
 *
 * No locks, no threads. The registry is built once by AIOMgr_Init before any open.
 * Contract violations (NULL handles or lists, a length that does not match the entries,
 * an operation the back end lacks, pending work at close) are fatal assertions.
 */
#pragma once

#include <sys/uio.h>

#include "fileIO.h"
#include "basicTypes.h"

/*
 * A 32-bit result: the class in the low 4 bits, a class-dependent detail above. Success
 * is class 0; callers test the class only.
 */
typedef uint32 AIOMgrError;

enum {
   AIOMGR_ERROR_SUCCESS = 0,       /* detail (ioctl): the call's return value << 4 */
   AIOMGR_ERROR_ASYNC = 1,         /* the callback was or will be called */
   AIOMGR_ERROR_ERRNO = 2,         /* detail: errno << 8 */
   AIOMGR_ERROR_FILEIO = 3,        /* detail: FileIOResult << 4 */
   AIOMGR_ERROR_CRYPTO = 4,        /* detail: CryptoError << 4 */
   AIOMGR_ERROR_INVALID_TYPE = 5,  /* no back end of that name */
   AIOMGR_ERROR_SECTOR_CHECK = 6,
   AIOMGR_ERROR_REMOTE = 7,        /* the disk library's remote block device errors */
   AIOMGR_ERROR_EOF = 9,           /* read beyond the end of the file */
   AIOMGR_ERROR_CORRUPT = 10,
   AIOMGR_ERROR_RDONLY = 11,
   AIOMGR_ERROR_AUTHD = 12,
};

#define AIOMGR_ERROR_CLASS(err) ((uint32)(err) & 0xF)
#define AIOMGR_ERROR_IS_SUCCESS(err) (AIOMGR_ERROR_CLASS(err) == AIOMGR_ERROR_SUCCESS)
/* The detail of classes 0, 3 and 4. */
#define AIOMGR_ERROR_CODE(err) ((uint32)(err) >> 4)
/* The errno of class 2. */
#define AIOMGR_ERROR_ERRNO_VALUE(err) ((int)((uint32)(err) >> 8))

/*
 * Completion: data and tag are the caller's values from the queue or control call. A
 * failed transfer reports the whole requested length as transferred, so byte-counting
 * callers see the transfer finished; a control call reports 0.
 */
typedef void (*AIOMgrCallback)(void *data, void *tag, uint64 bytesTransferred,
                               AIOMgrError result);

struct AIOMgrManager;
struct AIOMgrHandle;

/*
 * A back end's constant operations table. Required for registration: name, getSizes,
 * init, exit, open, close, queue, poll, getSize, supportsFileSize; a NULL optional
 * operation makes the front-end call a broken invariant.
 */
typedef struct AIOMgrOps {
   const char *name;  /* compared without regard to case */
   void (*getSizes)(size_t *managerStateSize, size_t *handleStateSize);
   Bool (*init)(struct AIOMgrManager *mgr);
   void (*exit)(struct AIOMgrManager *mgr);
   AIOMgrError (*open)(struct AIOMgrManager *mgr, struct AIOMgrHandle *h, const char *path,
                       FileIOAccess access, FileIOOpenAction action);
   FileIOResult (*close)(struct AIOMgrHandle *h);
   AIOMgrError (*queue)(struct AIOMgrHandle *h, const struct iovec *entries, uint32 count,
                        int isWrite, uint64 offset, uint64 length, void *tag,
                        AIOMgrCallback callback, void *data);
   void (*reserved)(void);
   AIOMgrError (*ioctl)(struct AIOMgrHandle *h, unsigned long request, void *argument,
                        void *tag, AIOMgrCallback callback, void *data);
   Bool (*poll)(struct AIOMgrHandle *h, int a, int b);  /* TRUE while work is pending */
   AIOMgrError (*getSize)(struct AIOMgrHandle *h, uint64 *size);
   AIOMgrError (*setSize)(struct AIOMgrHandle *h, uint64 size);
   AIOMgrError (*sync)(struct AIOMgrHandle *h);
   Bool (*isAsync)(struct AIOMgrHandle *h);
   void (*hint)(struct AIOMgrHandle *h, Bool raise);
   void (*pollAll)(struct AIOMgrManager *mgr);
   Bool (*supportsFileSize)(struct AIOMgrHandle *h, uint64 bytes);
} AIOMgrOps;

/* One per registered back end; its zero-filled state follows the record in one block. */
typedef struct AIOMgrManager {
   size_t size;         /* of the record and its state */
   int kind;            /* 0 */
   const AIOMgrOps *ops;
   void *state;
   size_t handleStateSize;
   Bool enabled;
   struct AIOMgrManager *next;
} AIOMgrManager;

/* One per open file; its zero-filled state follows the record in one block. */
typedef struct AIOMgrHandle {
   size_t size;
   int kind;            /* 1 */
   const AIOMgrOps *ops;
   void *state;
} AIOMgrHandle;

/* The built-in back ends. */
extern const AIOMgrOps AIOMgrSimpleOps;
extern const AIOMgrOps AIOMgrUnbufOps;

/* Registers "Simple" then "Unbuf" (the registry must be empty); answers TRUE. */
Bool AIOMgr_Init(void);

/*
 * Registers a back end (newest first). FALSE when its init refuses; missing required
 * operations are fatal.
 */
Bool AIOMgr_Register(const AIOMgrOps *ops);

/* Calls every back end's exit (which logs its statistics) and empties the registry. */
void AIOMgr_Exit(void);

/* Sets the enabled flag of the back end registered with ops; NULL when none is. */
AIOMgrManager *AIOMgr_SetBackendEnabled(Bool enabled, const AIOMgrOps *ops);

/* Calls pollAll of every back end that has one. */
void AIOMgr_PollAll(void);

/*
 * Opens path through the first enabled back end named backEndName (NULL: "Simple"; case
 * ignored). On success *handle is a new handle for AIOMgr_Close; on failure *handle is
 * untouched: class 5 when no back end has that name, else the back end's open result
 * (class 3 with the FileIOResult, or class 2 with errno).
 */
[[nodiscard]] AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path,
                                      FileIOAccess access, FileIOOpenAction action,
                                      const char *backEndName);

/* Closes the file and frees the handle; nothing may be pending. */
void AIOMgr_Close(AIOMgrHandle *handle);

/*
 * Reads (isWrite 0) or writes (1) length bytes at byte offset; length must equal the sum
 * of the count (>= 1) entries. Without callback: answers the transfer's result. With
 * callback: the callback runs (possibly before this call returns) and the answer is
 * class 1. A read past the end of the file gives class 9.
 */
AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *entries, uint32 count,
                         int isWrite, uint64 offset, uint64 length, void *tag,
                         AIOMgrCallback callback, void *data);

/* A device control call on the file (ioctl(2)); class 0 carries its return value. */
AIOMgrError AIOMgr_IoctlAsync(AIOMgrHandle *handle, unsigned long request, void *argument,
                              void *tag, AIOMgrCallback callback, void *data);
AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, unsigned long request, void *argument);

/* Lets the back end deliver completions; TRUE while work is pending or progressing. */
Bool AIOMgr_Poll(AIOMgrHandle *handle, int a, int b);
AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64 *size);
AIOMgrError AIOMgr_SetSize(AIOMgrHandle *handle, uint64 size);  /* truncates or extends */
AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle);
Bool AIOMgr_IsAsync(AIOMgrHandle *handle);  /* FALSE for the built-in back ends */
/* TRUE raises, FALSE lowers the handle's hint count (never below 0). */
void AIOMgr_Hint(AIOMgrHandle *handle, Bool raise);
/* FALSE when the file's file system cannot hold a file of that many bytes. */
Bool AIOMgr_SupportsFileSize(AIOMgrHandle *handle, uint64 bytes);

NORETURN void AIOMgr_Reserved1(void);
NORETURN void AIOMgr_Reserved2(void);

/* The message-identifier text of a result (static storage). */
const char *AIOMgr_ErrorMsg(AIOMgrError error);
/* The same text without its identifier (static storage or the errno text). */
const char *AIOMgr_ErrorEnglish(AIOMgrError error);

/*
 * General utilities: counter throttling, CRC-32 and XOR checksums, backtraces, "~" and "$"
 * expansion, directory checks, derived file names, dotted versions, packed string lists,
 * the per-user private temporary directory, zeroing frees and a prime search.
 *
 * Every string or array handed out is a new heap block that the caller frees with free()
 * (for Util_SplitNulList: each string, then the array). Misuse named below is fatal through
 * the assertion forms of checks.h.
 */
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "platform_registry.h"
#include "util_alloc.h"
#include "basicTypes.h"

/* Counter throttling: TRUE for n < 100, multiples of 100 below 10000, of 10000 up to
 * 999999 and of 1000000 from there on. */
Bool Util_IsRoundCount(uint32 n);

/* CRC-32 of IEEE 802.3 ("123456789" gives 0xCBF43926); 0 for a length of 0 or less. */
uint32 Util_Crc32(const uint8 *buf, int len);

Bool Util_AlwaysTrue(void);

/* XOR of the little-endian 32-bit words; len must be a multiple of 4. */
uint32 Util_Checksum32(const uint8 *buf, int len);

/*
 * XOR checksum of any length; 0 for a length of 0 or less. The 1 to 3 tail bytes are
 * folded in at fixed positions: one byte b0 as b0 << 24; two as (b0 | b1 << 8) << 16;
 * three as b0 << 24 | (b1 | b2 << 8) << 8.
 */
uint32 Util_Checksum(const uint8 *buf, int len);

/* XOR of Util_Checksum over each range in order; count must be at least 1. */
uint32 Util_ChecksumIov(const struct iovec *iov, int count);

/*
 * Copies src into dst (size bytes, at least 4), or "..." and the last size - 4 characters
 * when src has size - 4 characters or more.
 */
void Util_ShortenPath(char *dst, const char *src, size_t size);

/*
 * Writes " %02X" for each byte that fits into buf (size bytes) and a terminating zero.
 * Answers TRUE when size >= count, which does not mean every byte fitted (that needs
 * size >= 3 * count + 1).
 */
Bool Util_FormatHexBytes(char *buf, size_t size, const uint8 *bytes, size_t count);

/* Backtraces. An output function receives one printf-style line per call. */
typedef void (*Util_OutputFunc)(void *data, const char *fmt, ...);

/* Output function that writes one line (cut to 254 characters) to the log; data unused. */
void UtilBacktraceToLog(void *data, const char *fmt, ...) PRINTF_DECL(2, 3);

/*
 * Walks the frame-record chain starting at frame (a saved frame pointer: the caller's
 * saved frame pointer, then the return address), one line per record: at most 256 lines,
 * and it stops at a record below the first one or more than 0x8000 bytes above it.
 */
void Util_BacktraceFromFrame(uintptr_t *frame, Util_OutputFunc out, void *data);
void Util_BacktraceFromFrameToLog(uintptr_t *frame);

/* A head line ("Backtrace for bugNr=%d\n" or "Backtrace:\n"), then the caller's frames. */
void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc out, void *data);
void Util_Backtrace(int bugNr);

pthread_t Util_CurrentThread(void);

/*
 * A new string with a leading "~" or "~user" and every "$NAME" expanded from the
 * environment ($PID and $USER have fall-backs; an unset name gives "" and a warning).
 * NULL on failure with a user message appended (Msg_Append): out of memory, or more than
 * 100 chunks. str must not be NULL. Not thread-safe (environment, password database).
 */
char *Util_ExpandString(const char *str);

/*
 * TRUE when the expanded path is, or has now been made (mkdir with mode), a directory the
 * user can read, write and search. FALSE leaves a user message pending.
 */
Bool Util_EnsureDirectory(const char *path, mode_t mode);

NORETURN void Util_ExitProcess(int status);
NORETURN void Util_Exit(int status);

/* Compares up to five dot-separated numbers: -1, 0 or 1. Unreadable text counts as "1". */
int Util_CompareDotted(const char *a, const char *b);

Bool Util_IsSuperUser(void);

/*
 * A new file name in the directory of path: with name, "dir/name[.ext]" (an absolute
 * name, or a path in "." or without a directory, drops the "dir/"); without name, the
 * base of path up to its last "." plus ".ext". NULL when path is NULL, both name and ext
 * are NULL (warns "invalid use of function") or path cannot be split.
 */
char *Util_DeriveFileName(const char *path, const char *name, const char *ext);

/*
 * Packs count strings, each followed by a zero byte, into one printable text ("#00" for a
 * zero byte, "#23" for "#"). Util_SplitNulList undoes it and sets *count; both are fatal
 * when memory runs out.
 */
char *Util_JoinNulList(char *const *list, int count);
char **Util_SplitNulList(const char *text, int *count);

/*
 * A directory that only the effective user can use: "<tmp>/torvan-<user>" made with mode
 * 0700, or, when that exists with other owner or mode, "<tmp>/torvan-<user>-<random>".
 * The answer is remembered and checked again on every call. NULL on failure (warned).
 */
char *Util_GetSafeTmpDir(Bool usePreference);

/*
 * Creates a new temporary file (File_MakeTempEx) named after tag, in the safe temporary
 * directory unless tag is absolute; answers the descriptor and sets *path (caller frees),
 * or -1.
 */
int Util_MakeSafeTempFile(const char *tag, char **path);

/* Zero the memory, then free it; NULL is ignored. The string form keeps the final zero. */
void Util_ZeroFree(void *buf, size_t len);
void Util_ZeroFreeString(char *str);

/* The smallest prime at or above n; n above 0xFFFFFFFB is fatal. */
uint32 Util_GetPrime(uint32 n);

/*
 * Device registry readers for the disk code (see platform_registry.h). Entries come from
 * UtilMacOS_ServiceForBSDName or the iterator of UtilMacOS_FindServices; the caller
 * releases them (PlatformRegistry_ReleaseEntry / _ReleaseIterator).
 */
/* One property of a match request: kind 0 string, 1 number (of numberType), 2 boolean. */
typedef struct UtilMacOSMatchEntry {
   const char *name;
   int kind;
   const char *string;
   PlatformRegistryNumberType numberType;
   const void *number;   /* int32 or int64 as numberType says */
   Bool boolean;
} UtilMacOSMatchEntry;

/* FALSE when the entry lacks key; a property of another number type is fatal. */
Bool UtilMacOS_GetNumberProperty(const PlatformRegistryEntry *entry, const char *key,
                                 PlatformRegistryNumberType numberType, void *value);
Bool UtilMacOS_GetBoolProperty(const PlatformRegistryEntry *entry, const char *key,
                               Bool *value);
/* A heap copy of a string property, or NULL when missing. */
char *UtilMacOS_GetStringProperty(const PlatformRegistryEntry *entry, const char *key);

/* A new match request of all entries (entries must not be NULL; an unknown kind is
 * fatal). */
PlatformRegistryMatch *UtilMacOS_CreateMatchDict(const UtilMacOSMatchEntry *entries,
                                                 int count);

/* The entries whose string property name equals value, or NULL (logged). */
PlatformRegistryIterator *UtilMacOS_FindServices(const char *name, const char *value);

/* A heap copy of path without a leading "/dev/"; NULL or a bare "/dev/" is fatal. */
char *UtilMacOS_StripDevPrefix(const char *path);

/* The first entry whose "BSD Name" is the device name of devicePath, or NULL. */
PlatformRegistryEntry *UtilMacOS_ServiceForBSDName(const char *devicePath);

/* A heap copy of the first "Physical Interconnect" above the device, or NULL. */
char *UtilMacOS_GetPhysicalInterconnect(const char *devicePath);

/* The user's Documents folder when it exists, or NULL. */
char *UtilMacOS_GetDocumentsDir(void);

/* "<Documents>/Virtual Machines.localized", or NULL without a Documents folder. */
char *UtilMacOS_GetDefaultVMDir(void);

/*
 * The descriptor of one disk link: the in-memory record of its text (create type, content
 * IDs, parent, extents, disk database), the probe that decides what a disk path names, the
 * parse of a text descriptor, the opening of the extents it lists, and its two writers.
 *
 * A text descriptor lives in a file of its own or in the descriptor area inside a hosted
 * sparse extent ("embedded"); the text is the same in both places.
 *
 * Rules the code keeps:
 *  1. Every value written into a descriptor line is checked by Descriptor_CheckValue (no
 *     '"', CR or LF; keys also no '='), so no value can add a line of its own; an unsafe
 *     value is refused with INVAL and nothing is written.
 *  2. A descriptor file of its own is rewritten through a new file in the same folder that
 *     is renamed over it, so a failure never leaves the disk without its descriptor.
 *     An embedded area is rewritten in place (its file is the extent itself).
 *  3. A line longer than DESCRIPTOR_MAX_LINE bytes is a parse error, never the end of the
 *     text, so no extent line can be lost silently.
 *
 * Log lines carry the prefix "DISKLIB-DSCPTR: " (create-time writer: "DISKLIB-LINK  : ").
 * A Descriptor is used by one thread at a time. Errors are DiskLibError values; out
 * parameters are set only on success.
 */
#pragma once

#include <stdio.h>

#include <string>

#include "aioMgr.h"

#include "basicTypes.h"
#include "fileIO.h"
#include "dynbuf.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "ddb.h"
#include "vmstdio.h"

struct KeySafe;
struct UserRing;
struct DataKeyList;
struct CryptoSector;
struct DiskLibCreateParam;

/* What a disk path names (Descriptor_GetKind). */
typedef enum DescriptorKind {
   DESCRIPTOR_TEXT = 0,            /* text descriptor, own file or embedded */
   DESCRIPTOR_LEGACY_TEXT = 1,     /* DEVICE or DRIVETYPE lines */
   DESCRIPTOR_LEGACY_COW = 2,      /* legacy copy-on-write sparse members */
   DESCRIPTOR_LEGACY_ARFS_FLAT = 3,
   DESCRIPTOR_LEGACY_ARFS_SPARSE = 4,
   DESCRIPTOR_LEGACY_ARFS_RDM = 5,
   DESCRIPTOR_NOT_A_DISK = 6,
   DESCRIPTOR_ENCRYPTED = 7,
   DESCRIPTOR_VPC_SPARSE = 8,
   DESCRIPTOR_VPC_FLAT = 9,
   DESCRIPTOR_NBD = 10,
   DESCRIPTOR_BLOCK_LIST = 11,
} DescriptorKind;

/* Longest descriptor line read (bytes, without its line end): a Linux path of PATH_MAX
 * bytes in quotes with an extent line's access word, count, type and offset around it. */
#define DESCRIPTOR_MAX_LINE 8192

/* Room for the UUID text (at most 251 characters and the NUL). */
#define DESCRIPTOR_UUID_SIZE DISKLIB_UUID_TEXT_SIZE
#define DESCRIPTOR_UUID_MIN 16
#define DESCRIPTOR_UUID_MAX 251

/* One extent line. */
typedef struct DescriptorExtent {
   ExtentType type;
   ExtentAccess access;
   uint64 sectors;
   char *fileInfo;   /* the line after the type keyword, unchanged; NULL when absent */
} DescriptorExtent;

typedef struct Descriptor {
   char *fileName;              /* the descriptor file (embedded: the sparse extent file) */
   uint64 embeddedOffset;       /* bytes; 0 = a file of its own */
   uint64 embeddedSize;         /* bytes; 0 for a file of its own */
   int kind;                    /* DescriptorKind */
   FileIOHandle lock;           /* never opened: names the advisory lock of fileName */
   uint8 dirty;                 /* differs from the file; Descriptor_Write rewrites it */
   int version;                 /* 1 plain, 2 with data keys; 0 while unset */
   uint32 CID;
   uint32 parentCID;            /* DISKLIB_CID_NOPARENT for a base disk */
   uint32 keyID;                /* 0 = none */
   struct KeySafe *encryptionKeys;
   struct KeySafe *descriptorKeySafe;  /* encrypted descriptors (kind 7) only */
   char *parentFileNameHint;    /* NULL for a base disk */
   DiskLibCreateType createType;/* 0 while unset */
   char *genFilePath;           /* NULL when none */
   DDB ddb;
   int extentCount;
   DescriptorExtent *extents;   /* extentCount entries, in descriptor order */
   char UUID[DESCRIPTOR_UUID_SIZE];  /* empty when none */
} Descriptor;

/* A line source: 2 (STDIO_READ_LINE) with a new line in *line that the caller frees,
 * 1 at the end of the text, 0 on an error (errno E2BIG: a line over DESCRIPTOR_MAX_LINE).
 * *line is NULL unless 2 is returned. */
typedef int (*DescriptorReadLineFunc)(void *state, char **line);

/* State of DescriptorReadFileLine: a stream positioned at the text. */
typedef struct DescriptorFileLineState {
   FILE *file;
   Descriptor *descriptor;
} DescriptorFileLineState;

/* State of DescriptorReadBufferLine: the range [pos, end). With dropUnterminated a last
 * line that reaches end without a line end or NUL is dropped (it ran past an embedded area). */
typedef struct DescriptorBufferLineState {
   const char *pos;
   const char *end;
   Bool dropUnterminated;
} DescriptorBufferLineState;

int DescriptorReadFileLine(void *state, char **line);
/* TRUE for a line that carries nothing: empty, a comment ("#" first), or only blanks, tabs,
 * CR and LF. */
Bool DescriptorIsIgnoredLine(const char *line);
int DescriptorReadBufferLine(void *state, char **line);

/*
 * Builds the descriptor of path and opens its extents. openFlags are DiskLibOpenFlags;
 * keyRing (or NULL) unlocks data keys, which land in dataKeys (or NULL on plain disks).
 * On success *descriptor is the caller's (Descriptor_Free), *firstExtent the first extent
 * (the others follow through their link nodes; the caller closes them) and *dataKey (may be
 * NULL) a reference of the sector cipher of keyID, or NULL. On failure nothing stays open.
 * Errors: INVALIDDISK (not a disk, parse errors), FILENOTFOUND, SYSTEM, NOTSUPPORTED,
 * UNSUPPORTEDDISKVERSION, KEYSAFE, NEEDKEY, or an extent's open error.
 */
[[nodiscard]] DiskLibError Descriptor_Open(const char *path, Descriptor **descriptor,
                                           DiskLibOpenFlags openFlags, struct UserRing *keyRing,
                                           struct DataKeyList *dataKeys,
                                           DiskLibObject **firstExtent,
                                           struct CryptoSector **dataKey);

/* An empty descriptor of path (kind 0, version 0, an empty disk database, lock named by
 * nothing yet): the start of every open. Free with Descriptor_Free. */
[[nodiscard]] Descriptor *Descriptor_New(const char *path);

/* Releases the lock, then every text, extent, key safe and the disk database. NULL is fine. */
void Descriptor_Free(Descriptor *descriptor);

/*
 * Rewrites the descriptor when dirty, in the form of its kind, and clears dirty on success;
 * SUCCESS at once when clean. INVAL (nothing written) when a value breaks rule 1; a text
 * longer than its embedded area is NOSPACE and leaves the area untouched; else the file
 * error. A failed write leaves dirty set.
 */
[[nodiscard]] DiskLibError Descriptor_Write(Descriptor *descriptor, DiskLibObject *firstExtent);

/*
 * The probe. *embeddedOffset and *embeddedSize (bytes) are set for embedded and encrypted
 * descriptors, else 0. A block-list name fails with NOTSUPPORTED; a path that no rule claims
 * with INVALIDDISK.
 */
[[nodiscard]] DiskLibError Descriptor_GetKind(const char *path, DiskLibOpenFlags openFlags,
                                              DescriptorKind *kind, uint64 *embeddedOffset,
                                              uint64 *embeddedSize);

/*
 * Parses the text that readLine delivers into descriptor (which must carry fileName and its
 * disk database and have version 0), unlocks its data keys and opens its extents.
 * Every failure is logged with its message.
 */
[[nodiscard]] DiskLibError Descriptor_Parse(DescriptorReadLineFunc readLine, void *readerState,
                                            Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                            struct UserRing *keyRing,
                                            struct DataKeyList *dataKeys,
                                            DiskLibObject **firstExtent,
                                            struct CryptoSector **dataKey);

/*
 * The text part of Descriptor_Parse: reads every line and applies the end-of-text rules
 * (at least one extent, create type defaulted, monolithicSparse's first extent named after
 * the descriptor), touching no file. On failure *message (may be NULL) is a static text
 * ("Wrong line format.", "Multiple CIDs specified.", ...) or NULL when there is none.
 */
[[nodiscard]] DiskLibError DescriptorParseLines(DescriptorReadLineFunc readLine,
                                                void *readerState, Descriptor *descriptor,
                                                const char **message);

/* Takes the descriptor lock, then opens every extent in order; on failure closes the
 * extents it opened. dataKey (or NULL) goes to every extent's Open. */
[[nodiscard]] DiskLibError Descriptor_OpenExtents(Descriptor *descriptor,
                                                  DiskLibOpenFlags openFlags,
                                                  struct CryptoSector *dataKey,
                                                  DiskLibObject **firstExtent);

/* The advisory lock on fileName, taken only when openFlags asks for locking (0x8 with the
 * library's lockFiles option). Errors are the file I/O's. */
[[nodiscard]] DiskLibError Descriptor_Lock(Descriptor *descriptor, DiskLibOpenFlags openFlags);

/* Appends the rewrite form of the text ("# Disk DescriptorFile" ...) to buffer. KEYSAFE
 * when the data keys cannot be exported; INVAL when a value breaks rule 1; NOTSUPPORTED for
 * an extent of a type without a keyword ("V2I", "SPF"). Nothing is appended on failure. */
[[nodiscard]] DiskLibError Descriptor_Compose(Descriptor *descriptor, DynBuf *buffer);

/*
 * Stores a composed text. embeddedOffset 0: path is replaced (rule 2), keeping its
 * permissions; the file must exist. Else the area [offset, offset + size) of path is zeroed
 * and the text written at its start; a text longer than the area is NOSPACE and nothing is
 * stored.
 */
[[nodiscard]] DiskLibError DescriptorWriteFile(const char *path, uint64 embeddedOffset,
                                               uint64 embeddedSize, const char *text,
                                               size_t length);

/* Seam for tests: what DescriptorWriteFile does in place of its own store (NULL restores
 * it), to make a write fail. Set only while no descriptor is written. */
typedef DiskLibError (*DescriptorWriteFileFunc)(const char *path, uint64 embeddedOffset,
                                                uint64 embeddedSize, const char *text,
                                                size_t length);
void DescriptorSetWriteSeam(DescriptorWriteFileFunc writeFn);

/*
 * Opens path for reading ("r" is the only mode) through the file I/O as a stream. A file
 * busy on another host (EBUSY) is tried 5 times, one second apart, each busy try logged.
 * NULL with errno set on failure.
 */
[[nodiscard]] FILE *DescriptorOpenFile(const char *path, const char *mode);

/* Seam for tests: how DescriptorOpenFile opens a file and waits between busy tries.
 * NULL restores the default. Answers nothing; set only while no disk is being opened. */
typedef FILE *(*DescriptorOpenFunc)(const char *path, const char *mode);
typedef void (*DescriptorSleepFunc)(unsigned int seconds);
void DescriptorSetOpenSeam(DescriptorOpenFunc openFn, DescriptorSleepFunc sleepFn);

/*
 * The create-time writer: the first text ("# Disk Descriptor file") of a new link from the
 * custom create parameters, after all its extents exist. A descriptor file of its own is
 * created exclusively (an existing file is FILEEXISTS and left alone); without one the text
 * goes into extent 0's embedded area. dataKey (or NULL) is the new disk's sector cipher,
 * genFilePath (or NULL) its generation file. INVAL when a file name breaks rule 1. On a
 * failure after the target was opened it is closed and deleted.
 */
[[nodiscard]] DiskLibError DiskLinkWriteDescriptor(const struct DiskLibCreateParam *createParam,
                                                   struct CryptoSector *dataKey,
                                                   const char *genFilePath);

/* SUCCESS when text may stand in a descriptor line (rule 1); INVAL for NULL, '"', CR or LF
 * (isKey: also '='). Callers that set a descriptor field or disk-database key check first. */
[[nodiscard]] DiskLibError Descriptor_CheckValue(const char *text, Bool isKey);

/* The keyword of an extent type as the writers print it ("SPARSE", ...); NULL for 15 and
 * above. The access word of a code ("RDONLY", "RW", "NOACCESS"; "XXX" for others). */
const char *Descriptor_ExtentTypeName(uint32 type);
const char *Descriptor_AccessName(uint32 access);

/*
 * The other descriptor kinds, provided beside this module. Each open takes the descriptor
 * Descriptor_Open made (fileName, empty disk database, version 0) and answers the first
 * opened extent; on failure no extent is left open and Descriptor_Open frees the descriptor.
 */
/* TRUE when file (read from its start) is a legacy text descriptor; *plainDisk FALSE for a
 * raw device (DEVICE lines), TRUE for a plain disk (DRIVETYPE lines). */
Bool DescriptorGetLegacyType(FILE *file, Bool *plainDisk);
DiskLibError DescriptorOpenLegacyText(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                      DiskLibObject **firstExtent);           /* kind 1 */
DiskLibError DescriptorWriteLegacyText(Descriptor *descriptor);               /* kind 1 */
DiskLibError DescriptorOpenLegacyCOW(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     DiskLibObject **firstExtent);            /* kind 2 */
DiskLibError OpenLegacyARFS(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                            ExtentType extentType, DiskLibCreateType createType,
                            DiskLibObject **firstExtent);                     /* kinds 3-5 */
DiskLibError DescriptorWriteLegacyInfo(Descriptor *descriptor,
                                       DiskLibObject *firstExtent);           /* kinds 2-5 */
DiskLibError DescriptorOpenEncrypted(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     struct UserRing *keyRing, struct DataKeyList *dataKeys,
                                     DiskLibObject **firstExtent,
                                     struct CryptoSector **dataKey);          /* kind 7 */
DiskLibError DescriptorWriteEncrypted(Descriptor *descriptor);                /* kind 7 */
/* TRUE when [offset, offset + size) of the file starts an encrypted package: its no-I/O
 * record and a key-safe text that fits; the rest is checked when it is read. */
Bool DescriptorIsEncryptedAt(AIOMgrHandle *handle, uint64 offset, uint64 size);
DiskLibError DescriptorOpenVPCSparse(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     DiskLibObject **firstExtent);            /* kind 8 */
DiskLibError DescriptorOpenVPCFlat(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                   DiskLibObject **firstExtent);              /* kind 9 */
DiskLibError DescriptorOpenNBD(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                               DiskLibObject **firstExtent);                  /* kind 10 */
DiskLibError DescriptorOpenBlockList(Descriptor *descriptor, DiskLibOpenFlags openFlags,
                                     DiskLibObject **firstExtent);            /* kind 11 */

/* printf into a new string (the descriptor writers' lines); allocation failure is fatal. */
std::string DescriptorFormat(const char *fmt, ...) PRINTF_DECL(1, 2);

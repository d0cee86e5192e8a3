/*
 * The extent operations interface: what the disk library relies on of every extent format.
 *
 * An extent is one contiguous piece of a link, stored in one file or device in one format.
 * Its object is one zeroed block: the DiskLibObject head (kind DISKLIB_OBJ_EXTENT, ops the
 * format's ExtentOps), the format's own fields, then the opener's private area (the link asks
 * for a DiskLinkExtentNode, whose first word points back at the extent).
 *
 * The library calls a format only through its table. A format puts the shared default
 * (DoNothing_*) in every slot it does not implement, so no slot of an opened extent is empty.
 * Every operation that takes an extent asserts kind 2 and its own table.
 *
 * I/O road: the link hands a piece (extent-relative sectors) to RWv, which takes ownership,
 * divides it into runs and hands each run back through the link's ForwardRun with its
 * DiskRunType; RWv always answers ASYNC (a refusal travels on the completion). The chain
 * sends runs stored here to IO, which moves the bytes and counts them off the completion
 * (DiskLink_CompleteIO); IO answers ASYNC. Every byte of every vector received is completed
 * exactly once, on success and failure alike.
 */
#pragma once

#include "basicTypes.h"
#include "diskLibInt.h"

/* The extent type codes of descriptor lines. */
typedef enum ExtentType {
   EXTENT_SPARSE = 0,
   EXTENT_FLAT = 1,
   EXTENT_ZERO = 2,
   EXTENT_ARFS = 3,
   EXTENT_VPCSPARSE = 4,
   EXTENT_NBD = 5,
   EXTENT_VPCFLAT = 6,
   EXTENT_LEGACYARFS = 7,
   EXTENT_ARFSSPARSE = 8,
   EXTENT_EMPTY = 9,          /* block list */
   EXTENT_ARFSRDM = 10,
   EXTENT_ARFSRAW = 11,
   EXTENT_ARFSFLATDELTA = 12,
   EXTENT_LEGACYARFSSPARSE = 13,
   EXTENT_LEGACYARFSRDM = 14,
   EXTENT_UNSUPPORTED = 15,   /* "V2I" and "SPF" lines: no format opens them */
} ExtentType;

/* The access word of an extent line. */
typedef enum ExtentAccess {
   EXTENT_ACCESS_RDONLY = 1,
   EXTENT_ACCESS_RW = 2,
   EXTENT_ACCESS_NOACCESS = 3,
} ExtentAccess;

/* The head of every extent's private area, threaded into the link's extent list. The link
 * fills all but the first field after Open and reads start on every run. */
typedef struct DiskLinkExtentNode {
   DiskLibObject *extent;
   ExtentAccess access;
   struct DiskLinkExtentNode *next;
   uint64 start;       /* first sector of the extent within the link */
   uint64 length;      /* sectors */
} DiskLinkExtentNode;

/* What GetInfo reports: a new heap record; the consumer frees the three texts and it. */
typedef struct ExtentInfo {
   char *fileName;         /* NULL for a zero extent */
   uint64 capacity;        /* sectors; the link overwrites it with the node's length */
   uint64 fileSize;        /* bytes */
   uint32 access;          /* ExtentAccess, filled by the link */
   uint32 type;            /* ExtentType */
   uint32 grainSize;       /* sectors; 0 for formats without grains */
   void *device;           /* no format of this system sets it */
   uint32 CID;             /* legacy server-file-system types; written by the link's SetInfo */
   char *extraText1;       /* optional, freed by the consumer when set */
   char *extraText2;
   uint16 compression;     /* 0 none, 1 deflate */
} ExtentInfo;

/* What a format reports about a disk without a text descriptor (made by the extent, freed
 * with DiskLib_FreeLegacyInfo). */
typedef struct ExtentLegacyInfo {
   int numDisks;
   int diskNum;              /* 0 = first member */
   uint64 capacity;          /* sectors */
   uint64 capacity2;         /* sectors; readers take the smaller of the two */
   uint32 CID;
   int toolsVersion;
   int hwVersion;
   int adapterType;          /* 1 ide, 2 buslogic, 3 lsilogic, 4 the server adapter */
   Bool hasParent;
   union {
      struct {
         int parentGeneration;
         char *parentFileName;   /* heap */
      } parent;
      struct {
         int cylinders;
         int heads;
         int sectors;
      } geometry;
   } u;
} ExtentLegacyInfo;
typedef ExtentLegacyInfo DiskLegacyInfo;

/* Frees the record and, when hasParent is set, its parent file name. NULL does nothing. */
void DiskLib_FreeLegacyInfo(ExtentLegacyInfo *info);

/* A format's constant table: its type name, then 26 operations in this order. */
typedef struct ExtentOps {
   const char *typeName;
   /* 1: flags without 0x8; fileInfo is the descriptor line after the type keyword;
    * numSectors 0 lets the format use its own size. On failure *extent stays NULL. */
   DiskLibError (*Open)(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                        const char *baseDirectory, uint32 privSize, uint64 startSector,
                        uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent);
   /* 2: flushes, closes and frees the extent with its private area. */
   DiskLibError (*Close)(DiskLibObject *extent);
   /* 3: always ASYNC; runs go back through the link's ForwardRun with override and flag. */
   DiskLibError (*RWv)(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                       IOVector *piece, DiskLibCompletion *completion,
                       struct DiskChainOverride *override, Bool fillReadCache);
   /* 4: always ASYNC; the run belongs to the chain, which frees it after IO returns. */
   DiskLibError (*IO)(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                      DiskLibCompletion *completion);
   /* 5 */
   DiskLibError (*CheckCreateParams)(const struct DiskLibExtentCreateParam *param);
   /* 6: adds the new file's sectors to the space list; *enough FALSE when it cannot fit. */
   void (*CheckCreateSpace)(const struct DiskLibExtentCreateParam *param,
                            struct DiskLibSpaceNode **spaceList, Bool *enough);
   /* 7 */
   DiskLibError (*Create)(const struct DiskLibExtentCreateParam *param,
                          struct CryptoSector *dataKey, uint64 startSector,
                          DiskLibProgressRecord *progress);
   /* 8: *line new, from the type keyword to the newline. */
   DiskLibError (*MakeDescriptorLine)(const struct DiskLibExtentCreateParam *param,
                                      const char *baseDirectory, char **line);
   /* 9: new text: the extent line after the type keyword. */
   char *(*GetDescriptorFileName)(DiskLibObject *extent);
   /* 10 */
   uint64 (*GetEmbeddedDescriptorOffset)(const struct DiskLibExtentCreateParam *param);
   /* 11: *info new. */
   DiskLibError (*GetInfo)(DiskLibObject *extent, ExtentInfo **info);
   /* 12: replaces the recorded file name with a copy of info->fileName (NULL allowed). */
   DiskLibError (*SetFileName)(DiskLibObject *extent, const ExtentInfo *info);
   /* 13: both 0 on failure. */
   DiskLibError (*GetFragmentation)(DiskLibObject *extent, uint32 *fragmented,
                                    uint32 *allocated);
   /* 14, 15: ASYNC; complete capacity x 512 bytes on the completion. */
   DiskLibError (*Defragment)(DiskLibObject *extent, DiskLibCompletion *completion,
                              DiskLibProgressRecord *progress);
   DiskLibError (*Shrink)(DiskLibObject *extent, DiskLibCompletion *completion,
                          DiskLibProgressRecord *progress, Bool isChild, int mode);
   /* 16 */
   Bool (*GetAllocatedSectors)(int mode, DiskLibObject *extent, uint64 *sectors);
   /* 17: *result NULL on entry; set when the check found something to report. */
   DiskLibError (*Check)(DiskLibObject *extent, struct DiskLibCheckSummary *summary,
                         void **result);
   /* 18, 19 */
   DiskLibError (*Repair)(DiskLibObject *extent, void *result);
   void (*FreeCheckResult)(void *result);
   /* 20, 21 */
   DiskLibError (*GetLegacyInfo)(DiskLibObject *extent, ExtentLegacyInfo **info);
   DiskLibError (*SetLegacyInfo)(DiskLibObject *extent, const ExtentLegacyInfo *info);
   /* 22: TRUE while it made progress. */
   Bool (*Poll)(DiskLibObject *extent);
   /* 23: modes 0..3 of DiskLib_IOControl. */
   DiskLibError (*IOControl)(DiskLibObject *extent, uint32 mode);
   /* 24 */
   void (*IdleFlush)(DiskLibObject *extent);
   /* 25, 26: link-relative units of sectorsPerBit sectors. */
   DiskLibError (*InvalidateGrains)(DiskLibObject *extent, uint64 sectorsPerBit,
                                    DiskLibProgressRecord *progress, struct BitVector *map);
   DiskLibError (*GetAllocationMap)(DiskLibObject *extent, uint64 sectorsPerBit,
                                    struct BitVector *map, uint64 *count);
} ExtentOps;

/* The extent's node (its private area). */
static inline DiskLinkExtentNode *
ExtentNode(const DiskLibObject *extent)
{
   return (DiskLinkExtentNode *)extent->priv;
}

/*
 * The shared defaults (doNothing module), one per slot a format may leave to them:
 * CheckCreateParams SUCCESS; CheckCreateSpace *enough TRUE, nothing recorded; Create SUCCESS;
 * MakeDescriptorLine, GetEmbeddedDescriptorOffset, GetLegacyInfo, SetLegacyInfo fatal;
 * GetDescriptorFileName an empty new text; SetFileName SUCCESS; GetFragmentation 0 and 0;
 * Defragment and Shrink complete capacity x 512 bytes at once and answer ASYNC;
 * GetAllocatedSectors 0 and TRUE; Check SUCCESS without result; Repair SUCCESS;
 * FreeCheckResult, IdleFlush nothing; IOControl SUCCESS; InvalidateGrains INVAL;
 * GetAllocationMap SUCCESS.
 */
DiskLibError DoNothing_CheckCreateParams(const struct DiskLibExtentCreateParam *param);
void DoNothing_CheckCreateSpace(const struct DiskLibExtentCreateParam *param,
                                struct DiskLibSpaceNode **spaceList, Bool *enough);
DiskLibError DoNothing_Create(const struct DiskLibExtentCreateParam *param,
                              struct CryptoSector *dataKey, uint64 startSector,
                              DiskLibProgressRecord *progress);
DiskLibError DoNothing_MakeDescriptorLine(const struct DiskLibExtentCreateParam *param,
                                          const char *baseDirectory, char **line);
char *DoNothing_GetDescriptorFileName(DiskLibObject *extent);
uint64 DoNothing_GetEmbeddedDescriptorOffset(const struct DiskLibExtentCreateParam *param);
DiskLibError DoNothing_SetFileName(DiskLibObject *extent, const ExtentInfo *info);
DiskLibError DoNothing_GetFragmentation(DiskLibObject *extent, uint32 *fragmented,
                                        uint32 *allocated);
DiskLibError DoNothing_Defragment(DiskLibObject *extent, DiskLibCompletion *completion,
                                  DiskLibProgressRecord *progress);
DiskLibError DoNothing_Shrink(DiskLibObject *extent, DiskLibCompletion *completion,
                              DiskLibProgressRecord *progress, Bool isChild, int mode);
Bool DoNothing_GetAllocatedSectors(int mode, DiskLibObject *extent, uint64 *sectors);
DiskLibError DoNothing_Check(DiskLibObject *extent, struct DiskLibCheckSummary *summary,
                             void **result);
DiskLibError DoNothing_Repair(DiskLibObject *extent, void *result);
void DoNothing_FreeCheckResult(void *result);
DiskLibError DoNothing_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info);
DiskLibError DoNothing_SetLegacyInfo(DiskLibObject *extent, const ExtentLegacyInfo *info);
DiskLibError DoNothing_IOControl(DiskLibObject *extent, uint32 mode);
void DoNothing_IdleFlush(DiskLibObject *extent);
DiskLibError DoNothing_InvalidateGrains(DiskLibObject *extent, uint64 sectorsPerBit,
                                        DiskLibProgressRecord *progress, struct BitVector *map);
DiskLibError DoNothing_GetAllocationMap(DiskLibObject *extent, uint64 sectorsPerBit,
                                        struct BitVector *map, uint64 *count);

/*
 * The slots behind Open of a format whose Open never makes an extent on this product
 * (network block devices, block lists, server file systems). Reaching one is fatal.
 */
DiskLibError DoNothing_UnreachableClose(DiskLibObject *extent);
DiskLibError DoNothing_UnreachableRWv(DiskLibObject *extent, DiskLibObject *link,
                                      DiskLibObject *chain, IOVector *piece,
                                      DiskLibCompletion *completion,
                                      struct DiskChainOverride *override, Bool fillReadCache);
DiskLibError DoNothing_UnreachableIO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                                     DiskLibCompletion *completion);
DiskLibError DoNothing_UnreachableGetInfo(DiskLibObject *extent, ExtentInfo **info);
DiskLibError DoNothing_UnreachableSetFileName(DiskLibObject *extent, const ExtentInfo *info);
Bool DoNothing_UnreachablePoll(DiskLibObject *extent);

/*
 * Direct calls into formats that the frame makes (the formats own them). The error texts
 * are only reached for errors those formats produced; the hierarchy hooks do nothing and
 * answer SUCCESS on this product.
 */
/* "@&!*@*@(msg.nbd.NAME)NAME" for 0..19, else "@&!*@*@(msg.nbd.invalid)invalid NBD error code". */
const char *Nbd_ErrorMsgId(uint32 code);
/* The plain English text of a block-list server error 1..27; other codes are fatal. */
const char *BlklstExtent_ErrorText(uint32 code);
DiskLibError ArfsStub_OpenHierarchy(DiskLibHandle handle);
DiskLibError ArfsStub_CloseHierarchy(DiskLibHandle handle, Bool force);

/*
 * Inside disk creation, clone and unlink: the per-file-system space list that the create
 * checks fill, the create core that the clone, the child create and the grow share, the
 * type builders and the extent-file names.
 *
 * Every list, name and record built here is owned by the builder that made it and freed
 * before the create returns, on every path. Log lines start with "DISKLIB-LIB   : ".
 */
#pragma once

#include "basicTypes.h"
#include "diskLibCreate.h"
#include "diskLibInt.h"

/* One file system of a create: what its extents need. */
typedef struct DiskLibSpaceNode {
   char *fsId;              /* the mount device (owned) */
   char *path;              /* the first extent seen on it (owned) */
   uint64 sectors;          /* needed */
   struct DiskLibSpaceNode *next;
} DiskLibSpaceNode;

/*
 * Adds sectors to the node of path's file system (its mount device), or puts a new node at
 * the head. A path whose file system is unknown is warned about and not checked.
 */
void DiskLibSpaceListAdd(DiskLibSpaceNode **list, const char *path, uint64 sectors);
/* Frees the list; NULL does nothing. */
void DiskLibSpaceListFree(DiskLibSpaceNode *list);

/*
 * The create core. isClone marks the first step of a clone (flat extents then skip
 * writing their last sector). May change param (see diskLibCreate.h).
 */
[[nodiscard]] DiskLibError DiskLibCreateInt(DiskLibCreateParam *param, Bool isClone,
                                            DiskLibProgressFunc progressFn, void *progressData);
/* Creates a custom request through the chain: create check, space check, create. A request
 * of another type is fatal. */
[[nodiscard]] DiskLibError DiskLibCreateCustom(DiskLibCreateParam *param,
                                               DiskLibProgressFunc progressFn,
                                               void *progressData);
/* The free-space check of a custom request: TOOBIGFORFS, NOSPACE or SUCCESS. */
/* Seam for tests: the free bytes of path's file system (NULL: File_GetFreeSpace). Answers
 * the function in force before. */
typedef uint64 (*DiskLibFreeSpaceFunc)(const char *path);
DiskLibFreeSpaceFunc DiskLibSetFreeSpaceFunc(DiskLibFreeSpaceFunc fn);
/* The free bytes of path's file system through the seam ((uint64)-1 when unknown). */
uint64 DiskLibFreeSpace(const char *path);
[[nodiscard]] DiskLibError DiskLibCheckCreateSpace(const DiskLibCreateParam *param);

/* Builders of one type each; the request is the caller's. */
DiskLibError DiskLibCreateMonolithicSparse(DiskLibCreateParam *param,
                                           DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLibCreateLegacySparse(DiskLibCreateParam *param,
                                       DiskLibProgressFunc progressFn, void *progressData,
                                       Bool isRoot);
DiskLibError DiskLibCreateTwoGbSparse(DiskLibCreateParam *param,
                                      DiskLibProgressFunc progressFn, void *progressData);

/*
 * Extent lists (new arrays; free with DiskLibFreeExtentList, which frees the names too).
 * The lengths add up to capacity exactly; *count receives the number of extents.
 */
DiskLibExtentCreateParam *DiskLibSplitSparseExtents(const char *descriptorFile,
                                                    uint64 capacity, uint64 grainSize,
                                                    uint32 compressionAlgorithm, int *count);
DiskLibExtentCreateParam *DiskLibSplitFlatExtents(const char *descriptorFile, uint64 capacity,
                                                  Bool preallocate, Bool isClone, int *count);
DiskLibExtentCreateParam *DiskLibMonolithicFlatExtent(const char *descriptorFile,
                                                      uint64 capacity,
                                                      DiskLibAllocateType allocate,
                                                      Bool isClone);
void DiskLibFreeExtentList(DiskLibExtentCreateParam *extents, int count);

/*
 * Extent-file names (new texts). MakeExtentFileName: "<stem>-<kind><index + 1 as %03d>
 * <ext>", or "<stem>-<kind><ext>" for index -1; the extension starts at the last "." of the
 * file-name part. LegacyExtentName: base for index 0, else "<stem>-<index + 1 as %02d><ext>"
 * with the extension from the last "." of the whole path (".REDO" takes the one before it).
 */
char *DiskLibMakeExtentFileName(const char *base, int index, const char *kind);
char *DiskLibLegacyExtentName(const char *base, int index);
char *DiskLibARFSExtentName(const char *base, const char *kind);

/* The placeholder file name of ZERO extents. */
#define DISKLIB_ZERO_EXTENT_NAME "*!?\\/@#$"

/* The clone core; keepCapacity keeps the request's capacity (the grow); failedSide may be
 * NULL (DiskLib_CloneTellingSide). */
[[nodiscard]] DiskLibError DiskLibCloneInt(DiskLibHandle srcHandle, DiskLibCreateParam *param,
                                           DiskLibProgressFunc progressFn, void *progressData,
                                           Bool keepCapacity,
                                           DiskLibCloneSide *failedSide = NULL);

/* Removes what a failed child create left at path; error is the failure it met. */
DiskLibError CreateChildUnlink(const DiskLibCreateParam *param, const char *path,
                               DiskLibError error);

/* The capacity of the variant that has one (0 for custom and the device types). */
uint64 DiskLibCreateParamCapacity(const DiskLibCreateParam *param);

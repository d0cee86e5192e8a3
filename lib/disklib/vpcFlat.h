/*
 * The Virtual PC fixed disk extent ("vpcFlat", extent type VPCFLAT): reads a VHD file of
 * disk type 2, the raw image followed by its 512-byte footer. Read only. Log lines start
 * with "DISKLIB-VPCFLAT: ".
 *
 * Sector s of the disk is at byte s x 512; the capacity is the footer's current size / 512,
 * the size the disk has now (its original size stays what it was made with when the disk
 * is resized). A fixed file is untrusted input: Open refuses with INVALIDDISK a file whose
 * data part (the file without its footer) is shorter than the capacity.
 */
#pragma once

#include "basicTypes.h"
#include "aioMgr.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "vpcUtil.h"

/*
 * Reads and decodes the last 512 bytes. SUCCESS with *footer new (the caller frees it) for a
 * fixed VHD (type 2, cookie "conectix"); SUCCESS with *footer NULL for a readable file that
 * is none; INVAL (NULL) for a file shorter than 512 bytes; IOMGR when the size or the read
 * fails.
 */
[[nodiscard]] DiskLibError VpcFlat_LoadFooter(AIOMgrHandle *aio, VpcFooter **footer);

/* TRUE for a fixed VHD (the outputs, when given, are set to 1). A dynamic file ends with a
 * footer of type 3, so it answers FALSE. */
Bool VpcFlat_Probe(AIOMgrHandle *aio, int *out1, int *out2);

typedef struct VpcFlatExtent {
   DiskLibObject head;          /* kind 2, &VpcFlatExtentOps, the node area */
   char *path;                  /* as opened; SetFileName replaces it (may be NULL) */
   char *baseDirectory;
   AIOMgrHandle *aio;
   VpcFooter *footer;
   uint64 capacity;             /* sectors */
} VpcFlatExtent;

extern const ExtentOps VpcFlatExtentOps;

/* Slots; as the dynamic format's, with this format's log prefix. */
DiskLibError VpcFlatExtent_Open(DiskLibOpenFlags flags, ExtentAccess access,
                                const char *fileInfo, const char *baseDirectory,
                                uint32 privSize, uint64 startSector, uint64 numSectors,
                                struct CryptoSector *dataKey, DiskLibObject **extent);
DiskLibError VpcFlatExtent_Close(DiskLibObject *extent);
/* A read goes back whole as one run of type 0; a write completes with RDONLY. ASYNC. */
DiskLibError VpcFlatExtent_RWv(DiskLibObject *extent, DiskLibObject *link,
                               DiskLibObject *chain, IOVector *piece,
                               DiskLibCompletion *completion,
                               struct DiskChainOverride *override, Bool fillReadCache);
DiskLibError VpcFlatExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                              DiskLibCompletion *completion);
DiskLibError VpcFlatExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info);
DiskLibError VpcFlatExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info);
DiskLibError VpcFlatExtent_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info);
Bool VpcFlatExtent_Poll(DiskLibObject *extent);

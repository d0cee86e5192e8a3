/*
 * Server-file-system (ARFS) disks: absent on this product. The probes never recognise one;
 * the eight extent tables refuse every open and every create with NOTSUPPORTED; the
 * hierarchy hooks the disk library calls on every open and close do nothing.
 */
#pragma once

#include "aioMgr.h"
#include "extentOps.h"

extern const ExtentOps ArfsExtentOps;              /* "arfs", EXTENT_ARFS */
extern const ExtentOps ArfsSparseExtentOps;        /* "arfsSparse", EXTENT_ARFSSPARSE */
extern const ExtentOps ArfsLegacyExtentOps;        /* "arfsLegacy", EXTENT_LEGACYARFS */
extern const ExtentOps ArfsLegacySparseExtentOps;  /* "arfsLegacySparse" */
extern const ExtentOps ArfsLegacyRDMExtentOps;     /* "arfsLegacyRDM" */
extern const ExtentOps ArfsRDMExtentOps;           /* "arfsRDM" */
extern const ExtentOps ArfsRawExtentOps;           /* "arfsRaw" */
extern const ExtentOps ArfsFlatDeltaExtentOps;     /* "arfsFlatDelta" */

/* Descriptor probes for the legacy flat, sparse and raw-device-map kinds: FALSE. */
Bool ArfsStub_Probe1(AIOMgrHandle *handle);
Bool ArfsStub_Probe2(AIOMgrHandle *handle);
Bool ArfsStub_Probe3(const char *path);

/* Logs the warning "ArfsExtentOpen: Arfs not supported on this product." and answers
 * NOTSUPPORTED; *extent stays NULL. The Open of all eight tables. */
DiskLibError ArfsExtentOpen(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                            const char *baseDirectory, uint32 privSize, uint64 startSector,
                            uint64 numSectors, struct CryptoSector *dataKey,
                            DiskLibObject **extent);
/* NOTSUPPORTED for every server-file-system extent type; another type is a broken
 * invariant (fatal). */
DiskLibError ArfsExtent_CheckCreateParams(const struct DiskLibExtentCreateParam *param);

/* NOTSUPPORTED; does nothing. */
DiskLibError ArfsStub_Combine(const struct DiskChainInfo *info, uint32 firstLink,
                              uint32 numLinks);

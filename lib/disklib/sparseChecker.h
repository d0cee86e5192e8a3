/*
 * The hosted sparse extent's checker (log prefix "DISKLIB-SPARSECHK: "): header, grain
 * directory and its redundant copy, every grain-table entry beside its redundant twin,
 * grains pointed to more than once, grains nothing points to, bytes after the last grain.
 *
 * The checker reads, never writes; it reports through log lines, the caller's summary and
 * a result record for the repair step. Every header field is judged before it sizes a
 * loop, an allocation or a division, so a crafted file gives findings or an error, never
 * a crash. The extent's end-of-file sector is cut to whole grains while the check runs and
 * restored on every exit.
 */
#pragma once

#include "basicTypes.h"
#include "diskLib.h"
#include "bitmap.h"

struct SparseExtent;

/* What a check found, in four flags; zeroed by the caller, shared with the legacy
 * checker. */
/* DiskLibCheckSummary: diskLib.h. */
typedef DiskLibCheckSummary ExtentCheckSummary;

/* Entry classes. */
enum {
   SPARSECHK_G = 0,   /* a good grain */
   SPARSECHK_Z = 1,   /* 0 or 1 */
   SPARSECHK_E = 2,   /* reaches past the end of the file */
   SPARSECHK_D = 3,   /* a grain pointed to more than once */
   SPARSECHK_X = 4,   /* misaligned or inside the metadata */
};

/* The 30 pair names by index 6 x class(GTE) + class(RGTE) (sixth column: values differ). */
extern const char *const GTErrorNames[30];
enum {
   SPARSECHK_GG = 0, SPARSECHK_GZ = 1, SPARSECHK_GE = 2, SPARSECHK_GD = 3, SPARSECHK_GX = 4,
   SPARSECHK_GG2 = 5,
   SPARSECHK_ZG = 6, SPARSECHK_ZZ = 7, SPARSECHK_ZE = 8, SPARSECHK_ZD = 9, SPARSECHK_ZX = 10,
   SPARSECHK_INVALID = 11,
   SPARSECHK_EG = 12, SPARSECHK_EZ = 13, SPARSECHK_EE = 14, SPARSECHK_ED = 15,
   SPARSECHK_EX = 16, SPARSECHK_EE2 = 17,
   SPARSECHK_DG = 18, SPARSECHK_DZ = 19, SPARSECHK_DE = 20, SPARSECHK_DD = 21,
   SPARSECHK_DX = 22, SPARSECHK_DD2 = 23,
   SPARSECHK_XG = 24, SPARSECHK_XZ = 25, SPARSECHK_XE = 26, SPARSECHK_XD = 27,
   SPARSECHK_XX = 28, SPARSECHK_XX2 = 29,
};

typedef struct SparseCheckResolve {
   uint32 gdIndex;
   uint32 gteIndex;
   uint32 value;
   struct SparseCheckResolve *next;
} SparseCheckResolve;

typedef struct SparseCheckUnresolved {
   uint32 gdIndex;
   uint32 gteIndex;
   Bool explainedByUnclean;
   struct SparseCheckUnresolved *next;
} SparseCheckUnresolved;

typedef struct SparseCheckConflict {
   uint32 gdIndex;
   uint32 gteIndex;
   uint32 gte;
   uint32 rgte;
   Bool gteSide;          /* TRUE: the GTE's grain is the shared one */
   int priority;
   int pairIndex;
   struct SparseCheckConflict *next;
} SparseCheckConflict;

typedef struct SparseCheckOrphan {
   uint32 grain;
   struct SparseCheckOrphan *next;
} SparseCheckOrphan;

typedef struct SparseCheckResult {
   uint64 excessBytes;
   Bool compressedFlagWithoutAlgorithm;
   Bool reserved1;
   Bool invalidGrainSize;
   Bool invalidDescriptorArea;
   Bool invalidNumGTEsPerGT;
   Bool invalidRgdOffset;
   Bool invalidGdOffset;
   Bool textModeCopy;
   Bool invalidDirectories;
   uint8 reserved2[3];
   SparseCheckResolve *resolve;       /* newest first */
   Bool clearRedundantTables;
   int orphanCount;
   ExtentCheckSummary *summary;       /* NULL once handed out */
   Bitmap *pointed;                   /* released before hand-out */
   Bitmap *shared;
   SparseCheckOrphan *orphans;        /* in grain order */
   SparseCheckOrphan *orphansTail;
   uint32 orphanLength;
   uint32 numConflictGroups;          /* emptied before hand-out */
   uint32 *conflictGrains;
   SparseCheckConflict **conflictLists;
   SparseCheckUnresolved *unresolved;
} SparseCheckResult;

/*
 * Checks a hosted extent. SUCCESS with *result set when anything was found (then
 * summary->errorsFound is set), SUCCESS with *result NULL when nothing was (also when the
 * checker is switched off or the extent is compressed), a read error otherwise (no result).
 */
[[nodiscard]] DiskLibError SparseChecker_Check(struct SparseExtent *extent,
                                               ExtentCheckSummary *summary,
                                               SparseCheckResult **result);
/* Applies a result. Nothing in this system calls it; cases without a resolution end in
 * NEEDSREPAIR after the extent dump. */
[[nodiscard]] DiskLibError SparseChecker_Repair(struct SparseExtent *extent,
                                                SparseCheckResult *result);
/* Frees a result; NULL does nothing. */
void SparseChecker_FreeResult(SparseCheckResult *result);

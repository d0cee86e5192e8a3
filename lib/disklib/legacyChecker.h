/*
 * The legacy sparse checker (log prefix "DISKLIB-LEGCHK: "): the header's fields, directory
 * and table entries that point outside the file or into metadata, blocks that overlap,
 * holes between blocks and unused space after the last grain.
 *
 * It reads, never writes; findings go to log lines, the caller's summary and a result for
 * the repair. Every header field it uses as a count, size or divisor is judged first, so a
 * crafted file gives findings, never a crash. Files of 2^32 sectors or more are refused
 * (UNSUPPORTEDFEATURE).
 */
#pragma once

#include "basicTypes.h"
#include "diskLib.h"

struct SparseExtent;
struct DiskLibCheckSummary;

/* One block the file's metadata names. gteIndex is LEGACYCHK_TABLE for a grain table. */
#define LEGACYCHK_TABLE 0xFFFFu
typedef struct LegacyBackmapElement {
   uint32 sector;
   uint16 gdIndex;
   uint16 gteIndex;
   Bool overlapping;
   Bool cleared;
   Bool invalid;
   uint8 reserved;
} LegacyBackmapElement;

typedef struct LegacyBackmap {
   LegacyBackmapElement *elements;
   uint32 count;
   uint32 capacity;
} LegacyBackmap;

typedef struct LegacyCheckResult {
   uint32 *gd;                  /* the directory as read; the overlap scan zeroes entries */
   uint32 gdSectors;
   uint32 gtSectors;            /* 4 */
   uint32 fileSectors;
   LegacyBackmap valid;
   LegacyBackmap invalid;
   Bool headerCorrupt;
   int unambiguousErrors;
   int ambiguousErrors;
   uint32 trailingSectors;
   int holes;
} LegacyCheckResult;

/*
 * Checks an open legacy member. SUCCESS with *result when anything was found (the summary's
 * flags set as found), SUCCESS with *result NULL otherwise (also after a failed directory or
 * table read, which is logged); IOMGR when the file size cannot be read.
 */
[[nodiscard]] DiskLibError LegacyChecker_Check(struct SparseExtent *extent,
                                               struct DiskLibCheckSummary *summary,
                                               LegacyCheckResult **result);
/*
 * Clears the unambiguous errors of a result of the same read-write extent: invalid table
 * entries and directory entries are zeroed and written back, trailing space is cut off and
 * freeSector follows the file's end. Results with ambiguous errors, or with unambiguous
 * errors and holes, are refused (NEEDSREPAIR). Manager failures are IOMGR.
 */
[[nodiscard]] DiskLibError LegacyChecker_Repair(struct SparseExtent *extent,
                                                LegacyCheckResult *result);
/* Frees a result; NULL does nothing. */
void LegacyChecker_FreeResult(LegacyCheckResult *result);

/*
 * The Parallels disk converter: turns an open Parallels disk (parallelsHdd.h) into a new
 * VMDK disk through the virtual disk library.
 *
 * The target is created in the requested form, optionally given its virtual hardware
 * version and geometry, and filled track by track; tracks without data are not written, so
 * a sparse target holds only the source's allocated tracks and a preallocated one keeps the
 * zeros of its creation. The copy covers exactly the capacity in tracks of the source's
 * geometry: sectors past the geometry's last whole track or cylinder are copied too, and a
 * geometry reaching past the capacity (the header of a real expanding file) is read only
 * up to it.
 *
 * Once the target exists, every failure (a cancel included) removes it again, so no partial
 * target stays behind. The source handle stays open; its owner closes it. The disk library
 * must be started (DiskLib_Init) by the caller.
 */
#pragma once

#include "parallelsHdd.h"
#include "basicTypes.h"

/* targetType */
enum {
   PARALLELSHDD_TARGET_SPARSE = 0,           /* "monolithicSparse", grain 128 sectors */
   PARALLELSHDD_TARGET_FLAT = 1,             /* "monolithicFlat", zero pre-allocated */
   PARALLELSHDD_TARGET_SPARSE_SPLIT = 2,     /* "twoGbMaxExtentSparse", grain 128 sectors */
   PARALLELSHDD_TARGET_FLAT_SPLIT = 3,       /* "twoGbMaxExtentFlat", allocated on demand */
};

/* The conversion request. */
typedef struct ParallelsHddConvertParams {
   int32 targetType;    /* PARALLELSHDD_TARGET_* */
   int32 adapterType;   /* 0 "ide", 1 "buslogic", 2 "lsilogic" */
   int32 hwVersion;     /* 0 leaves "virtualHWVersion" alone; 1, 2, 3 store "3", "4", "6" */
   Bool setGeometry;    /* store the source's cylinders, heads and sectors */
} ParallelsHddConvertParams;

/* One progress report. */
typedef struct ParallelsHddConvertProgress {
   int32 phase;         /* 1 while the target is created, 2 while the data is copied */
   uint32 percent;      /* of that phase */
} ParallelsHddConvertProgress;

enum {
   PARALLELSHDD_PHASE_CREATE = 1,
   PARALLELSHDD_PHASE_COPY = 2,
};

/* FALSE asks the conversion to stop; it then ends with PARALLELSHDD_CANCELLED. */
typedef Bool (*ParallelsHddProgressFunc)(void *data, const ParallelsHddConvertProgress *report);

/*
 * Creates targetPath (which must not exist) from source as params asks. Without a progress
 * function nothing is reported and nothing can cancel. The copy percent counts copied
 * sectors against the source's size on disk. Results:
 *   0 success; 1 cancelled (by the progress function or the create's progress);
 *   3 bad request (NULL or closed handle, NULL path or request, a type out of range);
 *   5, 6 from reading the source;
 *   9 the target was not created (also for a capacity of 2^32 sectors or more, which the
 *     create request's 32-bit sector count cannot hold); 10 it did not reopen; 11 writing
 *     it or setting its parameters failed.
 */
[[nodiscard]] ParallelsHddError ParallelsHddConvert(ParallelsHddHandle *source,
                                                    const char *targetPath,
                                                    const ParallelsHddConvertParams *params,
                                                    ParallelsHddProgressFunc progress,
                                                    void *progressData);

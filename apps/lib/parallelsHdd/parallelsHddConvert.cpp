/*
 * Converting an open Parallels disk into a new VMDK disk.
 *
 * Invariants:
 *  1. Once DiskLib_Create has succeeded, every way out but success removes the target
 *     (TargetGuard), after the target's handle is closed.
 *  2. Only tracks that hold data are written; what the target's creation gave it stays for
 *     the others (nothing in a sparse target, zeros in a preallocated one). A track that
 *     holds data only in part is written whole, its other sectors as zeros.
 *  3. A FALSE answer of the progress function ends the conversion at that report.
 */
#include "parallelsHddConvert.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "hostinfo.h"
#include "iovector.h"
#include "log.h"
#include "parallelsHddInt.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

const uint64 grainSectors = 128;

/* The longest stretch of copying without a report, and so without a chance to cancel. */
const uint64 reportIntervalUs = 100000;

struct Reporter {
   ParallelsHddProgressFunc progress;
   void *data;
   mutable uint64 lastReportUs = 0;

   /* FALSE when the conversion is to stop. */
   bool Report(int32 phase, uint32 percent) const
   {
      if (progress == NULL) {
         return true;
      }
      lastReportUs = Hostinfo_MonotonicUS();
      ParallelsHddConvertProgress report = {phase, percent};
      return progress(data, &report);
   }

   /* TRUE when the last report is so long ago that the same percent is reported again. */
   bool Due() const { return Hostinfo_MonotonicUS() - lastReportUs >= reportIntervalUs; }
};

Bool
CreateProgress(void *data, uint64 done, uint64 total)
{
   const Reporter *reporter = static_cast<const Reporter *>(data);
   double percent = total == 0 ? 100.0 : (double)done * 100.0 / (double)total + 0.5;
   if (percent < 0) {
      percent = 0;
   } else if (percent > 4294967295.0) {
      percent = 4294967295.0;
   }
   return reporter->Report(PARALLELSHDD_PHASE_CREATE, (uint32)percent);
}

struct DiskCloser {
   void operator()(DiskLibHandleStruct *disk) const { (void)DiskLib_Close(disk); }
};
typedef std::unique_ptr<DiskLibHandleStruct, DiskCloser> DiskPtr;

/* Removes the target on every way out unless Keep was called. */
class TargetGuard {
public:
   explicit TargetGuard(const char *path) : path(path) {}
   ~TargetGuard()
   {
      if (!keep) {
         DiskLibError err = DiskLib_Unlink(path, NULL);
         if (DISKLIB_FAILED(err)) {
            Warning("ParallelsHddConvert: Failed to remove '%s': %s (%d)\n", path,
                    DiskLib_Err2String(err), (int)err);
         }
      }
   }
   TargetGuard(const TargetGuard &) = delete;
   TargetGuard &operator=(const TargetGuard &) = delete;
   void Keep() { keep = true; }

private:
   const char *path;
   bool keep = false;
};

ParallelsHddError
ParallelsHddConvertCreateParams(const ParallelsHddHandle *source, const char *targetPath,
                                const ParallelsHddConvertParams &params,
                                DiskLibCreateParam *create)
{
   const char *fn = "ParallelsHddConvertCreateParams";
   *create = DiskLibCreateParam();
   if (params.targetType < PARALLELSHDD_TARGET_SPARSE ||
       params.targetType > PARALLELSHDD_TARGET_FLAT_SPLIT) {
      Warning("%s: Invalid target disk type %d\n", fn, params.targetType);
      return PARALLELSHDD_BAD_REQUEST;
   }
   if (params.adapterType < 0 || params.adapterType > 2) {
      Warning("%s: Invalid target adapter type %d\n", fn, params.adapterType);
      return PARALLELSHDD_BAD_REQUEST;
   }
   uint64 capacity = source->capacity / source->sectorSize;
   if (capacity > 0xFFFFFFFFull) {
      Warning("%s: capacity of %llu sectors does not fit the 32-bit sector count of the "
              "target\n", fn, (unsigned long long)capacity);
      return PARALLELSHDD_TARGET_NOT_CREATED;
   }

   create->adapterType = params.adapterType + 1;
   create->descriptorFile = targetPath;
   switch (params.targetType) {
   case PARALLELSHDD_TARGET_SPARSE:
   case PARALLELSHDD_TARGET_SPARSE_SPLIT:
      create->createType = params.targetType == PARALLELSHDD_TARGET_SPARSE
                              ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE
                              : DISKLIB_CREATETYPE_TWOGBMAX_SPARSE;
      create->u.sparse.capacity = capacity;
      create->u.sparse.grainSize = grainSectors;
      break;
   case PARALLELSHDD_TARGET_FLAT:
      create->createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
      create->u.flat.capacity = capacity;
      create->u.flat.allocate = DISKLIB_ALLOC_ZERO_PRE_ALLOCATE;
      break;
   default:
      create->createType = DISKLIB_CREATETYPE_TWOGBMAX_FLAT;
      create->u.splitFlat.capacity = capacity;
      create->u.splitFlat.preallocate = TRUE;   /* ZERO_PRE_ALLOCATE extents */
      break;
   }
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParallelsHddSetTargetVMDKParameters(const ParallelsHddHandle *source, const char *targetPath,
                                    const ParallelsHddConvertParams &params)
{
   const char *fn = "ParallelsHddSetTargetVMDKParameters";
   DiskLibHandle opened = NULL;
   DiskLibError err = DiskLib_Open(targetPath, DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &opened);
   if (DISKLIB_FAILED(err)) {
      Warning("%s: Failed to open '%s': %s (%d)\n", fn, targetPath, DiskLib_Err2String(err),
              (int)err);
      return PARALLELSHDD_TARGET_NOT_REOPENED;
   }
   DiskPtr disk(opened);

   if (params.hwVersion != 0) {
      int version;
      switch (params.hwVersion) {
      case 1: version = 3; break;
      case 2: version = 4; break;
      case 3: version = 6; break;
      default:
         NOT_TESTED();
         version = 6;
         break;
      }
      std::string text = std::to_string(version);
      err = DiskLib_DBSet(disk.get(), "virtualHWVersion", text.c_str());
      if (DISKLIB_FAILED(err)) {
         Warning("%s: Failed to set hwVersion to %d: %s (%d)\n", fn, version,
                 DiskLib_Err2String(err), (int)err);
         return PARALLELSHDD_TARGET_NOT_WRITTEN;
      }
   }

   if (params.setGeometry) {
      const struct {
         const char *key;
         uint32 value;
      } keys[] = {
         {"geometry.cylinders", source->cylinders},
         {"geometry.heads", source->heads},
         {"geometry.sectors", source->sectorsPerTrack},
      };
      for (const auto &key : keys) {
         std::string text = std::to_string(key.value);
         err = DiskLib_DBSet(disk.get(), key.key, text.c_str());
         if (DISKLIB_FAILED(err)) {
            Warning("%s: Failed to set geometry to (%d, %d, %d): %s (%d)\n", fn,
                    (int)source->cylinders, (int)source->heads, (int)source->sectorsPerTrack,
                    DiskLib_Err2String(err), (int)err);
            return PARALLELSHDD_TARGET_NOT_WRITTEN;
         }
      }
   }
   return PARALLELSHDD_SUCCESS;
}

/* The copy's step: 1 MiB of disk sectors, aligned, so it holds whole grains of a sparse
 * target (grains of 128 sectors). */
const uint32 kWindowSectors = 2048;
const uint32 kGrainSectors = 128;

/*
 * Writes what holds data among the count sectors of buffer that belong at disk sector first:
 * runs of grain-aligned units with data in one write each. Units of zeros are not written:
 * the new target already reads as zeros there (and a sparse one keeps no grain for them).
 * A failure is logged and gives result 11.
 */
ParallelsHddError
WriteData(DiskLibHandle disk, const char *targetPath, const ParallelsHddHandle *source,
          uint64 first, uint32 count, const uint8 *buffer)
{
   auto unitEnd = [&](uint32 at) {
      return (uint32)MIN((uint64)count, at + kGrainSectors - (first + at) % kGrainSectors);
   };
   auto isZero = [&](uint32 at, uint32 end) {
      return IOV_BufferIsZero(buffer + (size_t)at * PARALLELSHDD_SECTOR_SIZE,
                              (size_t)(end - at) * PARALLELSHDD_SECTOR_SIZE);
   };
   for (uint32 at = 0; at < count;) {
      uint32 end = unitEnd(at);
      const Bool zero = isZero(at, end);
      while (end < count && isZero(end, unitEnd(end)) == zero) {
         end = unitEnd(end);
      }
      if (!zero) {
         const uint64 sector = first + at;
         DiskLibError err = DiskLib_Write(disk, sector, end - at,
                                          buffer + (size_t)at * PARALLELSHDD_SECTOR_SIZE,
                                          NULL, NULL);
         if (DISKLIB_FAILED(err)) {
            const uint64 track = sector / source->sectorsPerTrack;
            Warning("ParallelsHddConvert: Failed to write %d sectors for cylinder %d, head %d "
                    "into '%s' : %s (%d)\n", (int)(end - at), (int)(track / source->heads),
                    (int)(track % source->heads), targetPath, DiskLib_Err2String(err), (int)err);
            return PARALLELSHDD_TARGET_NOT_WRITTEN;
         }
      }
      at = end;
   }
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
CopyData(ParallelsHddHandle *source, const char *targetPath, const Reporter &reporter)
{
   /* Unbuffered I/O is the library's default; the lock keeps others off the half-filled
    * target. */
   DiskLibHandle opened = NULL;
   DiskLibError err = DiskLib_Open(targetPath, DISKLIB_FLAG_LOCK, NULL, &opened);
   if (DISKLIB_FAILED(err)) {
      Warning("ParallelsHddConvert: Failed to open '%s': %s (%d)\n", targetPath,
              DiskLib_Err2String(err), (int)err);
      return PARALLELSHDD_TARGET_NOT_REOPENED;
   }
   DiskPtr disk(opened);
   /* Grain tables are written once at the end, as a clone writes them. */
   (void)DiskLib_IOControl(disk.get(), 1);

   const uint32 spt = source->sectorsPerTrack;
   std::unique_ptr<uint8, decltype(&free)> buffer(
      static_cast<uint8 *>(Util_SafeMalloc((size_t)kWindowSectors * PARALLELSHDD_SECTOR_SIZE)),
      &free);

   /* A source of less than one sector on disk still counts as one, so nothing divides by 0. */
   uint64 sizeOnDiskSectors = source->sizeOnDisk / PARALLELSHDD_SECTOR_SIZE;
   if (sizeOnDiskSectors == 0) {
      sizeOnDiskSectors = 1;
   }
   uint64 copied = 0;
   uint32 last = 0;
   if (!reporter.Report(PARALLELSHDD_PHASE_COPY, 0)) {
      return PARALLELSHDD_CANCELLED;
   }

   /*
    * The capacity's sectors, window by window: the geometry may end before the capacity (a
    * plain image's partial last cylinder) or reach far past it (an expanding file's header
    * geometry). A window that no image holds is not read; one that holds data is read by
    * disk sector, piece by piece across clusters, links and parents (zeros where no image
    * holds a piece), and written where it holds data. The progress still moves track by
    * track: a track holding data counts its allocated sectors in the window where it ends.
    */
   const uint64 capacitySectors = source->capacity / source->sectorSize;
   auto countTrack = [&](uint64 track, uint64 *allocated) {
      const uint64 start = track * spt;
      return ParallelsHddCountAllocated(source, start, MIN((uint64)spt, capacitySectors - start),
                                        allocated);
   };
   auto reportTrack = [&](uint64 allocated) {
      copied += allocated;
      uint64 percent = copied * 100 / sizeOnDiskSectors;
      if (percent > 100) {
         percent = 100;
      }
      if (percent != last) {
         last = (uint32)percent;
         return reporter.Report(PARALLELSHDD_PHASE_COPY, last) != FALSE;
      }
      return true;
   };
   for (uint64 first = 0; first < capacitySectors;) {
      const uint32 count = (uint32)MIN((uint64)kWindowSectors - first % kWindowSectors,
                                       capacitySectors - first);
      const uint64 end = first + count;
      /* Empty windows move no percent; a long run of them still gives the caller its say. */
      if (reporter.Due() && !reporter.Report(PARALLELSHDD_PHASE_COPY, last)) {
         return PARALLELSHDD_CANCELLED;
      }
      uint64 allocated = 0;
      ParallelsHddError res = ParallelsHddCountAllocated(source, first, count, &allocated);
      if (ParallelsHdd_Success(res) && allocated > 0) {
         uint32 unused = 0;
         res = ParallelsHddReadSectors(source, first, count, buffer.get(), &unused);
         if (ParallelsHdd_Success(res)) {
            res = WriteData(disk.get(), targetPath, source, first, count, buffer.get());
         }
      }
      if (!ParallelsHdd_Success(res)) {
         return res;
      }
      /* The tracks that end in this window; in an empty one only a track begun before it
       * can hold data. */
      for (uint64 track = first / spt;
           track * spt < end && MIN((track + 1) * spt, capacitySectors) <= end; track++) {
         if (allocated == 0 && track * spt >= first) {
            break;
         }
         uint64 trackAllocated = 0;
         res = countTrack(track, &trackAllocated);
         if (!ParallelsHdd_Success(res)) {
            return res;
         }
         if (trackAllocated > 0 && !reportTrack(trackAllocated)) {
            return PARALLELSHDD_CANCELLED;
         }
      }
      first = end;
   }
   if (!reporter.Report(PARALLELSHDD_PHASE_COPY, 100)) {
      return PARALLELSHDD_CANCELLED;
   }
   err = DiskLib_Close(disk.release());
   if (DISKLIB_FAILED(err)) {
      Warning("ParallelsHddConvert: Failed to close '%s': %s (%d)\n", targetPath,
              DiskLib_Err2String(err), (int)err);
      return PARALLELSHDD_TARGET_NOT_WRITTEN;
   }
   return PARALLELSHDD_SUCCESS;
}

}  // namespace

ParallelsHddError
ParallelsHddConvert(ParallelsHddHandle *source, const char *targetPath,
                    const ParallelsHddConvertParams *params, ParallelsHddProgressFunc progress,
                    void *progressData)
{
   Log("ParallelsHdd: starting disk conversion into %s\n",
       targetPath != NULL ? targetPath : "(none)");
   if (source == NULL || !FileIO_IsValid(&source->file) || targetPath == NULL ||
       params == NULL) {
      return PARALLELSHDD_BAD_REQUEST;
   }

   DiskLibCreateParam create;
   ParallelsHddError res = ParallelsHddConvertCreateParams(source, targetPath, *params, &create);
   if (!ParallelsHdd_Success(res)) {
      return res;
   }

   Reporter reporter = {progress, progressData};
   DiskLibError err = DiskLib_Create(&create, progress != NULL ? CreateProgress : NULL,
                                     &reporter);
   if (DISKLIB_FAILED(err)) {
      Warning("ParallelsHddCreateTargetVMDK: Failed to create '%s': %s (%d)\n", targetPath,
              DiskLib_Err2String(err), (int)err);
      return DISKLIB_ERROR_CODE(err) == DISKLIBERR_CANCELLED ? PARALLELSHDD_CANCELLED
                                                             : PARALLELSHDD_TARGET_NOT_CREATED;
   }

   TargetGuard guard(targetPath);
   if (params->hwVersion != 0 || params->setGeometry) {
      res = ParallelsHddSetTargetVMDKParameters(source, targetPath, *params);
      if (!ParallelsHdd_Success(res)) {
         return res;
      }
   }
   res = CopyData(source, targetPath, reporter);
   if (ParallelsHdd_Success(res)) {
      guard.Keep();
   }
   return res;
}

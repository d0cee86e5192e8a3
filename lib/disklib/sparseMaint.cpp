/*
 * Maintenance slots of the hosted sparse extent: fragmentation, allocated sectors and the
 * allocation map, defragment and shrink by a copy into a fresh file, in-place shrink and
 * the invalidation of grains.
 *
 * Crash safety:
 *  - A copy is built beside the extent under a temporary name, synced and closed, and only
 *    then renamed over the old file; until that rename the old file is untouched, and a
 *    failure removes the copy and leaves the old file and extent object as they were.
 *    Once renamed, the old file's handle is closed before the copy is opened under the old
 *    name; an extent whose copy cannot be opened has no file any more (sparse.h), so no
 *    later write can go to the unlinked file.
 *  - In place, a table entry that frees a grain's place reaches both tables and is synced
 *    before other data goes there; moved data is synced before the entries that point at
 *    it; the file is truncated last. An interruption leaves every entry pointing at the
 *    data it names.
 * Compressed grains have records of varying length, so they are never moved in place.
 *
 * Legacy members (legacySparse.h) take the same walks over their one directory: they are
 * defragmented and shrunk by the copy (into a fresh legacy file made from their header),
 * never in place, and have no zero grains.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "file.h"
#include "fileIO.h"
#include "bitvector.h"
#include "iovector.h"
#include "aioMgr.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "cryptoSector.h"
#include "encryption.h"
#include "gtCache.h"
#include "legacySparse.h"
#include "link.h"
#include "sparse.h"
#include "sparseMaint.h"
#include "sparseUtil.h"

#define LGPFX "DISKLIB-SPARSE: "

namespace {

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

Bool
IsLegacy(const SparseExtent *e)
{
   return e->legacyHeader != NULL;
}

uint64
GrainSize(SparseExtent *e)
{
   return IsLegacy(e) ? LegacySparse_ExtentHeader(e)->grainSize : e->grainMetadata->grainSize;
}

uint32
GTEsPerGT(const SparseExtent *e)
{
   return IsLegacy(e) ? LEGACY_GTES_PER_GT : e->grainMetadata->numGTEsPerGT;
}

uint64
Capacity(SparseExtent *e)
{
   return IsLegacy(e) ? LegacySparse_ExtentCapacity(e) : SparseExtent_Capacity(e);
}

struct GrainRef {
   uint32 gt;
   uint32 gte;
   uint32 sector;
};

struct Walk {
   explicit Walk(SparseExtent *e)
      : legacy(IsLegacy(e)), perGT(GTEsPerGT(e)), grain(GrainSize(e))
   {
   }
   /* Entry values: 0 absent; in a hosted extent 1 a zero grain; else the grain's sector. */
   Bool Allocated(uint32 v) const { return legacy ? v != 0 : v > SPARSE_MAGIC_GTE; }

   Bool legacy;
   uint32 perGT;
   uint64 grain;
   std::vector<GrainRef> grains;     /* allocated */
   std::vector<GrainRef> zeroGrains; /* hosted entry 1 */
   uint32 nga = 0;
   uint32 ngf = 0;
};

void
CollectGTE(SparseExtent *, uint32 i, uint32 j, const uint32 *table, void *data)
{
   Walk *w = static_cast<Walk *>(data);
   uint32 v = table[j];
   if (!w->legacy && v == SPARSE_MAGIC_GTE) {
      w->zeroGrains.push_back({i, j, v});
   }
   if (!w->Allocated(v)) {
      return;
   }
   w->grains.push_back({i, j, v});
   w->nga++;
   if (j + 1 < w->perGT) {
      uint32 next = table[j + 1];
      if (w->Allocated(next) && next != v + w->grain) {
         w->ngf++;
      }
   }
}

/* Every grain of the extent, in walk order and (sorted) by file sector. */
DiskLibError
LookupInfoInit(SparseExtent *e, Walk *w, Bool sortBySector)
{
   DiskLibError err = SparseUtil_ForEachGTE(e, TRUE, CollectGTE, w);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "LookupInfoInit: could not iterate GTEs\n");
      return err;
   }
   if (sortBySector) {
      std::stable_sort(w->grains.begin(), w->grains.end(),
                       [](const GrainRef &a, const GrainRef &b) { return a.sector < b.sector; });
   }
   return Ok();
}

Bool
IsCompressed(const SparseExtent *e)
{
   return e->header != NULL && (e->header->flags & SPARSE_FLAG_COMPRESSED) != 0;
}

uint64
GrainDiskSector(const SparseExtent *e, const GrainRef &g)
{
   return SparseUtil_GrainDiskSector(e, g.gt, g.gte);
}

DiskLibError
GrainIO(SparseExtent *e, const GrainRef &g, uint64 fileSector, void *buffer, Bool write)
{
   uint64 bytes = e->grainMetadata->grainSize * 512;
   struct iovec entry = {buffer, (size_t)bytes};
   AIOMgrError aerr = Encryption_RWv(e->crypto, e->aio, &entry, 1, write ? 1 : 0,
                                     fileSector * 512, bytes, NULL, NULL, GrainDiskSector(e, g));
   return AIOMGR_ERROR_IS_SUCCESS(aerr) ? Ok() : DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
}

DiskLibError
SyncFile(SparseExtent *e)
{
   AIOMgrError aerr = AIOMgr_Sync(e->aio);
   return AIOMGR_ERROR_IS_SUCCESS(aerr) ? Ok() : DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
}

/* Sets one entry in both tables on disk and in the cache, then syncs. */
DiskLibError
SetEntrySynced(SparseExtent *e, const GrainRef &g, uint32 value)
{
   DiskLibError err = SparseUtil_SetGTE(e, g.gt, g.gte, value);
   GrainTableCache *cache = e->grainMetadata->gtCache;
   if (cache != NULL && GrainTableCache_IsValid(cache, g.gt)) {
      (void)GrainTableCache_SetEntry(cache, g.gt, g.gte, value);
   }
   return DISKLIB_FAILED(err) ? err : SyncFile(e);
}

/*
 * Points a moved grain's entries at its new place one table at a time, each step synced:
 * the redundant entry is emptied, the entry takes the new place, then the redundant entry
 * does. Whenever the process stops, one table names a place that holds the grain and the
 * other names it too or nothing, which the checker resolves to that place; two tables
 * naming two places could not be resolved.
 */
DiskLibError
MoveEntrySynced(SparseExtent *e, const GrainRef &g, uint32 value)
{
   if ((e->header->flags & SPARSE_FLAG_REDUNDANT_GD) == 0) {
      return SetEntrySynced(e, g, value);
   }
   struct Step {
      Bool redundant;
      uint32 value;
   } steps[] = {{TRUE, 0}, {FALSE, value}, {TRUE, value}};
   DiskLibError err = Ok();
   for (const Step &step : steps) {
      err = SparseUtil_SetOneGTE(e, step.redundant, g.gt, g.gte, step.value);
      if (!DISKLIB_FAILED(err)) {
         err = SyncFile(e);
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   GrainTableCache *cache = e->grainMetadata->gtCache;
   if (cache != NULL && GrainTableCache_IsValid(cache, g.gt)) {
      (void)GrainTableCache_SetEntry(cache, g.gt, g.gte, value);
   }
   return err;
}

Bool
IsZeros(const uint8 *p, uint64 bytes)
{
   return bytes == 0 || (p[0] == 0 && memcmp(p, p + 1, bytes - 1) == 0);
}

/* Writes out what earlier requests left in the tables, so the file is the truth. A legacy
 * member writes its tables as it changes them. */
DiskLibError
SettleTables(SparseExtent *e)
{
   if (IsLegacy(e)) {
      return SyncFile(e);
   }
   SparseExtent_FlushMetadata(e, TRUE);
   DiskLibError err = SparseExtent_TakeFlushError(e);
   return DISKLIB_FAILED(err) ? err : SyncFile(e);
}

/*
 * The front-and-back walk of in-place shrink and invalidation: dropped grains lose their
 * entry, kept grains from the back move into the holes at the front, and the file ends
 * after the last grain kept. drop(grain, data or NULL) decides; needData asks for the
 * grain's content first.
 */
typedef Bool (*DropFunc)(const GrainRef &g, const uint8 *data, void *arg);

DiskLibError
CompactInPlace(SparseExtent *e, const char *what, Bool needData, DropFunc drop, void *arg,
               DiskLibProgressRecord *progress)
{
   DiskLibError err = SettleTables(e);
   Walk w(e);
   if (!DISKLIB_FAILED(err)) {
      err = LookupInfoInit(e, &w, TRUE);
   }
   if (DISKLIB_FAILED(err) || w.grains.empty()) {
      return err;
   }
   uint64 grain = e->grainMetadata->grainSize;
   std::vector<uint8> buffer(grain * 512);
   uint64 keptEnd = e->header->overHead;

   auto examine = [&](const GrainRef &g, Bool *dropIt) -> DiskLibError {
      if (needData) {
         DiskLibError rerr = GrainIO(e, g, g.sector, buffer.data(), FALSE);
         if (DISKLIB_FAILED(rerr)) {
            Warning(LGPFX "%s: Could not read grain %d in \"%s\": %s (%d).\n", what,
                    (int)g.sector, e->filePath, DiskLib_Err2String(rerr), (int)rerr);
            return rerr;
         }
         DiskLibProgressUpdate(progress, grain * 512);
      }
      *dropIt = drop(g, needData ? buffer.data() : NULL, arg);
      return Ok();
   };

   size_t front = 0;
   size_t back = w.grains.size() - 1;
   Bool backDone = FALSE;
   while (!DISKLIB_FAILED(err) && front <= back && !backDone) {
      GrainRef f = w.grains[front];
      Bool dropFront = FALSE;
      err = examine(f, &dropFront);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      if (!dropFront) {
         keptEnd = std::max(keptEnd, (uint64)f.sector + grain);
         if (front == back) {
            break;
         }
         front++;
         continue;
      }
      err = SetEntrySynced(e, f, 0);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      /* A hole at f.sector: the highest grain kept fills it. */
      for (;;) {
         if (back == front) {
            backDone = TRUE;
            break;
         }
         GrainRef b = w.grains[back];
         Bool dropBack = FALSE;
         err = examine(b, &dropBack);
         if (DISKLIB_FAILED(err)) {
            break;
         }
         if (dropBack) {
            err = SetEntrySynced(e, b, 0);
            back--;
            if (DISKLIB_FAILED(err)) {
               break;
            }
            continue;
         }
         if (!needData) {
            err = GrainIO(e, b, b.sector, buffer.data(), FALSE);
         }
         if (!DISKLIB_FAILED(err)) {
            err = GrainIO(e, b, f.sector, buffer.data(), TRUE);
         }
         if (!DISKLIB_FAILED(err)) {
            err = SyncFile(e);
         }
         if (DISKLIB_FAILED(err)) {
            Warning(LGPFX "%s: Could not write grain %d in \"%s\": %s (%d).\n", what,
                    (int)f.sector, e->filePath, DiskLib_Err2String(err), (int)err);
            break;
         }
         b.sector = f.sector;
         err = MoveEntrySynced(e, b, f.sector);
         keptEnd = std::max(keptEnd, (uint64)f.sector + grain);
         back--;
         front++;
         break;
      }
   }
   if (!DISKLIB_FAILED(err)) {
      AIOMgrError aerr = AIOMgr_SetSize(e->aio, keptEnd * 512);
      if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
         Warning(LGPFX "%s: Could not truncate extent \"%s\": %s (%d).\n", what, e->filePath,
                 DiskLib_Err2String(err), (int)err);
      } else {
         e->endSector = keptEnd;
      }
   }
   return err;
}

Bool
DropZeroGrain(const GrainRef &, const uint8 *data, void *arg)
{
   return IsZeros(data, *static_cast<uint64 *>(arg));
}

struct InvalidateArgs {
   SparseExtent *e;
   uint64 unit;
   BitVector *map;
};

/* A grain goes when the unit holding its first sector is marked: for units up to a grain
 * that is the unit at its start, for larger units every grain the unit covers. */
Bool
DropMarkedGrain(const GrainRef &g, const uint8 *, void *arg)
{
   InvalidateArgs *a = static_cast<InvalidateArgs *>(arg);
   const GrainMetadata *gm = a->e->grainMetadata;
   uint64 first = a->e->startSector + ((uint64)g.gt * gm->numGTEsPerGT + g.gte) * gm->grainSize;
   uint64 bit = first / a->unit;
   return bit < a->map->numBits && BitVector_Test(a->map, (int64)bit);
}

/* ---- the copy into a fresh file ---- */

struct CopyPlan {
   std::string besidePath;   /* old path + suffix */
   std::string buildPath;    /* where the copy is built: beside, or in the fallback folder */
};

DiskLibError
PlanCopyPlace(SparseExtent *e, CopyPlan *plan)
{
   const DiskLibOptions *options = SparseExtent_Options();
   plan->besidePath = std::string(e->filePath) + options->tempSuffix;
   plan->buildPath = plan->besidePath;
   uint64 size = 0;
   (void)AIOMgr_GetSize(e->aio, &size);
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(e->filePath, &dir, &base);
   std::string folder = dir != NULL && *dir != '\0' ? dir : ".";
   std::string baseName = base != NULL ? base : e->filePath;
   free(dir);
   free(base);
   if (File_GetFreeSpace(folder.c_str()) >= size) {
      return Ok();
   }
   Log(LGPFX "Not enough space for '%s'\n", plan->besidePath.c_str());
   if (options->tempDirectory == NULL || options->tempDirectory[0] == '\0') {
      return Err(DISKLIBERR_NOSPACE);
   }
   plan->buildPath = std::string(options->tempDirectory) + "/" + baseName + options->tempSuffix;
   if (File_GetFreeSpace(options->tempDirectory) < size) {
      Log(LGPFX "Not enough space.  You need %lld bytes free.\n", (long long)size);
      return Err(DISKLIBERR_NOSPACE);
   }
   return Ok();
}

void
RemoveQuietly(const std::string &path)
{
   if (File_Exists(path.c_str()) && File_Unlink(path.c_str()) != 0) {
      Log(LGPFX "failed to unlink '%s'\n", path.c_str());
   }
}

/*
 * The fresh file of a copy: a hosted extent of the same capacity, grain, descriptor area and
 * compression, or a legacy member made from the old one's header, its tables on demand when
 * the old one's are (so the copy's tables never take more room than the old ones).
 */
DiskLibError
CreateCopyFile(SparseExtent *e, const std::string &path)
{
   if (!IsLegacy(e)) {
      SparseCreateArgs args = {path.c_str(), SparseExtent_Capacity(e),
                               e->grainMetadata->grainSize, e->header->descriptorSize,
                               e->header->compressionAlgorithm};
      return Sparse_CreateFile(&args);
   }
   const LegacySparseHeader *h = LegacySparse_ExtentHeader(e);
   Bool onDemand = FALSE;
   for (uint32 i = 0; i < h->numRootEntries && !onDemand; i++) {
      onDemand = LegacySparse_GDEntry(e, i) == 0;
   }
   DiskLibExtentCreateParam param;
   DiskLibLegacyMagic magic;
   LegacySparse_CopyCreateParam(h, e->startSector, onDemand, path.c_str(), &param, &magic);
   return LegacySparse_Create(&param);
}

/* One request of the copy, driven to its end (the built-in managers complete inline). */
DiskLibError
RunIO(DiskLibObject *extent, Bool read, uint64 start, uint64 sectors, void *buffer)
{
   DiskLibError result = Ok();
   DiskLibCompletion c = {};
   c.bytesLeft = sectors * 512;
   c.result = Ok();
   c.callback = DiskLibStoreResult;
   c.callbackData = &result;
   result = Err(DISKLIBERR_ASYNC);
   IOVector v;
   struct iovec entry;
   IOV_InitSingle(&v, &entry, start, sectors, 512, buffer, read);
   DiskLibError err = SparseExtentOps.IO(extent, SPARSE_NO_PARENT_CHAIN, &v, &c);
   ASSERT(DISKLIB_IS_ASYNC(err));
   SparseExtent *e = SparseExtentFromObject(extent);
   while (DISKLIB_IS_ASYNC(result) && AIOMgr_Poll(e->aio, 0, 0)) {
   }
   ASSERT(!DISKLIB_IS_ASYNC(result));
   return result;
}

/*
 * Copies every grain of e into a new file in file order of the new layout (grain order),
 * then puts the copy in the old file's place. shrink drops zero data; zeroGrains records
 * zero data as zero grains.
 */
DiskLibError
CopyExtent(SparseExtent *e, Bool shrink, Bool hasParent, DiskLibProgressRecord *progress)
{
   DiskLibError err = SettleTables(e);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Bool legacy = IsLegacy(e);
   uint32 flags = 0;
   if (shrink && !legacy) {
      flags = e->header->flags;
      if (hasParent) {
         flags |= SPARSE_FLAG_ZERO_GRAINS;
      } else if (flags & SPARSE_FLAG_ZERO_GRAINS) {
         flags &= ~SPARSE_FLAG_ZERO_GRAINS;
         Log(LGPFX "Removed MAGIC_GTE from older sparse base disk.\n");
      }
   }
   Bool zeroGrains = shrink && (flags & SPARSE_FLAG_ZERO_GRAINS) != 0;

   CopyPlan plan;
   err = PlanCopyPlace(e, &plan);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   RemoveQuietly(plan.buildPath);
   err = CreateCopyFile(e, plan.buildPath);
   if (DISKLIB_FAILED(err)) {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      Log(LGPFX "failed to create extent from extent.\n");
      return err;
   }
   std::string fileInfo = "\"" + plan.buildPath + "\"";
   DiskLibObject *copyObj = NULL;
   err = SparseExtentOps.Open(e->openFlags & ~DISKLIB_FLAG_READ_ONLY, EXTENT_ACCESS_RW,
                              fileInfo.c_str(), "", sizeof(DiskLinkExtentNode), e->startSector,
                              0, e->crypto, &copyObj);
   if (DISKLIB_FAILED(err)) {
      RemoveQuietly(plan.buildPath);
      return err;
   }
   SparseExtent *copy = SparseExtentFromObject(copyObj);
   AIOMgr_Hint(copy->aio, TRUE);
   /* The embedded descriptor area travels sector for sector. */
   if (!legacy && e->header->descriptorSize != 0) {
      std::vector<uint8> area(e->header->descriptorSize * 512);
      err = SparseUtil_SyncIO(e->aio, area.size(), 0, area.data(),
                              e->header->descriptorOffset * 512);
      if (!DISKLIB_FAILED(err)) {
         err = SparseUtil_SyncIO(copy->aio, area.size(), 1, area.data(),
                                 copy->header->descriptorOffset * 512);
      }
   }
   if (shrink && !legacy) {
      copy->header->flags = flags;
      copy->header->version = SparseUtil_VersionFromFlags(flags);
   }
   if (legacy) {
      /* Texts the create knows nothing of; the copy's close writes them with its header. */
      LegacySparseHeader *from = LegacySparse_ExtentHeader(e);
      LegacySparseHeader *to = LegacySparse_ExtentHeader(copy);
      memcpy(to->name, from->name, sizeof to->name);
      memcpy(to->description, from->description, sizeof to->description);
   }

   Walk w(e);
   if (!DISKLIB_FAILED(err)) {
      err = LookupInfoInit(e, &w, FALSE);
   }
   uint64 grain = GrainSize(e);
   uint64 capacity = Capacity(e);
   std::vector<uint8> buffer(grain * 512);
   std::vector<GrainRef> asZeroGrains;
   std::vector<GrainRef> all = w.grains;
   all.insert(all.end(), w.zeroGrains.begin(), w.zeroGrains.end());
   std::sort(all.begin(), all.end(), [](const GrainRef &a, const GrainRef &b) {
      return a.gt != b.gt ? a.gt < b.gt : a.gte < b.gte;
   });
   for (size_t k = 0; !DISKLIB_FAILED(err) && k < all.size(); k++) {
      const GrainRef &g = all[k];
      uint64 start = ((uint64)g.gt * w.perGT + g.gte) * grain;
      if (start >= capacity) {
         continue;   /* an entry past the end holds nothing of the disk */
      }
      uint64 sectors = std::min(grain, capacity - start);
      Bool zeros = !w.legacy && g.sector == SPARSE_MAGIC_GTE;
      if (zeros) {
         memset(buffer.data(), 0, buffer.size());
      } else {
         err = RunIO(&e->head, TRUE, start, sectors, buffer.data());
         zeros = !DISKLIB_FAILED(err) && IsZeros(buffer.data(), sectors * 512);
      }
      if (DISKLIB_FAILED(err)) {
         break;
      }
      if (zeros && zeroGrains) {
         asZeroGrains.push_back(g);
      } else if (!(zeros && shrink)) {
         err = RunIO(copyObj, FALSE, start, sectors, buffer.data());
      } else {
         continue;   /* dropped: nothing written, no progress */
      }
      DiskLibProgressUpdate(progress, sectors * 512);
      if (progress != NULL && progress->cancelled) {
         err = Err(DISKLIBERR_CANCELLED);
      }
   }
   if (!DISKLIB_FAILED(err) && !asZeroGrains.empty()) {
      err = SettleTables(copy);
      for (size_t k = 0; !DISKLIB_FAILED(err) && k < asZeroGrains.size(); k++) {
         err = SparseUtil_SetGTE(copy, asZeroGrains[k].gt, asZeroGrains[k].gte,
                                 SPARSE_MAGIC_GTE);
         GrainTableCache *cache = copy->grainMetadata->gtCache;
         if (cache != NULL && GrainTableCache_IsValid(cache, asZeroGrains[k].gt)) {
            (void)GrainTableCache_SetEntry(cache, asZeroGrains[k].gt, asZeroGrains[k].gte,
                                           SPARSE_MAGIC_GTE);
         }
      }
   }
   /* Close flushes the tables, syncs and marks the copy clean. */
   DiskLibError closed = SparseExtentOps.Close(copyObj);
   if (!DISKLIB_FAILED(err)) {
      err = closed;
   }
   if (!DISKLIB_FAILED(err) && plan.buildPath != plan.besidePath) {
      /* Across file systems a rename is a copy: bring it beside the extent first. */
      RemoveQuietly(plan.besidePath);
      if (!File_Move(plan.buildPath.c_str(), plan.besidePath.c_str())) {
         RemoveQuietly(plan.besidePath);
         err = Err(DISKLIBERR_NOSPACE);
      }
   }
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "line %d\n", __LINE__);
      RemoveQuietly(plan.buildPath);
      RemoveQuietly(plan.besidePath);
      return err;
   }

   /* The copy is complete on disk; the one rename puts it in place. */
   std::string oldInfo = std::string("\"") + e->filePath + "\"";
   if (!File_Replace(e->filePath, plan.besidePath.c_str())) {
      /* The replace's errno, before the logging and the removal can change it. */
      int replaceErrno = errno;
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      Warning(LGPFX "Failed to rename from '%s' to '%s'\n", plan.besidePath.c_str(),
              e->filePath);
      RemoveQuietly(plan.besidePath);
      return DiskLib_MakeErrorFromErrno(replaceErrno);
   }
   /*
    * The old file is unlinked now: its handle and the grain map that described it go before
    * anything else, so that nothing written through this extent can reach that file. When
    * the copy cannot be opened the extent stays without a file (every later I/O answers
    * NOIO) and the copy, whole, is the disk's file.
    */
   AIOMgr_Close(e->aio);
   e->aio = NULL;
   SparseExtent_FreeGrainMetadata(e);
   DiskLibObject *fresh = NULL;
   err = SparseExtentOps.Open(e->openFlags, EXTENT_ACCESS_RW, oldInfo.c_str(), "",
                              sizeof(DiskLinkExtentNode), e->startSector, 0, e->crypto, &fresh);
   if (DISKLIB_FAILED(err)) {
      Warning(LGPFX "\"%s\" : cannot open the copy that replaced the extent: %s (%d).\n",
              e->filePath, DiskLib_Err2String(err), (int)err);
      return err;
   }
   SparseExtent *n = SparseExtentFromObject(fresh);
   ASSERT(n->startSector == e->startSector);
   AIOMgr_Hint(n->aio, TRUE);
   if (legacy) {
      LegacySparse_TakeOver(e, n);
      return Ok();
   }
   /* The link keeps the old object: the new file's state moves into it. */
   free(e->header);
   e->aio = n->aio;
   e->endSector = n->endSector;
   e->openFlags = n->openFlags;
   e->unbuffered = n->unbuffered;
   e->grainMetadata = n->grainMetadata;
   e->header = n->header;
   e->codec = n->codec;
   CryptoSector_Free(e->crypto);
   e->crypto = n->crypto;
   e->parentCapacity = 0;
   free(n->filePath);
   free(n->baseDirectory);
   free(fresh);
   return Ok();
}

/* An extent whose file a copy replaced but could not open again has no file to work on. */
bool
HasNoFile(const SparseExtent *e)
{
   return e->aio == NULL;
}

void
Complete(DiskLibCompletion *token, DiskLibObject *extent, DiskLibError err)
{
   DiskLink_CompleteIO(token, ExtentNode(extent)->length * 512, err);
}

}  // namespace

DiskLibError
SparseExtent_GetFragmentation(DiskLibObject *extent, uint32 *fragmented, uint32 *allocated)
{
   ASSERT(fragmented != NULL && allocated != NULL);
   *fragmented = 0;
   *allocated = 0;
   SparseExtent *e = SparseExtentFromObject(extent);
   if (HasNoFile(e)) {
      return Err(DISKLIBERR_NOIO);
   }
   Walk w(e);
   DiskLibError err = SparseUtil_ForEachGTE(e, TRUE, CollectGTE, &w);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Log(LGPFX "FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
       w.nga == 0 ? 0 : (int)((uint64)w.ngf * 100 / w.nga),
       (int)SparseUtil_ExtentNumGDEntries(e), (int)w.ngf, (int)w.nga);
   *fragmented = IsCompressed(e) ? 0 : w.ngf;
   *allocated = w.nga;
   return Ok();
}

Bool
SparseExtent_GetAllocatedSectors(int mode, DiskLibObject *extent, uint64 *sectors)
{
   (void)mode;
   ASSERT(sectors != NULL);
   SparseExtent *e = SparseExtentFromObject(extent);
   if (HasNoFile(e)) {
      return FALSE;
   }
   if (IsCompressed(e)) {
      Walk w(e);
      if (DISKLIB_FAILED(SparseUtil_ForEachGTE(e, TRUE, CollectGTE, &w))) {
         return FALSE;
      }
      *sectors = (uint64)w.nga * GrainSize(e);
      return TRUE;
   }
   uint64 size = 0;
   if (!AIOMGR_ERROR_IS_SUCCESS(AIOMgr_GetSize(e->aio, &size))) {
      return FALSE;
   }
   uint64 overhead;
   if (IsLegacy(e)) {
      /* The header up to the directory, the directory and every table allocated. */
      const LegacySparseHeader *h = LegacySparse_ExtentHeader(e);
      overhead = (uint64)h->rootOffset + SparseUtil_TableSectors(h->numRootEntries);
      for (uint32 i = 0; i < h->numRootEntries; i++) {
         if (LegacySparse_GDEntry(e, i) != 0) {
            overhead += SparseUtil_TableSectors(LEGACY_GTES_PER_GT);
         }
      }
   } else {
      overhead = e->header->overHead;
   }
   uint64 fileSectors = size / 512;
   *sectors = fileSectors > overhead ? fileSectors - overhead : 0;
   return TRUE;
}

DiskLibError
SparseExtent_GetAllocationMap(DiskLibObject *extent, uint64 sectorsPerBit, BitVector *map,
                              uint64 *overhead)
{
   SparseExtent *e = SparseExtentFromObject(extent);
   ASSERT(map != NULL);
   if (HasNoFile(e)) {
      return Err(DISKLIBERR_NOIO);
   }
   uint64 grain = GrainSize(e);
   uint64 u = sectorsPerBit;
   if (u == 0) {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      u = grain;
   }
   VERIFY(u <= grain);
   uint64 bitsPerGrain = grain / u;
   Walk w(e);
   DiskLibError err = SparseUtil_ForEachGTE(e, TRUE, CollectGTE, &w);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* Only grains with data of their own count; a zero grain holds none, nor does an entry
    * past the end of the extent (a damaged last table). */
   uint64 capacity = Capacity(e);
   for (const GrainRef &g : w.grains) {
      uint64 index = (uint64)g.gt * w.perGT + g.gte;
      if (index * grain >= capacity) {
         continue;
      }
      uint64 first = (index + e->startSector / grain) * bitsPerGrain;
      if (first + bitsPerGrain > map->numBits) {
         Log(LGPFX "\"%s\" : grain %u of table %u lies beyond the disk.\n", e->filePath,
             g.gte, g.gt);
         return Err(DISKLIBERR_INVALIDDISK);
      }
      for (uint64 k = 0; k < bitsPerGrain; k++) {
         BitVector_Set(map, (int64)(first + k));
      }
   }
   if (overhead != NULL) {
      *overhead = SparseUtil_ExtentOverhead(e, FALSE);
   }
   return Ok();
}

DiskLibError
SparseExtent_Defragment(DiskLibObject *extent, DiskLibCompletion *token,
                        DiskLibProgressRecord *progress)
{
   SparseExtent *e = SparseExtentFromObject(extent);
   Complete(token, extent,
            HasNoFile(e) ? Err(DISKLIBERR_NOIO) : CopyExtent(e, FALSE, FALSE, progress));
   return Err(DISKLIBERR_ASYNC);
}

DiskLibError
SparseExtent_Shrink(DiskLibObject *extent, DiskLibCompletion *token,
                    DiskLibProgressRecord *progress, Bool hasParent, int mode)
{
   SparseExtent *e = SparseExtentFromObject(extent);
   DiskLibError err;
   if (HasNoFile(e)) {
      err = Err(DISKLIBERR_NOIO);
   } else if (mode != 0 && mode != 1 && mode != 2) {
      Warning("DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", e->filePath);
      err = Err(DISKLIBERR_INVAL);
   } else if (IsLegacy(e) && mode == 1) {
      Warning("DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks\n",
              e->filePath);
      err = Err(DISKLIBERR_INVAL);
   } else if (IsLegacy(e) && hasParent) {
      /* A legacy child has no zero grains to keep its parent's data hidden behind. */
      Log(LGPFX "Shrink: \"%s\": a legacy child disk cannot be shrunk.\n", e->filePath);
      err = Err(DISKLIBERR_NOTSUPPORTED);
   } else if (mode != 1) {
      err = CopyExtent(e, TRUE, hasParent, progress);
   } else if (hasParent) {
      Warning(LGPFX "Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
              e->filePath);
      err = Err(DISKLIBERR_INVAL);
   } else if (IsCompressed(e)) {
      err = Err(DISKLIBERR_NOTSUPPORTED);
   } else {
      uint64 bytes = GrainSize(e) * 512;
      err = CompactInPlace(e, "InPlaceShrink", TRUE, DropZeroGrain, &bytes, progress);
   }
   Complete(token, extent, err);
   return Err(DISKLIBERR_ASYNC);
}

DiskLibError
SparseExtent_InvalidateGrains(DiskLibObject *extent, uint64 sectorsPerBit,
                              DiskLibProgressRecord *progress, BitVector *map)
{
   ASSERT(map != NULL);
   SparseExtent *e = SparseExtentFromObject(extent);
   if (HasNoFile(e)) {
      return Err(DISKLIBERR_NOIO);
   }
   /* Legacy members are never compacted in place; compressed records are never moved. */
   if (IsLegacy(e) || IsCompressed(e)) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   ASSERT(sectorsPerBit != 0);
   InvalidateArgs args = {e, sectorsPerBit, map};
   return CompactInPlace(e, "InvalidateGrains", FALSE, DropMarkedGrain, &args, progress);
}

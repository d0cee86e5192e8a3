/*
 * The Virtual PC dynamic disk extent. The rules are numbered in vpcSparse.h.
 */
#include <cstdlib>
#include <cstring>

#include "vpcSparse.h"
#include "link.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

#define LGPFX "DISKLIB-VPCSPARSE: "

namespace {

VpcSparseExtent *
FromObject(DiskLibObject *extent)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT &&
          extent->ops == &VpcSparseExtentOps);
   return (VpcSparseExtent *)extent;
}

uint32
BlockIndex(const VpcSparseExtent *e, uint64 sector)
{
   uint64 block = sector / e->sectorsPerBlock;
   /* Open made the table cover the capacity, and the link keeps requests inside it. */
   ASSERT(block < e->numBlocks);
   return (uint32)block;
}

/* The cached bitmap of block, or NULL; a hit counts as a use. */
const uint8 *
CachedBitmap(VpcSparseExtent *e, uint32 block)
{
   for (VpcBitmapSlot &slot : e->cache) {
      if (slot.block == block) {
         slot.lastUse = ++e->cacheClock;
         return slot.bits;
      }
   }
   return NULL;
}

/* Keeps bits as block's bitmap in the slot used least recently (rule 1). */
void
CacheBitmap(VpcSparseExtent *e, uint32 block, const uint8 *bits)
{
   if (CachedBitmap(e, block) != NULL) {
      return;   /* another request loaded it first */
   }
   VpcBitmapSlot *victim = &e->cache[0];
   for (VpcBitmapSlot &slot : e->cache) {
      if (slot.lastUse < victim->lastUse) {
         victim = &slot;
      }
   }
   victim->block = block;
   victim->lastUse = ++e->cacheClock;
   memcpy(victim->bits, bits, VPC_BITMAP_BYTES);
}

/* TRUE when none of the count entries names a block (0xFFFFFFFF reads the same in both
 * byte orders); a reduction the compiler runs many entries at a time. */
bool
AllUnallocated(const uint32 *entries, uint64 count)
{
   uint32 all = VPC_BLOCK_UNALLOCATED;
   for (uint64 k = 0; k < count; k++) {
      all &= entries[k];
   }
   return all == VPC_BLOCK_UNALLOCATED;
}

/*
 * Reads and judges page page of the table into e->page: an entry pointing into the headers
 * or the table, or one whose block does not end inside the file, is INVALIDDISK (*message
 * says why), and a page that fails is not kept.
 */
DiskLibError
LoadTablePage(VpcSparseExtent *e, uint32 page, const char **message)
{
   const uint32 entries = e->header->maxTableEntries;
   const uint64 tableBytes = (uint64)entries * 4;   /* the table lies inside the file */
   /*
    * The footer copy, the dynamic header and the table itself fill the file up to the
    * table's last sector; a block starting there would read them back as disk data, once
    * per block that names them (gigabytes out of a small file).
    */
   const uint64 firstFree = (VPC_TABLE_OFFSET + tableBytes + VPC_SECTOR_BYTES - 1) /
                            VPC_SECTOR_BYTES;
   const uint64 first = (uint64)page * VPC_TABLE_PAGE_ENTRIES;
   ASSERT(first < entries);
   const uint32 count = (uint32)MIN((uint64)VPC_TABLE_PAGE_ENTRIES, entries - first);
   if (e->page == NULL) {
      e->page = (uint32 *)Util_SafeMalloc(VPC_TABLE_PAGE_ENTRIES * sizeof *e->page);
   }
   e->pageIndex = page;
   DiskLibError err = VpcUtil_SyncIO(e->aio, (uint64)count * 4, 0, e->page,
                                     VPC_TABLE_OFFSET + first * 4);
   *message = "Failed to read the block allocation table.";
   /* A page naming no block (most of a large, sparsely used disk) has nothing to judge. */
   const bool empty = !DISKLIB_FAILED(err) && AllUnallocated(e->page, count);
   for (uint32 k = 0; k < count && !empty && !DISKLIB_FAILED(err); k++) {
      const uint32 sector = VpcBE32((const uint8 *)&e->page[k]);
      /* The bitmap sector, then the block's data: 64-bit, so no entry wraps around. */
      const uint64 blockEnd =
         ((uint64)sector + 1 + e->sectorsPerBlock) * VPC_SECTOR_BYTES;
      if (sector != VPC_BLOCK_UNALLOCATED && sector < firstFree) {
         Log(LGPFX "\"%s\" : block %u at sector %u overlaps the headers or the "
             "block table.\n", e->path, (uint32)(first + k), sector);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         *message = "A block overlaps the disk's headers or its block table.";
      } else if (sector != VPC_BLOCK_UNALLOCATED && blockEnd > e->fileBytes) {
         Log(LGPFX "\"%s\" : block %u at sector %u ends at byte %llu, beyond the end of "
             "the file (%llu bytes).\n", e->path, (uint32)(first + k), sector,
             (unsigned long long)blockEnd, (unsigned long long)e->fileBytes);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         *message = "A block lies beyond the end of the file.";
      }
      e->page[k] = sector;
   }
   for (uint32 k = count; k < VPC_TABLE_PAGE_ENTRIES; k++) {
      e->page[k] = VPC_BLOCK_UNALLOCATED;
   }
   if (DISKLIB_FAILED(err)) {
      free(e->page);
      e->page = NULL;
   }
   return err;
}

/* The sector of block's bitmap (VPC_BLOCK_UNALLOCATED for none), reading its page if needed. */
DiskLibError
BitmapSector(VpcSparseExtent *e, uint32 block, uint32 *sector)
{
   const uint32 page = block / VPC_TABLE_PAGE_ENTRIES;
   *sector = VPC_BLOCK_UNALLOCATED;
   if (!e->pageUsed[page]) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   if (e->page == NULL || e->pageIndex != page) {
      const char *message = "";
      DiskLibError err = LoadTablePage(e, page, &message);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "\"%s\" : failed to read the table's entry of block %u (%d): %s\n",
             e->path != NULL ? e->path : "", block, (int)err, message);
         return err;
      }
   }
   *sector = e->page[block % VPC_TABLE_PAGE_ENTRIES];
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

/*
 * Sectors, at most limit, from the first one of the absent block's part toBlockEnd on until
 * the next block that is allocated (or whose entry cannot be read, which its own run
 * reports): blocks absent in a row make one run, so an empty disk of a million blocks is
 * one run, not a million. Pages of the table that name no block are passed over whole.
 */
uint64
AbsentSectors(VpcSparseExtent *e, uint32 block, uint64 toBlockEnd, uint64 limit)
{
   uint64 sectors = toBlockEnd;
   uint32 next = block + 1;
   while (sectors < limit && next < e->numBlocks) {
      const uint32 page = next / VPC_TABLE_PAGE_ENTRIES;
      if (!e->pageUsed[page]) {
         const uint32 pageEnd = (uint32)MIN((uint64)(page + 1) * VPC_TABLE_PAGE_ENTRIES,
                                            (uint64)e->numBlocks);
         sectors += (uint64)(pageEnd - next) * e->sectorsPerBlock;
         next = pageEnd;
         continue;
      }
      uint32 bitmapSector = 0;
      if (DISKLIB_FAILED(BitmapSector(e, next, &bitmapSector)) ||
          bitmapSector != VPC_BLOCK_UNALLOCATED) {
         break;
      }
      sectors += e->sectorsPerBlock;
      next++;
   }
   return MIN(sectors, limit);
}

/* Completes run, which nothing was queued for, with err, and frees it. */
void
FailRun(IOVector *run, DiskLibCompletion *completion, DiskLibError err)
{
   const uint64 bytes = run->numBytes;
   IOV_Free(run);
   DiskLink_CompleteIO(completion, bytes, err);
}

/* A run whose block's bitmap is on its way. */
struct PendingRun {
   DiskLibObject *chain;
   DiskLibObject *link;
   VpcSparseExtent *extent;
   IOVector *run;
   DiskLibCompletion *completion;
   struct DiskChainOverride *override;
   uint32 block;
   Bool fillReadCache;
   uint8 bitmap[VPC_BITMAP_BYTES];
};

Bool
BitSet(const uint8 *bitmap, uint32 sector)
{
   return (bitmap[sector / 8] & (0x80u >> (sector % 8))) != 0;
}

Bool
HoldsNoBuffer(const IOVector *v)
{
   return v->numEntries > 0 && v->entries[0].iov_base == IOV_NO_BUFFER;
}

/*
 * Rule 4: forwards run, which lies in one block whose bitmap is given, and frees it. The
 * forwards may read other blocks and push this one's bitmap out of the cache, so the walk
 * uses a copy.
 */
void
ForwardBitmapRuns(VpcSparseExtent *e, DiskLibObject *link, DiskLibObject *chain, IOVector *run,
                  DiskLibCompletion *completion, struct DiskChainOverride *override,
                  Bool fillReadCache, const uint8 *blockBitmap)
{
   uint8 bitmap[VPC_BITMAP_BYTES];
   memcpy(bitmap, blockBitmap, sizeof bitmap);
   while (run->numSectors > 0) {
      const uint32 first = (uint32)(run->startSector % e->sectorsPerBlock);
      const Bool set = BitSet(bitmap, first);
      uint64 n = 1;
      while (n < run->numSectors && BitSet(bitmap, first + (uint32)n) == set) {
         n++;
      }
      IOVector *part = IOV_Split(run, n, VPC_SECTOR_BYTES);
      DiskLibError err = DiskLinkForwardRun(link, chain, &e->head, part, completion,
                                            set ? DISKRUN_PRESENT : DISKRUN_ZERO, override,
                                            fillReadCache);
      ASSERT(DISKLIB_IS_ASYNC(err));
   }
   IOV_Free(run);
}

/* Hands on run, which lies in one allocated block whose bitmap is given, and frees it. */
void
ForwardBlockRun(VpcSparseExtent *e, DiskLibObject *link, DiskLibObject *chain, IOVector *run,
                DiskLibCompletion *completion, struct DiskChainOverride *override,
                Bool fillReadCache, const uint8 *bitmap)
{
   if (HoldsNoBuffer(run)) {
      ForwardBitmapRuns(e, link, chain, run, completion, override, fillReadCache, bitmap);
      return;
   }
   DiskLibError err = DiskLinkForwardRun(link, chain, &e->head, run, completion,
                                         DISKRUN_PRESENT, override, fillReadCache);
   ASSERT(DISKLIB_IS_ASYNC(err));
}

void
BitmapLoaded(void *data, void *tag, uint64 bytesTransferred, AIOMgrError result)
{
   (void)tag;
   PendingRun *p = (PendingRun *)data;
   VpcSparseExtent *e = p->extent;
   if (AIOMGR_ERROR_IS_SUCCESS(result) && bytesTransferred != VPC_BITMAP_BYTES) {
      result = AIOMGR_ERROR_EOF;
   }
   if (!AIOMGR_ERROR_IS_SUCCESS(result)) {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      Log(LGPFX "\"%s\" : failed to load sector map cache entry %u.\n",
          e->path != NULL ? e->path : "", p->block);
      FailRun(p->run, p->completion, DiskLib_MakeErrorFromAIO(result));
      free(p);
      return;
   }
   CacheBitmap(e, p->block, p->bitmap);
   ForwardBlockRun(e, p->link, p->chain, p->run, p->completion, p->override,
                   p->fillReadCache, p->bitmap);
   free(p);
}

/*
 * Step 3 of RWv: hands every run of request on and frees the emptied request. A run waiting
 * for its bitmap goes on from BitmapLoaded.
 */
void
ForwardRuns(VpcSparseExtent *e, DiskLibObject *link, DiskLibObject *chain, IOVector *request,
            DiskLibCompletion *completion, struct DiskChainOverride *override,
            Bool fillReadCache)
{
   while (request->numSectors > 0) {
      uint64 sector = request->startSector;
      uint64 toBlockEnd = e->sectorsPerBlock - sector % e->sectorsPerBlock;
      const uint32 block = BlockIndex(e, sector);
      uint32 bitmapSector = VPC_BLOCK_UNALLOCATED;
      DiskLibError lookup = BitmapSector(e, block, &bitmapSector);
      if (DISKLIB_FAILED(lookup)) {
         FailRun(IOV_Split(request, MIN(toBlockEnd, request->numSectors), VPC_SECTOR_BYTES),
                 completion, lookup);
         continue;
      }
      if (bitmapSector == VPC_BLOCK_UNALLOCATED) {
         uint64 sectors = AbsentSectors(e, block, toBlockEnd, request->numSectors);
         IOVector *run = IOV_Split(request, sectors, VPC_SECTOR_BYTES);
         DiskLibError err = DiskLinkForwardRun(link, chain, &e->head, run, completion,
                                               DISKRUN_ABSENT, override, fillReadCache);
         ASSERT(DISKLIB_IS_ASYNC(err));
         continue;
      }
      IOVector *run = IOV_Split(request, MIN(toBlockEnd, request->numSectors),
                                VPC_SECTOR_BYTES);
      const uint8 *bitmap = CachedBitmap(e, block);
      if (bitmap != NULL) {
         ForwardBlockRun(e, link, chain, run, completion, override, fillReadCache, bitmap);
         continue;
      }
      ASSERT(link != NULL && chain != NULL);
      PendingRun *p = (PendingRun *)Util_SafeCalloc(1, sizeof *p);
      *p = {chain, link, e, run, completion, override, block, fillReadCache, {}};
      struct iovec entry = {p->bitmap, VPC_BITMAP_BYTES};
      AIOMgrError err = AIOMgr_Queue(e->aio, &entry, 1, 0,
                                     (uint64)bitmapSector * VPC_SECTOR_BYTES, VPC_BITMAP_BYTES,
                                     NULL, BitmapLoaded, p);
      ASSERT(AIOMGR_ERROR_CLASS(err) == AIOMGR_ERROR_ASYNC);
   }
   IOV_Free(request);
}

/* One queued data read inside a block. */
struct DataRead {
   VpcSparseExtent *extent;
   IOVector *piece;
   DiskLibCompletion *completion;
   DiskLibCompletion inner;
   uint8 bitmap[VPC_BITMAP_BYTES];   /* the block's, copied when the read was queued */
};

void
ReadDone(void *data, DiskLibError result)
{
   DataRead *r = (DataRead *)data;
   ASSERT(r != NULL && !DISKLIB_IS_ASYNC(result));
   IOVector *piece = r->piece;
   if (!DISKLIB_FAILED(result)) {
      const uint8 *bitmap = r->bitmap;
      uint32 first = (uint32)(piece->startSector % r->extent->sectorsPerBlock);
      for (uint64 k = 0; k < piece->numSectors; k++) {
         uint32 s = first + (uint32)k;
         if (!BitSet(bitmap, s)) {
            /* Copied by offset, so entries of any length are covered (rule 3). */
            (void)IOV_WriteBufToIovAt(DiskLibZeroBuffer(), VPC_SECTOR_BYTES, piece->entries,
                                      piece->numEntries, (size_t)(k * VPC_SECTOR_BYTES));
         }
      }
   }
   uint64 bytes = piece->numBytes;
   DiskLibCompletion *completion = r->completion;
   IOV_Free(piece);
   free(r);
   DiskLink_CompleteIO(completion, bytes, result);
}

/* Reads the whole table once, judging every entry and noting the pages that name a block. */
DiskLibError
LoadBlockTable(VpcSparseExtent *e, const char **message)
{
   const uint32 entries = e->header->maxTableEntries;
   const uint64 blocks = (e->capacity + e->sectorsPerBlock - 1) / e->sectorsPerBlock;
   /* The header check made the table cover the capacity; it may reach far beyond it. */
   ASSERT(blocks <= entries);
   e->numBlocks = (uint32)blocks;
   const uint32 pages = (uint32)(((uint64)entries + VPC_TABLE_PAGE_ENTRIES - 1) /
                                 VPC_TABLE_PAGE_ENTRIES);
   e->pageUsed = (uint8 *)Util_SafeCalloc(pages, 1);
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   for (uint32 page = 0; page < pages; page++) {
      err = LoadTablePage(e, page, message);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      /* Entries past the capacity are judged, never looked up. */
      const uint64 first = (uint64)page * VPC_TABLE_PAGE_ENTRIES;
      const uint64 ofCapacity = e->numBlocks > first ? e->numBlocks - first : 0;
      e->pageUsed[page] =
         !AllUnallocated(e->page, MIN(ofCapacity, (uint64)VPC_TABLE_PAGE_ENTRIES));
   }
   return err;
}

} // namespace

void
VpcSparse_DecodeHeader(const uint8 *bytes, VpcSparseHeader *header)
{
   ASSERT(bytes != NULL && header != NULL);
   Vpc_DecodeFooter(bytes, &header->footer);
   const uint8 *dyn = bytes + VPC_DYNAMIC_HEADER_OFFSET;
   header->sparseCookieOk =
      memcmp(dyn + VPC_DYN_OFF_COOKIE, VPC_SPARSE_COOKIE, strlen(VPC_SPARSE_COOKIE)) == 0;
   header->tableOffset = VpcBE64(dyn + VPC_DYN_OFF_TABLE_OFFSET);
   header->maxTableEntries = VpcBE32(dyn + VPC_DYN_OFF_MAX_TABLE_ENTRIES);
   header->blockSize = VpcBE32(dyn + VPC_DYN_OFF_BLOCK_SIZE);
}

Bool
VpcSparse_IsDynamic(const VpcSparseHeader *header)
{
   ASSERT(header != NULL);
   return header->footer.diskType == VPC_DISK_TYPE_DYNAMIC && header->footer.cookieOk &&
          header->sparseCookieOk;
}

DiskLibError
VpcSparse_ValidateHeader(const VpcSparseHeader *h, uint64 fileBytes, const char **reason)
{
   ASSERT(h != NULL && reason != NULL);
   const DiskLibError invalid = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   if (h->footer.dataOffset != VPC_DYNAMIC_HEADER_OFFSET) {
      *reason = "The footer's data offset is not 512.";
   } else if (h->tableOffset != VPC_TABLE_OFFSET) {
      *reason = "The dynamic header's table offset is not 1536.";
   } else if (h->blockSize != VPC_BLOCK_BYTES) {
      *reason = "The dynamic header's block size is not 2 MB.";
   } else if (h->maxTableEntries == 0) {
      *reason = "The dynamic header's max table entries is 0.";
   } else if ((uint64)h->maxTableEntries * VPC_BLOCK_BYTES < h->footer.currentSize) {
      *reason = "The block allocation table does not cover the footer's current size.";
   } else if ((uint64)VPC_TABLE_OFFSET + (uint64)h->maxTableEntries * 4 > fileBytes) {
      *reason = "The block allocation table reaches beyond the end of the file.";
   } else {
      *reason = "";
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   return invalid;
}

DiskLibError
VpcSparse_LoadHeader(AIOMgrHandle *aio, VpcSparseHeader **header)
{
   ASSERT(aio != NULL && header != NULL);
   *header = NULL;
   uint64 size = 0;
   AIOMgrError aioErr = AIOMgr_GetSize(aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   if (size < VPC_DYNAMIC_HEADER_BYTES) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   uint8 *bytes = (uint8 *)Util_SafeCalloc(1, VPC_DYNAMIC_HEADER_BYTES);
   DiskLibError err = VpcUtil_SyncIO(aio, VPC_DYNAMIC_HEADER_BYTES, 0, bytes, 0);
   if (!DISKLIB_FAILED(err)) {
      VpcSparseHeader *decoded = (VpcSparseHeader *)Util_SafeCalloc(1, sizeof *decoded);
      VpcSparse_DecodeHeader(bytes, decoded);
      if (VpcSparse_IsDynamic(decoded)) {
         *header = decoded;
      } else {
         free(decoded);
      }
   }
   free(bytes);
   return err;
}

Bool
VpcSparse_Probe(AIOMgrHandle *aio, int *out1, int *out2)
{
   VpcSparseHeader *header = NULL;
   if (DISKLIB_FAILED(VpcSparse_LoadHeader(aio, &header)) || header == NULL) {
      return FALSE;
   }
   free(header);
   if (out1 != NULL) {
      *out1 = 1;
   }
   if (out2 != NULL) {
      *out2 = 1;
   }
   return TRUE;
}

DiskLibError
VpcSparseExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                     const char *baseDirectory, uint32 privSize, uint64 startSector,
                     uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent)
{
   ASSERT(fileInfo != NULL && extent != NULL && privSize >= 1);
   ASSERT(!(flags & DISKLIB_FLAG_LOCK) && dataKey == NULL);
   (void)access;
   (void)startSector;
   (void)numSectors;
   *extent = NULL;

   char *path = NULL;
   AIOMgrHandle *aio = NULL;
   const char *message = "";
   const char *step = "open";
   DiskLibError err = VpcUtil_OpenFile(LGPFX, flags, fileInfo, baseDirectory, &path, &aio,
                                       &message);
   if (DISKLIB_FAILED(err)) {
      if (path == NULL) {
         step = "parse";
      }
      Log(LGPFX "\"%s\" : failed to %s (%d): %s\n", path != NULL ? path : fileInfo, step,
          (int)err, message);
      free(path);
      return err;
   }

   VpcSparseExtent *e = (VpcSparseExtent *)DiskLibObjectAlloc(
      DISKLIB_OBJ_EXTENT, &VpcSparseExtentOps, sizeof(VpcSparseExtent), privSize);
   e->path = path;
   e->baseDirectory = Util_SafeStrdup(baseDirectory != NULL ? baseDirectory : "");
   e->aio = aio;
   e->sectorsPerBlock = VPC_SECTORS_PER_BLOCK;
   for (VpcBitmapSlot &slot : e->cache) {
      slot.block = VPC_BLOCK_UNALLOCATED;
   }

   uint64 fileBytes = 0;
   AIOMgrError aioErr;
   err = VpcSparse_LoadHeader(aio, &e->header);
   if (!DISKLIB_FAILED(err) && e->header == NULL) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      message = "Failed to load header.";
   } else if (!DISKLIB_FAILED(err) &&
              !AIOMGR_ERROR_IS_SUCCESS(aioErr = AIOMgr_GetSize(aio, &fileBytes))) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
      message = "Failed to determine file size.";
   } else if (!DISKLIB_FAILED(err)) {
      err = VpcSparse_ValidateHeader(e->header, fileBytes, &message);
   }
   if (!DISKLIB_FAILED(err)) {
      e->capacity = e->header->footer.currentSize / VPC_SECTOR_BYTES;
      e->fileBytes = fileBytes;
      err = LoadBlockTable(e, &message);
   }
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : failed to %s (%d): %s\n", path, step, (int)err, message);
      (void)VpcSparseExtent_Close(&e->head);
      return err;
   }
   *extent = &e->head;
   return err;
}

DiskLibError
VpcSparseExtent_Close(DiskLibObject *extent)
{
   VpcSparseExtent *e = FromObject(extent);
   if (e->aio != NULL) {
      AIOMgr_Close(e->aio);
   }
   free(e->page);
   free(e->pageUsed);
   free(e->header);
   free(e->path);
   free(e->baseDirectory);
   free(e);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
VpcSparseExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                    IOVector *piece, DiskLibCompletion *completion,
                    struct DiskChainOverride *override, Bool fillReadCache)
{
   VpcSparseExtent *e = FromObject(extent);
   ASSERT(link != NULL && link->kind == DISKLIB_OBJ_LINK);
   ASSERT(chain != NULL && chain->kind == DISKLIB_OBJ_CHAIN);
   ASSERT(piece != NULL && DiskLib_CheckIov(piece) && completion != NULL);
   if (!piece->read) {
      return VpcUtil_RefuseWrite(piece, completion);
   }
   ForwardRuns(e, link, chain, piece, completion, override, fillReadCache);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
VpcSparseExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
                   DiskLibCompletion *completion)
{
   VpcSparseExtent *e = FromObject(extent);
   ASSERT(run != NULL && DiskLib_CheckIov(run) && completion != NULL);
   (void)chain;
   if (!run->read) {
      /* Only writes whose runs the link did not refuse reach here; the file stays as is. */
      DiskLink_CompleteIO(completion, run->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   /* The chain frees run after IO returns, so the pieces are cut from a copy. */
   IOVector *rest = IOV_Duplicate(run);
   while (rest->numSectors > 0) {
      uint64 sector = rest->startSector;
      uint64 toBlockEnd = e->sectorsPerBlock - sector % e->sectorsPerBlock;
      const uint32 block = BlockIndex(e, sector);
      IOVector *piece = IOV_Split(rest, MIN(toBlockEnd, rest->numSectors), VPC_SECTOR_BYTES);
      uint32 bitmapSector = VPC_BLOCK_UNALLOCATED;
      DiskLibError err = BitmapSector(e, block, &bitmapSector);
      if (DISKLIB_FAILED(err)) {
         FailRun(piece, completion, err);
         continue;
      }
      ASSERT(bitmapSector != VPC_BLOCK_UNALLOCATED);
      DataRead *r = (DataRead *)Util_SafeCalloc(1, sizeof *r);
      const uint8 *bitmap = CachedBitmap(e, block);
      if (bitmap == NULL) {
         /* Pushed out since the run was forwarded, by reads its forward led to. */
         err = VpcUtil_SyncIO(e->aio, VPC_BITMAP_BYTES, 0, r->bitmap,
                              (uint64)bitmapSector * VPC_SECTOR_BYTES);
         if (DISKLIB_FAILED(err)) {
            Log(LGPFX "\"%s\" : failed to load sector map cache entry %u.\n",
                e->path != NULL ? e->path : "", block);
            free(r);
            FailRun(piece, completion, err);
            continue;
         }
         CacheBitmap(e, block, r->bitmap);
      } else {
         memcpy(r->bitmap, bitmap, VPC_BITMAP_BYTES);
      }
      r->extent = e;
      r->piece = piece;
      r->completion = completion;
      r->inner.bytesLeft = piece->numBytes;
      r->inner.callback = ReadDone;
      r->inner.callbackData = r;
      uint64 offset = ((uint64)bitmapSector + 1 + sector % e->sectorsPerBlock) *
                      VPC_SECTOR_BYTES;
      DiskLinkSubIO *sub = DiskLinkNewSubIO(&r->inner, piece->numBytes);
      AIOMgrError aioErr = AIOMgr_Queue(e->aio, piece->entries, piece->numEntries, 0, offset,
                                     piece->numBytes, NULL, DiskLink_AIOCompletion, sub);
      ASSERT(AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_ASYNC);
   }
   IOV_Free(rest);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
VpcSparseExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   VpcSparseExtent *e = FromObject(extent);
   ASSERT(info != NULL);
   return VpcUtil_NewInfo(e->path, e->aio, e->capacity, EXTENT_VPCSPARSE, info);
}

DiskLibError
VpcSparseExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info)
{
   VpcUtil_SetPath(&FromObject(extent)->path, info);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
VpcSparseExtent_GetLegacyInfo(DiskLibObject *extent, ExtentLegacyInfo **info)
{
   VpcSparseExtent *e = FromObject(extent);
   ASSERT(info != NULL && e->header != NULL);
   *info = VpcUtil_NewLegacyInfo(e->capacity);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

Bool
VpcSparseExtent_Poll(DiskLibObject *extent)
{
   VpcSparseExtent *e = FromObject(extent);
   return AIOMgr_Poll(e->aio, 0, 0);
}

const ExtentOps VpcSparseExtentOps = {
   "vpcSparse",
   VpcSparseExtent_Open,
   VpcSparseExtent_Close,
   VpcSparseExtent_RWv,
   VpcSparseExtent_IO,
   DoNothing_CheckCreateParams,
   DoNothing_CheckCreateSpace,
   DoNothing_Create,
   DoNothing_MakeDescriptorLine,
   DoNothing_GetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset,
   VpcSparseExtent_GetInfo,
   VpcSparseExtent_SetFileName,
   DoNothing_GetFragmentation,
   DoNothing_Defragment,
   DoNothing_Shrink,
   DoNothing_GetAllocatedSectors,
   DoNothing_Check,
   DoNothing_Repair,
   DoNothing_FreeCheckResult,
   VpcSparseExtent_GetLegacyInfo,
   DoNothing_SetLegacyInfo,
   VpcSparseExtent_Poll,
   DoNothing_IOControl,
   DoNothing_IdleFlush,
   DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

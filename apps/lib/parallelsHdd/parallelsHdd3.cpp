/*
 * Reading a Parallels disk by disk sector.
 *
 * The disk's geometry (the descriptor's, or a single file's header) only says which sectors
 * make up a track; where data lies is found by disk sector. For disk sector s the link that
 * holds it gives r = s - linkStartSector; an expanding image finds cluster r / K of its own
 * cluster size K and the offset r mod K inside it, a plain image reads at byte r * 512. An
 * unallocated cluster reads from the parent image at the same disk sector, else as zeros.
 *
 * A request is served in pieces, each lying inside one cluster (or one plain stretch) of
 * every image it passes through and inside one link of each: a track that spans two
 * clusters, two links or a cluster boundary of a parent is assembled piece by piece. Where
 * K equals the disk's sectors per track and links start on tracks, a track is one piece.
 */
#include "parallelsHddInt.h"

#include <cstring>

#include "log.h"
#include "checks.h"

/* The link of handle's chain that holds sector; the chain's start sectors ascend. */
static ParallelsHddHandle *
ParallelsHddAdjustForSplitDisk(ParallelsHddHandle *handle, uint64 sector)
{
   ParallelsHddHandle *link = handle->linkHint;
   if (link == NULL || link->linkStartSector > sector) {
      link = handle;
   }
   for (; link != NULL; link = link->nextLink) {
      if (link->linkStartSector <= sector && sector <= link->linkEndSector) {
         /* Reads move along the links: the table page of the one left behind goes, so a
          * disk of many links keeps one page per image. */
         if (handle->linkHint != NULL && handle->linkHint != link) {
            ParallelsHddDropTablePage(handle->linkHint);
         }
         handle->linkHint = link;
         return link;
      }
   }
   uint64 cylinderSectors = (uint64)handle->heads * handle->sectorsPerTrack;
   Warning("ParallelsHddAdjustForSplitDisk: Cannot find link for cylinder %llu head %llu\n",
           (unsigned long long)(sector / cylinderSectors),
           (unsigned long long)(sector / handle->sectorsPerTrack % handle->heads));
   return NULL;
}

static ParallelsHddError
ParallelsHddReadTrackByOffset(ParallelsHddHandle *handle, uint64 fileSector, uint32 numSectors,
                              uint8 *buffer)
{
   uint64 offset = fileSector * PARALLELSHDD_SECTOR_SIZE;
   FileIOResult res = FileIO_Pread(&handle->file, buffer,
                                   (size_t)numSectors * PARALLELSHDD_SECTOR_SIZE, offset);
   if (res == FILEIO_SUCCESS) {
      return PARALLELSHDD_SUCCESS;
   }
   Warning("ParallelsHddReadTrackByOffset: Error reading track data: %s\n",
           FileIO_ErrorEnglish(res));
   return res == FILEIO_READ_ERROR_EOF ? PARALLELSHDD_SOURCE_CORRUPT
                                       : PARALLELSHDD_SOURCE_READ_ERROR;
}

/*
 * Finds the first piece of up to numSectors sectors at disk sector sector: *done sectors
 * (at least 1) that one image holds (*holder, its file sector *fileSector), or that no
 * image holds (*holder NULL). Parents are followed in a loop, so a long snapshot chain
 * costs no stack.
 */
static ParallelsHddError
ParallelsHddFindPiece(ParallelsHddHandle *handle, uint64 sector, uint32 numSectors,
                      ParallelsHddHandle **holder, uint64 *fileSector, uint32 *done)
{
   *holder = NULL;
   uint64 limit = numSectors;
   for (ParallelsHddHandle *image = handle; image != NULL; image = image->parent) {
      ParallelsHddHandle *link = image;
      uint64 relative = sector;
      if (image->isLink) {
         link = ParallelsHddAdjustForSplitDisk(image, sector);
         if (link == NULL) {
            return PARALLELSHDD_SOURCE_CORRUPT;
         }
         relative = sector - link->linkStartSector;
         limit = MIN(limit, (uint64)link->linkEndSector - sector + 1);
      }

      if (link->diskType == PARALLELSHDD_TYPE_PLAIN) {
         *done = (uint32)limit;
         *holder = link;
         *fileSector = relative;
         return PARALLELSHDD_SUCCESS;
      }

      const uint32 cluster = link->clusterSectors;
      uint64 index = relative / cluster;
      uint64 within = relative % cluster;
      limit = MIN(limit, cluster - within);
      uint32 entry = 0;
      ParallelsHddError err = ParallelsHddTableEntry(link, index, &entry);
      if (!ParallelsHdd_Success(err)) {
         return err;
      }
      if (entry != 0) {
         *done = (uint32)limit;
         *holder = link;
         *fileSector = (uint64)entry + within;
         return PARALLELSHDD_SUCCESS;
      }
      /* An unallocated cluster falls through to the parent, at the same disk sector. */
      image = link;
   }
   *done = (uint32)limit;
   return PARALLELSHDD_SUCCESS;
}

/* Reads the first piece as ParallelsHddFindPiece finds it; a piece no image holds is
 * zeros (*allocated FALSE). */
static ParallelsHddError
ParallelsHddReadPiece(ParallelsHddHandle *handle, uint64 sector, uint32 numSectors,
                      uint8 *buffer, uint32 *done, Bool *allocated)
{
   ParallelsHddHandle *holder = NULL;
   uint64 fileSector = 0;
   ParallelsHddError err =
      ParallelsHddFindPiece(handle, sector, numSectors, &holder, &fileSector, done);
   if (!ParallelsHdd_Success(err)) {
      return err;
   }
   *allocated = holder != NULL;
   if (holder != NULL) {
      return ParallelsHddReadTrackByOffset(holder, fileSector, *done, buffer);
   }
   memset(buffer, 0, (size_t)*done * PARALLELSHDD_SECTOR_SIZE);
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParallelsHddCountAllocated(ParallelsHddHandle *handle, uint64 sector, uint64 numSectors,
                           uint64 *allocatedSectors)
{
   ASSERT(handle != NULL && allocatedSectors != NULL);
   *allocatedSectors = 0;
   while (numSectors > 0) {
      ParallelsHddHandle *holder = NULL;
      uint64 fileSector = 0;
      uint32 done = 0;
      ParallelsHddError err = ParallelsHddFindPiece(
         handle, sector, (uint32)MIN(numSectors, (uint64)UINT32_MAX), &holder, &fileSector,
         &done);
      if (!ParallelsHdd_Success(err)) {
         return err;
      }
      ASSERT(done >= 1 && done <= numSectors);
      if (holder != NULL) {
         *allocatedSectors += done;
      }
      sector += done;
      numSectors -= done;
   }
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParallelsHddReadSectors(ParallelsHddHandle *handle, uint64 sector, uint32 numSectors,
                        uint8 *buffer, uint32 *allocatedSectors)
{
   ASSERT(handle != NULL && buffer != NULL && allocatedSectors != NULL);
   *allocatedSectors = 0;
   while (numSectors > 0) {
      uint32 done = 0;
      Bool allocated = FALSE;
      ParallelsHddError err =
         ParallelsHddReadPiece(handle, sector, numSectors, buffer, &done, &allocated);
      if (!ParallelsHdd_Success(err)) {
         return err;
      }
      ASSERT(done >= 1 && done <= numSectors);
      if (allocated) {
         *allocatedSectors += done;
      }
      sector += done;
      numSectors -= done;
      buffer += (size_t)done * PARALLELSHDD_SECTOR_SIZE;
   }
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParallelsHddReadTrackAt(ParallelsHddHandle *handle, uint64 sector, uint32 numSectors,
                        uint8 *buffer, Bool *allocated)
{
   ASSERT(handle != NULL && buffer != NULL && allocated != NULL);
   ASSERT(numSectors >= 1 && numSectors <= handle->sectorsPerTrack);
   uint32 allocatedSectors = 0;
   ParallelsHddError err =
      ParallelsHddReadSectors(handle, sector, numSectors, buffer, &allocatedSectors);
   *allocated = allocatedSectors > 0;
   return err;
}

static ParallelsHddError
ParallelsHddReadTrack(ParallelsHddHandle *handle, uint32 cylinder, uint32 head, uint8 *buffer,
                      size_t bufferSize, Bool *allocated)
{
   ASSERT(handle != NULL);
   ASSERT(buffer != NULL);
   ASSERT(allocated != NULL);
   ASSERT(bufferSize >= (size_t)handle->sectorsPerTrack * PARALLELSHDD_SECTOR_SIZE);
   ASSERT(cylinder < handle->cylinders && head < handle->heads);

   uint64 sector = ((uint64)cylinder * handle->heads + head) * handle->sectorsPerTrack;
   return ParallelsHddReadTrackAt(handle, sector, handle->sectorsPerTrack, buffer, allocated);
}

ParallelsHddError
ParallelsHddReadTrackPlain(ParallelsHddHandle *handle, uint32 cylinder, uint32 head,
                           uint8 *buffer, size_t bufferSize, Bool *allocated)
{
   return ParallelsHddReadTrack(handle, cylinder, head, buffer, bufferSize, allocated);
}

ParallelsHddError
ParallelsHddReadTrackExpanding(ParallelsHddHandle *handle, uint32 cylinder, uint32 head,
                               uint8 *buffer, size_t bufferSize, Bool *allocated)
{
   return ParallelsHddReadTrack(handle, cylinder, head, buffer, bufferSize, allocated);
}

/*
 * Reading a Parallels disk one track at a time.
 *
 * A track is located by its first disk sector. Links of a descriptor disk start on track
 * boundaries and share the disk's track size (both checked when they are built), so within
 * a link the track is (sector - link start) / sectors per track whatever the link's own head
 * count, and a parent image is read at the same disk sector.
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
         handle->linkHint = link;
         return link;
      }
   }
   uint64 trackSectors = (uint64)handle->heads * handle->sectorsPerTrack;
   Warning("ParallelsHddAdjustForSplitDisk: Cannot find link for cylinder %llu head %llu\n",
           (unsigned long long)(sector / trackSectors),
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

ParallelsHddError
ParallelsHddReadTrackAt(ParallelsHddHandle *handle, uint64 sector, uint32 numSectors,
                        uint8 *buffer, Bool *allocated)
{
   ASSERT(handle != NULL && buffer != NULL && allocated != NULL);
   ASSERT(numSectors >= 1 && numSectors <= handle->sectorsPerTrack);
   ASSERT(sector % handle->sectorsPerTrack == 0);

   /* Parents are followed in a loop: a long snapshot chain costs no stack. */
   for (ParallelsHddHandle *image = handle; image != NULL; image = image->parent) {
      ParallelsHddHandle *link = image;
      uint64 relative = sector;
      if (image->isLink) {
         link = ParallelsHddAdjustForSplitDisk(image, sector);
         if (link == NULL) {
            return PARALLELSHDD_SOURCE_CORRUPT;
         }
         relative = sector - link->linkStartSector;
      }

      if (link->diskType == PARALLELSHDD_TYPE_PLAIN) {
         *allocated = TRUE;
         return ParallelsHddReadTrackByOffset(link, relative, numSectors, buffer);
      }

      uint64 track = relative / link->sectorsPerTrack;
      if (track >= link->bitmapLength / 4) {
         Warning("ParallelsHddReadTrack: track %llu is past the bitmap of %u entries\n",
                 (unsigned long long)track, link->bitmapLength / 4);
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      uint32 entry = link->bitmap[track];
      if (entry != 0) {
         *allocated = TRUE;
         return ParallelsHddReadTrackByOffset(link, entry, numSectors, buffer);
      }
      /* An unallocated track falls through to the parent, as the parent sees it. */
      if (link->parent == NULL) {
         break;
      }
      image = link;
   }
   memset(buffer, 0, (size_t)numSectors * PARALLELSHDD_SECTOR_SIZE);
   *allocated = FALSE;
   return PARALLELSHDD_SUCCESS;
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

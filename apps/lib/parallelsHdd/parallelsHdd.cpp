/*
 * Opening and closing Parallels disks: the kind of a single file, its header and bitmap,
 * the size on disk, and the handle's ownership.
 *
 * Ownership: a handle counts its owners (refCount). The opener owns the top handle; every
 * handle owns its following links and holds one count on its parent, so the links of one
 * image share the parent and the last of them to go frees it.
 */
#include "parallelsHddInt.h"

#include <cstdlib>
#include <cstring>

#include "file.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

static const char expandingMagic[] = "WithoutFreeSpace";
static const char extendedMagic[] = "WithouFreSpacExt";
static_assert(sizeof(expandingMagic) == 16 + 1 && sizeof(extendedMagic) == 16 + 1,
              "magics are 16 bytes without terminator");

/* Plain disks: the fixed geometry of a raw image. */
static const uint32 plainHeads = 16;
static const uint32 plainSectorsPerTrack = 63;

static uint32
LE32(const uint8 *p)
{
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

static ParallelsHddHeader
DecodeHeader(const uint8 bytes[PARALLELSHDD_HEADER_SIZE])
{
   ParallelsHddHeader header;
   memcpy(header.magic, bytes, sizeof header.magic);
   header.version = LE32(bytes + 16);
   header.heads = LE32(bytes + 20);
   header.cylinders = LE32(bytes + 24);
   header.sectorsPerTrack = LE32(bytes + 28);
   header.bitmapEntries = LE32(bytes + 32);
   header.totalSectors = LE32(bytes + 36);
   return header;
}

ParallelsHddHandle *
ParallelsHddNewHandle(void)
{
   ParallelsHddHandle *handle =
      static_cast<ParallelsHddHandle *>(Util_SafeCalloc(1, sizeof *handle));
   FileIO_Invalidate(&handle->file);
   handle->refCount = 1;
   return handle;
}

static ParallelsHddError ParallelsHddFinalizeOpenExpanding(ParallelsHddHandle *handle,
                                                           const ParallelsHddHeader &header);

/*
 * Reads the 40 header bytes. A file too short for them, or without the magic, is plain.
 * The magic with another version, or the newer magic, is refused: converting such a file
 * as a raw image would turn its header and tables into disk data.
 */
static ParallelsHddError
ParallelsHddDetermineDiskType(ParallelsHddHandle *handle, ParallelsHddHeader *header,
                              int32 *diskType)
{
   uint8 bytes[PARALLELSHDD_HEADER_SIZE];
   FileIOResult res = FileIO_Pread(&handle->file, bytes, sizeof bytes, 0);
   if (res == FILEIO_READ_ERROR_EOF) {
      *diskType = PARALLELSHDD_TYPE_PLAIN;
      return PARALLELSHDD_SUCCESS;
   }
   if (res != FILEIO_SUCCESS) {
      Warning("ParallelsHddDetermineDiskType: Error reading HDD header: %s\n",
              FileIO_ErrorEnglish(res));
      return PARALLELSHDD_SOURCE_READ_ERROR;
   }
   *header = DecodeHeader(bytes);
   if (memcmp(header->magic, extendedMagic, sizeof header->magic) == 0) {
      Warning("ParallelsHddDetermineDiskType: newer image format %s, not read\n", extendedMagic);
      return PARALLELSHDD_UNKNOWN_DISK_KIND;
   }
   if (memcmp(header->magic, expandingMagic, sizeof header->magic) != 0) {
      *diskType = PARALLELSHDD_TYPE_PLAIN;
      return PARALLELSHDD_SUCCESS;
   }
   if (header->version != 2) {
      Warning("ParallelsHddDetermineDiskType: Unexpected HDD version: %u\n", header->version);
      return PARALLELSHDD_UNKNOWN_DISK_KIND;
   }
   *diskType = PARALLELSHDD_TYPE_EXPANDING;
   return PARALLELSHDD_SUCCESS;
}

static ParallelsHddError
ParallelsHddFinalizeOpenPlain(ParallelsHddHandle *handle)
{
   int64 size = FileIO_GetSize(&handle->file);
   if (size < 0) {
      Warning("ParallelsHddFinalizeOpenPlain: Failed to get file size\n");
      return PARALLELSHDD_SOURCE_READ_ERROR;
   }
   if (size % PARALLELSHDD_SECTOR_SIZE != 0) {
      Warning("ParallelsHddFinalizeOpenPlain: file size is not a multiple of sector size\n");
   }
   uint64 cylinders = (uint64)size / (plainHeads * plainSectorsPerTrack * PARALLELSHDD_SECTOR_SIZE);
   if (cylinders > 0xFFFFFFFFull) {
      Warning("ParallelsHddFinalizeOpenPlain: file size %lld gives too many cylinders\n",
              (long long)size);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   handle->diskType = PARALLELSHDD_TYPE_PLAIN;
   handle->cylinders = (uint32)cylinders;
   handle->heads = plainHeads;
   handle->sectorsPerTrack = plainSectorsPerTrack;
   handle->sectorSize = PARALLELSHDD_SECTOR_SIZE;
   handle->capacity = (uint64)size;
   handle->readTrack = ParallelsHddReadTrackPlain;
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParallelsHddOpenImageFile(ParallelsHddHandle *handle, const char *fileName)
{
   FileIOResult res = FileIO_Open(&handle->file, fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (res != FILEIO_SUCCESS || !FileIO_IsRegularFile(&handle->file)) {
      Warning("ParallelsHdd_Open: Error opening file '%s': %s\n", fileName,
              res != FILEIO_SUCCESS ? FileIO_ErrorEnglish(res) : "not a regular file");
      return PARALLELSHDD_SOURCE_OPEN_FAILED;
   }
   ParallelsHddHeader header;
   int32 diskType = PARALLELSHDD_TYPE_PLAIN;
   ParallelsHddError err = ParallelsHddDetermineDiskType(handle, &header, &diskType);
   if (!ParallelsHdd_Success(err)) {
      return err;
   }
   return diskType == PARALLELSHDD_TYPE_EXPANDING
             ? ParallelsHddFinalizeOpenExpanding(handle, header)
             : ParallelsHddFinalizeOpenPlain(handle);
}

/*
 * A folder is always a descriptor disk, whatever its name; a file is examined by its bytes.
 * The size on disk is taken last, once every file of the disk is open, so that it counts
 * exactly the files the handle reads (links and parents included). Whatever fails, the
 * handle made so far is closed here and the caller gets NULL.
 */
ParallelsHddError
ParallelsHdd_Open(const char *path, ParallelsHddHandle **handle)
{
   ASSERT(path != NULL);
   ASSERT(handle != NULL);
   ParallelsHddRefusal refusal;
   return ParallelsHdd_OpenExplained(path, handle, &refusal);
}

ParallelsHddError
ParallelsHdd_OpenExplained(const char *path, ParallelsHddHandle **handle,
                           ParallelsHddRefusal *refusal)
{
   ASSERT(path != NULL);
   ASSERT(handle != NULL);
   ASSERT(refusal != NULL);
   *handle = NULL;
   refusal->reason = PARALLELSHDD_REFUSED_NONE;
   refusal->text[0] = '\0';

   Log("ParallelsHdd: Opening %s\n", path);
   ParallelsHddHandle *opened = NULL;
   ParallelsHddError err;
   if (File_IsDirectory(path)) {
      err = ParallelsHddOpenDescriptor(path, &opened, refusal);
   } else {
      opened = ParallelsHddNewHandle();
      err = ParallelsHddOpenImageFile(opened, path);
   }
   if (ParallelsHdd_Success(err)) {
      err = ParallelsHddGetSizeOnDisk(opened, &opened->sizeOnDisk);
   }

   if (ParallelsHdd_Success(err)) {
      Log("ParallelsHdd: Successfully opened %s\n", path);
      *handle = opened;
   } else {
      ParallelsHdd_Close(opened);
      Log("ParallelsHdd: Unable to open %s, error %d\n", path, err);
   }
   return err;
}

ParallelsHddError
ParallelsHddGetSizeOnDisk(ParallelsHddHandle *handle, uint64 *size)
{
   uint64 total = 0;
   /* Parents form a chain without cycles (checked when the links were built). */
   for (ParallelsHddHandle *image = handle; image != NULL; image = image->parent) {
      for (ParallelsHddHandle *link = image; link != NULL; link = link->nextLink) {
         int64 linkSize = FileIO_GetSize(&link->file);
         if (linkSize < 0) {
            Warning("ParallelsHddGetSizeOnDisk: error computing size of a link\n");
            return PARALLELSHDD_SOURCE_READ_ERROR;
         }
         total += (uint64)linkSize;
      }
   }
   *size = total;
   return PARALLELSHDD_SUCCESS;
}

void
ParallelsHdd_GetInfo(const ParallelsHddHandle *handle, ParallelsHddInfo *info)
{
   ASSERT(handle != NULL);
   ASSERT(info != NULL);
   info->isLink = handle->isLink;
   info->diskType = handle->diskType;
   info->cylinders = handle->cylinders;
   info->heads = handle->heads;
   info->sectorsPerTrack = handle->sectorsPerTrack;
   info->sectorSize = handle->sectorSize;
   info->capacity = handle->capacity;
   info->sizeOnDisk = handle->sizeOnDisk;
}

void
ParallelsHdd_Close(ParallelsHddHandle *handle)
{
   /* Iterative along the links, so a disk of many links cannot exhaust the stack. */
   while (handle != NULL) {
      ASSERT(handle->refCount > 0);
      if (--handle->refCount > 0) {
         return;
      }
      if (FileIO_IsValid(&handle->file)) {
         (void)FileIO_Close(&handle->file);
      }
      free(handle->tablePage);
      free(handle->tablePageUsed);
      free(handle->fileName);
      ParallelsHdd_Close(handle->parent);
      ParallelsHddHandle *next = handle->nextLink;
      free(handle);
      handle = next;
   }
}

/*
 * Reads page page of handle's cluster table into handle->tablePage (allocated on first
 * use), decoding the little-endian entries; the part of the last page past the table reads
 * as unallocated (it is never looked up: lookups stop at the table's end).
 */
static ParallelsHddError
ParallelsHddLoadTablePage(ParallelsHddHandle *handle, uint32 page)
{
   const char *fn = "ParallelsHddLoadTablePage";
   if (handle->tablePage == NULL) {
      handle->tablePage = static_cast<uint32 *>(
         malloc(PARALLELSHDD_TABLE_PAGE_ENTRIES * sizeof *handle->tablePage));
      if (handle->tablePage == NULL) {
         Warning("%s: Cannot alloc a page of the table\n", fn);
         return PARALLELSHDD_NO_MEMORY;
      }
   }
   const uint32 entries = handle->bitmapLength / 4;
   const uint64 first = (uint64)page * PARALLELSHDD_TABLE_PAGE_ENTRIES;
   ASSERT(first < entries);
   const uint32 count = (uint32)MIN((uint64)PARALLELSHDD_TABLE_PAGE_ENTRIES, entries - first);
   uint8 *raw = reinterpret_cast<uint8 *>(handle->tablePage);
   FileIOResult res = FileIO_Pread(&handle->file, raw, (size_t)count * 4,
                                   PARALLELSHDD_BITMAP_OFFSET + first * 4);
   if (res != FILEIO_SUCCESS) {
      /* Not kept: a half-read page must not answer a later lookup. */
      free(handle->tablePage);
      handle->tablePage = NULL;
      Warning("%s: Error reading HDD bitmap: %s\n", fn, FileIO_ErrorEnglish(res));
      return PARALLELSHDD_SOURCE_READ_ERROR;
   }
   /* Decoded in place, front to back: entry i only overwrites the bytes it came from. */
   for (uint32 i = 0; i < count; i++) {
      handle->tablePage[i] = LE32(raw + 4 * i);
   }
   for (uint32 i = count; i < PARALLELSHDD_TABLE_PAGE_ENTRIES; i++) {
      handle->tablePage[i] = 0;
   }
   handle->tablePageIndex = page;
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParallelsHddTableEntry(ParallelsHddHandle *handle, uint64 index, uint32 *entry)
{
   if (index >= handle->bitmapLength / 4) {
      Warning("ParallelsHddReadTrack: cluster %llu is past the bitmap of %u entries\n",
              (unsigned long long)index, handle->bitmapLength / 4);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   const uint32 page = (uint32)(index / PARALLELSHDD_TABLE_PAGE_ENTRIES);
   if (!handle->tablePageUsed[page]) {
      *entry = 0;
      return PARALLELSHDD_SUCCESS;
   }
   if (handle->tablePage == NULL || handle->tablePageIndex != page) {
      ParallelsHddError err = ParallelsHddLoadTablePage(handle, page);
      if (!ParallelsHdd_Success(err)) {
         return err;
      }
   }
   *entry = handle->tablePage[index % PARALLELSHDD_TABLE_PAGE_ENTRIES];
   return PARALLELSHDD_SUCCESS;
}

void
ParallelsHddDropTablePage(ParallelsHddHandle *handle)
{
   free(handle->tablePage);
   handle->tablePage = NULL;
}

/*
 * Every header field that later sizes the track buffer, indexes the bitmap or enters the
 * track arithmetic is checked here, before anything is allocated from it. The header's
 * sectors per track is the image's cluster size; its geometry may well exceed the total
 * sectors (real images have cylinders x heads x cluster size far beyond the capacity),
 * which is the capacity. A cluster the bitmap does not reach is refused when it is read.
 */
static ParallelsHddError
ParallelsHddFinalizeOpenExpanding(ParallelsHddHandle *handle, const ParallelsHddHeader &header)
{
   const char *fn = "ParallelsHddFinalizeOpenExpanding";

   handle->diskType = PARALLELSHDD_TYPE_EXPANDING;
   handle->cylinders = header.cylinders;
   handle->heads = header.heads;
   handle->sectorsPerTrack = header.sectorsPerTrack;
   handle->sectorSize = PARALLELSHDD_SECTOR_SIZE;
   handle->capacity = (uint64)header.totalSectors * PARALLELSHDD_SECTOR_SIZE;
   handle->clusterSectors = header.sectorsPerTrack;
   handle->readTrack = ParallelsHddReadTrackExpanding;

   if (header.heads == 0 || header.sectorsPerTrack == 0) {
      Warning("%s: Invalid geometry: %u heads, %u sectors per track\n", fn, header.heads,
              header.sectorsPerTrack);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   if (header.sectorsPerTrack > PARALLELSHDD_MAX_SECTORS_PER_TRACK) {
      Warning("%s: Invalid sectors per track %u\n", fn, header.sectorsPerTrack);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   if (header.bitmapEntries > 0xFFFFFFFFu / 4) {
      Warning("%s: Invalid bitmap entry count %u\n", fn, header.bitmapEntries);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   handle->bitmapLength = header.bitmapEntries * 4;
   if (handle->bitmapLength == 0) {
      Warning("%s: Invalid bitmap length %u\n", fn, handle->bitmapLength);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }

   /* A bitmap the file cannot hold would fail to read anyway; refuse it before allocating. */
   int64 fileSize = FileIO_GetSize(&handle->file);
   if (fileSize >= 0 &&
       (uint64)fileSize < (uint64)PARALLELSHDD_BITMAP_OFFSET + handle->bitmapLength) {
      Warning("%s: Error reading HDD bitmap: %s\n", fn,
              FileIO_ErrorEnglish(FILEIO_READ_ERROR_EOF));
      return PARALLELSHDD_SOURCE_READ_ERROR;
   }

   /* The table is streamed once, page by page, to learn which pages hold clusters; only
    * the last page read stays. */
   const uint32 entries = header.bitmapEntries;
   const uint32 pages = (entries - 1) / PARALLELSHDD_TABLE_PAGE_ENTRIES + 1;
   handle->tablePageUsed = static_cast<uint8 *>(calloc(pages, 1));
   if (handle->tablePageUsed == NULL) {
      Warning("%s: Cannot alloc %u bytes for the table's pages\n", fn, pages);
      return PARALLELSHDD_NO_MEMORY;
   }
   for (uint32 page = 0; page < pages; page++) {
      ParallelsHddError err = ParallelsHddLoadTablePage(handle, page);
      if (!ParallelsHdd_Success(err)) {
         return err;
      }
      for (uint32 i = 0; i < PARALLELSHDD_TABLE_PAGE_ENTRIES; i++) {
         if (handle->tablePage[i] != 0) {
            handle->tablePageUsed[page] = 1;
            break;
         }
      }
   }
   return PARALLELSHDD_SUCCESS;
}

Bool
ParallelsHdd_IsNewerImageFormat(const char *path)
{
   if (path == NULL || File_IsDirectory(path)) {
      return FALSE;
   }
   FileIOHandle file;
   FileIO_Invalidate(&file);
   if (FileIO_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return FALSE;
   }
   uint8 magic[16];
   Bool newer = FileIO_Pread(&file, magic, sizeof magic, 0) == FILEIO_SUCCESS &&
                memcmp(magic, extendedMagic, sizeof magic) == 0;
   FileIO_Close(&file);
   return newer;
}

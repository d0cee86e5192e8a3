/*
 * The flat extent: sectors stored one to one in a file or block device, behind an offset.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flat.h"
#include "create.h"
#include "deviceCreate.h"
#include "encryption.h"
#include "link.h"
#include "linkInt.h"
#include "aioMgr.h"
#include "file.h"
#include "fileIO.h"
#include "id.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

// Serves an extent whose sector n lies at sector n plus a fixed offset of one file or block
// device, so no mapping is looked up. Open parses the quoted name and offset, unmounts a device's
// volumes, opens an I/O handle and checks the size; Close undoes this in reverse. Sector traffic
// enters at RWv, goes to the link as a single run and comes back to IO, which queues it through
// the encryption layer. Create works without an extent object and fills only what the backing
// lacks. Slots with no meaning for this format hold the shared defaults.
#define LGPFX "DISKLIB-FLAT  : "

namespace {

// The private area asked for at Open follows this struct in the same block, so one free releases
// both. The two paths, the base directory, the handle and the cipher reference belong to the
// extent.
struct FlatExtent {
   // Must stay the first field: FromObject casts the object pointer straight to FlatExtent.
   DiskLibObject head;
   AIOMgrHandle *aio;            /* NULL for a device opened for metadata only */
   struct CryptoSector *sector;
   char *path;
   char *baseDirectory;
   uint64 startInLink;           /* sectors; the tweak base of the sector encryption */
   // Added to the file position of each transfer, but not to the cipher's sector number.
   uint64 backingOffset;         /* sectors */
   uint64 lengthBytes;
   DiskLibOpenFlags flags;
   Bool unmountedByOpen;         /* Close asks for the device's volumes to be mounted again */
   char *unmountedPath;          /* the device as it was unmounted; the path may be renamed */
};

// 64 bits wide, so that a sector count multiplied by it is computed in 64 bits.
const uint64 SECTOR = 512;
const uint64 kMaxReserveBytes = 64ull << 20;

// Read at the start of each fill, so a change takes effect with the next ZeroFill.
Bool fastZeroFill = TRUE;

FlatExtent *
FromObject(DiskLibObject *obj)
{
   ASSERT(obj != NULL && obj->kind == DISKLIB_OBJ_EXTENT);
   ASSERT(obj->ops == &FlatExtentOps);
   return (FlatExtent *)obj;
}

/* Queues one transfer, encrypted when the disk is. */
AIOMgrError
QueueSectors(struct CryptoSector *sector, AIOMgrHandle *handle, const struct iovec *entries,
             uint32 count, int isWrite, uint64 offset, uint64 length, AIOMgrCallback callback,
             void *data, uint64 firstSector)
{
   return Encryption_RWv(sector, handle, entries, count, isWrite, offset, length, callback, data,
                         firstSector);
}

/* TRUE and *name (new) when text starts with a quoted name; *rest is behind its quote. */
Bool
ParseQuotedName(const char *text, char **name, const char **rest)
{
   // Anything before the first quote is ignored and there is no escape: the name ends at the next
   // quote. For "a.img" 128 the name is a.img and rest points at the blank before 128.
   const char *open = strchr(text, '"');
   if (open == NULL) {
      return FALSE;
   }
   const char *close = strchr(open + 1, '"');
   // An empty name is refused, and so is one that leaves no room for the terminator within
   // PATH_MAX. The outputs are untouched on FALSE.
   if (close == NULL || close == open + 1 || (size_t)(close - open - 1) >= PATH_MAX) {
      return FALSE;
   }
   *name = Util_SafeStrndup(open + 1, close - open - 1);
   *rest = close + 1;
   return TRUE;
}

/* A decimal sector offset after blanks; the whole extent must stay addressable in bytes. */
Bool
ParseOffset(const char *text, uint64 *offset)
{
   while (*text == ' ' || *text == '\t') {
      text++;
   }
   // strtoull would accept a sign and turn -1 into a huge value, so the first character must be a
   // digit.
   if (*text < '0' || *text > '9') {
      return FALSE;
   }
   // strtoull reports overflow only through errno and never clears it, so an old value would look
   // like a failure.
   errno = 0;
   char *end = NULL;
   unsigned long long value = strtoull(text, &end, 10);
   // The largest accepted offset is 2^55 - 1 sectors; one more would wrap to 0 when multiplied by
   // 512. Text behind the number is ignored.
   if (errno != 0 || value > UINT64_MAX / SECTOR) {
      return FALSE;
   }
   *offset = value;
   return TRUE;
}

// Absolute paths and http URLs are kept as they are, and so is every name when the base directory
// is empty. Otherwise a.img with /vms becomes /vms/a.img. The caller frees the answer.
char *
MakeFullName(const char *name, const char *baseDirectory)
{
   if (name[0] != '/' && strncmp(name, "http://", 7) != 0 && baseDirectory[0] != '\0') {
      return Str_Asprintf(NULL, "%s/%s", baseDirectory, name);
   }
   return Util_SafeStrdup(name);
}

/* The name as a descriptor line shows it: bare when the file lies in directory. */
char *
LineName(const char *path, const char *directory)
{
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(path, &dir, &base);
   char *answer = NULL;
   // The directories are compared as plain text, so another spelling of the same directory yields
   // the full path. With directory /vms, /vms/a.img becomes a.img while /other/a.img stays whole.
   if (directory != NULL && dir != NULL && base != NULL && strcmp(dir, directory) == 0) {
      // Ownership of base moves to the answer; clearing it keeps the free below from releasing the
      // returned text.
      answer = base;
      base = NULL;
   } else {
      answer = Util_SafeStrdup(path);
   }
   free(dir);
   free(base);
   return answer;
}

// Ignores case, so two spellings of one manager do not cause a second attempt with the same
// manager.
Bool
SameManager(const char *a, const char *b)
{
   return strcasecmp(a, b) == 0;
}

void
LogFailure(const char *what, const char *step, DiskLibError err, const char *reason)
{
   Log(LGPFX "\"%s\" : failed to %s (%d): %s.\n", what, step, (int)err, reason);
}

/*
 * A device's volumes must not change under the extent's writes, nor hide what it writes:
 * they are unmounted while it is in use. *stillMounted tells whether some volume could not
 * be. TRUE when this call unmounted some.
 */
Bool
FlatExtent_UnmountDevice(const char *path, const char *reason, Bool *stillMounted = NULL)
{
   int res = FileMacos_UnmountDev(path, FALSE, FALSE);
   if (stillMounted != NULL) {
      *stillMounted = res == FILEMACOS_UNMOUNT_FAILED && FileMacos_HasMountedVolumes(path);
   }
   // Volumes that were already unmounted answer FALSE like a failure: the caller must ask for a
   // remount only of what this call took down.
   switch (res) {
   case FILEMACOS_UNMOUNT_SUCCESS:
      Log(LGPFX "Unmounted \"%s\" on %s.\n", path, reason);
      return TRUE;
   case FILEMACOS_UNMOUNT_NOT_MOUNTED:
      Log(LGPFX "\"%s\" is already unmounted on %s.\n", path, reason);
      return FALSE;
   default:
      Log(LGPFX "Failed to unmount \"%s\" on %s.\n", path, reason);
      return FALSE;
   }
}

void
FlatExtent_RemountDevice(Bool unmounted, const char *path, const char *reason)
{
   // Tested before path is used, because Close passes a NULL path when Open unmounted nothing.
   if (!unmounted) {
      return;
   }
   Log(LGPFX "Requesting \"%s\" to be remounted on %s.\n", path, reason);
   // Nothing waits for the mount, and its outcome is not reported.
   FileMacos_MountDevAsyncNoResult(path, TRUE);
}

/*
 * Extends the file over [from, to) so that it reads as zeros there. fallocate reserves the
 * blocks where the file system can; ftruncate covers those that cannot (a sparse tail still
 * reads as zeros). FALSE with errno on failure.
 */
Bool
ExtendWithZeros(int fd, uint64 from, uint64 to)
{
   // Mode 0 also raises the file size and leaves data already inside the range alone, so this
   // extends a file but does not erase one.
   if (fallocate(fd, 0, (off_t)from, (off_t)(to - from)) == 0) {
      return TRUE;
   }
   // Only "not supported" leads to the fallback. A full disk must fail here, since ftruncate would
   // succeed without reserving anything.
   if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return FALSE;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return FALSE;
   }
   // The size is compared first because ftruncate to a smaller length would cut off existing data.
   return (uint64)st.st_size >= to || ftruncate(fd, (off_t)to) == 0;
}

/*
 * Fills [from, to) with zeros in chunks, reporting each; the handle stays the caller's.
 * Reserving blocks costs a call per range whatever its length, so the fast way takes as
 * many chunks at once as one progress step holds (at most kMaxReserveBytes): every step is
 * still reported, and a cancel still stops the fill within one.
 */
DiskLibError
ZeroFill(const DiskLibExtentCreateParam *param, AIOMgrHandle *handle,
         struct CryptoSector *dataKey, uint64 startInLink, uint64 from, uint64 to,
         uint64 chunkBytes, DiskLibProgressRecord *progress)
{
   int fd = -1;
   // An encrypted disk needs the ciphertext of zeros on disk; raw zeros would decrypt to noise, so
   // it takes the writing path.
   if (fastZeroFill && dataKey == NULL) {
      // This is a second descriptor on the same file. If it cannot be opened, fd stays -1 and the
      // zeros are written through the handle instead.
      fd = open(param->backingFile, O_WRONLY | O_CLOEXEC);
   }

   uint8 *zeros = NULL;
   uint64 region = chunkBytes;
   if (fd < 0) {
      zeros = (uint8 *)Util_SafeCalloc(1, chunkBytes);
   } else {
      const uint64 stepBytes = progress != NULL ? progress->step * SECTOR : kMaxReserveBytes;
      // Rounds the step down to whole chunks, but never below one. With a chunk of 1 MiB and a
      // step of 5000 sectors (2,560,000 bytes) the region is 2 MiB; a step of 100 sectors gives 0
      // and MAX restores 1 MiB. chunkBytes must not be 0, as it is the divisor.
      region = MAX(chunkBytes, MIN(stepBytes, kMaxReserveBytes) / chunkBytes * chunkBytes);
   }

   DiskLibError result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   for (uint64 pos = from; pos < to;) {
      uint64 n = MIN(region, to - pos);
      if (fd >= 0) {
         if (!ExtendWithZeros(fd, pos, pos + n)) {
            // Saved before the log call, which may change errno.
            int err = errno;
            Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
            // The errno goes above the low byte that holds the error class: ENOSPC (28)
            // contributes 0x1C00.
            result = DiskLib_MakeError(DISKLIBERR_IOMGR,
                                       AIOMGR_ERROR_ERRNO | ((uint32)err << 8));
            break;
         }
      } else {
         struct iovec entry = {zeros, (size_t)n};
         // Without a callback the call waits for the result, so the one zero buffer can serve
         // every chunk. On this path region equals chunkBytes, so n never exceeds the buffer.
         AIOMgrError aioErr = QueueSectors(dataKey, handle, &entry, 1, 1, pos, n, NULL, NULL,
                                           pos / SECTOR + startInLink);
         if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
            Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
            result = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
            break;
         }
      }
      pos += n;
      DiskLibProgressUpdate(progress, n);
      // Checked after the chunk is done and reported, so a cancel during the last chunk still ends
      // the fill as cancelled.
      if (progress != NULL && progress->cancelled) {
         result = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
         break;
      }
   }

   if (fd >= 0) {
      close(fd);
   }
   free(zeros);
   return result;
}

} // namespace

// Answers the previous setting so that a caller can put it back.
Bool
FlatExtentSetFastZeroFill(Bool enabled)
{
   Bool before = fastZeroFill;
   fastZeroFill = enabled;
   return before;
}

DiskLibError
FlatExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                const char *baseDirectory, uint32 privSize, uint64 startSector,
                uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **extent)
{
   (void)access;
   ASSERT(fileInfo != NULL && baseDirectory != NULL && extent != NULL);
   ASSERT((flags & DISKLIB_FLAG_LOCK) == 0);

   char *name = NULL;
   const char *rest = NULL;
   uint64 offset = 0;
   if (!ParseQuotedName(fileInfo, &name, &rest)) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      LogFailure(fileInfo, "parse", err, "Failed to parse backing file name");
      return err;
   }
   // Bounding offset plus length here means the later products with 512 cannot wrap. ParseOffset
   // runs first because the subtraction relies on its limit.
   if (!ParseOffset(rest, &offset) || numSectors > UINT64_MAX / SECTOR - offset) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      LogFailure(fileInfo, "parse", err, "Failed to parse backing file offset");
      free(name);
      return err;
   }
   char *path = MakeFullName(name, baseDirectory);
   free(name);


   const DiskLibOptions *options = DiskLibGetOptions();
   Bool device = IsBlockDevice(path);
   AIOMgrHandle *aio = NULL;
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   // From here on reason, not err, marks a failure: err can still hold the error of a first
   // attempt after the second manager has succeeded.
   const char *reason = NULL;
   uint64 sizeBytes = 0;
   Bool unmounted = FALSE;

   // A device that is only described is neither unmounted nor opened; aio stays NULL and the size
   // comes from the device facts.
   if (!((flags & DISKLIB_FLAG_DESCRIBE_ONLY) != 0 && device)) {
      const char *manager;
      if (strncmp(path, "http://", 7) == 0) {
         manager = "Http";
      } else if ((flags & DISKLIB_FLAG_BUFFERED_IO) != 0) {
         manager = options->bufferedAIOMgr;
      } else {
         manager = options->unbufferedAIOMgr;
      }
      // Read access is added even for writers: an encrypted write that ends inside a sector has to
      // read that sector first.
      FileIOAccess fileAccess = DiskLib_OpenFlagsToFileIO(flags) | FILEIO_OPEN_ACCESS_READ |
                                FILEIO_OPEN_EXCLUDE_FROM_BACKUP;
      Bool granted = FALSE;
      if (device) {
         granted = Id_AuthCheck("system.privilege.admin", NULL);
         Bool stillMounted = FALSE;
         unmounted = FlatExtent_UnmountDevice(path, "open", &stillMounted);
         // Setting reason here skips the open loop, so the device is refused before it is opened
         // for writing.
         if (stillMounted && (fileAccess & FILEIO_OPEN_ACCESS_WRITE) != 0) {
            /* Writing under a mounted file system corrupts it; reading is harmless. */
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_ERROR_ERRNO | (EBUSY << 8));
            reason = "Device's volumes are still mounted";
         }
      }
      // Runs at most twice: with the chosen manager, then with the buffered one. It ends by break
      // on success or by reason being set.
      while (reason == NULL) {
         AIOMgrError aioErr = AIOMgr_Open(&aio, path, fileAccess, FILEIO_OPEN, manager);
         // The privileged open is tried only after an ordinary one was denied and the admin right
         // was granted.
         if (!AIOMGR_ERROR_IS_SUCCESS(aioErr) && device && granted &&
             AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_FILEIO &&
             AIOMGR_ERROR_CODE(aioErr) == FILEIO_NO_PERMISSION) {
            aioErr = AIOMgr_Open(&aio, path, fileAccess | FILEIO_OPEN_PRIVILEGED, FILEIO_OPEN,
                                 manager);
         }
         if (AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
            break;
         }
         // The failure exit closes any handle that is not NULL, so nothing from a failed open may
         // remain here.
         aio = NULL;
         Bool noPerm = AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_FILEIO &&
                       AIOMGR_ERROR_CODE(aioErr) == FILEIO_NO_PERMISSION;
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
         if (AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_INVALID_TYPE) {
            // A missing manager is a setup error and gets no fallback.
            Log(LGPFX "aiomgr '%s' not registered\n", manager);
            reason = "aiomgr not registered";
         } else if (noPerm || SameManager(manager, options->bufferedAIOMgr)) {
            reason = "AIOMgr_Open failed";
         } else {
            Warning(LGPFX "Opening unbuffered failed; trying Simple\n");
            manager = options->bufferedAIOMgr;
         }
      }
   }

   if (reason == NULL) {
      // The facts are read by path, which also works when no handle was opened.
      if (device) {
         uint64 capacity = 0;
         DiskGeometry geo;
         DiskGeometry bios;
         Bool isIDE;
         DiskLibError factsErr = GetDeviceFacts(path, &capacity, &geo, &bios, &isIDE);
         if (DISKLIB_FAILED(factsErr)) {
            err = factsErr;
            reason = "Couldn't get device facts";
         } else {
            sizeBytes = capacity * SECTOR;
         }
      } else {
         AIOMgrError sizeErr = AIOMgr_GetSize(aio, &sizeBytes);
         if (!AIOMGR_ERROR_IS_SUCCESS(sizeErr)) {
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, sizeErr);
            reason = "Failed to get file size";
         }
      }
   }

   uint64 lengthSectors = numSectors;
   if (reason == NULL && lengthSectors == 0) {
      /* No length from the caller: the backing holds the extent from the offset on. */
      uint64 haveSectors = sizeBytes / SECTOR;
      // A file of 2048 sectors with offset 128 gives 1920. An offset at or past the end gives 0
      // instead of wrapping.
      lengthSectors = haveSectors > offset ? haveSectors - offset : 0;
   }
   // With 2048 sectors in the file, offset 128 and length 2000, 2128 sectors are needed and the
   // open fails. A backing that reports size 0 skips this test.
   if (reason == NULL && sizeBytes != 0 && sizeBytes < (offset + lengthSectors) * SECTOR) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "Size of extent in descriptor file larger than real size";
   }

   if (reason != NULL) {
      // The handle is closed before the volumes may be mounted again, and path is freed last
      // because the log, the remount and the last-failed record use it.
      if (aio != NULL) {
         AIOMgr_Close(aio);
      }
      LogFailure(path, "open", err, reason);
      FlatExtent_RemountDevice(unmounted, path, "open failure");
      DiskLib_SetLastFailedFile(path);
      free(path);
      return err;
   }

   DiskLibObject *obj = DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, &FlatExtentOps,
                                           sizeof(FlatExtent), privSize);
   FlatExtent *flat = (FlatExtent *)obj;
   flat->aio = aio;
   // The extent holds its own reference, which Close releases; the caller's stays with the caller.
   flat->sector = dataKey != NULL ? CryptoSector_Ref(dataKey) : NULL;
   // Ownership of path passes to the extent; on this road it is not freed here.
   flat->path = path;
   flat->baseDirectory = Util_SafeStrdup(baseDirectory);
   flat->startInLink = startSector;
   flat->backingOffset = offset;
   flat->lengthBytes = lengthSectors * SECTOR;
   flat->flags = flags;
   flat->unmountedByOpen = unmounted;
   // A separate copy, since SetFileName can replace path before Close asks for the remount.
   flat->unmountedPath = unmounted ? Util_SafeStrdup(path) : NULL;
   *extent = obj;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
FlatExtent_Close(DiskLibObject *extent)
{
   FlatExtent *flat = FromObject(extent);
   if (flat->aio != NULL) {
      AIOMgr_Close(flat->aio);
   }
   DiskLinkSafeFreeSector(flat->sector);
   // Comes after the handle is closed, so the extent no longer holds the device when its volumes
   // return.
   FlatExtent_RemountDevice(flat->unmountedByOpen, flat->unmountedPath, "close");
   free(flat->unmountedPath);
   free(flat->path);
   free(flat->baseDirectory);
   // Also releases the opener's private area, so the link's node must be out of use by now.
   free(extent);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
FlatExtent_RWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
               IOVector *piece, DiskLibCompletion *completion,
               struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)FromObject(extent);
   // Every sector of a flat extent is stored here, so the whole piece goes on as one present run
   // without being divided.
   return DiskLinkForwardRun(link, chain, extent, piece, completion, DISKRUN_PRESENT, override,
                             fillReadCache);
}

DiskLibError
FlatExtent_IO(DiskLibObject *extent, DiskLibObject *chain, IOVector *run,
              DiskLibCompletion *completion)
{
   (void)chain;
   FlatExtent *flat = FromObject(extent);
   ASSERT(run != NULL && completion != NULL && flat->aio != NULL);
   // Written as a subtraction because startSector + numSectors could wrap and pass a plain
   // comparison.
   ASSERT(run->startSector <= flat->lengthBytes / SECTOR &&
          run->numSectors <= flat->lengthBytes / SECTOR - run->startSector);

   DiskLinkSubIO *sub = DiskLinkNewSubIO(completion, run->numBytes);
   // The chain may free the run once this returns, which works because the entry list is copied.
   // With backing offset 128 and startInLink 1000, run sector 8 goes to byte 136 * 512 = 69632 and
   // is encrypted as sector 1008.
   AIOMgrError aioErr = QueueSectors(flat->sector, flat->aio, run->entries, run->numEntries,
                                     run->read ? 0 : 1,
                                     (run->startSector + flat->backingOffset) * SECTOR,
                                     run->numBytes, DiskLink_AIOCompletion, sub,
                                     run->startSector + flat->startInLink);
   // With a callback the queue answers ASYNC and reports errors through the callback, so the bytes
   // are counted off the completion exactly once.
   ASSERT(AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_ASYNC);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError
FlatExtent_CheckCreateParams(const DiskLibExtentCreateParam *param)
{
   ASSERT(param != NULL);
   if (param->type != EXTENT_FLAT) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // For a flat extent just one combination is refused: zero pre-allocation on a backing that is
   // not to be created.
   if (param->u.flat.create || param->u.flat.allocate != DISKLIB_ALLOC_ZERO_PRE_ALLOCATE) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

void
FlatExtent_CheckCreateSpace(const DiskLibExtentCreateParam *param, DiskLibSpaceNode **spaceList,
                            Bool *enough)
{
   ASSERT(param != NULL && spaceList != NULL && enough != NULL);
   if (IsBlockDevice(param->backingFile)) {
      *enough = TRUE;
      return;
   }
   uint64 needed;
   // Without pre-allocation Create writes at most the last sector, so one sector is all that is
   // claimed.
   if (param->u.flat.allocate != DISKLIB_ALLOC_ZERO_PRE_ALLOCATE) {
      needed = 1;
   } else if (param->u.flat.create) {
      needed = param->length;
   } else {
      int64 size = File_GetSize(param->backingFile);
      // A negative size counts as an empty file, so the full length is claimed. For a length of
      // 2048 and a file of 512 KiB (1024 sectors) the claim is 1024.
      uint64 have = size > 0 ? (uint64)size / SECTOR : 0;
      needed = param->length > have ? param->length - have : 0;
   }
   // The claim is only recorded; *enough below speaks about the file size and does not take the
   // claim into account.
   DiskLibSpaceListAdd(spaceList, param->backingFile, needed);
   *enough = File_SupportsFileSize(param->backingFile, param->length * SECTOR);
}

DiskLibError
FlatExtent_Create(const DiskLibExtentCreateParam *param, struct CryptoSector *dataKey,
                  uint64 startSector, DiskLibProgressRecord *progress)
{
   ASSERT(param != NULL && param->backingFile != NULL);
   const uint64 offsetBytes = param->u.flat.backingFileOffset * SECTOR;
   const uint64 endBytes = offsetBytes + param->length * SECTOR;
   // The offset is tested first so that the subtraction in the second test cannot wrap. The byte
   // values above are used only once both tests have passed.
   if (param->u.flat.backingFileOffset > UINT64_MAX / SECTOR ||
       param->length > UINT64_MAX / SECTOR - param->u.flat.backingFileOffset) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }

   const Bool device = IsBlockDevice(param->backingFile);
   const Bool unmounted = device && FlatExtent_UnmountDevice(param->backingFile, "create");
   AIOMgrHandle *handle = NULL;
   AIOMgrError aioErr = AIOMgr_Open(&handle, param->backingFile,
                                    FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                       FILEIO_OPEN_EXCLUDE_FROM_BACKUP,
                                    param->u.flat.create ? FILEIO_OPEN_CREATE_SAFE : FILEIO_OPEN,
                                    DiskLibGetOptions()->bufferedAIOMgr);
   // Returns before the unlink at the end: when the open fails, a file already at that path is
   // left in place.
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      FlatExtent_RemountDevice(unmounted, param->backingFile, "create completion");
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }
   const Bool made = param->u.flat.create;

   /* The extent's data occupies [offset, end); bytes before the offset are not ours. */
   uint64 from;
   uint64 chunk;
   // Devices are never filled, whatever the allocation mode.
   Bool write = !device;
   if (param->u.flat.allocate == DISKLIB_ALLOC_ZERO_PRE_ALLOCATE) {
      from = offsetBytes;
      chunk = DiskLibGetOptions()->flatZeroChunk * SECTOR;
   } else {
      // One zero sector at the end gives the file its full length and leaves the rest sparse: for
      // offset 0 and length 8 it is written at byte 3584. At length 0 this value may wrap, but
      // write is then FALSE.
      from = endBytes - SECTOR;
      chunk = SECTOR;
      write = write && !param->u.flat.cloneTarget && param->length > 0;
   }

   DiskLibError result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   // Only an existing backing has content to keep. With offset 0, length 8 and a file of 2048
   // bytes, pre-allocation fills 2048 to 4096; a file shorter than the offset is filled from the
   // offset on.
   if (write && !made) {
      uint64 size = 0;
      aioErr = AIOMgr_GetSize(handle, &size);
      if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
         Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
         result = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
         write = FALSE;
      } else if (size >= endBytes) {
         write = FALSE;
      } else {
         /* What the file already holds is data; only the missing tail is filled. */
         from = MAX(from, size - size % SECTOR);
      }
   }
   if (write && from < endBytes) {
      result = ZeroFill(param, handle, dataKey, startSector, from, endBytes, chunk, progress);
   }

   AIOMgr_Close(handle);
   FlatExtent_RemountDevice(unmounted, param->backingFile, "create completion");
   // Only a file this call created is removed; a backing that existed before stays even when
   // filling it failed.
   if (DISKLIB_FAILED(result) && made) {
      File_Unlink(param->backingFile);
   }
   return result;
}

DiskLibError
FlatExtent_MakeDescriptorLine(const DiskLibExtentCreateParam *param, const char *baseDirectory,
                              char **line)
{
   ASSERT(param != NULL && line != NULL);
   char *name = LineName(param->backingFile, baseDirectory);
   *line = Str_Asprintf(NULL, "FLAT \"%s\" %llu\n", name,
                        (unsigned long long)param->u.flat.backingFileOffset);
   free(name);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Gives the quoted name and offset in the form Open parses, without the keyword and newline of the
// full descriptor line. After SetFileName with NULL the name is taken from an empty path.
char *
FlatExtent_GetDescriptorFileName(DiskLibObject *extent)
{
   FlatExtent *flat = FromObject(extent);
   char *name = LineName(flat->path != NULL ? flat->path : "", flat->baseDirectory);
   char *text = Str_Asprintf(NULL, "\"%s\" %llu", name, (unsigned long long)flat->backingOffset);
   free(name);
   return text;
}

DiskLibError
FlatExtent_GetInfo(DiskLibObject *extent, ExtentInfo **info)
{
   FlatExtent *flat = FromObject(extent);
   ASSERT(info != NULL);
   ExtentInfo *out = (ExtentInfo *)Util_SafeCalloc(1, sizeof *out);
   out->fileName = flat->path != NULL ? Util_SafeStrdup(flat->path) : NULL;
   out->capacity = flat->lengthBytes / SECTOR;
   // This is the extent's own length, not the size of the backing file, which may be larger
   // because of the offset.
   out->fileSize = flat->lengthBytes;
   out->type = EXTENT_FLAT;
   *info = out;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
FlatExtent_SetFileName(DiskLibObject *extent, const ExtentInfo *info)
{
   FlatExtent *flat = FromObject(extent);
   // Only the recorded name changes: the open handle, the base directory and the path kept for the
   // remount stay as they were.
   free(flat->path);
   flat->path = info != NULL && info->fileName != NULL ? Util_SafeStrdup(info->fileName) : NULL;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

Bool
FlatExtent_Poll(DiskLibObject *extent)
{
   FlatExtent *flat = FromObject(extent);
   // An extent opened without a handle has nothing to poll and answers FALSE.
   return flat->aio != NULL && AIOMgr_Poll(flat->aio, 0, 0);
}

DiskLibError
FlatExtent_IOControl(DiskLibObject *extent, uint32 mode)
{
   FlatExtent *flat = FromObject(extent);
   // Modes 0 and 1 are accepted and do nothing; 2 and 3 differ only in the flag passed with the
   // hint.
   if ((mode == 2 || mode == 3) && flat->aio != NULL) {
      AIOMgr_Hint(flat->aio, mode == 3);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// The initialisers are positional, so their order must follow ExtentOps exactly. The defaults for
// the embedded descriptor offset and the two legacy-info slots are fatal when called; the other
// defaults answer harmlessly or with an error.
const ExtentOps FlatExtentOps = {
   "flat",
   FlatExtent_Open,
   FlatExtent_Close,
   FlatExtent_RWv,
   FlatExtent_IO,
   FlatExtent_CheckCreateParams,
   FlatExtent_CheckCreateSpace,
   FlatExtent_Create,
   FlatExtent_MakeDescriptorLine,
   FlatExtent_GetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset,
   FlatExtent_GetInfo,
   FlatExtent_SetFileName,
   DoNothing_GetFragmentation,
   DoNothing_Defragment,
   DoNothing_Shrink,
   DoNothing_GetAllocatedSectors,
   DoNothing_Check,
   DoNothing_Repair,
   DoNothing_FreeCheckResult,
   DoNothing_GetLegacyInfo,
   DoNothing_SetLegacyInfo,
   FlatExtent_Poll,
   FlatExtent_IOControl,
   DoNothing_IdleFlush,
   DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

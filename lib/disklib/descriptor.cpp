/*
 * Opening descriptors: the probe, the open, the parse with its data keys and the opening
 * of the extents. The text parser is in descriptorParse.cpp, writing in descriptorWrite.cpp.
 *
 * Invariants:
 *  1. An embedded area is read whole into memory (bounded by DESCRIPTOR_MAX_EMBEDDED) and
 *     parsed there; its zero padding ends the text, a line running past the area is dropped.
 *  2. Every failure of Descriptor_Open frees the partly built descriptor; every failure of
 *     Descriptor_OpenExtents closes the extents it opened.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "descriptor.h"
#include "descriptorPeers.h"
#include "blklstExtent.h"
#include "nbd.h"
#include "arfsStub.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"
#include "vmstdio.h"

#define LGPFX "DISKLIB-DSCPTR: "

/* The largest embedded area read: a hostile header must not size the allocation. */
#define DESCRIPTOR_MAX_EMBEDDED (16u * 1024 * 1024)

// Each busy attempt is followed by a one-second sleep, so a file that stays locked holds the
// caller for about five seconds.
#define DESCRIPTOR_BUSY_TRIES 5

namespace {

// Opens through FileIO and returns a stdio stream for reading. On failure it returns NULL with the
// reason in errno, which DescriptorOpenFile needs to tell a busy file from other errors.
FILE *
DefaultOpen(const char *path, const char *mode)
{
   ASSERT(strcmp(mode, "r") == 0);
   (void)mode;
   FileIOHandle handle;
   FileIO_Invalidate(&handle);
   FileIOResult result = FileIO_Open(&handle, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      // DescriptorOpenFile clears errno before the call, so 0 here means that no system error was
      // recorded. A code is chosen from the FileIO result, since callers turn errno into the error
      // they return.
      if (errno == 0) {
         errno = result == FILEIO_FILE_NOT_FOUND ? ENOENT : EIO;
      }
      return NULL;
   }
   /* The stream gets its own descriptor so the handle closes the way it was opened. */
   int fd = dup(handle.fd);
   // Closing the handle may overwrite errno, so the outcome of dup is kept across it.
   int savedErrno = errno;
   FileIO_Close(&handle);
   if (fd < 0) {
      errno = savedErrno;
      return NULL;
   }
   FILE *file = fdopen(fd, "r");
   if (file == NULL) {
      savedErrno = errno;
      // Without a stream nothing else owns the duplicated descriptor, so it is closed here.
      close(fd);
      errno = savedErrno;
   }
   return file;
}

void
DefaultSleep(unsigned int seconds)
{
   sleep(seconds);
}

// Process-wide hooks behind DescriptorOpenFile, replaced through DescriptorSetOpenSeam.
DescriptorOpenFunc openSeam = DefaultOpen;
DescriptorSleepFunc sleepSeam = DefaultSleep;

// Both fields are needed: a file that is encrypted as a whole is recorded with offset 0 and its
// full size, and does not count as embedded.
Bool
IsEmbedded(const Descriptor *d)
{
   return d->embeddedOffset != 0 && d->embeddedSize != 0;
}

void
LogParseFailure(const Descriptor *d, const char *message)
{
   Log(LGPFX "Failed to parse %sdescriptor file in normal mode: %s\n",
       IsEmbedded(d) ? "embedded " : "",
       message != NULL ? message : "Possible invalid line in descriptor");
}

/* Unlocks the data keys and finds the one the disk's data uses. */
DiskLibError
ImportKeys(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
           struct DataKeyList *dataKeys, struct CryptoSector **dataKey, const char **message)
{
   *dataKey = NULL;
   // A descriptor without a key safe succeeds with a NULL data key.
   if (d->encryptionKeys == NULL) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   // A missing key ring is treated like a ring that cannot unlock the safe. Neither fails yet,
   // because the wanted key may already be in dataKeys and a describe-only open can do without it.
   KeySafeError err = keyRing == NULL ? KEYSAFE_ERROR_NEEDKEY
                                      : KeySafe_Unlock(NULL, d->encryptionKeys, keyRing);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      // An import that adds no key is only logged; the lookup of d->keyID below decides whether
      // the open can go on.
      const void *data = NULL;
      size_t length = 0;
      if (KeySafe_GetData(d->encryptionKeys, &data, &length) == KEYSAFE_ERROR_SUCCESS &&
          dataKeys != NULL &&
          Encryption_KeysFromText(dataKeys, (const char *)data, length) == 0) {
         Log(LGPFX "no keys successfully imported\n");
      }
      KeySafe_Clear(d->encryptionKeys);
   } else if (err != KEYSAFE_ERROR_NEEDKEY) {
      *message = " Failed to interpret encryption keys.";
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)err);
   }
   if (dataKeys != NULL) {
      *dataKey = Encryption_FindKey(dataKeys, d->keyID);
   }
   // Describe-only opens continue with a NULL key; other opens of an encrypted disk stop here.
   if (*dataKey == NULL && !(openFlags & DISKLIB_FLAG_DESCRIBE_ONLY)) {
      *message = " Encryption key not available.";
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
ReleaseKey(struct CryptoSector *key)
{
   if (key != NULL) {
      CryptoSector_Free(key);
   }
}

/* Reads an embedded area into memory and parses it there. */
DiskLibError
ParseEmbedded(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
              struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
              struct CryptoSector **dataKey)
{
   // Checked before the area is allocated, because the size comes from the file's header. An area
   // of exactly 16777216 bytes is still accepted.
   if (d->embeddedSize > DESCRIPTOR_MAX_EMBEDDED) {
      Log(LGPFX "Embedded descriptor area of %llu bytes is too large.\n",
          (unsigned long long)d->embeddedSize);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   FileIOHandle file;
   FileIO_Invalidate(&file);
   FileIOResult result = FileIO_Open(&file, d->fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      return DiskLib_MakeErrorFromFileIO(result);
   }
   std::string area(d->embeddedSize, '\0');
   result = FileIO_Pread(&file, area.data(), area.size(), d->embeddedOffset);
   FileIO_Close(&file);
   // Reaching the end of the file is accepted, as the buffer was zero-filled beforehand.
   if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
      return DiskLib_MakeErrorFromFileIO(result);
   }
   /* A short read leaves zeros behind the data, which end the text like the padding. */
   DescriptorBufferLineState state = {area.data(), area.data() + area.size(), TRUE};
   // The reader state points into area, so parsing has to finish before this function returns and
   // the buffer is destroyed.
   return Descriptor_Parse(DescriptorReadBufferLine, &state, d, openFlags, keyRing, dataKeys,
                           firstExtent, dataKey);
}

DiskLibError
OpenTextDescriptor(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
                   struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
                   struct CryptoSector **dataKey)
{
   // The probe sets a non-zero offset only for a descriptor inside a sparse extent; a plain text
   // descriptor has offset 0 and is read line by line from the file.
   if (d->embeddedOffset != 0) {
      return ParseEmbedded(d, openFlags, keyRing, dataKeys, firstExtent, dataKey);
   }
   FILE *file = DescriptorOpenFile(d->fileName, "r");
   if (file == NULL) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   DescriptorFileLineState state = {file, d};
   DiskLibError err = Descriptor_Parse(DescriptorReadFileLine, &state, d, openFlags, keyRing,
                                       dataKeys, firstExtent, dataKey);
   fclose(file);
   return err;
}

/* Probe steps 4 to 10: what the binary content of the file says. */
DiskLibError
ProbeBinary(const char *path, DiskLibOpenFlags openFlags, DescriptorKind *kind,
            uint64 *embeddedOffset, uint64 *embeddedSize)
{
   AIOMgrHandle *handle = NULL;
   // Read access is added whatever the open flags ask for, since the probes have to read the
   // file's contents.
   FileIOAccess access = DiskLib_OpenFlagsToFileIO(openFlags & ~DISKLIB_FLAG_UNCACHED) |
                         FILEIO_OPEN_ACCESS_READ;
   AIOMgrError aioErr = AIOMgr_Open(&handle, path, access, FILEIO_OPEN, "Simple");
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      // A missing file gets its own error code instead of the general I/O manager error, so
      // callers can recognise it.
      if (AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_FILEIO &&
          AIOMGR_ERROR_CODE(aioErr) == FILEIO_FILE_NOT_FOUND) {
         return DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
      }
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }

   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   uint64 offset = 0;
   uint64 size = 0;
   uint64 fileSize = 0;
   // The first probe that matches decides the kind and later ones are not run, so reordering them
   // can change the result for a file that more than one would accept. The test for a wholly
   // encrypted file comes last and needs the file size, which is read just before it.
   if (ArfsStub_Probe1(handle)) {
      *kind = DESCRIPTOR_LEGACY_ARFS_FLAT;
   } else if (ArfsStub_Probe2(handle)) {
      *kind = DESCRIPTOR_LEGACY_ARFS_SPARSE;
   } else if (ArfsStub_Probe3(path)) {
      *kind = DESCRIPTOR_LEGACY_ARFS_RDM;
   } else if (Sparse_ProbeLegacyHeader(handle, NULL, NULL)) {
      *kind = DESCRIPTOR_LEGACY_COW;
   } else if (Sparse_GetEmbeddedDescriptorInfo(handle, 0, &offset, &size, NULL)) {
      /* A sparse extent without a descriptor (a member of a split disk) is no disk. */
      *kind = DESCRIPTOR_NOT_A_DISK;
      // With offset 0 the probe still succeeds but the kind stays DESCRIPTOR_NOT_A_DISK;
      // Descriptor_Open turns that into INVALIDDISK.
      if (offset != 0) {
         *kind = DescriptorIsEncryptedAt(handle, offset, size) ? DESCRIPTOR_ENCRYPTED
                                                               : DESCRIPTOR_TEXT;
         *embeddedOffset = offset;
         *embeddedSize = size;
      }
   } else if (VpcSparse_Probe(handle, NULL, NULL)) {
      *kind = DESCRIPTOR_VPC_SPARSE;
   } else if (VpcFlat_Probe(handle, NULL, NULL)) {
      *kind = DESCRIPTOR_VPC_FLAT;
   } else if (!AIOMGR_ERROR_IS_SUCCESS(aioErr = AIOMgr_GetSize(handle, &fileSize))) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   } else if (DescriptorIsEncryptedAt(handle, 0, fileSize)) {
      *kind = DESCRIPTOR_ENCRYPTED;
      *embeddedOffset = 0;
      *embeddedSize = fileSize;
   } else {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // Every branch above falls through to here, so the handle is closed on success and on failure
   // alike. A new branch must not return early.
   AIOMgr_Close(handle);
   return err;
}

} // namespace

// NULL for either function restores its default, so passing NULL twice undoes an earlier
// replacement.
void
DescriptorSetOpenSeam(DescriptorOpenFunc openFn, DescriptorSleepFunc sleepFn)
{
   openSeam = openFn != NULL ? openFn : DefaultOpen;
   sleepSeam = sleepFn != NULL ? sleepFn : DefaultSleep;
}

// Retries only while the open reports EBUSY; success and any other error return at once. The
// caller closes the stream, or reads errno when the result is NULL.
FILE *
DescriptorOpenFile(const char *path, const char *mode)
{
   for (unsigned int attempt = 0; attempt < DESCRIPTOR_BUSY_TRIES; attempt++) {
      // An old EBUSY left in errno would otherwise make an unrelated failure look like a locked
      // file.
      errno = 0;
      FILE *file = openSeam(path, mode);
      if (file != NULL || errno != EBUSY) {
         return file;
      }
      Log(LGPFX "Descriptor file %s locked by other host (try %u)\n", path, attempt);
      sleepSeam(1);
   }
   // Logging and sleeping may have changed errno since the last attempt, so the reason is set
   // again for the caller.
   errno = EBUSY;
   return NULL;
}


// Runs three steps in order: the reader's lines fill d, ImportKeys finds the data key, and
// Descriptor_OpenExtents opens the extents with it. Text and embedded descriptors share this path
// and differ only in readLine and its state. On failure d remains the caller's to free.
DiskLibError
Descriptor_Parse(DescriptorReadLineFunc readLine, void *readerState, Descriptor *d,
                 DiskLibOpenFlags openFlags, struct UserRing *keyRing,
                 struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
                 struct CryptoSector **dataKey)
{
   ASSERT(firstExtent != NULL);
   const char *message = NULL;
   DiskLibError err = DescriptorParseLines(readLine, readerState, d, &message);
   struct CryptoSector *key = NULL;
   if (!DISKLIB_FAILED(err)) {
      err = ImportKeys(d, openFlags, keyRing, dataKeys, &key, &message);
   }
   // Covers line and key failures only; Descriptor_OpenExtents logs its own.
   if (DISKLIB_FAILED(err)) {
      LogParseFailure(d, message);
      return err;
   }
   err = Descriptor_OpenExtents(d, openFlags, key, firstExtent);
   // The key found above is owned here until it is handed over. It is released when the extents
   // fail or when the caller passed no place for it; on failure *dataKey is left untouched.
   if (DISKLIB_FAILED(err) || dataKey == NULL) {
      ReleaseKey(key);
   } else {
      *dataKey = key;
   }
   return err;
}

DiskLibError
Descriptor_Lock(Descriptor *d, DiskLibOpenFlags openFlags)
{
   // Makes the call repeatable: a descriptor that already holds its lock succeeds without a second
   // attempt.
   if (d->lock.locked) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   // The lock is taken on the name stored in d->lock, so the name is set first and cleared again
   // if locking fails.
   FileIO_SetName(&d->lock, d->fileName);
   int access = (int)(DiskLib_OpenFlagsToFileIO(openFlags) | FILEIO_OPEN_ACCESS_READ);
   FileIOResult result = FileIO_Lock(&d->lock, access);
   if (result != FILEIO_SUCCESS) {
      FileIO_ClearName(&d->lock);
      Log(LGPFX "Couldn't lock descriptor file %s: %d.\n", d->fileName, (int)result);
      return DiskLib_MakeErrorFromFileIO(result);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Opens the extents in descriptor order and links their nodes into one chain, of which
// *firstExtent receives the head. The descriptor must have at least one extent. *firstExtent is
// written only when all of them opened.
DiskLibError
Descriptor_OpenExtents(Descriptor *d, DiskLibOpenFlags openFlags, struct CryptoSector *dataKey,
                       DiskLibObject **firstExtent)
{
   ASSERT(d != NULL && firstExtent != NULL && d->extentCount > 0);
   DiskLibError err = Descriptor_Lock(d, openFlags);
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   char *directory = NULL;
   File_GetPathName(d->fileName, &directory, NULL);
   // A bare file name has no directory part; "." makes the extents resolve against the current
   // directory.
   if (directory[0] == '\0') {
      free(directory);
      directory = Util_SafeStrdup(".");
   }

   DiskLibObject *first = NULL;
   DiskLinkExtentNode *previous = NULL;
   uint64 start = 0;
   for (int i = 0; i < d->extentCount; i++) {
      const DescriptorExtent &e = d->extents[i];
      /* Every byte offset of the disk (sectors * 512) must fit as well. */
      if (e.sectors > UINT64_MAX / 512 - start) {
         Log(LGPFX "Extent %d ends beyond the largest disk.\n", i);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         break;
      }
      const ExtentOps *ops = NULL;
      // The unsupported type is never looked up; its ops stay NULL and it takes the same error
      // path as a type without operations.
      if (e.type != EXTENT_UNSUPPORTED) {
         ops = DiskLink_ExtentOpsForType(e.type);
      }
      if (ops == NULL) {
         Log(LGPFX "Extent %d is of a type this product cannot open.\n", i);
         err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
         break;
      }
      DiskLibObject *extent = NULL;
      // The LOCK flag is removed for the extents; the lock on the descriptor file was already
      // taken above. The size of DiskLinkExtentNode is passed along because the node is then
      // reached from the opened object through ExtentNode.
      err = ops->Open(openFlags & ~DISKLIB_FLAG_LOCK, e.access,
                      e.fileInfo != NULL ? e.fileInfo : "", directory,
                      sizeof(DiskLinkExtentNode), start, e.sectors, dataKey, &extent);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      ASSERT(extent != NULL);
      DiskLinkExtentNode *node = ExtentNode(extent);
      node->access = e.access;
      node->length = e.sectors;
      node->start = start;
      // The chain is terminated after every extent, so the failure path can walk it wherever the
      // loop stops.
      node->next = NULL;
      if (previous != NULL) {
         previous->next = node;
      } else {
         first = extent;
      }
      previous = node;
      // Starts are running sums: extents of 100 and 50 sectors start at 0 and 100, and a third
      // would start at 150.
      start += e.sectors;
      if (!(openFlags & DISKLIB_FLAG_DESCRIBE_ONLY)) {
         Log(LGPFX "Opened [%d]: %s (%#x)\n", i, e.fileInfo != NULL ? e.fileInfo : "",
             openFlags);
      }
   }
   free(directory);

   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to open extents for %sdescriptor file in normal mode\n",
          IsEmbedded(d) ? "embedded " : "");
      for (DiskLibObject *extent = first; extent != NULL;) {
         // The next node is read first, because Close may free the one being closed.
         DiskLinkExtentNode *next = ExtentNode(extent)->next;
         (void)((const ExtentOps *)extent->ops)->Close(extent);
         extent = next != NULL ? next->extent : NULL;
      }
      return err;
   }
   *firstExtent = first;
   return err;
}

// Checks go from cheap to costly: the name alone, then the first meaningful text line, then the
// legacy text format, and last the binary probes. Both embedded values are zeroed at the start,
// and only the binary probes can change them.
DiskLibError
Descriptor_GetKind(const char *path, DiskLibOpenFlags openFlags, DescriptorKind *kind,
                   uint64 *embeddedOffset, uint64 *embeddedSize)
{
   ASSERT(path != NULL && kind != NULL && embeddedOffset != NULL && embeddedSize != NULL);
   *embeddedOffset = 0;
   *embeddedSize = 0;

   // Names of these two kinds are recognised before anything is opened, so no attempt is made to
   // open them as descriptor files.
   if (Blklst_IsBlklstName(path)) {
      *kind = DESCRIPTOR_BLOCK_LIST;
      Log(LGPFX "The block list protocol is not supported on this platform.\n");
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   if (Nbd_IsNbdName(path)) {
      *kind = DESCRIPTOR_NBD;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }

   FILE *file = DescriptorOpenFile(path, "r");
   if (file == NULL) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   Bool isText = FALSE;
   // Only the first line that is not ignored counts. "version=1" there makes the file a text
   // descriptor, while "version=x" or any other line ends the search without a match. Running out
   // of lines, or a failed read, also leaves isText FALSE.
   for (;;) {
      char *line = NULL;
      if (StdIO_ReadNextLine(file, &line, DESCRIPTOR_MAX_LINE, NULL) != STDIO_READ_LINE) {
         free(line);
         break;
      }
      Bool ignored = DescriptorIsIgnoredLine(line);
      int version;
      isText = !ignored && strncmp(line, "version=", 8) == 0 &&
               sscanf(line + 8, "%d", &version) == 1;
      free(line);
      if (!ignored) {
         break;
      }
   }
   Bool legacy = FALSE;
   if (!isText) {
      Bool plainDisk;
      // The loop above has consumed lines, and the legacy check has to see the file from its
      // start.
      rewind(file);
      legacy = DescriptorGetLegacyType(file, &plainDisk);
   }
   fclose(file);

   if (isText) {
      *kind = DESCRIPTOR_TEXT;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   if (legacy) {
      *kind = DESCRIPTOR_LEGACY_TEXT;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   *kind = DESCRIPTOR_NOT_A_DISK;
   return ProbeBinary(path, openFlags, kind, embeddedOffset, embeddedSize);
}

// Probes the file, then lets the opener for its kind fill d and open the extents. Results are
// collected in local variables and handed out only on success, so after a failure the caller's
// pointers are unchanged and there is nothing to free.
DiskLibError
Descriptor_Open(const char *path, Descriptor **descriptor, DiskLibOpenFlags openFlags,
                struct UserRing *keyRing, struct DataKeyList *dataKeys,
                DiskLibObject **firstExtent, struct CryptoSector **dataKey)
{
   ASSERT(path != NULL && descriptor != NULL && firstExtent != NULL);
   // Created before the probe so that the embedded offset and size are stored straight into it,
   // where OpenTextDescriptor looks for them.
   Descriptor *d = Descriptor_New(path);
   DescriptorKind kind = DESCRIPTOR_NOT_A_DISK;
   DiskLibError err = Descriptor_GetKind(path, openFlags, &kind, &d->embeddedOffset,
                                         &d->embeddedSize);
   d->kind = kind;
   DiskLibObject *first = NULL;
   struct CryptoSector *key = NULL;

   if (!DISKLIB_FAILED(err)) {
      switch (kind) {
      case DESCRIPTOR_TEXT:
         err = OpenTextDescriptor(d, openFlags, keyRing, dataKeys, &first, &key);
         break;
      case DESCRIPTOR_LEGACY_TEXT:
         err = DescriptorOpenLegacyText(d, openFlags, &first);
         break;
      case DESCRIPTOR_LEGACY_COW:
         err = DescriptorOpenLegacyCOW(d, openFlags, &first);
         break;
      case DESCRIPTOR_LEGACY_ARFS_FLAT:
      case DESCRIPTOR_LEGACY_ARFS_SPARSE:
      case DESCRIPTOR_LEGACY_ARFS_RDM: {
         static const ExtentType types[] = {EXTENT_LEGACYARFS, EXTENT_LEGACYARFSSPARSE,
                                            EXTENT_LEGACYARFSRDM};
         static const DiskLibCreateType createTypes[] = {
            DISKLIB_CREATETYPE_ARFS_LEGACY, DISKLIB_CREATETYPE_ARFS_LEGACY_SPARSE,
            DISKLIB_CREATETYPE_UNNAMED_15};
         // Indexes both tables by distance from the first kind, so the three enumerators must stay
         // consecutive and in table order. DESCRIPTOR_LEGACY_ARFS_SPARSE gives 1 and selects the
         // sparse entry of each.
         int i = kind - DESCRIPTOR_LEGACY_ARFS_FLAT;
         err = OpenLegacyARFS(d, openFlags, types[i], createTypes[i], &first);
         break;
      }
      case DESCRIPTOR_ENCRYPTED:
         err = DescriptorOpenEncrypted(d, openFlags, keyRing, dataKeys, &first, &key);
         break;
      case DESCRIPTOR_VPC_SPARSE:
         err = DescriptorOpenVPCSparse(d, openFlags, &first);
         break;
      case DESCRIPTOR_VPC_FLAT:
         err = DescriptorOpenVPCFlat(d, openFlags, &first);
         break;
      case DESCRIPTOR_NBD:
         err = DescriptorOpenNBD(d, openFlags, &first);
         break;
      case DESCRIPTOR_BLOCK_LIST:
         err = DescriptorOpenBlockList(d, openFlags, &first);
         break;
      case DESCRIPTOR_NOT_A_DISK:
      default:
         // Reached after a successful probe too, for instance for a sparse extent that carries no
         // descriptor.
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         break;
      }
   }

   if (DISKLIB_FAILED(err)) {
      ReleaseKey(key);
      Descriptor_Free(d);
      return err;
   }
   *descriptor = d;
   *firstExtent = first;
   // A caller that passes no dataKey does not receive the key, so it is released here instead of
   // leaking.
   if (dataKey != NULL) {
      *dataKey = key;
   } else {
      ReleaseKey(key);
   }
   return err;
}

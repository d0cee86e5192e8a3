/*
 * Writing descriptors: the rewrite form composed from an open Descriptor and its store,
 * in place for an embedded area, through a renamed new file for a file of its own.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "descriptorPeers.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

// Composes the whole text of a descriptor from the record and its data base and puts it on disk.
// Descriptor_Write is the way in: it does nothing for a record that is not dirty and otherwise
// picks a writer by kind. For the text kind, Descriptor_Compose fills a buffer and
// DescriptorWriteFile passes it to WriteEmbedded or WriteReplacing, or to the function in
// writeSeam when one is set. The dirty flag is cleared only after a success, so a failed write can
// be tried again.
#define LGPFX "DISKLIB-DSCPTR: "

std::string
DescriptorFormat(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Str_Vasprintf(NULL, fmt, args);
   va_end(args);
   ASSERT_MEM_ALLOC(text);
   std::string result(text);
   free(text);
   return result;
}

namespace {

// Indexed by extent type, so the order must follow the ExtentType values and a new type needs its
// name at the matching place.
const char *const typeNames[] = {
   "SPARSE", "FLAT", "ZERO", "ARFS", "VPCSPARSE", "NBD", "VPCFLAT", "LEGACYARFS",
   "ARFSSPARSE", "EMPTY", "ARFSRDM", "ARFSRAW", "ARFSFLATDELTA", "LEGACYARFSSPARSE",
   "LEGACYARFSRDM",
};

// "XXX" is no word ParseAccess knows, so a line written with it is not read back as an extent.
const char *const accessNames[] = {"XXX", "RDONLY", "RW", "NOACCESS", "XXX"};

void
Append(DynBuf *buffer, const std::string &text)
{
   if (!DynBuf_Append(buffer, text.data(), text.size())) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
}

Bool
HasLineBreak(const char *text)
{
   return text != NULL && strpbrk(text, "\r\n") != NULL;
}

/* Rule 1 of descriptor.h over everything the composer prints. */
Bool
ValuesAreSafe(Descriptor *d)
{
   const DiskLibError ok = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if ((d->UUID[0] != '\0' && Descriptor_CheckValue(d->UUID, FALSE) != ok) ||
       (d->parentFileNameHint != NULL &&
        Descriptor_CheckValue(d->parentFileNameHint, FALSE) != ok) ||
       (d->genFilePath != NULL && Descriptor_CheckValue(d->genFilePath, FALSE) != ok)) {
      return FALSE;
   }
   for (int i = 0; i < d->extentCount; i++) {
      /* File information carries its own quotes; only a line break could add a line. */
      if (HasLineBreak(d->extents[i].fileInfo)) {
         return FALSE;
      }
   }
   // The loop goes on after a bad entry because it also frees the keys and values that DDB_GetKeys
   // and DDB_Get hand out; an early return would leak the rest.
   Bool safe = TRUE;
   char **keys = DDB_GetKeys(d->ddb);
   for (char **key = keys; *key != NULL; key++) {
      char *value = DDB_Get(d->ddb, *key);
      if (Descriptor_CheckValue(*key, TRUE) != ok || Descriptor_CheckValue(value, FALSE) != ok) {
         safe = FALSE;
      }
      free(value);
      free(*key);
   }
   free(keys);
   return safe;
}

/* Zeroes [offset, offset + size) without a buffer the size of the area. */
FileIOResult
ZeroArea(FileIOHandle *file, uint64 size)
{
   // Writing starts at the current file position, so the caller seeks first. A size of 150000 goes
   // out as 65536, 65536 and 18928 bytes.
   static const uint8 zeros[64 * 1024] = {0};
   while (size > 0) {
      size_t chunk = size < sizeof zeros ? (size_t)size : sizeof zeros;
      FileIOResult result = FileIO_Write(file, zeros, chunk, NULL);
      if (result != FILEIO_SUCCESS) {
         return result;
      }
      size -= chunk;
   }
   return FILEIO_SUCCESS;
}

DiskLibError
WriteEmbedded(const char *path, uint64 offset, uint64 size, const char *text, size_t length)
{
   // Checked before the file is opened, so a text that is too long leaves the old one as it was. A
   // text of exactly the area's size fits.
   if (length > size) {
      Log(LGPFX "Descriptor of %zu bytes does not fit its area of %llu bytes.\n", length,
          (unsigned long long)size);
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   }
   FileIOHandle file;
   FileIO_Invalidate(&file);
   FileIOResult result = FileIO_Open(&file, path,
                                     FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                     FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      Log(LGPFX "Couldn't open descriptor file for writing.\n");
      return DiskLib_MakeErrorFromFileIO(result);
   }
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   // The area is cleared first, then the position is set back and the text written. Without the
   // zeros the tail of a longer old text would follow the new one; with them
   // DescriptorReadBufferLine stops at the first NUL. A step runs only when the ones before it
   // worked.
   if (FileIO_Seek(&file, (int64)offset, FILEIO_SEEK_BEGIN) < 0) {
      err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't seek to pad descriptor file.\n");
   } else if ((result = ZeroArea(&file, size)) != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(result);
      Log(LGPFX "Couldn't pad descriptor file.\n");
   } else if (FileIO_Seek(&file, (int64)offset, FILEIO_SEEK_BEGIN) < 0) {
      err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't seek to write descriptor file.\n");
   } else if ((result = FileIO_Write(&file, text, length, NULL)) != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(result);
      Log(LGPFX "Couldn't write descriptor file: %d\n", (int)result);
   } else if (FileIO_Sync(&file) != 0) {
      /* A file renamed into place next (grow, shrink) must carry this text. */
      err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't write descriptor file: %d\n", (int)FILEIO_ERROR);
   }
   FileIO_Close(&file);
   return err;
}

/* A file of its own: the new text goes to a new file beside it, which replaces it only
 * once it is complete and on disk. */
DiskLibError
WriteReplacing(const char *path, const char *text, size_t length)
{
   struct stat original;
   if (stat(path, &original) != 0) {
      DiskLibError err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't open descriptor file for writing.\n");
      return err;
   }

   FileIOHandle file;
   FileIO_Invalidate(&file);
   std::string temp;
   // Starting with this value lets the loop run its first round. It tries the suffixes .tmp0 to
   // .tmp99, moves on only when a name is taken, and ends at once on success or another error.
   FileIOResult result = FILEIO_OPEN_ERROR_EXIST;
   for (unsigned int n = 0; n < 100 && result == FILEIO_OPEN_ERROR_EXIST; n++) {
      temp = DescriptorFormat("%s.tmp%u", path, n);
      result = FileIO_Open(&file, temp.c_str(),
                           FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN_CREATE_SAFE);
   }
   if (result != FILEIO_SUCCESS) {
      Log(LGPFX "Couldn't open descriptor file for writing.\n");
      return DiskLib_MakeErrorFromFileIO(result);
   }

   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   // The mode and the sync come before the replacement, so the file that takes over the name is
   // already complete. The mask keeps the permission bits and drops the file type: 0100644 becomes
   // 0644.
   if ((result = FileIO_Write(&file, text, length, NULL)) != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(result);
      Log(LGPFX "Couldn't write descriptor file: %d\n", (int)result);
   } else if (fchmod(file.fd, original.st_mode & 07777) != 0 || FileIO_Sync(&file) != 0) {
      err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't write descriptor file: %d\n", (int)FILEIO_ERROR);
   }
   // The close runs after an earlier error too, but its own failure counts only when there was
   // none, so the first cause is the one returned.
   if (FileIO_Close(&file) != 0 && !DISKLIB_FAILED(err)) {
      err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't write descriptor file: %d\n", (int)FILEIO_ERROR);
   }
   if (!DISKLIB_FAILED(err) && !File_Replace(path, temp.c_str())) {
      err = DiskLib_MakeErrorFromErrno(errno);
      Log(LGPFX "Couldn't replace descriptor file %s.\n", path);
   }
   // After a success the temporary name has been moved over the original; after a failure it is
   // removed so that leftovers do not use up the hundred names.
   if (DISKLIB_FAILED(err)) {
      (void)unlink(temp.c_str());
   }
   return err;
}

} // namespace

const char *
Descriptor_ExtentTypeName(uint32 type)
{
   return type < ARRAYSIZE(typeNames) ? typeNames[type] : NULL;
}

const char *
Descriptor_AccessName(uint32 access)
{
   return access < ARRAYSIZE(accessNames) ? accessNames[access] : "XXX";
}

// The checks and the key export come before the single Append near the end, so on an error the
// buffer is as the caller passed it.
DiskLibError
Descriptor_Compose(Descriptor *d, DynBuf *buffer)
{
   ASSERT(d != NULL && buffer != NULL && d->ddb != NULL);
   if (!ValuesAreSafe(d)) {
      Log(LGPFX "Refusing to write a descriptor value that would break its line.\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }

   for (int i = 0; i < d->extentCount; i++) {
      /* "V2I" and "SPF" lines have no keyword of their own to be written back with. */
      if (Descriptor_ExtentTypeName(d->extents[i].type) == NULL) {
         Log(LGPFX "Extent %d is of a type that cannot be written.\n", i);
         return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      }
   }

   std::string keyLine;
   if (d->encryptionKeys != NULL) {
      char *exported = NULL;
      size_t size = 0;
      KeySafeError kerr = KeySafe_Export(d->encryptionKeys, &exported, &size);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
      keyLine = DescriptorFormat("encryptionKeys=\"%s\"\n", exported);
      memset(exported, 0, strlen(exported));
      free(exported);
   }

   char *typeName = DiskLib_CreateTypeToString(d->createType);
   // Each optional part is a whole line with its own line end or an empty string; without a parent
   // hint a blank line stands there, which the parser ignores. The strings made by the inner
   // DescriptorFormat calls live until this statement ends, which keeps their c_str pointers
   // valid.
   std::string text = DescriptorFormat(
      "# Disk DescriptorFile\nversion=%d\nCID=%08x\nparentCID=%08x\ncreateType=\"%s\"\n"
      "%s%s%s%s# Extent description\n",
      d->version, d->CID, d->parentCID, typeName != NULL ? typeName : "",
      d->UUID[0] != '\0' ? DescriptorFormat("UUID=\"%s\"\n", d->UUID).c_str() : "",
      d->keyID != 0 ? DescriptorFormat("keyID=%08x\n", d->keyID).c_str() : "",
      keyLine.c_str(),
      d->parentFileNameHint != NULL
         ? DescriptorFormat("parentFileNameHint=\"%s\"\n", d->parentFileNameHint).c_str() : "\n");
   free(typeName);
   std::fill(keyLine.begin(), keyLine.end(), '\0');

   for (int i = 0; i < d->extentCount; i++) {
      const DescriptorExtent &e = d->extents[i];
      // The file information is printed as it was parsed, with its own quotes, so RW 100 FLAT
      // "a.img" 0 reads back the same. Without it the line ends in a blank.
      text += DescriptorFormat("%s %s %s %s\n", Descriptor_AccessName(e.access),
                     DescriptorFormat("%llu", (unsigned long long)e.sectors).c_str(),
                     Descriptor_ExtentTypeName(e.type), e.fileInfo != NULL ? e.fileInfo : "");
   }
   if (d->genFilePath != NULL) {
      text += DescriptorFormat("\n# Generation File\ngenFilePath=\"%s\"\n", d->genFilePath);
   }
   text += "\n# The Disk Data Base \n#DDB\n\n";

   char **keys = DDB_GetKeys(d->ddb);
   for (char **key = keys; *key != NULL; key++) {
      // The store's names have no prefix, so it is added here: adapterType becomes
      // ddb.adapterType, and ApplyKey strips it again.
      char *value = DDB_Get(d->ddb, *key);
      text += DescriptorFormat("ddb.%s = \"%s\"\n", *key, value != NULL ? value : "");
      free(value);
      free(*key);
   }
   free(keys);

   Append(buffer, text);
   std::fill(text.begin(), text.end(), '\0');
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

namespace {

// While set, this function receives the writes made through DescriptorWriteFile in place of the
// two real writers; passing NULL to DescriptorSetWriteSeam restores them.
DescriptorWriteFileFunc writeSeam = NULL;

} // namespace

void
DescriptorSetWriteSeam(DescriptorWriteFileFunc writeFn)
{
   writeSeam = writeFn;
}

DiskLibError
DescriptorWriteFile(const char *path, uint64 embeddedOffset, uint64 embeddedSize,
                    const char *text, size_t length)
{
   ASSERT(path != NULL && text != NULL);
   if (writeSeam != NULL) {
      return writeSeam(path, embeddedOffset, embeddedSize, text, length);
   }
   // Offset 0 means that the text has the file to itself, so an embedded area cannot start at the
   // beginning of a file. The size matters only for an embedded area.
   if (embeddedOffset != 0) {
      return WriteEmbedded(path, embeddedOffset, embeddedSize, text, length);
   }
   return WriteReplacing(path, text, length);
}

DiskLibError
Descriptor_Write(Descriptor *d, DiskLibObject *firstExtent)
{
   ASSERT(d != NULL && d->fileName != NULL && d->extentCount > 0 && d->ddb != NULL);
   if (!d->dirty) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   DiskLibError err;
   // Only the legacy kinds that go to DescriptorWriteLegacyInfo use firstExtent.
   switch (d->kind) {
   case DESCRIPTOR_TEXT: {
      ASSERT(d->descriptorKeySafe == NULL);
      DynBuf buffer;
      DynBuf_Init(&buffer);
      err = Descriptor_Compose(d, &buffer);
      if (!DISKLIB_FAILED(err)) {
         err = DescriptorWriteFile(d->fileName, d->embeddedOffset, d->embeddedSize,
                                   (const char *)DynBuf_Get(&buffer), DynBuf_GetSize(&buffer));
      }
      DynBuf_Destroy(&buffer);
      break;
   }
   case DESCRIPTOR_LEGACY_TEXT:
      err = DescriptorWriteLegacyText(d);
      break;
   case DESCRIPTOR_LEGACY_COW:
   case DESCRIPTOR_LEGACY_ARFS_FLAT:
   case DESCRIPTOR_LEGACY_ARFS_SPARSE:
   case DESCRIPTOR_LEGACY_ARFS_RDM:
      err = DescriptorWriteLegacyInfo(d, firstExtent);
      break;
   case DESCRIPTOR_ENCRYPTED:
      err = DescriptorWriteEncrypted(d);
      break;
   case DESCRIPTOR_NOT_A_DISK:
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      break;
   // Kinds without a case above have nothing to write; they report success and so lose the dirty
   // mark.
   default:
      err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
      break;
   }
   if (!DISKLIB_FAILED(err)) {
      d->dirty = FALSE;
   }
   return err;
}

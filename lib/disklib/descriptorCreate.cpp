/*
 * The create-time descriptor writer: the first text of a new link, straight from the
 * create parameters, before any Descriptor exists. The link's first rewrite adds the
 * content IDs, the create type and the disk database.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "descriptor.h"
#include "descriptorEncrypted.h"
#include "descriptorPeers.h"
#include "diskLibCreate.h"
#include "dynbuf.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "link.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

// Checks the file names of a new link, opens the target, builds the whole text in memory and
// stores it with one write. The target is either a descriptor file of its own, created
// exclusively, or the area reserved inside the first extent's file. ComposeBody gathers the text
// in a WipedText and calls MakeKeyLines when the disk has a sector cipher. Keys answered by
// DiskLinkHeldDataKey take the place of new ones, and held descriptor keys turn the text into an
// encrypted package. A failure after the open closes and deletes the target.
#define LGPFX "DISKLIB-LINK  : "

namespace {

const DiskLibError success = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);

/*
 * The text of a new descriptor, key lines included: it grows into a fresh block, the old one
 * wiped first, so no copy of it is left behind in freed memory; wiped when it goes.
 */
class WipedText {
public:
   WipedText() = default;
   // Copying is disabled so that the key lines stay in one block.
   WipedText(const WipedText &) = delete;
   WipedText &operator=(const WipedText &) = delete;
   ~WipedText() { OPENSSL_cleanse(text_.data(), text_.size()); }

   // Growth is done by hand because std::string frees its old block unwiped when it reallocates.
   // The new block is reserved before the old text is copied, so neither append below can
   // reallocate. With a capacity of 4096 and 4100 bytes needed, 8192 are reserved.
   void Append(const char *bytes, size_t length)
   {
      if (text_.size() + length > text_.capacity()) {
         std::string bigger;
         bigger.reserve(std::max({text_.size() + length, 2 * text_.capacity(), (size_t)4096}));
         bigger.append(text_);
         // The wipe has to come before the swap: afterwards text_ is the new block, and the old
         // one is freed with bigger.
         OPENSSL_cleanse(text_.data(), text_.size());
         text_.swap(bigger);
      }
      text_.append(bytes, length);
   }
   void Append(const std::string &text) { Append(text.data(), text.size()); }
   void Append(const char *text) { Append(text, strlen(text)); }
   const char *data() const { return text_.data(); }
   size_t size() const { return text_.size(); }

private:
   std::string text_;
};

/* The key lines of an encrypted disk: a new keyID and the sealed data key. */
DiskLibError
MakeKeyLines(const DiskLibCreateParam *param, struct CryptoSector *dataKey, WipedText *lines)
{
   const DiskLibEncryptParam *enc = param->encryption;
   // Relies on the caller's assertion that dataKey is given exactly when encryption is asked for.
   ASSERT(enc != NULL && enc->cipher != NULL && enc->keyRing != NULL && enc->dataKeys != NULL);
   ASSERT(!UserRing_IsEmpty(enc->keyRing));
   uint64 stamp = DiskLibReadTimeStamp();
   const DiskLinkDataKeyHold *kept = DiskLinkHeldDataKey();
   if (kept != NULL && kept->sector == NULL) {
      kept = NULL;   /* it holds no data key of its own */
   }
   // A held data key keeps its ID. A new ID folds both halves of the time stamp:
   // 0x0000001200000034 gives 0x12 ^ 0x34 = 0x26, printed as keyID=00000026.
   uint32 keyID = kept != NULL ? kept->keyID : (uint32)(stamp >> 32) ^ (uint32)stamp;
   // The key must be in the list before the list is turned into a key safe below.
   Encryption_AddKey(enc->dataKeys, keyID, dataKey);

   /* A copy that replaces a disk keeps the disk's own key safe, every seal of it. */
   struct KeySafe *keySafe = NULL;
   if (kept == NULL || kept->dataKeys == NULL) {
      DiskLibError err = Encryption_KeysToKeySafe(enc->keyRing, enc->dataKeys, &keySafe);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   char *exported = NULL;
   size_t size = 0;
   // When keySafe is NULL because the held safe was chosen, the test above has already shown kept
   // and its dataKeys to be non-NULL. Only the safe built here is destroyed afterwards; the held
   // one stays with its holder.
   KeySafeError kerr = KeySafe_Export(keySafe != NULL ? keySafe : kept->dataKeys, &exported,
                                      &size);
   KeySafe_Destroy(keySafe);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   char id[32];
   snprintf(id, sizeof id, "keyID=%08x\n", keyID);
   lines->Append(id);
   lines->Append("encryptionKeys=\"");
   lines->Append(exported);
   lines->Append("\"\n");
   // Wiped before it is freed, so the exported keys do not linger in the heap beside the wiped
   // text.
   OPENSSL_cleanse(exported, strlen(exported));
   free(exported);
   return success;
}

/* The whole text: header, extent lines, generation lines, tail. */
DiskLibError
ComposeBody(WipedText *file, const char *target, const DiskLibCreateParam *param,
            struct CryptoSector *dataKey, const char *genFilePath)
{
   // Version 2 goes with the key lines, so both depend on the same test of dataKey.
   file->Append(dataKey != NULL ? "# Disk Descriptor file\nversion=2\n"
                                : "# Disk Descriptor file\nversion=1\n");
   if (dataKey != NULL) {
      DiskLibError err = MakeKeyLines(param, dataKey, file);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   file->Append("# Extent description\n");
   DiskLibError err = success;

   char *directory = NULL;
   File_GetPathName(target, &directory, NULL);
   // The first failing extent ends the loop, and the later sections are skipped too. The partial
   // text stays in file, but the caller writes nothing once an error is set.
   for (int i = 0; !DISKLIB_FAILED(err) && i < param->u.custom.numExtents; i++) {
      const DiskLibExtentCreateParam *extent = &param->u.custom.extents[i];
      // Each extent line has two parts: the access word and sector count here, such as "RW 2048 ",
      // then the text from the extent type's own operations. No line end is added, so
      // MakeDescriptorLine has to bring it.
      file->Append(DescriptorFormat("%s %lld ", Descriptor_AccessName((uint32)extent->perm),
                                    (long long)extent->length));
      const ExtentOps *ops = DiskLink_ExtentOpsForType((uint32)extent->type);
      if (ops == NULL) {
         err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
         break;
      }
      char *line = NULL;
      err = ops->MakeDescriptorLine(extent, directory, &line);
      if (!DISKLIB_FAILED(err)) {
         ASSERT(line != NULL);
         file->Append(line);
      }
      free(line);
   }
   free(directory);

   // The path goes between the quotes without escaping, which holds because the caller has passed
   // it through Descriptor_CheckValue.
   if (!DISKLIB_FAILED(err) && genFilePath != NULL) {
      file->Append(DescriptorFormat("\n#Generation File\ngenFilePath=\"%s\"\n", genFilePath));
   }
   if (!DISKLIB_FAILED(err)) {
      file->Append("\n# The Disk Data Base \n#DDB\n\n");
   }
   return err;
}

} // namespace

DiskLibError
DiskLinkWriteDescriptor(const struct DiskLibCreateParam *param, struct CryptoSector *dataKey,
                        const char *genFilePath)
{
   ASSERT(param != NULL && param->createType == DISKLIB_CREATETYPE_CUSTOM);
   int numExtents = param->u.custom.numExtents;
   const DiskLibExtentCreateParam *extents = param->u.custom.extents;
   ASSERT(numExtents >= 1 && extents != NULL);
   const DiskLibExtentCreateParam *first = &extents[0];

   if (param->descriptorFile == NULL && first->type == EXTENT_SPARSE &&
       first->u.sparse.embeddedDescSize == 0) {
      /* A legacy member's own header carries everything. */
      ASSERT(first->u.sparse.sparseLegacyType == DISKLIB_SPARSE_LEGACY);
      Log(LGPFX "\"%s\" : creation successful.\n", first->backingFile);
      return success;
   }
   // These extent types get no descriptor text either; the return comes before any file is opened.
   if (first->type == EXTENT_LEGACYARFS || first->type == EXTENT_LEGACYARFSSPARSE ||
       first->type == EXTENT_LEGACYARFSRDM) {
      NOT_TESTED();
      Log(LGPFX "\"%s\" : creation successful.\n", first->backingFile);
      return success;
   }

   /* Rule 1: a name that could break its line is refused before anything is made. */
   if ((param->descriptorFile != NULL &&
        DISKLIB_FAILED(Descriptor_CheckValue(param->descriptorFile, FALSE))) ||
       (genFilePath != NULL && DISKLIB_FAILED(Descriptor_CheckValue(genFilePath, FALSE)))) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // Every extent is checked before the open, so a refused name neither creates nor deletes a
   // file.
   for (int i = 0; i < numExtents; i++) {
      if (DISKLIB_FAILED(Descriptor_CheckValue(extents[i].backingFile, FALSE))) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   ASSERT((dataKey != NULL) == (param->encryption != NULL && param->encryption->encrypt));

   const char *target = param->descriptorFile;
   uint64 offset = 0;
   // A separate file must not exist yet. The embedded case below switches to a plain open, because
   // its extent file has already been created.
   FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
   if (target == NULL) {
      ASSERT(first->type == EXTENT_SPARSE && first->u.sparse.embeddedDescSize != 0);
      const ExtentOps *sparse = DiskLink_ExtentOpsForType(EXTENT_SPARSE);
      if (sparse == NULL) {
         return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      }
      target = first->backingFile;
      // Sectors to bytes: sector 1 becomes byte 512. A non-zero offset also marks the embedded
      // case in the size check further down.
      offset = sparse->GetEmbeddedDescriptorOffset(first) * 512;
      action = FILEIO_OPEN;
   }

   FileIOAccess access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   if (DiskLibGetOptions()->lockFiles) {
      access |= FILEIO_OPEN_LOCKED | FILEIO_OPEN_MULTIWRITER;
   }
   FileIOHandle file;
   FileIO_Invalidate(&file);
   FileIOResult result = FileIO_Open(&file, target, access, action);
   // Returns without deleting the target: a failed exclusive create can mean that the file belongs
   // to another disk, and that file must survive.
   if (result != FILEIO_SUCCESS) {
      NOT_TESTED();
      return DiskLib_MakeErrorFromFileIO(result);
   }

   WipedText text;
   DiskLibError err = ComposeBody(&text, target, param, dataKey, genFilePath);
   // Unlike MakeKeyLines, this does not ask for a held sector cipher: descriptor keys alone are
   // enough to have the text packaged.
   const DiskLinkDataKeyHold *kept = DiskLinkHeldDataKey();
   DynBuf package;
   DynBuf_Init(&package);
   if (!DISKLIB_FAILED(err) && kept != NULL && kept->descriptorKeys != NULL) {
      /* The copy of a disk whose descriptor is encrypted: not one plain line of it lands. */
      DescriptorNoIOInfo info = {};
      char *adapter = DiskLib_AdapterTypeToString(param->adapterType);
      if (adapter != NULL) {
         // The copy is bounded and info starts zeroed, so a short name is zero-padded. The
         // record's CID stays 0, as this text carries no content ID yet.
         memcpy(info.adapterType, adapter, strnlen(adapter, DESCRIPTOR_NOIO_ADAPTER_SIZE));
      }
      free(adapter);
      info.virtualHWVersion = DescriptorNoIOHWVersion(kept->virtualHWVersion);
      err = DescriptorPackageText(kept->descriptorKeys, &info, text.data(), text.size(),
                                  &package);
      // Only an embedded package has a fixed room: an area of 20 sectors holds at most 10240
      // bytes.
      if (!DISKLIB_FAILED(err) && offset != 0 &&
          DynBuf_GetSize(&package) > first->u.sparse.embeddedDescSize * 512) {
         err = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
      }
   }
   // DescriptorPackageText appends only after its last step that can fail, so a non-empty buffer
   // means the text was packaged. A package that is too long is non-empty as well, but err then
   // blocks the write.
   const bool packaged = DynBuf_GetSize(&package) != 0;
   if (!DISKLIB_FAILED(err) && FileIO_Seek(&file, (int64)offset, FILEIO_SEEK_BEGIN) < 0) {
      NOT_TESTED();
      err = DiskLib_MakeErrorFromErrno(errno);
   }
   if (!DISKLIB_FAILED(err)) {
      result = FileIO_Write(&file, packaged ? DynBuf_Get(&package) : text.data(),
                            packaged ? DynBuf_GetSize(&package) : text.size(), NULL);
      if (result != FILEIO_SUCCESS) {
         NOT_TESTED();
         err = DiskLib_MakeErrorFromFileIO(result);
      }
   }
   OPENSSL_cleanse(DynBuf_Get(&package), DynBuf_GetSize(&package));
   DynBuf_Destroy(&package);
   // Closed before the outcome is tested, so success and failure both release the handle and the
   // deletion works on a closed file.
   FileIO_Close(&file);
   // In the embedded case target is the first extent's own file, so a failure here removes that
   // extent too.
   if (DISKLIB_FAILED(err)) {
      (void)File_Unlink(target);
      return err;
   }
   Log(LGPFX "\"%s\" : creation successful.\n", target);
   return success;
}

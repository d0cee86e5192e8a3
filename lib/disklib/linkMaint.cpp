/*
 * The link's maintenance and generation operations: grow, fragmentation, defragment,
 * shrink, allocated sectors, check and repair, the generation-file operations, and the
 * encrypted ones: rekey (the data keys sealed anew for other users) and the encryption of
 * the descriptor itself.
 *
 * A grow never leaves a disk half-described: the new extents are made first, then one
 * complete descriptor (create type, content IDs, parent hint, disk database and the
 * geometry of the new capacity) replaces the old one by a rename; a failure before that
 * rename removes every file the grow made and leaves the old disk as it was.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "str.h"
#include "file.h"
#include "dynbuf.h"
#include "dynarray.h"
#include "bitvector.h"
#include "diskGeo.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "diskLibCreate.h"
#include "extentOps.h"
#include "descriptor.h"
#include "ddb.h"
#include "create.h"
#include "genFile.h"
#include "link.h"
#include "linkInt.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "keySafe.h"

// Looks after a link as a whole: it changes the layout, compacts, checks, reseals keys and keeps
// generation files in step. Most operations walk the extent list, call the matching entry of each
// extent's table and merge the answers. Defragment and shrink give all extents one shared
// completion sized for the whole link, so their callback can run before the function returns.
// Operations that change the descriptor alter it in memory first, because the write is composed
// from there, and the key operations put the old state back if that write fails.
#define LOGPREFIX "DISKLIB-LINK  : "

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

// Defragment, shrink and mode 0 of the allocated-sector count use this test; rekey and repair look
// at the read-only flag alone.
Bool
IsReadOnlyOrDescribe(const DiskLink *link)
{
   return (link->openFlags & (DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_DESCRIBE_ONLY)) != 0;
}

/* The descriptor line part of a new extent (after its type keyword). */
char *
ExtentFileInfo(const DiskLibExtentCreateParam *extent)
{
   char *dir = NULL;
   char *base = NULL;
   // Only the last path component goes into the line, so the descriptor names its extents without
   // their directory.
   File_GetPathName(extent->backingFile, &dir, &base);
   // A flat extent's line also carries an offset, 0 for a new file: "/vms/a-f002.vmdk" gives
   // "a-f002.vmdk" in quotes followed by 0, while the other types get the quoted name alone.
   char *info = extent->type == EXTENT_FLAT ?
                Str_Asprintf(NULL, "\"%s\" 0", base != NULL ? base : extent->backingFile) :
                Str_Asprintf(NULL, "\"%s\"", base != NULL ? base : extent->backingFile);
   ASSERT_MEM_ALLOC(info);
   free(dir);
   free(base);
   return info;
}

// Removes the first count files of the list. One that was never made is skipped and one that
// cannot be removed is logged, so the rest still go.
void
RemoveNewFiles(const DiskLibExtentCreateParam *extents, int count)
{
   for (int i = 0; i < count; i++) {
      if (File_Exists(extents[i].backingFile) && File_Unlink(extents[i].backingFile) != 0) {
         Log("Failed to unlink '%s': (%d)\n", extents[i].backingFile, errno);
      }
   }
}

/*
 * The text of the descriptor after the grow: the open descriptor with its extent list
 * replaced and the geometry of capacity; the descriptor in memory is left as it was.
 */
DiskLibError
ComposeGrown(Descriptor *descriptor, DescriptorExtent *extents, int extentCount,
             DiskLibAdapterType adapterType, uint64 capacity, DynBuf *text)
{
   DiskGeometry geometry;
   // Computed before the descriptor is touched, so a capacity without a geometry needs no
   // restoring.
   if (!DiskGeo_Compute(adapterType, capacity, &geometry)) {
      Log(LOGPREFIX "Invalid disk size of %lld sectors specified\n", (long long)capacity);
      return Err(DISKLIBERR_INVAL);
   }
   static const char *const keys[3] = {"geometry.cylinders", "geometry.heads",
                                       "geometry.sectors"};
   const uint32 values[3] = {geometry.cylinders, geometry.heads, geometry.sectors};
   char *saved[3];
   for (int i = 0; i < 3; i++) {
      // DDB_Get hands over a copy, or NULL for an absent key; the copies are freed once the old
      // values are back.
      saved[i] = DDB_Get(descriptor->ddb, keys[i]);
      DDB_Set(descriptor->ddb, keys[i], "%u", values[i]);
   }
   // The composer reads the extent list from the descriptor, so the new list is lent to it for one
   // call. The result is kept in err and not acted on until the old list and geometry are back,
   // whether or not the composing worked.
   DescriptorExtent *oldExtents = descriptor->extents;
   int oldCount = descriptor->extentCount;
   descriptor->extents = extents;
   descriptor->extentCount = extentCount;
   DiskLibError err = Descriptor_Compose(descriptor, text);
   descriptor->extents = oldExtents;
   descriptor->extentCount = oldCount;
   for (int i = 0; i < 3; i++) {
      if (saved[i] != NULL) {
         // The old value goes through "%s" because DDB_Set takes a format; a percent sign in it
         // would otherwise be read as a directive.
         DDB_Set(descriptor->ddb, keys[i], "%s", saved[i]);
         free(saved[i]);
      } else {
         DDB_Set(descriptor->ddb, keys[i], "%s", "");
      }
   }
   return err;
}

}  // namespace

// Adds new extents behind the existing ones, or with inPlace lengthens the only extent given. On
// success this open becomes read-only, so the caller has to open the disk again to write to it.
DiskLibError
DiskLinkGrow(DiskLibObject *obj, const DiskLibExtentCreateParam *newExtents, int numNewExtents,
             DiskLibAdapterType adapterType, Bool inPlace, DiskLibProgressFunc progressFn,
             void *progressData)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(newExtents != NULL && numNewExtents > 0);
   ASSERT(!inPlace || numNewExtents == 1);
   Descriptor *descriptor = link->descriptor;
   if (descriptor->embeddedOffset != 0) {
      /* A descriptor inside its extent grows by a copy of the whole disk. */
      return Err(DISKLIBERR_NOTSUPPORTED);
   }

   // Taken from the descriptor's lines; it is also the first sector that the new extents cover.
   uint64 existing = 0;
   for (int i = 0; i < descriptor->extentCount; i++) {
      existing += descriptor->extents[i].sectors;
   }
   uint64 total = 0;
   for (int i = 0; i < numNewExtents; i++) {
      total += newExtents[i].length;
   }
   // In place, the given length is the final size, not the increase. Growing 1000 sectors to 1500
   // in place passes 1500, and total becomes 500; adding extents of 200 and 300 to the same disk
   // gives 1000 + 500 = 1500.
   uint64 newCapacity = inPlace ? newExtents[0].length : existing + total;
   if (inPlace) {
      ASSERT(newExtents[0].type == EXTENT_FLAT || newExtents[0].type == EXTENT_ARFS);
      // Here total turns into the increase alone: it is the amount of work for the progress record
      // and the length of the piece to create.
      total = newExtents[0].length - descriptor->extents[0].sectors;
   }

   // Lives on this stack frame, so the extents' Create calls may use it only until they return.
   DiskLibProgressRecord progress;
   DiskLibProgressRecord *progressPtr = NULL;
   if (progressFn != NULL) {
      DiskLibProgressInit(&progress, total, progressFn, progressData);
      progressPtr = &progress;
   }

   // Makes sure each file that the cleanup may remove later was made by this grow. Without it, a
   // failed grow could delete a file that was there before.
   if (!inPlace) {
      for (int i = 0; i < numNewExtents; i++) {
         if (File_Exists(newExtents[i].backingFile)) {
            Log(LOGPREFIX "'%s' already exists. Aborting the process.\n",
                newExtents[i].backingFile);
            return DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
         }
      }
   }

   /* The new descriptor text is composed before any file changes, so a geometry or value
    * that cannot be written stops the grow with nothing to undo. */
   int count = inPlace ? 1 : descriptor->extentCount + numNewExtents;
   DescriptorExtent *lines = static_cast<DescriptorExtent *>(Util_SafeCalloc(count,
                                                                           sizeof *lines));
   if (inPlace) {
      lines[0] = descriptor->extents[0];
      lines[0].sectors = newExtents[0].length;
      // The struct copy shares fileInfo with the open descriptor; the line gets a string of its
      // own because all line strings are freed after composing.
      lines[0].fileInfo = Util_SafeStrdup(descriptor->extents[0].fileInfo);
   } else {
      for (int i = 0; i < descriptor->extentCount; i++) {
         lines[i] = descriptor->extents[i];
         lines[i].fileInfo = Util_SafeStrdup(descriptor->extents[i].fileInfo);
      }
      // The new lines follow the old ones in the order given, which is also the order in which
      // their start sectors are handed out below.
      for (int i = 0; i < numNewExtents; i++) {
         DescriptorExtent *line = &lines[descriptor->extentCount + i];
         line->type = (ExtentType)newExtents[i].type;
         line->access = (ExtentAccess)newExtents[i].perm;
         line->sectors = newExtents[i].length;
         line->fileInfo = ExtentFileInfo(&newExtents[i]);
      }
   }
   DynBuf text;
   DynBuf_Init(&text);
   DiskLibError err = ComposeGrown(descriptor, lines, count, adapterType, newCapacity, &text);
   // From here on only the composed text is needed, so the lines go whether or not composing
   // worked.
   for (int i = 0; i < count; i++) {
      free(lines[i].fileInfo);
   }
   free(lines);

   // Counts the files the cleanup has to remove. If composing failed, the loop does not run and
   // the count stays 0.
   int made = 0;
   uint64 start = existing;
   for (; !DISKLIB_FAILED(err) && made < numNewExtents; made++) {
      const ExtentOps *ops = DiskLink_ExtentOpsForType(newExtents[made].type);
      ASSERT(ops != NULL);
      /* In place only the new tail of the file is made: from its backing offset on. */
      DiskLibExtentCreateParam piece = newExtents[made];
      if (inPlace) {
         piece.length = total;
      }
      // Each new extent is told where it begins on the disk: behind 1000 old sectors, extents of
      // 200 and 300 begin at 1000 and 1200. link->sector passes on the disk's encryption context,
      // NULL for a plain disk.
      err = ops->Create(&piece, link->sector, inPlace ? existing : start, progressPtr);
      if (DISKLIB_FAILED(err)) {
         Log(LOGPREFIX "Failed to create '%s'\n.", newExtents[made].backingFile);
         // The break skips the loop's own increment. If the second of three files fails, made goes
         // from 1 to 2 and the first two files are removed.
         made += inPlace ? 0 : 1;   /* a partly made file goes too */
         break;
      }
      start += newExtents[made].length;
   }
   if (!DISKLIB_FAILED(err)) {
      // Written only after all extents exist, so the descriptor on disk never names a file that is
      // still to be made.
      err = DescriptorWriteFile(descriptor->fileName, 0, 0, (const char *)DynBuf_Get(&text),
                                DynBuf_GetSize(&text));
   }
   // In place, the file given is the disk's own extent and must not be unlinked.
   if (DISKLIB_FAILED(err) && !inPlace) {
      RemoveNewFiles(newExtents, made);
   }
   if (!DISKLIB_FAILED(err)) {
      /* The file now describes the grown disk; this open keeps the old layout and must
       * not write its descriptor back over it. */
      descriptor->dirty = FALSE;
      // From now on DiskLinkRWv refuses writes through this open with RDONLY, and rekey and repair
      // refuse as well.
      link->openFlags |= DISKLIB_FLAG_READ_ONLY;
   }
   DynBuf_Destroy(&text);
   return err;
}

// Adds up the two counts of all extents. After a failure the outputs still receive the sums of the
// extents before the failing one.
DiskLibError
DiskLinkGetFragmentation(DiskLibObject *obj, uint32 *fragmented, uint32 *total)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(fragmented != NULL && total != NULL);
   uint32 f = 0;
   uint32 t = 0;
   DiskLibError err = Ok();
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      uint32 ef = 0;
      uint32 et = 0;
      err = DiskLinkExtentOps(node->extent)->GetFragmentation(node->extent, &ef, &et);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      f += ef;
      t += et;
   }
   *fragmented = f;
   *total = t;
   return err;
}

namespace {

// The sum comes from the node lengths; an extent that cannot give its info is fatal here.
uint64
SumExtentCapacities(DiskLink *link)
{
   uint64 sum = 0;
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      ExtentInfo *info = NULL;
      DiskLibError err = DiskLinkExtentOps(node->extent)->GetInfo(node->extent, &info);
      VERIFY(!DISKLIB_FAILED(err) && info != NULL);
      sum += node->length;
      // The info record and its three strings belong to the caller of GetInfo and are freed one by
      // one.
      free(info->fileName);
      free(info->extraText1);
      free(info->extraText2);
      free(info);
   }
   return sum;
}

// bytes has to equal the sum of what all parties will report: with too much the callback never
// runs, with too little DiskLink_CompleteIO asserts.
DiskLibCompletion *
NewCompletion(uint64 bytes, DiskLibCompletionFunc fn, void *data, Bool freeWhenDone)
{
   DiskLibCompletion *c = static_cast<DiskLibCompletion *>(Util_SafeCalloc(1, sizeof *c));
   c->bytesLeft = bytes;
   c->result = Ok();
   c->callback = fn;
   c->callbackData = data;
   c->freeWhenDone = freeWhenDone;
   return c;
}

}  // namespace

// Outcomes reach the caller through doneFn only, which may already have run when ASYNC is
// returned.
DiskLibError
DiskLinkDefragment(DiskLibObject *obj, DiskLibProgressRecord *progress,
                   DiskLibCompletionFunc doneFn, void *doneData)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(doneFn != NULL);
   // A link that may not be written counts as done with success; DiskLinkShrink answers RDONLY in
   // the same case.
   if (IsReadOnlyOrDescribe(link)) {
      doneFn(doneData, Ok());
      return Err(DISKLIBERR_ASYNC);
   }
   uint64 sum = SumExtentCapacities(link);
   // With no bytes to count down, no extent would bring the completion to its end, so the callback
   // is run here.
   if (sum == 0) {
      doneFn(doneData, Ok());
      return Err(DISKLIBERR_ASYNC);
   }
   // The extents together must report the whole length in bytes, 2048 sectors being 1048576. The
   // record stands alone on the heap and is freed by the completion counter.
   DiskLibCompletion *completion = NewCompletion(sum * 512, doneFn, doneData, TRUE);
   /* The next node is read before the call: the last extent's completion frees the record. */
   for (DiskLinkExtentNode *node = link->extents; node != NULL;) {
      DiskLinkExtentNode *next = node->next;
      DiskLibError err = DiskLinkExtentOps(node->extent)->Defragment(node->extent, completion,
                                                                    progress);
      ASSERT(DISKLIB_IS_ASYNC(err));
      node = next;
   }
   return Err(DISKLIBERR_ASYNC);
}

namespace {

// What one shrink needs until its last extent is done. It is one heap block that
// DiskLinkShrinkDone frees, separate from the link, so the caller may close the disk in its
// callback.
struct ShrinkRecord {
   DiskLibCompletionFunc doneFn;
   void *doneData;
   // NULL when the caller gave no progress function; otherwise owned by this record.
   DiskLibProgressRecord *progress;
   // Embedded, so its address is an interior pointer that must not be passed to free.
   DiskLibCompletion completion;
};

// Runs once, when the extents have accounted for all bytes. The caller hears the result first; the
// progress record, which the extents were using until then, is freed after that.
void
DiskLinkShrinkDone(void *data, DiskLibError result)
{
   ShrinkRecord *record = static_cast<ShrinkRecord *>(data);
   ASSERT(record != NULL && record->doneFn != NULL);
   record->doneFn(record->doneData, result);
   free(record->progress);
   free(record);
}

}  // namespace

DiskLibError
DiskLinkShrink(DiskLibObject *obj, DiskLibProgressFunc progressFn, void *progressData,
               DiskLibCompletionFunc doneFn, void *doneData, int mode)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(doneFn != NULL);
   Bool isChild = link->descriptor->parentCID != DISKLIB_CID_NOPARENT;
   // Tested before the read-only flag, so a legacy child opened read-only gets CANTSHRINK rather
   // than RDONLY.
   if (link->descriptor->kind == DESCRIPTOR_LEGACY_COW && isChild) {
      doneFn(doneData, Err(DISKLIBERR_CANTSHRINK));
      return Err(DISKLIBERR_ASYNC);
   }
   if (IsReadOnlyOrDescribe(link)) {
      doneFn(doneData, Err(DISKLIBERR_RDONLY));
      return Err(DISKLIBERR_ASYNC);
   }
   if (link->capacity == 0) {
      doneFn(doneData, Ok());
      return Err(DISKLIBERR_ASYNC);
   }
   uint64 allocated = 0;
   // Cannot answer FALSE, as only mode 0 is ever refused. The figure is used as the total of the
   // progress report.
   VERIFY(DiskLinkGetAllocatedSectors(1, obj, &allocated));

   ShrinkRecord *record = static_cast<ShrinkRecord *>(Util_SafeCalloc(1, sizeof *record));
   record->doneFn = doneFn;
   record->doneData = doneData;
   if (progressFn != NULL) {
      record->progress = static_cast<DiskLibProgressRecord *>(
         Util_SafeCalloc(1, sizeof *record->progress));
      DiskLibProgressInit(record->progress, allocated, progressFn, progressData);
   }
   // Counts the full capacity, not the allocated sectors used for progress, so each extent has to
   // answer for its whole length even if it holds little data.
   record->completion.bytesLeft = link->capacity * 512;
   record->completion.result = Ok();
   record->completion.callback = DiskLinkShrinkDone;
   record->completion.callbackData = record;
   record->completion.freeWhenDone = FALSE;
   // Copied out so that the loop reads no field of the record, which is freed as soon as the last
   // share is reported.
   DiskLibProgressRecord *progress = record->progress;
   for (DiskLinkExtentNode *node = link->extents; node != NULL;) {
      DiskLinkExtentNode *next = node->next;
      DiskLibError err = DiskLinkExtentOps(node->extent)->Shrink(node->extent,
                                                                &record->completion,
                                                                progress, isChild, mode);
      ASSERT(DISKLIB_IS_ASYNC(err));
      node = next;
   }
   return Err(DISKLIBERR_ASYNC);
}

// Seals the data keys anew for userRing and rewrites the descriptor; the data itself is not
// encrypted again, as the key stays the same.
DiskLibError
DiskLinkRekey(DiskLibObject *obj, DiskLibObject *ignored, struct DataKeyList *dataKeys,
              struct UserRing *userRing)
{
   DiskLink *link = DiskLinkFromObject(obj);
   (void)ignored;
   Descriptor *descriptor = link->descriptor;
   if ((link->openFlags & DISKLIB_FLAG_READ_ONLY) != 0) {
      return Err(DISKLIBERR_RDONLY);
   }
   if (descriptor->encryptionKeys == NULL) {
      return Err(DISKLIBERR_NOTENCRYPTED);
   }
   // The disk has sealed keys, but this open never unlocked them, so there is no key to seal
   // again.
   if (link->sector == NULL) {
      return Err(DISKLIBERR_NEEDKEY);
   }
   // Puts the disk's own key into the caller's list under its present ID, so the new safe holds it
   // along with the keys already listed.
   Encryption_AddKey(dataKeys, descriptor->keyID, link->sector);
   struct KeySafe *sealed = NULL;
   DiskLibError err = Encryption_KeysToKeySafe(userRing, dataKeys, &sealed);
   // Nothing of the descriptor has changed yet, so a failed sealing needs no undoing.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The old safe is kept until the write has succeeded, because the failure path needs it back.
   struct KeySafe *old = descriptor->encryptionKeys;
   descriptor->encryptionKeys = sealed;
   descriptor->dirty = TRUE;
   err = Descriptor_Write(descriptor, link->extents->extent);
   if (DISKLIB_FAILED(err)) {
      /*
       * The file still holds the keys for the old users, so the old safe stays. The
       * descriptor stays dirty: the close writes it again, which mends an embedded area
       * that the failed write left half written.
       */
      Log(LOGPREFIX "DiskLinkRekey: descriptor write failed, keys left as they were\n");
      descriptor->encryptionKeys = old;
      KeySafe_Destroy(sealed);
      return err;
   }
   KeySafe_Destroy(old);
   return err;
}

// With a key ring the descriptor is written encrypted under a fresh key; with NULL it is written
// as plain text. The data keys and the extents' data are not touched.
DiskLibError
DiskLinkReencryptDescriptor(DiskLibObject *obj, struct UserRing *keyRing)
{
   DiskLink *link = DiskLinkFromObject(obj);
   Descriptor *descriptor = link->descriptor;
   int kind = descriptor->kind;
   if (kind != DESCRIPTOR_TEXT && kind != DESCRIPTOR_ENCRYPTED) {
      Log(LOGPREFIX ":DiskLinkReencryptDescriptor: can only reencrypt normal and encrypted "
          "descriptors\n");
      return Err(DISKLIBERR_NOTNORMAL);
   }
   // Stays NULL without a key ring, and is then stored as the safe of a plain descriptor.
   struct KeySafe *keySafe = NULL;
   if (keyRing != NULL) {
      const struct CryptoCipher *cipher = NULL;
      CryptoError cerr = CryptoCipher_FromString(DiskLibGetOptions()->cipherName, &cipher);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log(LOGPREFIX ":DiskLinkReencryptDescriptor: CryptoCipher_FromString failed\n");
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
      }
      // The new key encrypts the descriptor only. The key ring is used to seal it into the safe,
      // and the local key is freed whether or not the sealing worked.
      struct CryptoKey *key = NULL;
      cerr = CryptoKey_Generate(cipher, &key);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log(LOGPREFIX ":DiskLinkReencryptDescriptor: CryptoCipher_Generate failed\n");
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
      }
      KeySafeError kerr = KeySafe_CreateForKey(keyRing, &key, &keySafe, NULL, NULL);
      CryptoKey_Free(key);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log(LOGPREFIX ":DiskLinkReencryptDescriptor: KeySafe_Seal failed\n");
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
   }
   // Safe and kind change together, before the write, since the form written follows from the
   // descriptor in memory. The old safe is destroyed only after success.
   struct KeySafe *oldKeySafe = descriptor->descriptorKeySafe;
   descriptor->descriptorKeySafe = keySafe;
   descriptor->kind = keyRing != NULL ? DESCRIPTOR_ENCRYPTED : DESCRIPTOR_TEXT;
   descriptor->dirty = TRUE;
   DiskLibError err = Descriptor_Write(descriptor, link->extents->extent);
   if (DISKLIB_FAILED(err)) {
      /*
       * The file keeps its old form, so the descriptor does too: later writes (the close's
       * among them) must not keep trying a form that did not fit.
       */
      descriptor->descriptorKeySafe = oldKeySafe;
      descriptor->kind = kind;
      KeySafe_Destroy(keySafe);
      return err;
   }
   KeySafe_Destroy(oldKeySafe);
   return err;
}

// Modes other than 0, 1 and 3 are fatal. FALSE is answered only for mode 0 on a read-only or
// describe-only link, and *sectors is then left as it was.
Bool
DiskLinkGetAllocatedSectors(int mode, DiskLibObject *obj, uint64 *sectors)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(sectors != NULL);
   ASSERT(mode == 0 || mode == 1 || mode == 3);
   if (mode == 0 && IsReadOnlyOrDescribe(link)) {
      return FALSE;
   }
   uint64 sum = 0;
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      // The extent's own answer is ignored; since n starts at 0, an extent that stores nothing
      // adds nothing.
      uint64 n = 0;
      (void)DiskLinkExtentOps(node->extent)->GetAllocatedSectors(mode, node->extent, &n);
      sum += n;
   }
   *sectors = sum;
   return TRUE;
}

namespace {

// One entry per extent, in list order, also for extents with nothing to report. DiskLinkRepair
// relies on this to match entries with extents by position.
struct DiskLinkCheckResult {
   DiskLinkCheckResult *next;
   // Kept here so that the result can be freed without the link or its extents, which may be
   // closed by then.
   const ExtentOps *ops;
   void *result;
};

}  // namespace

void
DiskLinkFreeCheckResult(void *data)
{
   DiskLinkCheckResult *entry = static_cast<DiskLinkCheckResult *>(data);
   while (entry != NULL) {
      // Read before the entry is freed. The extent table's FreeCheckResult is called for NULL
      // results too.
      DiskLinkCheckResult *next = entry->next;
      entry->ops->FreeCheckResult(entry->result);
      free(entry);
      entry = next;
   }
}

// Checks all extents into the same summary and gathers their results in one list. *result must be
// NULL on entry and remains so when no extent has a result to repair; otherwise the caller
// releases the list with DiskLinkFreeCheckResult.
DiskLibError
DiskLinkCheck(DiskLibObject *obj, struct DiskLibCheckSummary *summary, void **result)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(result != NULL && *result == NULL);
   DiskLinkCheckResult *list = NULL;
   // Points at the link field to fill next, so entries are appended in extent order without a
   // special case for the first.
   DiskLinkCheckResult **tail = &list;
   Bool any = FALSE;
   DiskLibError err = Ok();
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      DiskLinkCheckResult *entry = static_cast<DiskLinkCheckResult *>(
         Util_SafeCalloc(1, sizeof *entry));
      // The table is set and the entry is linked before the check runs, so if the check fails,
      // freeing the list covers this entry as well.
      entry->ops = DiskLinkExtentOps(node->extent);
      *tail = entry;
      tail = &entry->next;
      err = entry->ops->Check(node->extent, summary, &entry->result);
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         DiskLinkFreeCheckResult(list);
         return err;
      }
      // A single result is enough to hand out the whole list, entries without one included, as
      // positions must be kept.
      any = any || entry->result != NULL;
   }
   if (any) {
      *result = list;
   } else {
      DiskLinkFreeCheckResult(list);
   }
   return err;
}

// Data must come from DiskLinkCheck on this link. The list is only read; releasing it remains the
// caller's job.
DiskLibError
DiskLinkRepair(DiskLibObject *obj, void *data)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(data != NULL);
   if ((link->openFlags & DISKLIB_FLAG_READ_ONLY) != 0) {
      return Err(DISKLIBERR_RDONLY);
   }
   // Node and entry advance together in the loop header, so a skipped entry still moves on to the
   // next extent.
   DiskLinkExtentNode *node = link->extents;
   for (DiskLinkCheckResult *entry = static_cast<DiskLinkCheckResult *>(data); entry != NULL;
        entry = entry->next, node = node->next) {
      ASSERT(node != NULL);
      if (entry->result == NULL) {
         continue;
      }
      DiskLibError err = DiskLinkExtentOps(node->extent)->Repair(node->extent, entry->result);
      // The first failure stops the repair; extents already repaired stay so and later ones are
      // not tried.
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         return err;
      }
   }
   return Ok();
}

/* ---- generation files ---- */

DiskLibError
DiskLinkGenCounters(DiskLibObject *obj, Bool get, struct DynArray *entries)
{
   // With get FALSE the listed counters are stored, the way a write raises them in BumpGenCounters
   // and DiskLinkGenSync brings the other link up to date.
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->genFile != NULL);
   return GenFile_Counters(link->genFile, get, entries);
}

void
DiskLinkGenDump(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->genFile != NULL);
   GenFile_Dump(link->genFile);
}

DiskLibError
DiskLinkGenDumpFile(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->genFile != NULL);
   return GenFile_DumpFile(link->genFile);
}

// Compares the generation files of two links. Without sync it only tells whether they differ, by
// INVCHILDGEN; with sync the differing blocks are invalidated in the other link and their counters
// stored there.
DiskLibError
DiskLinkGenSync(DiskLibObject *obj, DiskLibObject *otherObj, DiskLibProgressRecord *progress,
                Bool sync)
{
   DiskLink *link = DiskLinkFromObject(obj);
   DiskLink *other = DiskLinkFromObject(otherObj);
   ASSERT(link->genFilePath != NULL && link->genFile != NULL);
   ASSERT(other->genFilePath != NULL && other->genFile != NULL);

   // Goes in as the wish for a list of differing blocks and, without sync, comes back as the
   // finding that the files differ.
   Bool collect = sync;
   uint64 blockSize = 0;
   // Filled by GenFile_Compare only with sync, so the early return below has no list to destroy.
   DynArray list;
   GenFile_Compare(other->genFile, link->genFile, &collect, &blockSize, sync ? &list : NULL);
   if (!sync) {
      return collect ? Err(DISKLIBERR_INVCHILDGEN) : Ok();
   }
   DiskLibError err = Ok();
   /* Blocks at or past the capacity cover no sector of the disk and leave the list. */
   uint64 numBlocks = (other->capacity + blockSize - 1) / blockSize;
   // Kept entries move to the front of the same array; kept never runs ahead of i, so no unread
   // entry is overwritten. With a capacity of 2500 sectors and blocks of 1000, (2500 + 999) / 1000
   // = 3, so blocks 0 to 2 stay and block 3 is dropped.
   uint32 kept = 0;
   for (uint32 i = 0; i < DynArray_Count(&list); i++) {
      GenFileCounter *e = static_cast<GenFileCounter *>(DynArray_AddressOf(&list, i));
      if (e->block < numBlocks) {
         *static_cast<GenFileCounter *>(DynArray_AddressOf(&list, kept++)) = *e;
      }
   }
   (void)DynArray_SetCount(&list, kept);
   if (kept > 0) {
      // One bit per block of the other link; the filter above keeps each index inside the vector.
      BitVector *bits = BitVector_Alloc((uint32)numBlocks);
      ASSERT_MEM_ALLOC(bits);
      for (uint32 i = 0; i < kept; i++) {
         const GenFileCounter *e = static_cast<GenFileCounter *>(DynArray_AddressOf(&list, i));
         BitVector_Set(bits, e->block);
      }
      (void)DISKLINK_OPS(otherObj)->InvalidateGrains(otherObj, blockSize, progress, bits);
      BitVector_Free(bits);
      err = DISKLINK_OPS(otherObj)->GenCounters(otherObj, FALSE, &list);
   }
   DynArray_Destroy(&list);
   return err;
}

// Works on the descriptor without building a link, so the keys, extents, descriptor and encryption
// context that the open yields are all released here.
DiskLibError
DiskLinkAddGenerationFile(const char *descriptorPath, DiskLibOpenFlags openFlags,
                          struct UserRing *keyRing)
{
   ASSERT(descriptorPath != NULL);
   struct DataKeyList *keys = Encryption_NewKeyList();
   Descriptor *descriptor = NULL;
   DiskLibObject *firstExtent = NULL;
   struct CryptoSector *sector = NULL;
   DiskLibError err = Descriptor_Open(descriptorPath, &descriptor, openFlags, keyRing, keys,
                                      &firstExtent, &sector);
   // A disk that already names a generation file is left unchanged and the call succeeds.
   if (!DISKLIB_FAILED(err) && descriptor->genFilePath == NULL) {
      uint64 capacity = 0;
      for (int i = 0; i < descriptor->extentCount; i++) {
         capacity += descriptor->extents[i].sectors;
      }
      char *genPath = NULL;
      if (capacity > GENFILE_MAX_SECTORS) {
         /* Counters exist for the first 2^26 sectors only. */
         err = Err(DISKLIBERR_GENFILE);
      } else {
         err = DiskLinkCreateGenFile(descriptorPath, &genPath);
      }
      if (!DISKLIB_FAILED(err)) {
         // The descriptor gets a copy of its own because genPath is freed below in all cases.
         descriptor->genFilePath = Util_SafeStrdup(genPath);
         descriptor->dirty = TRUE;
         err = Descriptor_Write(descriptor, firstExtent);
         // A descriptor that could not be written does not name the new file, so the file is
         // removed rather than left behind.
         if (DISKLIB_FAILED(err)) {
            (void)File_UnlinkIfExists(genPath);
         }
      }
      free(genPath);
   }
   // The extents are closed after a failure too. A failure to close is answered only when nothing
   // failed earlier, so the first cause is not hidden.
   if (firstExtent != NULL) {
      DiskLibError closed = DiskLinkCloseExtents(ExtentNode(
         firstExtent));
      if (!DISKLIB_FAILED(err) && DISKLIB_FAILED(closed)) {
         err = closed;
      }
   }
   DiskLinkSafeFreeKeys(keys);
   Descriptor_Free(descriptor);
   DiskLinkSafeFreeSector(sector);
   return err;
}

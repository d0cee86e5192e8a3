/*
 * The link object: open and close, information, attach check, disk database and the
 * extent-format table. The I/O road is in linkIO.cpp.
 */
#include <stdlib.h>
#include <string.h>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "file.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "diskLibCreate.h"
#include "fileIO.h"
#include "extentOps.h"
#include "descriptor.h"
#include "ddb.h"
#include "link.h"
#include "linkInt.h"
#include "genFile.h"

// Implements one link of a virtual disk: a descriptor plus a chain of extents laid end to end,
// seen as one range of sectors. Open reads the descriptor, builds the link around the extent
// chain, places each extent and picks one of the two operation tables at the bottom. From then on
// calls come through that table, and work on an extent goes through the extent's own table of
// operations. Metadata changes are made in the in-memory descriptor, marked dirty and then
// written, unless the thread is holding writes back. Create works without a link: it makes the
// extents in order, then the generation file, and the descriptor last.
#define LOGPREFIX "DISKLIB-LINK  : "

#include "flat.h"
#include "zeroExtent.h"
#include "nbd.h"
#include "blklstExtent.h"
#include "arfsStub.h"
#include "sparse.h"
#include "vpcSparse.h"
#include "vpcFlat.h"

// Both the size of the override array and the exclusive upper bound for a type. The type values
// must run from 0 to 14 without gaps, because DiskLinkIsExtentOps passes every number below this
// to BuiltInExtentOps, which has a case for each.
#define NUM_EXTENT_TYPES 15

// Indexed by extent type. A NULL slot, the initial state, means the built-in table applies.
static const ExtentOps *extentOpsOverride[NUM_EXTENT_TYPES];

static const ExtentOps *
BuiltInExtentOps(uint32 type)
{
   switch (type) {
   case EXTENT_SPARSE: return &SparseExtentOps;
   case EXTENT_FLAT: return &FlatExtentOps;
   case EXTENT_ZERO: return &ZeroExtentOps;
   case EXTENT_ARFS: return &ArfsExtentOps;
   case EXTENT_VPCSPARSE: return &VpcSparseExtentOps;
   case EXTENT_NBD: return &NbdExtentOps;
   case EXTENT_VPCFLAT: return &VpcFlatExtentOps;
   case EXTENT_LEGACYARFS: return &ArfsLegacyExtentOps;
   case EXTENT_ARFSSPARSE: return &ArfsSparseExtentOps;
   case EXTENT_EMPTY: return &BlklstExtentOps;
   case EXTENT_ARFSRDM: return &ArfsRDMExtentOps;
   case EXTENT_ARFSRAW: return &ArfsRawExtentOps;
   case EXTENT_ARFSFLATDELTA: return &ArfsFlatDeltaExtentOps;
   case EXTENT_LEGACYARFSSPARSE: return &ArfsLegacySparseExtentOps;
   case EXTENT_LEGACYARFSRDM: return &ArfsLegacyRDMExtentOps;
   default: NOT_REACHED();
   }
}

const ExtentOps *
DiskLink_ExtentOpsForType(uint32 type)
{
   // Looked up first even when an override exists: a type outside the known values ends in
   // NOT_REACHED here, before it can index the override array.
   const ExtentOps *ops = BuiltInExtentOps(type);
   return extentOpsOverride[type] != NULL ? extentOpsOverride[type] : ops;
}

// Replaces the table used for one type and returns the one that was in effect, so a caller can put
// it back later. Passing NULL drops the override and brings back the built-in table. The array has
// no lock, and the change affects every later lookup in the process.
const ExtentOps *
DiskLinkSetExtentOps(uint32 type, const ExtentOps *ops)
{
   const ExtentOps *old = DiskLink_ExtentOpsForType(type);
   extentOpsOverride[type] = ops;
   return old;
}

// Tells whether ops is a table currently in effect for some type. Overrides count, while a
// built-in table that has been replaced does not, unless another type still uses it.
Bool
DiskLinkIsExtentOps(const ExtentOps *ops)
{
   if (ops == NULL) {
      return FALSE;
   }
   for (uint32 type = 0; type < NUM_EXTENT_TYPES; type++) {
      if (DiskLink_ExtentOpsForType(type) == ops) {
         return TRUE;
      }
   }
   return FALSE;
}

/*
 * Every slot of an opened extent's table must hold an operation (the format's own or the
 * shared default), so no road through the link can meet an empty slot.
 */
static void
CheckExtentTable(const ExtentOps *ops)
{
   const void *slots[] = {
      (const void *)ops->Open, (const void *)ops->Close, (const void *)ops->RWv,
      (const void *)ops->IO, (const void *)ops->CheckCreateParams,
      (const void *)ops->CheckCreateSpace, (const void *)ops->Create,
      (const void *)ops->MakeDescriptorLine, (const void *)ops->GetDescriptorFileName,
      (const void *)ops->GetEmbeddedDescriptorOffset, (const void *)ops->GetInfo,
      (const void *)ops->SetFileName, (const void *)ops->GetFragmentation,
      (const void *)ops->Defragment, (const void *)ops->Shrink,
      (const void *)ops->GetAllocatedSectors, (const void *)ops->Check,
      (const void *)ops->Repair, (const void *)ops->FreeCheckResult,
      (const void *)ops->GetLegacyInfo, (const void *)ops->SetLegacyInfo,
      (const void *)ops->Poll, (const void *)ops->IOControl, (const void *)ops->IdleFlush,
      (const void *)ops->InvalidateGrains, (const void *)ops->GetAllocationMap,
   };
   // This counts the entries listed above, not the fields of ExtentOps, so an operation added to
   // the struct must also be added to the list by hand, and the number raised.
   static_assert(sizeof slots / sizeof slots[0] == 26, "ExtentOps has 26 operations");
   ASSERT(ops->typeName != NULL);
   for (const void *slot : slots) {
      ASSERT(slot != NULL);
   }
}

static void
FreeExtentInfo(ExtentInfo *info)
{
   if (info != NULL) {
      free(info->fileName);
      free(info->extraText1);
      free(info->extraText2);
      free(info);
   }
}

// Closes the whole chain even when one extent fails, so that no later extent stays open. If
// several fail, the last failure is the one returned. An empty chain is not supported.
DiskLibError
DiskLinkCloseExtents(DiskLinkExtentNode *first)
{
   if (first == NULL) {
      NOT_IMPLEMENTED();
   }
   DiskLibError result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   DiskLinkExtentNode *node = first;
   while (node != NULL) {
      DiskLinkExtentNode *next = node->next;   /* the node dies with its extent */
      DiskLibError err = DiskLinkExtentOps(node->extent)->Close(node->extent);
      if (DISKLIB_FAILED(err)) {
         result = err;
      }
      node = next;
   }
   return result;
}

// Opens the descriptor and its extents, then wraps them in a link. Each stage runs only while err
// still holds success, and all failures meet in one cleanup block. On success the link owns the
// descriptor, the extents, the sector and the generation file, and DiskLinkClose releases them.
DiskLibError
DiskLinkOpen(const char *descriptorPath, DiskLibOpenFlags openFlags, uint32 privSize,
             struct UserRing *keyRing, struct DataKeyList *dataKeys, DiskLibObject **out,
             Bool *hasGenFile)
{
   ASSERT(descriptorPath != NULL);
   ASSERT(out != NULL);

   Descriptor *descriptor = NULL;
   DiskLibObject *firstExtent = NULL;
   struct CryptoSector *sector = NULL;
   DiskLink *link = NULL;
   Bool genFile = FALSE;
   DiskLibError err = Descriptor_Open(descriptorPath, &descriptor, openFlags, keyRing,
                                      dataKeys, &firstExtent, &sector);

   if (!DISKLIB_FAILED(err)) {
      ASSERT(descriptor != NULL && firstExtent != NULL);
      // The private area is never smaller than one pointer: a request for 0 bytes gets 8 on a
      // 64-bit build.
      if (privSize < sizeof(void *)) {
         privSize = sizeof(void *);
      }
      Bool blockList = descriptor->kind == DESCRIPTOR_BLOCK_LIST;
      DiskLibObject *obj = DiskLibObjectAlloc(DISKLIB_OBJ_LINK,
                                              blockList ? &DiskLinkBlockListOps : &DiskLinkOps,
                                              sizeof(DiskLink), privSize);
      link = (DiskLink *)obj;
      link->extents = ExtentNode(firstExtent);
      link->descriptor = descriptor;
      link->capacity = 0;
      link->openFlags = openFlags;
      link->cidUpdated = FALSE;
      link->sector = sector;
      link->blockList = NULL;
      PoolCtx_Init(&link->requestPool, DISKLINK_POOL_ENTRIES * sizeof(struct iovec));

      // A descriptor that names a generation file needs it: if that file cannot be opened, the
      // whole open fails rather than going on without counters.
      if (descriptor->genFilePath != NULL) {
         err = GenFile_Open(descriptor->genFilePath, &link->genFile);
         if (!DISKLIB_FAILED(err)) {
            link->genFilePath = Util_SafeStrdup(descriptor->genFilePath);
            genFile = TRUE;
         }
      }
   }

   if (!DISKLIB_FAILED(err)) {
      // Places the extents end to end. Lengths of 100 and 50 sectors give starts of 0 and 100 and
      // a capacity of 150. A zero-length extent makes the disk invalid, since it would cover no
      // sector and share its start with the next one.
      for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
         CheckExtentTable(DiskLinkExtentOps(node->extent));
         node->start = link->capacity;
         if (node->length == 0) {
            err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
            break;
         }
         link->capacity += node->length;
      }
   }

   // The limit, 2^26 sectors of 512 bytes, comes to 32 GiB. DiskLinkCreate applies the same limit,
   // so it does not make a link that this test would refuse.
   if (!DISKLIB_FAILED(err) && link->genFile != NULL && link->capacity > GENFILE_MAX_SECTORS) {
      /* Its counters cover the first 2^26 sectors only: writes past them could not count. */
      Log(LOGPREFIX "\"%s\" : a generation file cannot cover %lld sectors.\n",
          descriptorPath, (long long)link->capacity);
      err = DiskLib_MakeError(DISKLIBERR_GENFILE, 0);
   }

   // Starts from firstExtent rather than link->extents, because the failure may have come before
   // the link was allocated. The link is freed directly: DiskLinkClose would write the descriptor
   // of a disk that never opened properly.
   if (DISKLIB_FAILED(err)) {
      if (firstExtent != NULL) {
         (void)DiskLinkCloseExtents(ExtentNode(firstExtent));
      }
      if (link != NULL) {
         if (link->genFile != NULL) {
            GenFile_Close(link->genFile);
         }
         free(link->genFilePath);
         PoolCtx_Destroy(&link->requestPool);
         free(link);
      }
      Descriptor_Free(descriptor);
      DiskLinkSafeFreeSector(sector);
      Log(LOGPREFIX "\"%s\" : failed to open (%s).  %s\n", descriptorPath,
          DiskLib_Err2String(err), "");
      return err;
   }

   // The outputs are set only on success; after a failure the caller's variables keep their old
   // values.
   if (hasGenFile != NULL) {
      *hasGenFile = genFile;
   }
   *out = &link->head;
   // A describe-only open skips just this log line; the link it returns is built in the same way.
   if ((openFlags & DISKLIB_FLAG_DESCRIBE_ONLY) == 0) {
      char *typeName = DiskLib_CreateTypeToString(descriptor->createType);
      char *size = StrUtil_FormatSizeInBytes(link->capacity * 512);
      Log(LOGPREFIX "Opened '%s' (%#x): %s, %lld sectors / %s.\n", descriptorPath, openFlags,
          typeName != NULL ? typeName : "", (long long)link->capacity, size);
      free(typeName);
      free(size);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

namespace {

// Nesting depth of write holds, kept per thread, so a hold on one thread does not stop descriptor
// writes made by another.
thread_local int descriptorWritesHeld = 0;

/* The descriptor of link, unless writes are held. */
DiskLibError
WriteDescriptor(DiskLink *link)
{
   // A held write reports success although nothing reached the file. The descriptor's dirty mark,
   // set by the callers beforehand, is left as it is, so the change stays pending for a later
   // write.
   if (descriptorWritesHeld > 0) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   return Descriptor_Write(link->descriptor, link->extents->extent);
}

} // namespace

namespace {
// The one hold in force, or NULL. Unlike the write-hold counter it is not per thread: a hold set
// up on one thread is seen by creates on all others.
const DiskLinkDataKeyHold *heldDataKey = NULL;
} // namespace

// Makes a data key available to DiskLinkCreate for as long as this object lives. Holds cannot
// nest, and at least one of the key and the descriptor key safe must be given. The object takes
// its own reference to the key but only keeps the pointers to the two key safes, which must
// outlive it.
DiskLinkDataKeyHold::DiskLinkDataKeyHold(uint32 id, struct CryptoSector *key,
                                         struct KeySafe *keys, struct KeySafe *descriptor)
   : keyID(id), sector(NULL), dataKeys(keys), descriptorKeys(descriptor)
{
   ASSERT((key != NULL || descriptor != NULL) && heldDataKey == NULL);
   sector = CryptoSector_Ref(key);
   heldDataKey = this;
}

DiskLinkDataKeyHold::~DiskLinkDataKeyHold()
{
   // Withdrawn before the reference is dropped, so DiskLinkHeldDataKey does not hand out a hold
   // whose key is already released.
   heldDataKey = NULL;
   if (sector != NULL) {
      CryptoSector_Free(sector);
   }
}

const DiskLinkDataKeyHold *
DiskLinkHeldDataKey(void)
{
   return heldDataKey;
}

// Each TRUE must be matched by one FALSE on the same thread. Holds nest: TRUE, TRUE, FALSE leaves
// the count at 1 and writes still held. Releasing the last hold does not write anything itself;
// the pending change goes out with the next descriptor write or when the link is closed.
void
DiskLinkHoldDescriptorWrites(Bool hold)
{
   descriptorWritesHeld += hold ? 1 : -1;
   ASSERT(descriptorWritesHeld >= 0);
}

// Frees the link whatever goes wrong, so obj must not be used again even when an error is
// returned. A failed extent close takes precedence over a failed descriptor write in the result.
DiskLibError
DiskLinkClose(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(link->extents != NULL);
   DiskLibError result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);

   if ((link->openFlags & DISKLIB_FLAG_READ_ONLY) == 0) {
      // Must come before the extents are closed, because the write is handed the first extent,
      // which closing destroys. It calls Descriptor_Write directly, so a hold on descriptor writes
      // does not suppress it.
      result = Descriptor_Write(link->descriptor, link->extents->extent);
   }
   DiskLibError err = DiskLinkCloseExtents(link->extents);
   if (DISKLIB_FAILED(err)) {
      result = err;
   }
   if (link->genFile != NULL) {
      GenFile_Close(link->genFile);
   }
   free(link->genFilePath);
   DiskLinkSafeFreeSector(link->sector);
   Descriptor_Free(link->descriptor);
   PoolCtx_Destroy(&link->requestPool);
   free(link);
   return result;
}

void
DiskLinkDump(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   Log("%s", link->descriptor->fileName);
}

// Also takes a partly filled info: DiskLinkGetInfo starts from zeroed memory, so fields not
// reached yet are NULL, and numExtents counts only the slots already stored.
void
DiskLinkFreeInfo(DiskLinkInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (int i = 0; i < info->numExtents; i++) {
      FreeExtentInfo(info->extents[i]);
   }
   free(info->descriptorFileName);
   free(info->genFilePath);
   free(info->parentFileNameHint);
   free(info->extents);
   DiskLinkSafeFreeSector(info->sector);
   free(info);
}

// Builds a snapshot that the caller releases with DiskLinkFreeInfo. The strings are copies and the
// sector is a counted reference, so the info stays valid after the link is closed. If any extent
// fails to report, everything gathered so far is freed and the output is left untouched.
DiskLibError
DiskLinkGetInfo(DiskLibObject *obj, DiskLinkInfo **out)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(out != NULL);
   ASSERT(link->extents != NULL);
   const Descriptor *descriptor = link->descriptor;
   DiskLinkInfo *info = (DiskLinkInfo *)Util_SafeCalloc(1, sizeof *info);

   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      ExtentInfo *extentInfo = NULL;
      DiskLibError err = DiskLinkExtentOps(node->extent)->GetInfo(node->extent, &extentInfo);
      if (DISKLIB_FAILED(err)) {
         FreeExtentInfo(extentInfo);
         DiskLinkFreeInfo(info);
         return err;
      }
      ASSERT(extentInfo != NULL);
      /* The descriptor's view of the extent wins over what the extent says of itself. */
      extentInfo->capacity = node->length;
      extentInfo->access = node->access;
      // Grows the array by one slot per extent, keeping chain order. DiskLinkSetInfo relies on
      // that order when it pairs the entries with the extents again.
      info->extents = (ExtentInfo **)Util_SafeRealloc(info->extents,
                                                       (info->numExtents + 1) *
                                                          sizeof(ExtentInfo *));
      info->extents[info->numExtents++] = extentInfo;
      info->fileSize += extentInfo->fileSize;
   }

   ASSERT(link->capacity != 0);
   info->capacity = link->capacity;
   info->descriptorFileName = Util_SafeStrdup(descriptor->fileName);
   info->genFilePath = link->genFilePath != NULL ? Util_SafeStrdup(link->genFilePath) : NULL;
   info->createType = descriptor->createType;
   // An empty hint is reported as NULL, the same as no hint at all.
   if (descriptor->parentFileNameHint != NULL && descriptor->parentFileNameHint[0] != '\0') {
      info->parentFileNameHint = Util_SafeStrdup(descriptor->parentFileNameHint);
   }
   // Where the content ID comes from depends on the create type. Legacy text types report 0,
   // legacy ARFS types report the ID of their first extent, and all others use the descriptor's.
   // DiskLinkAttachCheck compares the ID chosen here.
   if (DiskLibCreateTypeIsLegacyText(descriptor->createType)) {
      info->CID = 0;
   } else if (DiskLibCreateTypeIsARFS(descriptor->createType) &&
              DiskLibCreateTypeIsLegacy(descriptor->createType)) {
      info->CID = info->extents[0]->CID;
   } else {
      info->CID = descriptor->CID;
   }
   info->parentCID = descriptor->parentCID;
   info->keyID = descriptor->keyID;
   if (link->sector != NULL) {
      info->sector = CryptoSector_Ref(link->sector);
   }
   info->device = info->extents[0]->device;
   // The two flags are independent: this one tells whether the descriptor itself is encrypted, the
   // next whether it carries keys for the data.
   info->descriptorEncrypted = descriptor->kind == DESCRIPTOR_ENCRYPTED;
   info->dataEncrypted = descriptor->encryptionKeys != NULL;
   static_assert(sizeof info->uuid == sizeof descriptor->UUID, "UUID fields differ");
   memcpy(info->uuid, descriptor->UUID, sizeof info->uuid);
   // The copy takes the whole field and need not include a terminator, so the last byte is forced
   // to zero to keep it a string.
   info->uuid[sizeof info->uuid - 1] = '\0';
   *out = info;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Expects an info shaped like one from DiskLinkGetInfo on this same link. The extents, their
// access, the capacity and the descriptor name are only asserted to match. What can change is the
// content IDs, key ID, create type, parent hint and extent file names.
DiskLibError
DiskLinkSetInfo(DiskLibObject *obj, DiskLinkInfo *info)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(info != NULL);
   ASSERT(link->extents != NULL);
   Descriptor *descriptor = link->descriptor;

   int numNodes = 0;
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next) {
      ASSERT(numNodes < info->numExtents);
      ASSERT(info->extents[numNodes] != NULL);
      ASSERT(info->extents[numNodes]->access == (uint32)node->access);
      numNodes++;
   }
   ASSERT(numNodes == info->numExtents);
   ASSERT(numNodes == descriptor->extentCount);
   ASSERT(info->capacity != 0 && info->capacity == link->capacity);
   ASSERT(info->descriptorFileName != NULL &&
          strcasecmp(info->descriptorFileName, descriptor->fileName) == 0);

   /* A hint that could break its descriptor line is refused before anything changes. */
   if (info->parentFileNameHint != NULL &&
       DISKLIB_FAILED(Descriptor_CheckValue(info->parentFileNameHint, FALSE))) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }

   int i = 0;
   for (DiskLinkExtentNode *node = link->extents; node != NULL; node = node->next, i++) {
      const ExtentOps *ops = DiskLinkExtentOps(node->extent);
      // Overwrites the ID in the caller's own info, so that the extent receives the link's new
      // content ID together with its file name.
      info->extents[i]->CID = info->CID;
      (void)ops->SetFileName(node->extent, info->extents[i]);
      // The descriptor keeps its own text for each extent's file. It is fetched again from the
      // extent after the rename, so the extent line written below matches. Index i follows the
      // chain, which relies on the descriptor listing its extents in the same order.
      free(descriptor->extents[i].fileInfo);
      descriptor->extents[i].fileInfo = ops->GetDescriptorFileName(node->extent);
   }

   free(descriptor->parentFileNameHint);
   descriptor->parentFileNameHint = info->parentFileNameHint != NULL ?
                                    Util_SafeStrdup(info->parentFileNameHint) : NULL;
   descriptor->createType = info->createType;
   descriptor->CID = info->CID;
   descriptor->parentCID = info->parentCID;
   descriptor->keyID = info->keyID;
   // Set before the write, so that the change is still marked as pending if writes are held.
   descriptor->dirty = TRUE;
   return WriteDescriptor(link);
}

// Decides whether childObj may sit on top of parentObj. Capacities must be equal, the parent's
// create type must be allowed as a base, and the child must name a parent whose content ID is the
// parent's present one. If the child records 1234abcd and the parent has since been given another
// ID, the attach is refused, because the child's data was made against other contents.
Bool
DiskLinkAttachCheck(DiskLibObject *parentObj, DiskLibObject *childObj)
{
   DiskLink *parent = DiskLinkFromObject(parentObj);
   DiskLink *child = DiskLinkFromObject(childObj);

   if (parent->capacity != child->capacity) {
      Log(LOGPREFIX "Attach: the capacity of each link is different (%lld != %lld).\n",
          (long long)parent->capacity, (long long)child->capacity);
      return FALSE;
   }
   DiskLinkInfo *info = NULL;
   // Goes through the info rather than reading the descriptor, because for some create types the
   // content ID is not the one in the descriptor.
   if (DISKLIB_FAILED(DiskLinkGetInfo(parentObj, &info))) {
      Log(LOGPREFIX "Attach: failed to get parent CID\n");
      return FALSE;
   }
   Bool ok = FALSE;
   if (!DiskLibCreateTypeMayBeParent(info->createType)) {
      Log(LOGPREFIX "Attach: base disk type %d not allowed as parent.\n", info->createType);
   } else if (child->descriptor->parentCID == DISKLIB_CID_NOPARENT) {
      Log(LOGPREFIX "Attach: can't attach 2 root links.\n");
   } else if (info->CID == child->descriptor->parentCID) {
      ok = TRUE;
   } else {
      Log(LOGPREFIX "Attach: Content ID mismatch (%08x != %08x).\n",
          child->descriptor->parentCID, parent->descriptor->CID);
   }
   DiskLinkFreeInfo(info);
   return ok;
}

// Returns success even when the key is absent, so the caller must test the value for NULL. As
// DiskLinkDBSet does with the same lookup, the caller frees the string.
DiskLibError
DiskLinkDBGet(DiskLibObject *obj, const char *key, char **value)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(key != NULL && value != NULL);
   *value = DDB_Get(link->descriptor->ddb, key);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
DiskLinkDBSet(DiskLibObject *obj, const char *key, const char *value)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(key != NULL && value != NULL);
   /*
    * A Virtual PC disk's keys are made up at its open and never written anywhere, so a
    * read-only open may set them too (the open itself stores the geometry it works out).
    */
   const int kind = link->descriptor->kind;
   const Bool inMemoryOnly = kind == DESCRIPTOR_VPC_SPARSE || kind == DESCRIPTOR_VPC_FLAT;
   if ((link->openFlags & DISKLIB_FLAG_READ_ONLY) != 0 && !inMemoryOnly) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   /* Written unescaped, a quote or line end would add descriptor lines of its own. */
   if (DISKLIB_FAILED(Descriptor_CheckValue(key, TRUE)) ||
       DISKLIB_FAILED(Descriptor_CheckValue(value, FALSE))) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   /* The file already says so: every rewrite of an embedded descriptor is a sync. */
   char *current = DDB_Get(link->descriptor->ddb, key);
   const Bool same = current != NULL && strcmp(current, value) == 0;
   free(current);
   // An equal value is skipped only while the descriptor is clean. If an earlier change is still
   // pending, the call goes on, so that setting the same value again can bring that change to the
   // file.
   if (same && !link->descriptor->dirty) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   // DDB_Set takes a format string. Passing the value through "%s" keeps a percent sign in it, as
   // in "50%d", from being read as a conversion.
   DDB_Set(link->descriptor->ddb, key, "%s", value);
   link->descriptor->dirty = TRUE;
   return WriteDescriptor(link);
}

char **
DiskLinkDBGetKeys(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   return DDB_GetKeys(link->descriptor->ddb);
}

// Derives the generation file's name from basePath and creates the file. The name is handed back
// before the creation is tried, so the caller has to free it, and can remove a partly made file,
// even when an error is returned.
DiskLibError
DiskLinkCreateGenFile(const char *basePath, char **genPath)
{
   ASSERT(genPath != NULL);
   *genPath = DiskLibMakeExtentFileName(basePath, -1, "gen");
   ASSERT(*genPath != NULL);
   return GenFile_Create(*genPath);
}

// Types whose create parameters are read from u.arfs. EXTENT_ARFSRAW is not among them:
// CreateMakesFile deals with it before asking here.
static Bool
IsArfsType(int type)
{
   switch (type) {
   case EXTENT_ARFS:
   case EXTENT_LEGACYARFS:
   case EXTENT_ARFSSPARSE:
   case EXTENT_ARFSRDM:
   case EXTENT_ARFSFLATDELTA:
   case EXTENT_LEGACYARFSSPARSE:
   case EXTENT_LEGACYARFSRDM:
      return TRUE;
   default:
      return FALSE;
   }
}

/* Whether a create makes (and so may test and delete) the extent's backing file. */
static Bool
CreateMakesFile(const DiskLibExtentCreateParam *extent)
{
   // These two types never count as making a file, so an existing backingFile does not block the
   // create and is not deleted after a failure.
   if (extent->type == EXTENT_ZERO || extent->type == EXTENT_ARFSRAW) {
      return FALSE;
   }
   // The parameters in u depend on the type, so each flag is read only once the type is known. A
   // flat extent may be laid over an existing file, in which case create is false and the file is
   // left alone.
   if (extent->type == EXTENT_FLAT) {
      return extent->u.flat.create;
   }
   if (IsArfsType(extent->type)) {
      return !extent->u.arfs.skipCreate;
   }
   return TRUE;
}

static Bool
IsLegacySparse(const DiskLibExtentCreateParam *extent)
{
   return extent->type == EXTENT_SPARSE && extent->u.sparse.sparseLegacyType != DISKLIB_SPARSE_NEW;
}

static DiskLibError
Invalid(void)
{
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

// Validates a create request extent by extent and stops at the first fault. DiskLinkCreate asserts
// only that the extent list is there and does not repeat these checks, so this has to run first.
DiskLibError
DiskLinkCreateCheck(const DiskLibCreateParam *param)
{
   ASSERT(param != NULL);
   int numExtents = param->u.custom.numExtents;
   const DiskLibExtentCreateParam *extents = param->u.custom.extents;

   if (numExtents <= 0) {
      NOT_TESTED();
      Log(LOGPREFIX "Invalid # of custom extents\n");
      return Invalid();
   }
   if (extents == NULL) {
      NOT_TESTED();
      Log(LOGPREFIX "Invalid custom extent descriptor list\n");
      return Invalid();
   }
   for (int i = 0; i < numExtents; i++) {
      const DiskLibExtentCreateParam *extent = &extents[i];
      if (extent->backingFile == NULL) {
         NOT_TESTED();
         Log(LOGPREFIX "Invalid backing file for extent %d\n", i);
         return Invalid();
      }
      if (extent->perm < EXTENT_ACCESS_RDONLY || extent->perm > EXTENT_ACCESS_NOACCESS) {
         NOT_TESTED();
         Log(LOGPREFIX "Invalid permission for extent %d (%d)\n", i, extent->perm);
         return Invalid();
      }
      if (extent->length == 0) {
         NOT_TESTED();
         Log(LOGPREFIX "Invalid length for extent %d\n", i);
         return Invalid();
      }
      // Must come before the table lookup below, which treats an unknown type as unreachable
      // rather than as an error.
      if (extent->type < 0 || extent->type >= NUM_EXTENT_TYPES) {
         NOT_TESTED();
         Log(LOGPREFIX "Invalid type for extent %d (%d)\n", i, extent->type);
         return Invalid();
      }
      const ExtentOps *ops = DiskLink_ExtentOpsForType(extent->type);
      if (ops == NULL) {
         return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      }
      DiskLibError err = ops->CheckCreateParams(extent);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      Bool isSparse = extent->type == EXTENT_SPARSE;
      // With no descriptor file, the descriptor has to live inside the first extent: a legacy ARFS
      // extent, a sparse one of the legacy kind, or one with embeddedDescSize above 1. A sparse
      // extent with size 20 passes, while 0 or 1 without the legacy kind is refused. In every
      // other position, or when a descriptor file is given, a sparse extent must have size 0, so
      // that there is just one descriptor.
      if (i == 0 && param->descriptorFile == NULL) {
         Bool inside = extent->type == EXTENT_LEGACYARFS ||
                       (isSparse && (extent->u.sparse.embeddedDescSize > 1 ||
                                     extent->u.sparse.sparseLegacyType == DISKLIB_SPARSE_LEGACY));
         if (!inside) {
            NOT_TESTED();
            Log(LOGPREFIX "Invalid/ambiguous descriptor specified (%d, %d)\n", extent->type,
                isSparse ? extent->u.sparse.sparseLegacyType : 0);
            return Invalid();
         }
      } else if (isSparse && extent->u.sparse.embeddedDescSize != 0) {
         NOT_TESTED();
         Log(LOGPREFIX "Invalid/ambiguous descriptor specified (%d)\n", extent->type);
         return Invalid();
      }
      // Comparing neighbours is enough to make the list all legacy sparse or not at all: legacy,
      // legacy, new fails at index 2. Types other than sparse count as not legacy, so a flat
      // extent cannot follow a legacy sparse one either.
      if (i > 0) {
         Bool legacy = IsLegacySparse(extent);
         Bool previousLegacy = IsLegacySparse(&extents[i - 1]);
         if (legacy && !previousLegacy) {
            NOT_TESTED();
            Log(LOGPREFIX "Inconsistent legacy usage\n");
            return Invalid();
         }
         if (!legacy && previousLegacy) {
            NOT_TESTED();
            Log(LOGPREFIX "Inconsistent legacy usage (%d, %d)\n", extent->type,
                isSparse ? extent->u.sparse.sparseLegacyType : 0);
            return Invalid();
         }
      }
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// Collects the space needed for the descriptor file and all the extents into spaceList, and sets
// enough to FALSE if any extent reports too little. It does not stop at the first shortage, so the
// list still covers the whole disk.
void
DiskLinkCreateSpace(const DiskLibCreateParam *param, struct DiskLibSpaceNode **spaceList,
                    Bool *enough)
{
   ASSERT(param != NULL && enough != NULL);
   if (param->descriptorFile != NULL) {
      DiskLibSpaceListAdd(spaceList, param->descriptorFile, 1);
   }
   *enough = TRUE;
   for (int i = 0; i < param->u.custom.numExtents; i++) {
      const DiskLibExtentCreateParam *extent = &param->u.custom.extents[i];
      const ExtentOps *ops = DiskLink_ExtentOpsForType(extent->type);
      Bool ok = ops != NULL;
      if (ops != NULL) {
         ops->CheckCreateSpace(extent, spaceList, &ok);
      }
      if (!ok) {
         *enough = FALSE;
      }
   }
}

/* Removes the files a failed create made: extents [0, count) and the generation file. */
static void
RemoveCreatedFiles(const DiskLibCreateParam *param, int count, const char *genPath)
{
   for (int i = 0; i < count; i++) {
      const DiskLibExtentCreateParam *extent = &param->u.custom.extents[i];
      // Deletes by name, which is acceptable only because DiskLinkCreate refuses to start when any
      // of these extent files already exists. The two must keep using the same CreateMakesFile
      // test, or a file that was there before could be removed.
      if (CreateMakesFile(extent) && File_IsFile(extent->backingFile)) {
         (void)File_Unlink(extent->backingFile);
      }
   }
   if (genPath != NULL && File_IsFile(genPath)) {
      (void)File_Unlink(genPath);
   }
}

// Creates the extents in order, then the optional generation file, then the descriptor, which
// records the key and the generation file's name and so has to wait for both. If any step fails,
// the files of the extents tried so far and the generation file are removed.
DiskLibError
DiskLinkCreate(const DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
               void *progressData)
{
   ASSERT(param != NULL);
   int numExtents = param->u.custom.numExtents;
   const DiskLibExtentCreateParam *extents = param->u.custom.extents;
   ASSERT(numExtents > 0 && extents != NULL);

   // All names are tested before anything is created, so a clash on the last extent leaves nothing
   // behind from the first.
   for (int i = 0; i < numExtents; i++) {
      if (CreateMakesFile(&extents[i]) && File_Exists(extents[i].backingFile)) {
         Log(LOGPREFIX "File '%s' already exists.\n", extents[i].backingFile);
         return DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
      }
   }
   if (param->descriptorFile != NULL && File_Exists(param->descriptorFile)) {
      Log(LOGPREFIX "File '%s' already exists.\n", param->descriptorFile);
      return DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
   }

   struct CryptoSector *sector = NULL;
   if (param->encryption != NULL && param->encryption->encrypt) {
      const DiskLinkDataKeyHold *kept = DiskLinkHeldDataKey();
      CryptoError cerr = 0;
      // A key held by a DiskLinkDataKeyHold is reused, so the new disk shares its data key; a hold
      // without a key still gets a fresh one. The extra reference means the release at the end is
      // right in both cases.
      if (kept != NULL && kept->sector != NULL) {
         sector = CryptoSector_Ref(kept->sector);
      } else {
         cerr = CryptoSector_Generate(param->encryption->cipher, &sector);
      }
      if (cerr != 0) {
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
      }
   }

   DiskLibProgressRecord progress;
   DiskLibProgressRecord *progressPtr = NULL;
   if (progressFn != NULL) {
      // Progress is measured over the summed length of all extents, so they share one record
      // instead of each running from start to finish on its own. Without a callback the extents
      // get a NULL record.
      uint64 total = 0;
      for (int i = 0; i < numExtents; i++) {
         total += extents[i].length;
      }
      DiskLibProgressInit(&progress, total, progressFn, progressData);
      progressPtr = &progress;
   }

   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   int made = 0;
   uint64 start = 0;
   for (; made < numExtents; made++) {
      // start is the first sector of this extent within the link: lengths of 100 and 50 give 0 and
      // 100. If the second of three extents fails, made ends at 2 and the cleanup covers the first
      // two.
      const ExtentOps *ops = DiskLink_ExtentOpsForType(extents[made].type);
      err = ops == NULL ? DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0) :
                          ops->Create(&extents[made], sector, start, progressPtr);
      if (DISKLIB_FAILED(err)) {
         made++;   /* a partly written file goes too */
         break;
      }
      start += extents[made].length;
   }

   char *genPath = NULL;
   // After the loop start holds the total length of the link, which is what the generation file
   // would have to cover. Going over the limit is an error, and the extents just made are removed.
   if (!DISKLIB_FAILED(err) && param->genLink && start > GENFILE_MAX_SECTORS) {
      err = DiskLib_MakeError(DISKLIBERR_GENFILE, 0);
   } else if (!DISKLIB_FAILED(err) && param->genLink) {
      err = DiskLinkCreateGenFile(param->descriptorFile != NULL ? param->descriptorFile :
                                                                  extents[0].backingFile,
                                  &genPath);
   }
   if (!DISKLIB_FAILED(err)) {
      err = DiskLinkWriteDescriptor(param, sector, genPath);
   }
   // genPath is still NULL if the failure came before the generation file was tried, and the
   // cleanup then skips it.
   if (DISKLIB_FAILED(err)) {
      RemoveCreatedFiles(param, made, genPath);
   }
   free(genPath);
   DiskLinkSafeFreeSector(sector);
   return err;
}

/* The block-list server's side of the disk database (unreachable on this product). */
char *BlklstHost_GetDDBValue(void *server, const char *key) __attribute__((weak));
// Weak declarations let the program link without these functions, in which case their addresses
// are NULL. The functions below therefore assert the address before calling.
char **BlklstHost_GetDDBList(void *server) __attribute__((weak));

static DiskLibError
DiskLinkBlockListDBGet(DiskLibObject *obj, const char *key, char **value)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(key != NULL && value != NULL);
   ASSERT(BlklstHost_GetDDBValue != NULL);
   // The server's names carry a "ddb." prefix that callers of the link leave out: a request for
   // "uuid" asks the server for "ddb.uuid". DiskLinkBlockListDBGetKeys strips the same prefix on
   // the way back.
   char *name = Str_Asprintf(NULL, "ddb.%s", key);
   ASSERT_MEM_ALLOC(name);
   *value = BlklstHost_GetDDBValue(link->blockList, name);
   free(name);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

static DiskLibError
DiskLinkDBSetReadOnly(DiskLibObject *obj, const char *key, const char *value)
{
   (void)DiskLinkFromObject(obj);
   (void)key;
   (void)value;
   return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
}

// Filters the server's list in place, keeping the "ddb." names without their prefix: "ddb.a", "x",
// "ddb.b" becomes "a", "b". The caller owns the array and its strings. When no name is left, the
// array is freed and NULL returned, the same answer as for no list.
static char **
DiskLinkBlockListDBGetKeys(DiskLibObject *obj)
{
   DiskLink *link = DiskLinkFromObject(obj);
   ASSERT(BlklstHost_GetDDBList != NULL);
   char **all = BlklstHost_GetDDBList(link->blockList);
   if (all == NULL) {
      return NULL;
   }
   size_t kept = 0;
   for (size_t i = 0; all[i] != NULL; i++) {
      if (strncmp(all[i], "ddb.", 4) == 0) {
         // The text is shifted down inside its own allocation instead of moving the pointer on by
         // 4, because the string must still be freed from its original address. Source and target
         // overlap, hence memmove, and the extra byte carries the terminator.
         memmove(all[i], all[i] + 4, strlen(all[i] + 4) + 1);
         // kept never runs ahead of i, so storing here cannot overwrite an entry that has not been
         // read yet.
         all[kept++] = all[i];
      } else {
         free(all[i]);
      }
   }
   all[kept] = NULL;
   if (kept == 0) {
      free(all);
      return NULL;
   }
   return all;
}

// The entries are positional and must follow the field order of DiskLinkOpsTable. Neighbours with
// the same signature could be swapped without a compile error.
const DiskLinkOpsTable DiskLinkOps = {
   "link",
   DiskLinkOpen,
   DiskLinkClose,
   DiskLinkForwardRun,
   DiskLinkRWv,
   DiskLinkExtentIO,
   DiskLinkCreateCheck,
   DiskLinkCreateSpace,
   DiskLinkCreate,
   DiskLinkGrow,
   DiskLinkDump,
   DiskLinkAttachCheck,
   DiskLinkGetInfo,
   DiskLinkSetInfo,
   DiskLinkFreeInfo,
   DiskLinkDBGet,
   DiskLinkDBSet,
   DiskLinkGetFragmentation,
   DiskLinkDefragment,
   DiskLinkShrink,
   DiskLinkRekey,
   DiskLinkReencryptDescriptor,
   DiskLinkGetAllocatedSectors,
   DiskLinkDBGetKeys,
   DiskLinkCheck,
   DiskLinkRepair,
   DiskLinkFreeCheckResult,
   DiskLinkPoll,
   DiskLinkIOControl,
   DiskLinkIdleFlush,
   DiskLinkInvalidateGrains,
   DiskLinkGetAllocationMap,
   DiskLinkGenSync,
   DiskLinkGenCounters,
   DiskLinkGenDump,
   DiskLinkGenDumpFile,
   DiskLinkAddGenerationFile,
};

// Chosen by DiskLinkOpen for block-list descriptors. It differs from DiskLinkOps in the three disk
// database entries, which ask the server and refuse writes, and in the last seven, from grain
// invalidation to adding a generation file, which are NULL. Code that calls through a link's table
// must test those seven before use.
const DiskLinkOpsTable DiskLinkBlockListOps = {
   "link",
   DiskLinkOpen,
   DiskLinkClose,
   DiskLinkForwardRun,
   DiskLinkRWv,
   DiskLinkExtentIO,
   DiskLinkCreateCheck,
   DiskLinkCreateSpace,
   DiskLinkCreate,
   DiskLinkGrow,
   DiskLinkDump,
   DiskLinkAttachCheck,
   DiskLinkGetInfo,
   DiskLinkSetInfo,
   DiskLinkFreeInfo,
   DiskLinkBlockListDBGet,
   DiskLinkDBSetReadOnly,
   DiskLinkGetFragmentation,
   DiskLinkDefragment,
   DiskLinkShrink,
   DiskLinkRekey,
   DiskLinkReencryptDescriptor,
   DiskLinkGetAllocatedSectors,
   DiskLinkBlockListDBGetKeys,
   DiskLinkCheck,
   DiskLinkRepair,
   DiskLinkFreeCheckResult,
   DiskLinkPoll,
   DiskLinkIOControl,
   DiskLinkIdleFlush,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

/*
 * The chain of one open disk: opening a disk with its parents, the routing of every run
 * between the links, the read-cache fill, and the per-disk operations it hands to the
 * right link or to every link in order.
 */
#include <stdlib.h>
#include <string.h>
#include <errno.h>

#include <algorithm>
#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "str.h"
#include "file.h"
#include "iovector.h"
#include "bitvector.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "extentOps.h"
#include "descriptor.h"
#include "chain.h"
#include "link.h"
#include "linkInt.h"

// Keeps an open disk as a singly linked list of nodes, from the top link, which takes the caller's
// I/O, down through its parents. Requests enter at the top link together with the chain object;
// runs come back through DiskChainDispatchRun with their link, extent and type, and are routed to
// that extent, to the next link down, or finished as zeros. Completions count bytes, so the parts
// of a request can finish in any order. Opening fills the list and the side pointers genNode,
// upperGenNode and readCacheNode, which point into it and must be moved whenever a node is
// replaced or two chains are joined.
#define LOGPREFIX "DISKLIB-CHAIN : "

/* The read-cache link is filled in whole blocks so nearby reads find their data there. */
#define READ_CACHE_BLOCK 128

static DiskLibError
Success(void)
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// The return value of a request whose real outcome goes to its completion. Callers here assert
// DISKLIB_IS_ASYNC on it, so an I/O path must report its failures through the completion and not
// by returning them.
static DiskLibError
Async(void)
{
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

static DiskLibError
NotSupported(void)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

// The cast holds because the object header lies at the start of DiskChain. Checking the ops
// address as well as the kind ties every chain object to the DiskChainOps table at the end of this
// file.
DiskChain *
DiskChainFromObject(DiskLibObject *obj)
{
   ASSERT(obj != NULL && obj->kind == DISKLIB_OBJ_CHAIN && obj->ops == &DiskChainOps);
   return (DiskChain *)obj;
}

// The node lives in the private area of the link, reserved by passing sizeof(DiskChainNode) to the
// link's Open. It therefore has no allocation of its own and is gone once the link closes.
static DiskChainNode *
NodeOfLink(DiskLibObject *link)
{
   (void)DiskLinkFromObject(link);
   DiskChainNode *node = (DiskChainNode *)link->priv;
   ASSERT(node != NULL && node->link == link);
   return node;
}

static const DiskLinkOpsTable *
LinkOps(const DiskChainNode *node)
{
   return DISKLINK_OPS(node->link);
}

// Closes from node down to the base and drops the results, as it serves a failed open that already
// has an error to return. An empty list is accepted, which covers a failure on the very first
// link.
static void
CloseLinks(DiskChainNode *node)
{
   while (node != NULL) {
      DiskChainNode *next = node->next;   /* the node dies with its link */
      (void)DiskLinkOps.Close(node->link);
      node = next;
   }
}

/*
 * The parent's path from a hint: the hint itself when absolute, else beside the child.
 * NULL with errno when the child's absolute path cannot be formed.
 */
static char *
ParentPath(const char *childPath, const char *hint, char **childFullPath)
{
   *childFullPath = File_FullPath(childPath);
   if (*childFullPath == NULL) {
      // The caller turns errno into a DiskLib error, so a zero here would make a failed path
      // lookup look like success.
      if (errno == 0) {
         errno = ENOENT;
      }
      return NULL;
   }
   if (File_IsFullPath(hint)) {
      return Util_SafeStrdup(hint);
   }
   // A relative hint is taken from the child's directory, not the working directory: directory
   // "/vm/a" and hint "base.vmdk" give "/vm/a/base.vmdk". The result and *childFullPath both
   // belong to the caller.
   char *directory = NULL;
   File_GetPathName(*childFullPath, &directory, NULL);
   char *path = Str_Asprintf(NULL, "%s%s%s", directory, "/", hint);
   ASSERT_MEM_ALLOC(path);
   free(directory);
   return path;
}

/* TRUE when path names a link already in the list from top (a cycle of parent hints). */
static Bool
AlreadyInChain(const DiskChainNode *top, const char *path)
{
   // ChainOpen appends a link before it follows that link's hint, so this walk also covers the
   // link the hint came from.
   for (const DiskChainNode *node = top; node != NULL; node = node->next) {
      const DiskLink *link = (const DiskLink *)node->link;
      if (File_IsSameFile(link->descriptor->fileName, path)) {
         return TRUE;
      }
   }
   return FALSE;
}

// Opens links from the top down, each link's parent hint giving the next path, until a link has no
// hint or, without DISKLIB_FLAG_OPEN_PARENTS, after the first. On failure the links opened so far
// are closed and *out is not written.
DiskLibError
ChainOpen(const char *path, DiskLibOpenFlags flags, uint32 privSize, struct UserRing *keyRing,
          DiskLibObject **out)
{
   ASSERT(path != NULL && out != NULL);

   char *current = Util_SafeStrdup(path);
   struct DataKeyList *keys = Encryption_NewKeyList();
   DiskChainNode *top = NULL;
   DiskChainNode *previous = NULL;
   DiskChainNode *genNode = NULL;
   DiskChainNode *upperGenNode = NULL;
   DiskChain *chain = NULL;
   DiskLibError err = Success();

   for (;;) {
      Bool first = top == NULL;
      DiskLibObject *linkObj = NULL;
      Bool hasGenFile = FALSE;
      // The caller's access applies to the first link alone; parents get DISKLIB_FLAG_READ_ONLY
      // added and become writable later only through ReopenWritable. One key list is handed to the
      // open of every link.
      err = DiskLinkOps.Open(current, flags | (first ? 0 : DISKLIB_FLAG_READ_ONLY),
                             sizeof(DiskChainNode), keyRing, keys, &linkObj, &hasGenFile);
      if (DISKLIB_FAILED(err)) {
         uint32 code = DISKLIB_ERROR_CODE(err);
         // A parent's failure becomes OPENPARENT, so the caller can tell it from a failure of the
         // disk it named. NEEDKEY and TOOMANYOPENFILES keep their own codes, and the real reason
         // for the others is logged before it is replaced.
         if (!first && code != DISKLIBERR_NEEDKEY && code != DISKLIBERR_TOOMANYOPENFILES) {
            Log(LOGPREFIX "\"%s\": Failed to open parent \"%s\": %s.\n", path, current,
                DiskLib_Err2String(err));
            err = DiskLib_MakeError(DISKLIBERR_OPENPARENT, 0);
         }
         goto fail;
      }
      DiskChainNode *node = NodeOfLink(linkObj);
      node->next = NULL;
      if (first) {
         top = node;
      } else {
         // The link joins the list before it is checked against its child, so that CloseLinks on
         // the fail path closes it too when the check refuses it.
         previous->next = node;
         if (!DiskLinkOps.AttachCheck(linkObj, previous->link)) {
            err = DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
            goto fail;
         }
      }
      // A chain holds at most two links with this file. With such links at positions 0 and 2, link
      // 0 is first genNode; at link 2 the two are synchronised, link 0 becomes upperGenNode and
      // link 2 genNode. A third one fails with INVGENATTACH.
      if (hasGenFile) {
         if (upperGenNode != NULL) {
            err = DiskLib_MakeError(DISKLIBERR_INVGENATTACH, 0);
            goto fail;
         }
         if (genNode == NULL) {
            genNode = node;
         } else {
            if (LinkOps(node)->GenSync == NULL) {
               err = NotSupported();
               goto fail;
            }
            err = LinkOps(node)->GenSync(linkObj, genNode->link, NULL, FALSE);
            if (DISKLIB_FAILED(err)) {
               goto fail;
            }
            upperGenNode = genNode;
            genNode = node;
         }
      }
      previous = node;

      if ((flags & DISKLIB_FLAG_OPEN_PARENTS) == 0) {
         break;
      }
      DiskLinkInfo *info = NULL;
      err = DiskLinkOps.GetInfo(linkObj, &info);
      if (DISKLIB_FAILED(err)) {
         Log(LOGPREFIX "ChainOpen: failed to get info: %s(%d)\n", DiskLib_Err2String(err),
             (int)err);
         goto fail;
      }
      if (info->parentFileNameHint == NULL) {
         DiskLinkOps.FreeInfo(info);
         break;
      }
      char *fullPath = NULL;
      // ParentPath returns a copy, so info, which owns the hint, can be freed right after it.
      char *parentPath = ParentPath(current, info->parentFileNameHint, &fullPath);
      DiskLinkOps.FreeInfo(info);
      if (parentPath == NULL) {
         err = DiskLib_MakeErrorFromErrno(errno);
         free(fullPath);
         goto fail;
      }
      if (strcmp(parentPath, fullPath) == 0) {
         Log(LOGPREFIX "Disk %s points to itself as parent\n", fullPath);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      } else if (AlreadyInChain(top, parentPath)) {
         /* Hints that lead back into the chain would open links without end. */
         Log(LOGPREFIX "Disk %s names a disk of its own chain as parent: %s\n", fullPath,
             parentPath);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      free(fullPath);
      free(current);
      current = parentPath;
      // The error is tested after current has moved on, so both strings are freed on either
      // outcome and the fail path logs and frees the parent's path as current.
      if (DISKLIB_FAILED(err)) {
         goto fail;
      }
   }

   {
      DiskLibObject *obj = DiskLibObjectAlloc(DISKLIB_OBJ_CHAIN, &DiskChainOps,
                                              sizeof(DiskChain), privSize);
      chain = (DiskChain *)obj;
      // The list must be in place before DiskChainGetInfo, which walks it from top. That call also
      // copies chain->complete, which has no value worth using yet, so only the link entries of
      // info are read here.
      chain->top = top;
      DiskChainInfo *info = NULL;
      err = DiskChainGetInfo(obj, &info);
      if (DISKLIB_FAILED(err)) {
         goto fail;
      }
      // The disk's size is that of its top link, index 0. The chain is complete when the lowest
      // open link names no parent: a child opened alone still carries its parent's content ID and
      // gives FALSE, and the operations that need all links then answer PARTIALCHAIN.
      chain->capacity = info->linkInfo[0]->capacity;
      chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLIB_CID_NOPARENT;
      DiskChainFreeInfo(info);
      chain->genNode = genNode;
      chain->upperGenNode = upperGenNode;
      if ((flags & DISKLIB_FLAG_READ_CACHE_LINK) != 0) {
         chain->readCacheNode = top;
      }
      *out = obj;
   }
   DiskLinkSafeFreeKeys(keys);
   free(current);
   return Success();

fail:
   // chain is NULL here unless reading its info failed. CloseLinks removes the nodes with their
   // links, so freeing the chain object afterwards leaves nothing of it behind and frees nothing
   // twice.
   Log(LOGPREFIX "\"%s\" : failed to open (%s).\n", current, DiskLib_Err2String(err));
   CloseLinks(top);
   free(chain);
   DiskLinkSafeFreeKeys(keys);
   free(current);
   return err;
}

/*
 * Parents are opened read-only; a job that changes one (a combine writes data, keys and
 * content IDs into the links of its range) reopens it with the top's write access. The new
 * link is opened before the old one closes, so a failure leaves the chain as it was; it
 * opens without the lock flag, as the old link's shared lock would refuse it, and the top
 * keeps the handle's own lock.
 */
static DiskLibError
ReopenWritable(DiskLibObject *obj, DiskChainNode **nodeInOut)
{
   DiskChain *chain = DiskChainFromObject(obj);
   DiskChainNode *old = *nodeInOut;
   const DiskLink *oldLink = DiskLinkFromObject(old->link);
   const DiskLink *top = DiskLinkFromObject(chain->top->link);
   const DiskLibOpenFlags denied = DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_DESCRIBE_ONLY;
   // The top link's flags decide for the whole chain: a disk the caller opened read-only or for
   // description must not gain a writable parent.
   if ((top->openFlags & denied) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   // A link that is already writable stays as it is, so asking for the same range twice costs
   // nothing, and the top link itself passes through here unchanged.
   if ((oldLink->openFlags & DISKLIB_FLAG_READ_ONLY) == 0) {
      return Success();
   }
   /* The chain keeps no ring: an encrypted link reopens with the data key it already has. */
   struct DataKeyList *keys = NULL;
   if (oldLink->sector != NULL) {
      keys = Encryption_NewKeyList();
      Encryption_AddKey(keys, oldLink->descriptor->keyID, oldLink->sector);
   }
   DiskLibObject *linkObj = NULL;
   DiskLibError err = DiskLinkOps.Open(oldLink->descriptor->fileName,
                                       oldLink->openFlags &
                                          ~(DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_LOCK),
                                       sizeof(DiskChainNode), NULL, keys, &linkObj, NULL);
   DiskLinkSafeFreeKeys(keys);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskChainNode *node = NodeOfLink(linkObj);
   node->next = old->next;
   if (chain->top == old) {
      chain->top = node;
   }
   // The list has no back pointers, so the node above the old one is found by a walk from the top.
   for (DiskChainNode *n = chain->top; n != NULL; n = n->next) {
      if (n->next == old) {
         n->next = node;
      }
   }
   // These three point straight at nodes of the list. They must move to the new node before the
   // old link closes, as the old node's memory goes with it.
   DiskChainNode **refs[] = {&chain->genNode, &chain->upperGenNode, &chain->readCacheNode};
   for (DiskChainNode **ref : refs) {
      if (*ref == old) {
         *ref = node;
      }
   }
   (void)DiskLinkOps.Close(old->link);
   *nodeInOut = node;
   return Success();
}

// Counts links from the top, which is 0: first 1 and numLinks 2 reopen the second and third links.
// A range that runs past the base returns INVAL, and links reopened before an error stay writable.
DiskLibError
DiskChainReopenRangeWritable(DiskLibObject *obj, uint32 first, uint32 numLinks)
{
   DiskChain *chain = DiskChainFromObject(obj);
   DiskChainNode *node = chain->top;
   for (uint32 i = 0; i < first && node != NULL; i++) {
      node = node->next;
   }
   for (uint32 i = 0; i < numLinks; i++) {
      if (node == NULL) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      DiskLibError err = ReopenWritable(obj, &node);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // ReopenWritable may have replaced node, so the next link is read from the node it handed
      // back and not from the old one.
      node = node->next;
   }
   return Success();
}

// Closes every link even when one fails and returns the last failure, so the handle is gone
// whatever the result. A combine must have ended first. A chain with top NULL is accepted, which
// DiskChainAttach relies on.
DiskLibError
DiskChainClose(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(chain->combine == NULL);
   DiskLibError result = Success();
   DiskChainNode *node = chain->top;
   while (node != NULL) {
      DiskChainNode *next = node->next;
      DiskLibError err = LinkOps(node)->Close(node->link);
      if (DISKLIB_FAILED(err)) {
         result = err;
      }
      node = next;
   }
   free(chain);
   return result;
}

// Gives the whole request to the top link along with the chain object, so that its runs can be
// routed back through DiskChainDispatchRun. The outcome goes to completion; fillReadCache is
// allowed for reads alone.
DiskLibError
DiskChainRWv(DiskLibObject *obj, IOVector *iov, DiskLibCompletion *completion,
             Bool fillReadCache)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(iov != NULL && DiskLib_CheckIov(iov));
   ASSERT(completion != NULL);
   ASSERT(!fillReadCache || iov->read);
   return LinkOps(chain->top)->RWv(chain->top->link, obj, iov, completion, NULL, TRUE,
                                   fillReadCache);
}

// A marker in the first entry speaks for the whole vector: such a run has a length but no memory
// behind it, so its entries must not be read or written.
static Bool
HoldsNoBuffer(const IOVector *iov)
{
   return iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NO_BUFFER;
}

/* Lets a write of zeros hide the parent's data without a zero buffer of its own. */
static void
RebuildOverZeros(IOVector *iov)
{
   const uint64 chunk = DISKLIB_ZERO_BUFFER_SIZE;
   uint64 n = (iov->numBytes + chunk - 1) / chunk;
   // An empty run would make numBytes - 1 below wrap around, and the upper bound keeps n within
   // the 32-bit numEntries.
   ASSERT(n > 0 && n <= 0xFFFFFFFFu);
   // The entry array is reused when it is long enough. Otherwise a new one replaces it and is
   // recorded in allocEntries, so that it is released together with the vector.
   if (iov->numEntries < n) {
      struct iovec *entries = (struct iovec *)Util_SafeCalloc(n, sizeof *entries);
      free(iov->allocEntries);
      iov->allocEntries = entries;
      iov->entries = entries;
   }
   iov->numEntries = (uint32)n;
   // Every entry points at the same shared buffer. Dropping its const is acceptable because the
   // vector belongs to a write, which only reads from it.
   void *zeros = (void *)DiskLibZeroBuffer();
   for (uint64 i = 0; i < n; i++) {
      iov->entries[i].iov_base = zeros;
      iov->entries[i].iov_len = chunk;
   }
   // The first entry takes the odd part. With a chunk of 4096, 10240 bytes need 3 entries: 10239 %
   // 4096 + 1 = 2048, then twice 4096. An exact multiple such as 8192 gives 4095 + 1, a full first
   // chunk, where a plain remainder would give 0.
   iov->entries[0].iov_len = (iov->numBytes - 1) % chunk + 1;
}

/* Reads of what nobody stores: zeros, finished at once. */
static DiskLibError
CompleteAsZeros(IOVector *run, DiskLibCompletion *completion)
{
   // Writes of zeros come here too when a later read would give zeros anyway; they finish without
   // storing anything. A read without a buffer has nowhere to put its zeros and just has its bytes
   // counted off.
   if (run->read && !HoldsNoBuffer(run)) {
      IOV_Zero(run);
   }
   DiskLink_CompleteIO(completion, run->numBytes, Success());
   return Async();
}

static DiskLibError RouteRun(DiskLibObject *chainObj, DiskLibObject *link,
                             DiskLibObject *extent, IOVector *run,
                             DiskLibCompletion *completion, DiskRunType type,
                             DiskChainOverride *override, Bool fillReadCache);

/*
 * One read that also fills the read-cache link. The caller's run lies in a link below the
 * cache link; the block around it is read anew from the cache link down, with the fill's
 * override, so every sector comes from the link that really holds it. Only sectors that
 * some link below the cache link holds are copied into it: sectors the cache link holds
 * keep its newer data, sectors nobody holds stay unallocated.
 */
typedef struct ReadCacheFill {
   DiskLibObject *chain;
   DiskLibObject *sourceLink;     /* the link and extent of the caller's run */
   DiskLibObject *sourceExtent;
   IOVector *callerIov;           /* link sectors */
   DiskLibCompletion *callerCompletion;
   uint64 wideStart;              /* sectors */
   uint64 wideSectors;
   uint8 *buffer;                 /* wideSectors sectors */
   std::vector<uint8> copy;       /* per sector of the block: found below the cache link */
   // Each element describes one stretch of marked sectors and is used as the request for one write
   // into the cache link.
   std::vector<IOVector> writes;  /* the runs of copied sectors, over the buffer */
   std::vector<struct iovec> writeEntries;
   // The vector and its entry are kept in the record, not on the stack, because the read can still
   // be running when ReadCacheFillStart returns.
   IOVector readIov;
   struct iovec readEntry;
   struct FillOverride {
      DiskChainOverride override;   /* first: the handler finds the record from it */
      struct ReadCacheFill *fill;
   } override;
   // Serves twice, first for the read of the whole block and then for the cache writes; the two do
   // not overlap in time.
   DiskLibCompletion completion;
} ReadCacheFill;

// The record holds std::vector members and so comes from new and goes back with delete, while its
// buffer comes from posix_memalign and goes back with free. callerIov is the record's own
// duplicate.
static void
FreeReadCacheFill(ReadCacheFill *fill)
{
   IOV_Free(fill->callerIov);
   free(fill->buffer);
   delete fill;
}

static ReadCacheFill *
FillOfOverride(DiskChainOverride *override)
{
   ASSERT(override != NULL && override->kind == DISKCHAIN_OVERRIDE_READCACHE_FILL);
   return reinterpret_cast<ReadCacheFill::FillOverride *>(override)->fill;
}

// bytes must be the full total of the I/O about to start, since the callback is due when that many
// have been completed. The result is reset because the same completion is used for the read and
// again for the writes.
static void
ArmFillCompletion(ReadCacheFill *fill, uint64 bytes, void (*callback)(void *, DiskLibError))
{
   fill->completion.bytesLeft = bytes;
   fill->completion.result = Success();
   fill->completion.callback = callback;
   fill->completion.callbackData = fill;
}

// A failed cache write is logged and goes no further, as the caller's read takes its data from the
// buffer and not from the cache link.
static void
ReadCacheWriteDone(void *data, DiskLibError result)
{
   ReadCacheFill *fill = (ReadCacheFill *)data;
   if (DISKLIB_FAILED(result)) {
      Log(LOGPREFIX "Failed to write to the read-cache link: %s (%d)\n",
          DiskLib_Err2String(result), (int)result);
   }
   FreeReadCacheFill(fill);
}

/* The runs of sectors to copy, each a write vector over its part of the buffer. */
static void
CollectFillWrites(ReadCacheFill *fill)
{
   auto runEnd = [fill](uint64 s) {
      while (s < fill->wideSectors && fill->copy[s]) {
         s++;
      }
      return s;
   };
   size_t runs = 0;
   for (uint64 s = 0; s < fill->wideSectors; s++) {
      // Counts a run where a marked sector has no marked one before it. For marks 0 1 1 0 1 that
      // is sectors 1 and 4, so 2 runs.
      runs += fill->copy[s] && (s == 0 || !fill->copy[s - 1]);
   }
   /* Sized once: each vector points at its entry. */
   fill->writes.resize(runs);
   fill->writeEntries.resize(runs);
   size_t k = 0;
   for (uint64 s = 0; s < fill->wideSectors; s++) {
      if (fill->copy[s]) {
         uint64 end = runEnd(s);
         IOV_InitSingle(&fill->writes[k], &fill->writeEntries[k], fill->wideStart + s,
                        end - s, 512, fill->buffer + s * 512, FALSE);
         k++;
         // The loop's s++ then skips sector end too, which is known to be unmarked or past the
         // block. Marks 0 1 1 0 1 thus give writes at wideStart + 1 for 2 sectors and wideStart +
         // 4 for 1 sector.
         s = end;
      }
   }
}

// Ends the block's read: copies out the caller's part, queues the cache writes and finishes the
// caller's request. The record lives on until the last cache write is done, or is freed here when
// there is nothing to write or the read failed.
static void
ReadCacheFillDone(void *data, DiskLibError result)
{
   ReadCacheFill *fill = (ReadCacheFill *)data;
   DiskLibCompletion *caller = fill->callerCompletion;
   if (DISKLIB_FAILED(result)) {
      /* A neighbour the caller did not ask for must not fail its read: read just the run. */
      DiskLibObject *link = fill->sourceLink;
      // The retry goes straight to the link and extent that were found to hold the run, so it
      // cannot start another fill. Freeing the record next also frees callerIov, so the code
      // counts on ExtentIO being done with the vector when it returns.
      DiskLibError err = DISKLINK_OPS(link)->ExtentIO(link, fill->chain, fill->sourceExtent,
                                                      fill->callerIov, caller);
      ASSERT(DISKLIB_IS_ASYNC(err));
      FreeReadCacheFill(fill);
      return;
   }
   uint64 callerBytes = fill->callerIov->numBytes;
   // For a caller's run at sector 200 in a block from 128, the offset is 72 * 512 = 36864 bytes
   // into the buffer.
   uint64 callerOffset = (fill->callerIov->startSector - fill->wideStart) * 512;
   IOV_WriteBufToIov(fill->buffer + callerOffset, callerBytes, fill->callerIov->entries,
                     fill->callerIov->numEntries);

   /* The cache writes are queued before the caller hears of its data: the caller's
    * completion may close the disk, and the last write's completion frees fill. */
   CollectFillWrites(fill);
   const size_t n = fill->writes.size();
   if (n == 0) {
      FreeReadCacheFill(fill);
   } else {
      // The total over all writes is armed before the first one is issued. Arming them one at a
      // time would let the callback run, and free the record, while later writes still need it.
      uint64 bytes = 0;
      for (const IOVector &w : fill->writes) {
         bytes += w.numBytes;
      }
      ArmFillCompletion(fill, bytes, ReadCacheWriteDone);
      // These are read out of the record before the loop, since the last RWv may complete at once
      // and free it. For the same reason the loop tests n, and the caller's completion and byte
      // count are locals too.
      DiskChainNode *cache = DiskChainFromObject(fill->chain)->readCacheNode;
      DiskLibObject *chainObj = fill->chain;
      IOVector *writes = fill->writes.data();
      for (size_t k = 0; k < n; k++) {
         DiskLibError err = LinkOps(cache)->RWv(cache->link, chainObj, &writes[k],
                                                &fill->completion, NULL, FALSE, FALSE);
         ASSERT(DISKLIB_IS_ASYNC(err));
      }
   }
   DiskLink_CompleteIO(caller, callerBytes, Success());
}

/*
 * Every run of the block's read: what the cache link holds is neither read nor copied;
 * what a lower link holds is read into the buffer and marked for copying; the rest is
 * routed on with the override (down to the parent, or zeros that are not copied).
 */
static DiskLibError
ReadCacheFillRun(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                 IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                 DiskChainOverride *override, Bool fillReadCache)
{
   (void)fillReadCache;
   ReadCacheFill *fill = FillOfOverride(override);
   DiskChain *chain = DiskChainFromObject(chainObj);
   ASSERT(run->read && run->startSector >= fill->wideStart &&
          run->startSector + run->numSectors <= fill->wideStart + fill->wideSectors);
   DiskLibError err;
   if (type != DISKRUN_PRESENT) {
      // Passing the override on makes the parent link's runs come back to this handler, so the
      // search continues down the chain until some link holds the data or the base is passed.
      err = RouteRun(chainObj, link, extent, run, completion, type, override, FALSE);
   } else if (NodeOfLink(link) == chain->readCacheNode) {
      // The bytes are counted off without being read, as the block's completion needs its full
      // total. These sectors stay unmarked, so CollectFillWrites leaves the cache link's own data
      // alone.
      DiskLink_CompleteIO(completion, run->numBytes, Success());
      err = Async();
   } else {
      std::fill_n(fill->copy.begin() + (run->startSector - fill->wideStart), run->numSectors,
                  1);
      err = DISKLINK_OPS(link)->ExtentIO(link, chainObj, extent, run, completion);
   }
   // An override handler owns the run it is given, because DiskChainDispatchRun frees one only on
   // the path without an override.
   IOV_Free(run);
   return err;
}

/* TRUE when the read-cache link lies above link (the data comes from below it). */
static Bool
ReadCacheAbove(const DiskChain *chain, const DiskChainNode *node)
{
   if (chain->readCacheNode == NULL) {
      return FALSE;
   }
   // The list runs downwards, so finding the cache link from node on means it is node itself or
   // lies below it. In a chain A, B, C with the cache at A, data found in B or C gives TRUE and
   // data in A gives FALSE. After an attach the cache link need not be the top.
   for (const DiskChainNode *n = node; n != NULL; n = n->next) {
      if (n == chain->readCacheNode) {
         return FALSE;
      }
   }
   return TRUE;
}

/*
 * Reads the whole blocks around the run from the cache link down, hands the caller its part
 * and copies into the cache link what only lower links hold. FALSE when the blocks do not
 * fit the cache link (the caller then reads the run alone).
 */
static Bool
ReadCacheFillStart(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                   IOVector *run, DiskLibCompletion *completion)
{
   DiskChainNode *cache = DiskChainFromObject(chainObj)->readCacheNode;
   const uint64 capacity = ((const DiskLink *)DiskLinkFromObject(cache->link))->capacity;
   uint64 start = run->startSector;
   uint64 end = start + run->numSectors;
   if (end > capacity || HoldsNoBuffer(run)) {
      return FALSE;
   }
   // A run of 100 sectors at 200 ends at 300 and widens to 128..384, two whole blocks of 256
   // sectors. If the cache link holds just 350 sectors, the end is cut to 350 and 222 are read,
   // which is why the last block can be short.
   uint64 wideStart = start - start % READ_CACHE_BLOCK;
   uint64 wideEnd = (end + READ_CACHE_BLOCK - 1) / READ_CACHE_BLOCK * READ_CACHE_BLOCK;
   wideEnd = MIN(wideEnd, capacity);
   uint64 wideSectors = wideEnd - wideStart;

   ReadCacheFill *fill = new ReadCacheFill();
   void *buffer = NULL;
   if (posix_memalign(&buffer, 4096, wideSectors * 512) != 0) {
      buffer = NULL;
   }
   ASSERT_MEM_ALLOC(buffer);
   fill->buffer = (uint8 *)buffer;
   fill->chain = chainObj;
   fill->sourceLink = link;
   fill->sourceExtent = extent;
   fill->callerCompletion = completion;
   // The dispatcher frees the run as soon as routing returns, while the fill needs it until the
   // block has been read, so the record takes a duplicate.
   fill->callerIov = IOV_Duplicate(run);
   fill->wideStart = wideStart;
   fill->wideSectors = wideSectors;
   fill->copy.assign(wideSectors, 0);
   fill->override.override.kind = DISKCHAIN_OVERRIDE_READCACHE_FILL;
   fill->override.override.handler = ReadCacheFillRun;
   fill->override.fill = fill;
   IOV_InitSingle(&fill->readIov, &fill->readEntry, wideStart, wideSectors, 512, buffer, TRUE);
   // The completion is armed before the read is issued, as the read may finish inside the call.
   // The record can be gone by the time RWv returns, so it is not touched after that.
   ArmFillCompletion(fill, wideSectors * 512, ReadCacheFillDone);
   DiskLibError err = LinkOps(cache)->RWv(cache->link, chainObj, &fill->readIov,
                                          &fill->completion, &fill->override.override, FALSE, FALSE);
   ASSERT(DISKLIB_IS_ASYNC(err));
   return TRUE;
}

/*
 * The ordinary routing of one run; override (or NULL) is passed on to the parent link.
 * Does not take ownership of run.
 */
static DiskLibError
RouteRun(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent, IOVector *run,
         DiskLibCompletion *completion, DiskRunType type, DiskChainOverride *override,
         Bool fillReadCache)
{
   DiskChain *chain = DiskChainFromObject(chainObj);
   DiskChainNode *node = NodeOfLink(link);
   DiskChainNode *parent = node->next;
   const DiskLinkOpsTable *ops = DISKLINK_OPS(link);
   /* Only writes of runs the link does not hold look at their bytes. */
   auto zeroData = [run] { return !run->read && (HoldsNoBuffer(run) || IOV_IsZero(run)); };

   switch (type) {
   case DISKRUN_PRESENT:
      // A fill starts only without an override, which keeps a block's own read from starting
      // further fills. When the blocks do not fit the cache link, ReadCacheFillStart returns FALSE
      // and the run is read by itself below.
      if (run->read && fillReadCache && override == NULL && ReadCacheAbove(chain, node) &&
          ReadCacheFillStart(chainObj, link, extent, run, completion)) {
         return Async();
      }
      return ops->ExtentIO(link, chainObj, extent, run, completion);
   case DISKRUN_ABSENT:
      if (run->read) {
         // The same run goes to the next link down, which routes it afresh; the override and the
         // cache flag travel with it.
         if (parent != NULL) {
            return LinkOps(parent)->RWv(parent->link, chainObj, run, completion, override,
                                        TRUE, fillReadCache);
         }
         return CompleteAsZeros(run, completion);
      }
      // With no parent, an absent range already reads as zeros and nothing need be stored. With a
      // parent, its old data would show through, so the zeros must really be written, and
      // RebuildOverZeros gives the run a buffer in case it had none.
      if (zeroData()) {
         if (parent == NULL) {
            return CompleteAsZeros(run, completion);
         }
         RebuildOverZeros(run);
      }
      return ops->ExtentIO(link, chainObj, extent, run, completion);
   case DISKRUN_ZERO:
      // This link says the range is zero, so a read stops here without asking the parent and a
      // write of zeros changes nothing. Other data is stored in the link's extent.
      if (run->read || zeroData()) {
         return CompleteAsZeros(run, completion);
      }
      return ops->ExtentIO(link, chainObj, extent, run, completion);
   default:
      NOT_REACHED();
   }
}

// Offers the ordinary routing to override handlers defined elsewhere. The run still belongs to the
// caller afterwards, unlike with DiskChainDispatchRun.
DiskLibError
DiskChainRouteRun(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                  IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                  DiskChainOverride *override, Bool fillReadCache)
{
   return RouteRun(chain, link, extent, run, completion, type, override, fillReadCache);
}

// Takes over run: an override's handler must free it, and without an override it is freed here.
// That happens once routing returns, even if the I/O is still under way, so code that needs the
// vector longer must duplicate it.
DiskLibError
DiskChainDispatchRun(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                     IOVector *run, DiskLibCompletion *completion, DiskRunType type,
                     DiskChainOverride *override, Bool fillReadCache)
{
   (void)DiskChainFromObject(chainObj);
   (void)DiskLinkFromObject(link);
   (void)DiskLinkExtentOps(extent);
   ASSERT(run != NULL && DiskLib_CheckIov(run));
   ASSERT(completion != NULL);

   if (override != NULL) {
      ASSERT(override->handler != NULL);
      return override->handler(chainObj, link, extent, run, completion, type, override,
                               fillReadCache);
   }
   DiskLibError err = RouteRun(chainObj, link, extent, run, completion, type, NULL,
                               fillReadCache);
   IOV_Free(run);
   return err;
}

// A new disk is a single link and there is no chain object yet, so this and the next two functions
// hand the parameters straight to the link table.
DiskLibError
DiskChainCreateCheck(const struct DiskLibCreateParam *param)
{
   return DiskLinkOps.CreateCheck(param);
}

void
DiskChainCreateSpace(const struct DiskLibCreateParam *param, struct DiskLibSpaceNode **list,
                     Bool *enough)
{
   DiskLinkOps.CreateSpace(param, list, enough);
}

DiskLibError
DiskChainCreate(const struct DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                void *progressData)
{
   return DiskLinkOps.Create(param, progressFn, progressData);
}

DiskLibError
DiskChainGrow(DiskLibObject *obj, const struct DiskLibExtentCreateParam *newExtents,
              int numNewExtents, DiskLibAdapterType adapterType, Bool inPlace,
              DiskLibProgressFunc progressFn, void *progressData)
{
   DiskChain *chain = DiskChainFromObject(obj);
   // A NULL table entry means that the link type lacks the operation. Entries such as Close, RWv,
   // GetInfo and Poll are called without this test, so every link table must fill them.
   if (LinkOps(chain->top)->Grow == NULL) {
      return NotSupported();
   }
   return LinkOps(chain->top)->Grow(chain->top->link, newExtents, numNewExtents, adapterType,
                                    inPlace, progressFn, progressData);
}

// Hangs the parent's links under the child's lowest link. On success parentObj is used up and must
// not be touched again; on failure neither list has changed and both objects still belong to the
// caller.
DiskLibError
DiskChainAttach(DiskLibObject *parentObj, DiskLibObject *childObj)
{
   DiskChain *parent = DiskChainFromObject(parentObj);
   DiskChain *child = DiskChainFromObject(childObj);
   DiskChainNode *base = child->top;
   while (base->next != NULL) {
      base = base->next;
   }
   if (!LinkOps(parent->top)->AttachCheck(parent->top->link, base->link)) {
      Log(LOGPREFIX "failed to attach \n");
      return DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
   }
   // If both chains have such a link, they are synchronised first, then the child's becomes the
   // upper one and the parent's the lower. DiskChainGenSync refuses if either side already has
   // two. If just the parent has any, the child takes over both pointers; if just the child has,
   // nothing changes.
   if (parent->genNode != NULL) {
      if (child->genNode != NULL) {
         DiskLibError err = DiskChainGenSync(parentObj, childObj, 0, FALSE);
         if (DISKLIB_FAILED(err)) {
            Log(LOGPREFIX "failed to attach \n");
            return err;
         }
         child->upperGenNode = child->genNode;
         child->genNode = parent->genNode;
      } else {
         child->genNode = parent->genNode;
         child->upperGenNode = parent->upperGenNode;
      }
   }
   ASSERT(child->readCacheNode == NULL || parent->readCacheNode == NULL);
   base->next = parent->top;
   // Completeness depends on the lowest link, and that is now the parent's.
   child->complete = parent->complete;
   if (child->readCacheNode == NULL) {
      child->readCacheNode = parent->readCacheNode;
   }
   // The links now belong to the child, so the parent's list is emptied first. DiskChainClose then
   // frees the chain object alone; with top still set it would close links the child has just
   // taken over.
   parent->top = NULL;
   DiskLibError err = DiskChainClose(parentObj);
   ASSERT(!DISKLIB_FAILED(err));
   return Success();
}

// Also used on a list that was only partly built: numLinks counts the entries stored so far, so no
// empty slot is visited. NULL is accepted.
void
DiskChainFreeInfo(DiskChainInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (uint32 i = 0; i < info->numLinks; i++) {
      DiskLinkOps.FreeInfo(info->linkInfo[i]);
   }
   free(info->linkInfo);
   free(info);
}

// Entry i of the result describes link i, with the top at 0; DiskChainSetInfo expects the same
// order. *out is written on success alone, and the caller releases it with DiskChainFreeInfo.
DiskLibError
DiskChainGetInfo(DiskLibObject *obj, DiskChainInfo **out)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(out != NULL);
   DiskChainInfo *info = (DiskChainInfo *)Util_SafeCalloc(1, sizeof *info);
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      DiskLinkInfo *linkInfo = NULL;
      DiskLibError err = LinkOps(node)->GetInfo(node->link, &linkInfo);
      if (DISKLIB_FAILED(err)) {
         DiskChainFreeInfo(info);
         return err;
      }
      info->linkInfo = (DiskLinkInfo **)Util_SafeRealloc(info->linkInfo,
                                                         (info->numLinks + 1) *
                                                            sizeof(DiskLinkInfo *));
      info->linkInfo[info->numLinks++] = linkInfo;
   }
   info->complete = chain->complete;
   *out = info;
   return Success();
}

DiskLibError
DiskChainSetInfo(DiskLibObject *obj, DiskChainInfo *info)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(info != NULL);
   uint32 i = 0;
   // The whole list is compared with the chain before anything is written, so a wrong number of
   // entries cannot leave some links changed. An error from a link in the second pass still leaves
   // the links above it updated.
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next, i++) {
      ASSERT(i < info->numLinks && info->linkInfo[i] != NULL);
   }
   ASSERT(i == info->numLinks && i > 0);
   i = 0;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next, i++) {
      DiskLibError err = LinkOps(node)->SetInfo(node->link, info->linkInfo[i]);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   // Both values were derived from the link infos in ChainOpen and would go stale if they were not
   // derived again here.
   chain->capacity = info->linkInfo[0]->capacity;
   chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLIB_CID_NOPARENT;
   return Success();
}

// The topmost link that has the key wins, so a child's value hides its parent's. A link that fails
// does not stop the search; if no link has the key, *value is NULL and the result is that of the
// last link asked.
DiskLibError
DiskChainDBGet(DiskLibObject *obj, const char *key, char **value, Bool requireComplete)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(key != NULL && value != NULL);
   // An incomplete chain may lack the link that holds a key, so a caller may waive the
   // completeness test for "adapterType" alone.
   ASSERT(requireComplete || strcmp(key, "adapterType") == 0);
   if (requireComplete && !chain->complete) {
      return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
   }
   DiskLibError err = Success();
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      char *found = NULL;
      err = LinkOps(node)->DBGet(node->link, key, &found);
      if (!DISKLIB_FAILED(err) && found != NULL) {
         *value = found;
         return err;
      }
      free(found);
   }
   *value = NULL;
   return err;
}

// Writes to the top link alone, whose value then comes first in DiskChainDBGet. Parents keep what
// they had.
DiskLibError
DiskChainDBSet(DiskLibObject *obj, const char *key, const char *value)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(key != NULL && value != NULL);
   if (!chain->complete) {
      return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
   }
   return LinkOps(chain->top)->DBSet(chain->top->link, key, value);
}

// Lists the keys link by link from the top without merging, so a key stored in two links appears
// twice. The strings move into the result and just the per-link arrays are freed. With no keys at
// all the result is an empty, NULL-terminated array.
char **
DiskChainDBGetKeys(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   size_t count = 0;
   char **all = (char **)Util_SafeCalloc(1, sizeof *all);
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      char **keys = LinkOps(node)->DBGetKeys(node->link);
      size_t n = 0;
      while (keys != NULL && keys[n] != NULL) {
         n++;
      }
      all = (char **)Util_SafeRealloc(all, (count + n + 1) * sizeof *all);
      for (size_t i = 0; i < n; i++) {
         all[count++] = keys[i];
      }
      all[count] = NULL;
      free(keys);
   }
   return all;
}

DiskLibError
DiskChainGetFragmentation(DiskLibObject *obj, uint32 *percent)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(percent != NULL);
   uint32 fragmented = 0;
   uint32 total = 0;
   DiskLibError err = Success();
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      if (LinkOps(node)->GetFragmentation == NULL) {
         err = NotSupported();
         break;
      }
      uint32 f = 0;
      uint32 t = 0;
      err = LinkOps(node)->GetFragmentation(node->link, &f, &t);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      // Counts are added up before the percentage is taken, so large links weigh more: 10 of 100
      // and 90 of 900 give 100 * 100 / 1000 = 10. After an error *percent covers the links asked
      // so far, and it is 0 when the total is 0.
      fragmented += f;
      total += t;
   }
   *percent = total == 0 ? 0 : fragmented * 100 / total;
   return err;
}

// Kind 2 is answered from the chain's capacity without asking any link. Kinds 0 and 3 add up the
// links that can answer, so a sector held by two links counts twice. FALSE means that no link gave
// a number.
Bool
ChainGetAllocatedSectors(int kind, DiskLibObject *obj, uint64 *sectors)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(sectors != NULL);
   if (kind == 2) {
      *sectors = chain->capacity;
      return TRUE;
   }
   ASSERT(kind == 0 || kind == 3);
   Bool any = FALSE;
   *sectors = 0;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      uint64 n = 0;
      if (LinkOps(node)->GetAllocatedSectors != NULL &&
          LinkOps(node)->GetAllocatedSectors(kind, node->link, &n)) {
         *sectors += n;
         any = TRUE;
      }
   }
   return any;
}

// State of one defragmentation across the whole chain. node is the link being worked on and
// progress is NULL when the caller wants no reports. DefragmentNext frees the record after the
// last link or the first failure.
typedef struct DefragmentRecord {
   DiskChainNode *node;
   DiskLibProgressRecord *progress;
   DiskLibCompletionFunc doneFn;
   void *doneData;
} DefragmentRecord;

// Each link's completion leads here, and it starts the next link down, so the links are handled
// one at a time from the top. The first failure ends the walk and goes to doneFn.
static void
DefragmentNext(void *data, DiskLibError result)
{
   DefragmentRecord *record = (DefragmentRecord *)data;
   if (!DISKLIB_FAILED(result) && record->node->next != NULL) {
      // The record moves on before the call, because the link may finish inside it and enter this
      // function again. For the same reason the record is not touched after the call; it may have
      // been freed.
      record->node = record->node->next;
      DiskLibError err = LinkOps(record->node)->Defragment(record->node->link,
                                                          record->progress, DefragmentNext,
                                                          record);
      ASSERT(DISKLIB_IS_ASYNC(err));
      return;
   }
   record->doneFn(record->doneData, result);
   free(record->progress);
   free(record);
}

DiskLibError
DiskChainDefragment(DiskLibObject *obj, DiskLibProgressFunc progressFn, void *progressData,
                    DiskLibCompletionFunc doneFn, void *doneData)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(doneFn != NULL);
   // All links are checked before the first one starts, so an unsupported link cannot leave the
   // chain half done. This refusal is returned directly and doneFn is not called.
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      if (LinkOps(node)->Defragment == NULL) {
         return NotSupported();
      }
   }
   uint64 sectors = 0;
   // Here the error goes to doneFn and the return value is still ASYNC, so a caller must be ready
   // for its callback to run before this function returns.
   if (!ChainGetAllocatedSectors(0, obj, &sectors)) {
      doneFn(doneData, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
      return Async();
   }
   DefragmentRecord *record = (DefragmentRecord *)Util_SafeCalloc(1, sizeof *record);
   if (progressFn != NULL) {
      record->progress = (DiskLibProgressRecord *)Util_SafeCalloc(1, sizeof *record->progress);
      DiskLibProgressInit(record->progress, sectors, progressFn, progressData);
   }
   record->node = chain->top;
   record->doneFn = doneFn;
   record->doneData = doneData;
   DiskLibError err = LinkOps(chain->top)->Defragment(chain->top->link, record->progress,
                                                     DefragmentNext, record);
   ASSERT(DISKLIB_IS_ASYNC(err));
   return Async();
}

// Works on the top link alone. When the link type cannot shrink, the error is returned and doneFn
// is not called.
DiskLibError
DiskChainShrink(DiskLibObject *obj, DiskLibProgressFunc progressFn, void *progressData,
                DiskLibCompletionFunc doneFn, void *doneData, int mode)
{
   DiskChain *chain = DiskChainFromObject(obj);
   if (LinkOps(chain->top)->Shrink == NULL) {
      return NotSupported();
   }
   return LinkOps(chain->top)->Shrink(chain->top->link, progressFn, progressData, doneFn,
                                      doneData, mode);
}

DiskLibError
DiskChainRekey(DiskLibObject *obj, struct DataKeyList *keyList, struct UserRing *userRing)
{
   DiskChain *chain = DiskChainFromObject(obj);
   if (LinkOps(chain->top)->Rekey == NULL) {
      return NotSupported();
   }
   struct DataKeyList *built = NULL;
   if (keyList == NULL) {
      // Without a caller's list the parents' keys are gathered from the open links, and an
      // incomplete chain would miss those of the parents that are not open.
      if (!chain->complete) {
         return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
      }
      built = Encryption_NewKeyList();
      // Starts below the top, since the top link is the one being rekeyed; the list carries the
      // keys of its parents.
      for (DiskChainNode *node = chain->top->next; node != NULL; node = node->next) {
         DiskLinkInfo *info = NULL;
         DiskLibError err = LinkOps(node)->GetInfo(node->link, &info);
         // An encrypted descriptor without a data key here means the parent's key is out of reach.
         // Going on would leave it out of the list without notice, so the rekey stops with NOIO.
         if (!DISKLIB_FAILED(err) && info->descriptorEncrypted && info->sector == NULL) {
            err = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
         } else if (!DISKLIB_FAILED(err) && info->sector != NULL) {
            Encryption_AddKey(built, info->keyID, info->sector);
         }
         DiskLinkOps.FreeInfo(info);
         if (DISKLIB_FAILED(err)) {
            DiskLinkSafeFreeKeys(built);
            return err;
         }
      }
      keyList = built;
   }
   DiskLibError err = LinkOps(chain->top)->Rekey(chain->top->link, obj, keyList, userRing);
   // built is NULL when the caller brought its own list, so a list from outside is not released
   // here.
   DiskLinkSafeFreeKeys(built);
   return err;
}

DiskLibError
DiskChainReencryptDescriptor(DiskLibObject *obj, struct UserRing *keyRing)
{
   DiskChain *chain = DiskChainFromObject(obj);
   /* Parents are always open read-only; a handle the caller opened so writes nothing. */
   const DiskLink *top = DiskLinkFromObject(chain->top->link);
   if ((top->openFlags & (DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_DESCRIBE_ONLY)) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   // Links are done from the top down and the first failure stops the walk, leaving the links
   // above it already re-encrypted.
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      DiskLibError err = LinkOps(node)->ReencryptDescriptor == NULL ?
                         NotSupported() :
                         LinkOps(node)->ReencryptDescriptor(node->link, keyRing);
      if (DISKLIB_FAILED(err)) {
         Log(LOGPREFIX "DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
         return err;
      }
   }
   return Success();
}

void
DiskChainFreeCheckResult(void *data)
{
   DiskChainCheckResult *node = (DiskChainCheckResult *)data;
   while (node != NULL) {
      DiskChainCheckResult *next = node->next;
      if (node->linkResult != NULL) {
         ASSERT(DiskLinkOps.FreeCheckResult != NULL);
         DiskLinkOps.FreeCheckResult(node->linkResult);
      }
      free(node);
      node = next;
   }
}

DiskLibError
DiskChainCheck(DiskLibObject *obj, struct DiskLibCheckSummary *summary, void **result)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(result != NULL && *result == NULL);
   DiskChainCheckResult *list = NULL;
   DiskChainCheckResult **tail = &list;
   Bool found = FALSE;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      // Every link gets an entry, even one with nothing to report, because DiskChainRepair matches
      // entries to links by position. It is linked in before the check runs, so the error path
      // frees it with the others.
      DiskChainCheckResult *entry = (DiskChainCheckResult *)Util_SafeCalloc(1, sizeof *entry);
      *tail = entry;
      tail = &entry->next;
      DiskLibError err = LinkOps(node)->Check == NULL ?
                         NotSupported() :
                         LinkOps(node)->Check(node->link, summary, &entry->linkResult);
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         DiskChainFreeCheckResult(list);
         return err;
      }
      found = found || entry->linkResult != NULL;
   }
   // *result stays NULL when no link reported anything, so the caller needs no look inside the
   // list. Otherwise the caller owns the list and frees it with DiskChainFreeCheckResult.
   if (found) {
      *result = list;
   } else {
      DiskChainFreeCheckResult(list);
   }
   return Success();
}

// Walks the list from DiskChainCheck in step with the links, so the chain must have the same links
// in the same order as when it was checked. Links without a result are passed over, the first
// failure stops the repair, and the list stays the caller's.
DiskLibError
DiskChainRepair(DiskLibObject *obj, void *data)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(data != NULL);
   DiskChainCheckResult *entry = (DiskChainCheckResult *)data;
   DiskChainNode *node = chain->top;
   for (; entry != NULL; entry = entry->next, node = node->next) {
      ASSERT(node != NULL);
      if (entry->linkResult == NULL) {
         continue;
      }
      DiskLibError err = LinkOps(node)->Repair == NULL ?
                         NotSupported() : LinkOps(node)->Repair(node->link, entry->linkResult);
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         return err;
      }
   }
   return Success();
}

// Repeats whole passes until one in which no link made progress, because work finished in one link
// can give another something to do. The polling flag forbids entering again from a completion that
// runs inside a pass.
void
DiskChainPoll(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(!chain->polling);
   chain->polling = TRUE;
   Bool progressed;
   do {
      progressed = FALSE;
      for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
         if (LinkOps(node)->Poll(node->link)) {
            progressed = TRUE;
         }
      }
   } while (progressed);
   chain->polling = FALSE;
}

DiskLibError
DiskChainIOControl(DiskLibObject *obj, uint32 mode)
{
   DiskChain *chain = DiskChainFromObject(obj);
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      DiskLibError err = LinkOps(node)->IOControl(node->link, mode);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return Success();
}

// Flushes each link, then runs the combine steps that were put off. It must not run inside
// DiskChainPoll, which the assert checks.
void
DiskChainBackground(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next) {
      LinkOps(node)->IdleFlush(node->link);
   }
   ASSERT(!chain->polling);
   // The count drops before the step runs, and chain->combine is read afresh each round, since a
   // step may end the combine and the old pointer could then no longer be used.
   while (chain->combine != NULL && chain->combine->deferredSteps > 0) {
      chain->combine->deferredSteps--;
      (void)DiskChainCombineNext(obj);
   }
}

// Reads the top link's info, replaces the content ID and writes all of it back, so the other
// fields return as they were read. Parents keep their IDs.
DiskLibError
UpdateContentID(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   DiskLinkInfo *info = NULL;
   DiskLibError err = LinkOps(chain->top)->GetInfo(chain->top->link, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint32 old = info->CID;
   info->CID = DiskLinkNewContentID();
   err = LinkOps(chain->top)->SetInfo(chain->top->link, info);
   if (DISKLIB_FAILED(err)) {
      Log(LOGPREFIX "UpdateContentID: failed: %s(%d)\n", DiskLib_Err2String(err), (int)err);
   } else {
      Log(LOGPREFIX "UpdateContentID: old = %#x, new = %#x\n", old, info->CID);
   }
   DiskLinkOps.FreeInfo(info);
   return err;
}


/* The progress total of an invalidation: one unit per set bit. */
static uint64
CountSetBits(const BitVector *bits)
{
   uint64 set = 0;
   if (bits != NULL) {
      for (uint32 i = 0; i < bits->numBits; i++) {
         set += BitVector_Test(bits, i) ? 1 : 0;
      }
   }
   return set;
}

DiskLibError
DiskChainInvalidateGrains(DiskLibObject *obj, uint32 first, uint32 numLinks,
                          uint64 sectorsPerBit, DiskLibProgressFunc progressFn,
                          void *progressData, struct BitVector *bits)
{
   DiskChain *chain = DiskChainFromObject(obj);
   // The record is on the stack, so InvalidateGrains must be finished with it when it returns.
   // Without a progress function the bits are not counted and the links get NULL.
   DiskLibProgressRecord progress;
   DiskLibProgressRecord *progressPtr = NULL;
   if (progressFn != NULL) {
      uint64 set = CountSetBits(bits);
      DiskLibProgressInit(&progress, set * sectorsPerBit, progressFn, progressData);
      progressPtr = &progress;
   }
   DiskLibError err = Success();
   uint32 index = 0;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next, index++) {
      // The subtraction is done after index < first has been ruled out, so it cannot go below
      // zero. Comparing with first + numLinks instead could wrap: 1 + 0xFFFFFFFF gives 0 and would
      // shut out every link.
      if (index < first || index - first >= numLinks) {
         continue;
      }
      err = LinkOps(node)->InvalidateGrains(node->link, sectorsPerBit, progressPtr, bits);
      if (DISKLIB_FAILED(err)) {
         break;
      }
   }
   return err;
}

// The links in the range are handed the same map one after another, without clearing it in
// between. *count is the largest number any of them returned, not a sum: 10 and then 25 give 25.
// It is written even when a link fails.
DiskLibError
DiskChainGetAllocationMap(DiskLibObject *obj, uint32 first, uint32 numLinks,
                          uint64 sectorsPerBit, struct BitVector *map, uint64 *count)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(map != NULL);
   DiskLibError err = Success();
   uint64 largest = 0;
   uint32 index = 0;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->next, index++) {
      if (index < first || index - first >= numLinks) {
         continue;
      }
      uint64 n = 0;
      err = LinkOps(node)->GetAllocationMap(node->link, sectorsPerBit, map, &n);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      largest = MAX(largest, n);
   }
   if (count != NULL) {
      *count = largest;
   }
   return err;
}

DiskLibError
DiskChainGenSync(DiskLibObject *objA, DiskLibObject *objB, int ignored, Bool sync)
{
   (void)ignored;
   DiskChain *a = DiskChainFromObject(objA);
   DiskChain *b = DiskChainFromObject(objB);
   // The joined chain can keep two such links, one from each side, so a side that already has two
   // is refused. Both sides must have at least one, and the lower chain comes first, as in
   // DiskChainAttach.
   if (a->upperGenNode != NULL || b->upperGenNode != NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVGENATTACH, 0);
   }
   ASSERT(a->genNode != NULL && b->genNode != NULL);
   if (LinkOps(a->genNode)->GenSync == NULL) {
      return NotSupported();
   }
   return LinkOps(a->genNode)->GenSync(a->genNode->link, b->genNode->link, NULL, sync);
}

DiskLibError
DiskChainGenCounters(DiskLibObject *obj, struct DynArray *list)
{
   DiskChain *chain = DiskChainFromObject(obj);
   ASSERT(list != NULL && chain->genNode != NULL);
   if (LinkOps(chain->genNode)->GenCounters == NULL) {
      return NotSupported();
   }
   return LinkOps(chain->genNode)->GenCounters(chain->genNode->link, TRUE, list);
}

// Dumps the lower link, then the upper one, and quietly passes over a link that lacks the
// operation. DiskChainGenDumpFile takes the same order but returns NOTSUPPORTED in that case.
void
DiskChainGenDump(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   DiskChainNode *nodes[] = {chain->genNode, chain->upperGenNode};
   for (DiskChainNode *node : nodes) {
      if (node != NULL && LinkOps(node)->GenDump != NULL) {
         LinkOps(node)->GenDump(node->link);
      }
   }
}

DiskLibError
DiskChainGenDumpFile(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   DiskChainNode *nodes[] = {chain->genNode, chain->upperGenNode};
   for (DiskChainNode *node : nodes) {
      if (node == NULL) {
         continue;
      }
      DiskLibError err = LinkOps(node)->GenDumpFile == NULL ?
                         NotSupported() : LinkOps(node)->GenDumpFile(node->link);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return Success();
}

// Recurses before it prints, so the base comes first in the log and the top link last. hasChild
// draws the connecting line down to the link printed next.
static void
DumpNode(DiskChainNode *node, Bool hasChild)
{
   if (node->next != NULL) {
      DumpNode(node->next, TRUE);
   }
   Log(LOGPREFIX "%s/----------------------------------------\n", node->next != NULL ? "`" : " ");
   Log(LOGPREFIX " |  ");
   LinkOps(node)->Dump(node->link);
   Log("\n" LOGPREFIX "%s\\----------------------------------------\n", hasChild ? "," : " ");
   if (hasChild) {
      Log(LOGPREFIX "|\n");
   }
}

void
DiskChainDump(DiskLibObject *obj)
{
   DiskChain *chain = DiskChainFromObject(obj);
   if (chain->top != NULL) {
      DumpNode(chain->top, FALSE);
   }
}

// The entries are matched by position and must follow the member order of DiskChainOpsTable.
// Several share a signature, DiskChainClose, UpdateContentID and DiskChainGenDumpFile among them,
// so swapping those would still compile and call the wrong function.
const DiskChainOpsTable DiskChainOps = {
   "chain",
   ChainOpen,
   DiskChainClose,
   DiskChainRWv,
   DiskChainDispatchRun,
   DiskChainCreateCheck,
   DiskChainCreateSpace,
   DiskChainCreate,
   DiskChainGrow,
   DiskChainAttach,
   DiskChainCombineStart,
   DiskChainCombineNext,
   DiskChainCombineCancel,
   DiskChainCopyTo,
   DiskChainGetInfo,
   DiskChainSetInfo,
   DiskChainFreeInfo,
   DiskChainDBGet,
   DiskChainDBSet,
   DiskChainGetFragmentation,
   DiskChainDefragment,
   DiskChainShrink,
   DiskChainRekey,
   DiskChainReencryptDescriptor,
   DiskChainDBGetKeys,
   DiskChainCheck,
   DiskChainRepair,
   DiskChainFreeCheckResult,
   DiskChainPoll,
   DiskChainIOControl,
   DiskChainBackground,
   UpdateContentID,
   DiskChainInvalidateGrains,
   DiskChainGetAllocationMap,
   DiskChainGenSync,
   DiskChainGenCounters,
   DiskChainGenDump,
   DiskChainGenDumpFile,
};

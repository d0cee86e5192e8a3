/*
 * Serves disk library calls from byte vectors in memory and notes what was asked of each disk. A
 * path is looked up in one map; opening it yields a chain handle over a memory extent, both
 * pointing at the same Disk, whose fields steer the answers and collect the counts. A request goes
 * through ChainRWv, which may refuse it, to ExtIO, which moves the bytes, and on to Finish, which
 * calls CompleteIO at once or queues the completion. Queued ones leave through ExtPoll or Release.
 * Disks must be added before they are opened, and handles closed before their disk is replaced or
 * reset.
 */
#include "support/disk/fakeDisk.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>

#include "log.h"
#include "util_alloc.h"
#include "checks.h"
#include "disklib/link.h"

namespace fakedisk {

namespace {

std::map<std::string, std::unique_ptr<Disk>> &
Disks()
{
   // Built at the first call. The map owns each Disk through a pointer, so a Disk keeps its
   // address while others are added.
   static std::map<std::string, std::unique_ptr<Disk>> disks;
   return disks;
}

struct Pending {
   DiskLibCompletion *completion;
   uint64 bytes;
   DiskLibError result;
   Transfer transfer;
};

// Lives in raw storage from DiskLibObjectAlloc, so no constructor or destructor runs by itself:
// ExtOpen builds own and path by hand and ExtClose undoes them. head must stay first, since the
// casts take a pointer to it for a pointer to the whole struct.
struct MemoryExtent {
   DiskLibObject head;
   Disk *disk;
   std::string *path;               /* the registered path it was opened by */
   std::deque<Pending> own;         /* held completions when no fake chain holds them */
   // Where Finish queues and ExtPoll takes from: own after ExtOpen, the chain's queue once
   // ChainOpen redirects it.
   std::deque<Pending> *pending;
};

struct FakeChain {
   DiskLibObject head;
   Disk *disk;
   DiskLibObject *extent;
   DiskLibOpenFlags flags;
   std::deque<Pending> pending;
};

MemoryExtent *
AsExtent(DiskLibObject *obj)
{
   ASSERT(obj != NULL && obj->kind == DISKLIB_OBJ_EXTENT && obj->ops == &MemoryExtentOps);
   return (MemoryExtent *)obj;
}

FakeChain *
AsChain(DiskLibObject *obj)
{
   ASSERT(obj != NULL && obj->kind == DISKLIB_OBJ_CHAIN && obj->ops == &ChainOps);
   return (FakeChain *)obj;
}

void
Finish(std::deque<Pending> *pending, Disk *disk, DiskLibCompletion *c, uint64 bytes,
       DiskLibError result, const Transfer &transfer = Transfer{})
{
   if (disk->deferCompletions) {
      // HeldCount and Release know only the disk; this tells them which queue to work on, the one
      // used last.
      disk->held = pending;
      pending->push_back({c, bytes, result, transfer});
   } else {
      CompleteIO(c, bytes, result);
   }
}

/* ---- the memory extent: its fileInfo is the disk's path, bare or as a descriptor line's
 * quoted name (relative to the descriptor's folder) ---- */

std::string
RegisteredPath(const char *fileInfo, const char *baseDirectory)
{
   std::string info = fileInfo;
   if (Find(info) != NULL) {
      return info;
   }
   // With the line x "d.img" and the folder /t, q1 is 2 and q2 is 8, so name is the five
   // characters d.img and the answer /t/d.img. A missing first quote carries npos into q2, so one
   // test covers both quotes.
   size_t q1 = info.find('"');
   size_t q2 = q1 == std::string::npos ? q1 : info.find('"', q1 + 1);
   if (q2 == std::string::npos) {
      return info;
   }
   std::string name = info.substr(q1 + 1, q2 - q1 - 1);
   if (name.empty() || name[0] == '/' || baseDirectory == NULL || *baseDirectory == '\0') {
      return name;
   }
   return std::string(baseDirectory) + "/" + name;
}

DiskLibError
ExtOpen(DiskLibOpenFlags, ExtentAccess access, const char *fileInfo, const char *baseDirectory,
        uint32 privSize, uint64 start, uint64 numSectors, struct CryptoSector *,
        DiskLibObject **out)
{
   std::string path = RegisteredPath(fileInfo, baseDirectory);
   Disk *disk = Find(path);
   if (disk == NULL) {
      return DISKLIBERR_FILENOTFOUND;
   }
   DiskLibObject *obj = DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, &MemoryExtentOps,
                                           sizeof(MemoryExtent), privSize);
   MemoryExtent *ext = AsExtent(obj);
   ext->disk = disk;
   ext->path = new std::string(path);
   new (&ext->own) std::deque<Pending>();
   ext->pending = &ext->own;
   // The node is filled only when the caller reserved room for it. A numSectors of 0 stands for
   // the whole disk, which is how ChainOpen asks.
   if (privSize >= sizeof(DiskLinkExtentNode)) {
      DiskLinkExtentNode *node = ExtentNode(obj);
      node->access = access;
      node->start = start;
      node->length = numSectors != 0 ? numSectors : disk->Capacity();
   }
   *out = obj;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ExtClose(DiskLibObject *extent)
{
   MemoryExtent *ext = AsExtent(extent);
   // A completion still queued here would never run its callback, so all must be finished before
   // the close.
   ASSERT(ext->own.empty());
   ext->own.~deque();
   delete ext->path;
   free(extent);
   return DISKLIBERR_SUCCESS;
}

/* Under a link every piece is one stored run. */
DiskLibError
ExtRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain, IOVector *piece,
       DiskLibCompletion *completion, struct DiskChainOverride *override, Bool fillReadCache)
{
   AsExtent(extent);
   return DiskLinkForwardRun(link, chain, extent, piece, completion, DISKRUN_PRESENT, override,
                             fillReadCache);
}

char *
ExtGetDescriptorFileName(DiskLibObject *extent)
{
   // Gives the quoted form that RegisteredPath reads: /t/d.img becomes "d.img". Without a slash
   // rfind answers npos, and npos + 1 wraps to 0, which keeps the whole path.
   const std::string &path = *AsExtent(extent)->path;
   std::string name = "\"" + path.substr(path.rfind('/') + 1) + "\"";
   return Util_SafeStrdup(name.c_str());
}

// Bytes move at submission, before the completion is finished or queued, so a held write already
// shows in the disk's data. The transfer is recorded before fault is asked, so failed ones are
// listed too.
DiskLibError
ExtIO(DiskLibObject *extent, DiskLibObject *, IOVector *run, DiskLibCompletion *completion)
{
   MemoryExtent *ext = AsExtent(extent);
   Disk *disk = ext->disk;
   ASSERT(DiskLib_CheckIov(run));
   ASSERT(run->startSector + run->numSectors <= disk->Capacity());
   Transfer transfer{run->read != FALSE, run->startSector, run->numSectors, run->numEntries};
   disk->transfers.push_back(transfer);
   DiskLibError result = disk->fault ? disk->fault(transfer) : disk->ioResult;
   // Sectors are 512 bytes: startSector 8 gives byte 4096.
   uint8 *at = disk->data.data() + run->startSector * 512;
   if (!DISKLIB_FAILED(result) || disk->faultMovesData) {
      if (run->read) {
         IOV_WriteBufToIov(at, run->numBytes, run->entries, run->numEntries);
      } else {
         IOV_WriteIovToBuf(run->entries, run->numEntries, at, run->numBytes);
      }
   }
   Finish(ext->pending, disk, completion, run->numBytes, result, transfer);
   return DISKLIBERR_ASYNC;
}

// The record and its strings are the caller's, to be freed with FreeExtentInfo.
DiskLibError
ExtGetInfo(DiskLibObject *extent, ExtentInfo **out)
{
   MemoryExtent *ext = AsExtent(extent);
   ExtentInfo *info = (ExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->fileName = Util_SafeStrdup(ext->disk->links[0].path.c_str());
   info->capacity = ext->disk->Capacity();
   info->fileSize = ext->disk->data.size();
   info->type = ext->disk->extentType;
   info->grainSize = ext->disk->grainSize;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

Bool
ExtPoll(DiskLibObject *extent)
{
   MemoryExtent *ext = AsExtent(extent);
   if (ext->pending->empty() || ext->disk->holdUntilReleased) {
      return FALSE;
   }
   Pending p = ext->pending->front();
   // Taken off the queue before the callback runs, since that callback may submit more I/O and
   // push to the same queue.
   ext->pending->pop_front();
   CompleteIO(p.completion, p.bytes, p.result);
   return TRUE;
}

DiskLibError
ExtIOControl(DiskLibObject *extent, uint32 mode)
{
   AsExtent(extent)->disk->ioControlModes.push_back(mode);
   return DISKLIBERR_SUCCESS;
}

void
FreeExtentInfo(ExtentInfo *info)
{
   if (info != NULL) {
      free(info->fileName);
      free(info->extraText1);
      free(info->extraText2);
      free(info);
   }
}

/* ---- the fake chain ---- */

DiskLibError
ChainOpen(const char *path, DiskLibOpenFlags flags, uint32 privSize, struct UserRing *,
          DiskLibObject **out)
{
   ASSERT(path != NULL && out != NULL);
   Disk *disk = Find(path);
   if (disk == NULL) {
      return DISKLIBERR_FILENOTFOUND;
   }
   // Counted before openError is looked at, so a refused open shows in opens too.
   disk->opens++;
   disk->lastOpenFlags = flags;
   if (DISKLIB_FAILED(disk->openError)) {
      return disk->openError;
   }
   DiskLibObject *obj = DiskLibObjectAlloc(DISKLIB_OBJ_CHAIN, &ChainOps, sizeof(FakeChain),
                                           privSize);
   FakeChain *chain = AsChain(obj);
   new (&chain->pending) std::deque<Pending>();
   chain->disk = disk;
   chain->flags = flags;
   DiskLibError err = MemoryExtentOps.Open(flags, EXTENT_ACCESS_RW, path, "",
                                           sizeof(DiskLinkExtentNode), 0, 0, NULL,
                                           &chain->extent);
   ASSERT(!DISKLIB_FAILED(err));
   // From here on the extent's transfers and the chain's own refusals share one queue, so a poll
   // finishes them in the order they came.
   AsExtent(chain->extent)->pending = &chain->pending;
   *out = obj;
   return DISKLIBERR_SUCCESS;
}

// closeError is answered only after everything is torn down, so the handle is gone even when the
// close reports a failure. The extent goes before the chain's queue, because its pending pointer
// leads there.
DiskLibError
ChainClose(DiskLibObject *obj)
{
   FakeChain *chain = AsChain(obj);
   ASSERT(chain->pending.empty());
   Disk *disk = chain->disk;
   disk->closes++;
   MemoryExtentOps.Close(chain->extent);
   chain->pending.~deque();
   free(obj);
   return disk->closeError;
}

DiskLibError
ChainRWv(DiskLibObject *obj, IOVector *iov, DiskLibCompletion *completion, Bool)
{
   FakeChain *chain = AsChain(obj);
   Disk *disk = chain->disk;
   ASSERT(DiskLib_CheckIov(iov));
   disk->requests.emplace_back(iov->entries, iov->entries + iov->numEntries);
   // An answer other than ASYNC goes straight back: the completion is left untouched, though the
   // request is already recorded.
   if (!DISKLIB_IS_ASYNC(disk->rwvAnswer)) {
      return disk->rwvAnswer;
   }
   DiskLibError refusal = DISKLIBERR_SUCCESS;
   // Subtracting, instead of adding start and length, keeps huge values from wrapping. With a
   // capacity of 100, start 90 and 20 sectors, 20 exceeds the 10 left and the request is refused.
   if (iov->startSector > disk->Capacity() ||
       iov->numSectors > disk->Capacity() - iov->startSector) {
      refusal = DISKLIBERR_OUTOFRANGE;
   } else if (!iov->read && (disk->readOnly || (chain->flags & DISKLIB_FLAG_READ_ONLY))) {
      refusal = DISKLIBERR_RDONLY;
   }
   if (DISKLIB_FAILED(refusal)) {
      // The refusal counts off the whole request's bytes and carries an empty Transfer; nothing is
      // added to transfers.
      Finish(&chain->pending, disk, completion, iov->numBytes, refusal);
      return DISKLIBERR_ASYNC;
   }
   return MemoryExtentOps.IO(chain->extent, obj, iov, completion);
}

void
ChainFreeInfo(DiskChainInfo *info)
{
   if (info == NULL) {
      return;
   }
   // Undoes the allocations of ChainGetInfo from the inside out. uuid lies inside the link record
   // and needs no free.
   for (uint32 i = 0; i < info->numLinks; i++) {
      DiskLinkInfo *l = info->linkInfo[i];
      free(l->descriptorFileName);
      free(l->parentFileNameHint);
      for (int e = 0; e < l->numExtents; e++) {
         FreeExtentInfo(l->extents[e]);
      }
      free(l->extents);
      free(l);
   }
   free(info->linkInfo);
   free(info);
}

// The links share one memory extent, so each reports the same capacity, size and extent; what
// differs comes from its Link.
DiskLibError
ChainGetInfo(DiskLibObject *obj, DiskChainInfo **out)
{
   FakeChain *chain = AsChain(obj);
   Disk *disk = chain->disk;
   DiskChainInfo *info = (DiskChainInfo *)Util_SafeCalloc(1, sizeof *info);
   info->numLinks = (uint32)disk->links.size();
   info->complete = disk->complete;
   info->linkInfo = (DiskLinkInfo **)Util_SafeCalloc(info->numLinks, sizeof(DiskLinkInfo *));
   for (uint32 i = 0; i < info->numLinks; i++) {
      const Link &link = disk->links[i];
      DiskLinkInfo *l = (DiskLinkInfo *)Util_SafeCalloc(1, sizeof *l);
      l->descriptorFileName = Util_SafeStrdup(link.path.c_str());
      l->capacity = disk->Capacity();
      l->fileSize = disk->data.size();
      l->createType = link.createType;
      l->parentFileNameHint = link.hint.empty() ? NULL : Util_SafeStrdup(link.hint.c_str());
      l->CID = link.CID;
      l->parentCID = link.parentCID;
      l->keyID = link.keyID;
      l->numExtents = 1;
      l->extents = (ExtentInfo **)Util_SafeCalloc(1, sizeof(ExtentInfo *));
      DiskLibError err = MemoryExtentOps.GetInfo(chain->extent, &l->extents[0]);
      ASSERT(!DISKLIB_FAILED(err));
      snprintf(l->uuid, sizeof l->uuid, "uuid-of-%s", link.path.c_str());
      info->linkInfo[i] = l;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Takes back just the five fields below; a changed path or capacity in info is ignored. A NULL
// hint becomes an empty string, the reverse of what ChainGetInfo does.
DiskLibError
ChainSetInfo(DiskLibObject *obj, DiskChainInfo *info)
{
   Disk *disk = AsChain(obj)->disk;
   ASSERT(info->numLinks == disk->links.size());
   for (uint32 i = 0; i < info->numLinks; i++) {
      const DiskLinkInfo *l = info->linkInfo[i];
      Link &link = disk->links[i];
      link.CID = l->CID;
      link.parentCID = l->parentCID;
      link.keyID = l->keyID;
      link.createType = l->createType;
      link.hint = l->parentFileNameHint != NULL ? l->parentFileNameHint : "";
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChainDBGet(DiskLibObject *obj, const char *key, char **value, Bool requireComplete)
{
   Disk *disk = AsChain(obj)->disk;
   if (requireComplete && !disk->complete) {
      return DISKLIBERR_PARTIALCHAIN;
   }
   *value = DDB_Get(disk->ddb, key);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChainDBSet(DiskLibObject *obj, const char *key, const char *value)
{
   FakeChain *chain = AsChain(obj);
   // Tested first, so an incomplete chain that is also read-only answers PARTIALCHAIN.
   if (!chain->disk->complete) {
      return DISKLIBERR_PARTIALCHAIN;
   }
   if (chain->disk->readOnly || (chain->flags & DISKLIB_FLAG_READ_ONLY)) {
      return DISKLIBERR_RDONLY;
   }
   // Passed through "%s" so that a percent sign in the value is stored as text and not read as a
   // format.
   DDB_Set(chain->disk->ddb, key, "%s", value);
   return DISKLIBERR_SUCCESS;
}

char **
ChainDBGetKeys(DiskLibObject *obj)
{
   return DDB_GetKeys(AsChain(obj)->disk->ddb);
}

void
ChainPoll(DiskLibObject *obj)
{
   FakeChain *chain = AsChain(obj);
   chain->disk->polls++;
   // Repeats until the queue is empty, so I/O that a callback submits and that is held again
   // finishes in the same poll. With holdUntilReleased set, ExtPoll answers FALSE at once.
   while (ExtPoll(chain->extent)) {
   }
}

DiskLibError
ChainIOControl(DiskLibObject *obj, uint32 mode)
{
   return MemoryExtentOps.IOControl(AsChain(obj)->extent, mode);
}

DiskLibError
ChainUpdateContentID(DiskLibObject *obj)
{
   uint64 tsc = DiskLibReadTimeStamp();
   // Folds the 64-bit time stamp into 32 bits by XOR of its halves: 0x200000005 gives 5 ^ 2 = 7.
   // Only the top link changes.
   AsChain(obj)->disk->links[0].CID = (uint32)tsc ^ (uint32)(tsc >> 32);
   return DISKLIBERR_SUCCESS;
}

/* Copies in chunks of cloneChunk sectors, reporting progress per chunk. */
DiskLibError
ChainCopyTo(DiskLibObject *src, DiskLibObject *dst, DiskLibProgressFunc progressFn,
            void *progressData, DiskLibCompletionFunc doneFn, void *doneData)
{
   Disk *from = AsChain(src)->disk;
   Disk *to = AsChain(dst)->disk;
   // The smaller disk sets the length. With a total of 300 and a chunk of 128, the loop copies
   // 128, 128 and 44 sectors.
   uint64 total = MIN(from->Capacity(), to->Capacity());
   DiskLibProgressRecord progress;
   DiskLibProgressInit(&progress, total, progressFn, progressData);
   const uint64 chunk = DiskLibGetOptions()->cloneChunk;
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (uint64 s = 0; s < total; s += chunk) {
      uint64 n = MIN(chunk, total - s);
      memcpy(to->data.data() + s * 512, from->data.data() + s * 512, n * 512);
      DiskLibProgressUpdate(&progress, n * 512);
      // Checked after the copy, so a cancelled clone keeps the chunks copied so far.
      if (progress.cancelled) {
         result = DISKLIBERR_CANCELLED;
         break;
      }
   }
   // Runs before the return: the caller's done function is called while ChainCopyTo is still on
   // the stack.
   doneFn(doneData, result);
   return DISKLIBERR_ASYNC;
}

// Global because the handler gets no data pointer of its own; NULL while no LogCapture lives.
std::vector<std::string> *captured;

void
CaptureHandler(const char *fmt, va_list args)
{
   // Longer texts are cut to 4095 characters.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   if (captured != NULL) {
      captured->push_back(buf);
   }
}

} // namespace

// The initializers go by position, so they must keep the order of the fields of ExtentOps.
const ExtentOps MemoryExtentOps = {
   "memory",
   ExtOpen, ExtClose, ExtRWv, ExtIO,
   DoNothing_CheckCreateParams, DoNothing_CheckCreateSpace, DoNothing_Create,
   DoNothing_MakeDescriptorLine, ExtGetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset, ExtGetInfo, DoNothing_SetFileName,
   DoNothing_GetFragmentation, DoNothing_Defragment, DoNothing_Shrink,
   DoNothing_GetAllocatedSectors, DoNothing_Check, DoNothing_Repair,
   DoNothing_FreeCheckResult, DoNothing_GetLegacyInfo, DoNothing_SetLegacyInfo,
   ExtPoll, ExtIOControl, DoNothing_IdleFlush, DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

namespace {

/* Slots the frame never calls stay NULL. */
DiskChainOpsTable
MakeChainOps()
{
   DiskChainOpsTable t = {};
   t.typeName = "chain";
   t.Open = ChainOpen;
   t.Close = ChainClose;
   t.RWv = ChainRWv;
   t.CopyTo = ChainCopyTo;
   t.GetInfo = ChainGetInfo;
   t.SetInfo = ChainSetInfo;
   t.FreeInfo = ChainFreeInfo;
   t.DBGet = ChainDBGet;
   t.DBSet = ChainDBSet;
   t.DBGetKeys = ChainDBGetKeys;
   t.Poll = ChainPoll;
   t.IOControl = ChainIOControl;
   t.UpdateContentID = ChainUpdateContentID;
   return t;
}

} // namespace

const DiskChainOpsTable ChainOps = MakeChainOps();

void
CompleteIO(DiskLibCompletion *completion, uint64 bytes, DiskLibError result)
{
   ASSERT(completion != NULL && bytes <= completion->bytesLeft);
   completion->bytesLeft -= bytes;
   // A success never overwrites result: with 8192 bytes left, a failed part of 4096 followed by a
   // good one of 4096 ends in the failure.
   if (DISKLIB_FAILED(result)) {
      completion->result = result;
   }
   if (completion->bytesLeft == 0) {
      // Read before the callback, which may free or reuse the record when freeWhenDone is not set.
      Bool freeIt = completion->freeWhenDone;
      completion->callback(completion->callbackData, completion->result);
      if (freeIt) {
         free(completion);
      }
   }
}

namespace {

// Disk keeps the queue as a void pointer, since Pending is known only here. Finish sets it to a
// queue of Pending, which makes the cast valid.
std::deque<Pending> &
HeldOf(Disk *disk)
{
   ASSERT(disk->held != nullptr);
   return *static_cast<std::deque<Pending> *>(disk->held);
}

} // namespace

size_t
HeldCount(Disk *disk)
{
   return disk->held == nullptr ? 0 : HeldOf(disk).size();
}

Transfer
HeldTransfer(Disk *disk, size_t index)
{
   return HeldOf(disk).at(index).transfer;
}

void
Release(Disk *disk, size_t index)
{
   std::deque<Pending> &held = HeldOf(disk);
   ASSERT(index < held.size());
   // Copied and erased before it completes, so a callback that submits or releases more finds the
   // queue in order.
   Pending p = held[index];
   held.erase(held.begin() + (long)index);
   CompleteIO(p.completion, p.bytes, p.result);
}

void
ReleaseAll(Disk *disk)
{
   while (HeldCount(disk) > 0) {
      Release(disk, 0);
   }
}

Disk *
Add(const std::string &path, uint64 capacity)
{
   auto disk = std::make_unique<Disk>();
   disk->data.assign(capacity * 512, 0);
   Link top;
   top.path = path;
   disk->links.push_back(top);
   disk->ddb = DDB_New();
   Disk *raw = disk.get();
   // A second Add of the same path replaces the disk and makes the earlier pointer invalid. Disk
   // has no destructor that frees ddb, so it is freed by hand first.
   auto &slot = Disks()[path];
   if (slot != nullptr) {
      DDB_Free(slot->ddb);
   }
   slot = std::move(disk);
   return raw;
}

Disk *
Find(const std::string &path)
{
   auto it = Disks().find(path);
   return it == Disks().end() ? NULL : it->second.get();
}

void
Reset()
{
   for (auto &entry : Disks()) {
      DDB_Free(entry.second->ddb);
   }
   Disks().clear();
}

Library::Library()
   : previous_(DiskLibSetChainOps(&ChainOps))
{
   if (!DiskLib_Init()) {
      Panic("fake disk library: DiskLib_Init failed\n");
   }
}

Library::~Library()
{
   // The library ends while the fake table is still installed, then the earlier table returns; the
   // disks go last and so outlive both steps.
   DiskLib_Exit();
   DiskLibSetChainOps(previous_);
   Reset();
}

LogCapture::LogCapture()
{
   // The list is shared, so two captures cannot live at the same time.
   ASSERT(captured == NULL);
   captured = new std::vector<std::string>();
   Log_RegisterHandlers(CaptureHandler, CaptureHandler);
}

LogCapture::~LogCapture()
{
   // The handlers are replaced before the list is deleted, so no text is pushed to a freed list.
   Log_RegisterHandlers(NULL, NULL);
   delete captured;
   captured = NULL;
}

const std::vector<std::string> &
LogCapture::Lines() const
{
   return *captured;
}

bool
LogCapture::Contains(const std::string &needle) const
{
   return Count(needle) > 0;
}

// Counts texts, not occurrences: a text that holds needle twice adds 1.
size_t
LogCapture::Count(const std::string &needle) const
{
   size_t n = 0;
   for (const std::string &line : *captured) {
      if (line.find(needle) != std::string::npos) {
         n++;
      }
   }
   return n;
}

void
LogCapture::Clear()
{
   captured->clear();
}

} // namespace fakedisk

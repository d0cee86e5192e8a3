/*
 * Drives the sparse extent's operations in process and watches both sides of it. Requests enter
 * through Extent::Request, and the runs the extent passes on land in the fake link and chain,
 * which look up their Extent in extentsByLink. Transfers to the file go through TraceQueue, which
 * notes them and hands them to AIOMgrSimpleOps. The trace and the failure settings are shared by
 * the whole process, so a Library has to be constructed before an Extent is opened and starts them
 * afresh.
 */
#include "sparseHarness.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

#include <map>

#include <gtest/gtest.h>

#include "aioMgr.h"
#include "iovector.h"
#include "disklib/legacySparse.h"
#include "disklib/sparseUtil.h"

namespace sparsetest {

namespace {

std::vector<Transfer> trace;
int failWrite = 0;
int64 failReadSector = -1;
int writesSeen = 0;
AIOMgrOps traceOps;
const char *savedBuffered;
const char *savedUnbuffered;

AIOMgrError
TraceQueue(struct AIOMgrHandle *h, const struct iovec *entries, uint32 count, int isWrite,
           uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   // Recorded before the failure check, so a failed transfer shows in the trace too. Lengths round
   // up to whole sectors: 700 bytes at offset 1024 become sector 2, 2 sectors.
   trace.push_back({isWrite != 0, offset / 512, (length + 511) / 512});
   // Writes are counted only while failWrite is set, and just the one that hits the number fails;
   // later ones pass. A read fails each time it starts exactly at failReadSector, but not when it
   // merely covers that sector.
   if ((isWrite && failWrite != 0 && ++writesSeen == failWrite) ||
       (!isWrite && failReadSector >= 0 && offset == (uint64)failReadSector * 512)) {
      AIOMgrError err = (EIO << 8) | AIOMGR_ERROR_ERRNO;
      // Without a callback the error is the return value. With one, the callback has already
      // delivered the error when ASYNC is returned.
      if (callback == NULL) {
         return err;
      }
      callback(data, tag, length, err);
      return AIOMGR_ERROR_ASYNC;
   }
   return AIOMgrSimpleOps.queue(h, entries, count, isWrite, offset, length, tag, callback,
                                data);
}

std::map<const DiskLibObject *, Extent *> extentsByLink;

}  // namespace

// Sits outside the unnamed namespaces because the friend declaration in Extent names
// sparsetest::HarnessAccess.
struct HarnessAccess {
   static Extent *Of(const DiskLibObject *linkOrChain) { return extentsByLink.at(linkOrChain); }
   static DiskLibObject *Link(Extent *x) { return &x->link_; }
};

namespace {

DiskLibError
Async()
{
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

// Answers reads of runs that are not present from memory, completes zero writes that would change
// nothing, and sends the rest to the extent's own IO. The run belongs to this function, so each
// path frees it once.
DiskLibError
FakeForwardRun(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent, IOVector *run,
               DiskLibCompletion *completion, DiskRunType type,
               struct DiskChainOverride *override, Bool fillReadCache)
{
   (void)override;
   (void)fillReadCache;
   Extent *x = HarnessAccess::Of(link);
   x->runTypes.push_back(type);
   bool direct = type == DISKRUN_PRESENT;
   if (!direct && run->read) {
      IOV_Zero(run);
      if (type == DISKRUN_ABSENT && !x->parent.empty()) {
         // A parent may end inside the run. With 100 parent sectors and a run of 8 from sector 96,
         // have is 2048, so 4 sectors are copied and the other 4 keep the zeros from IOV_Zero.
         // Past the parent's end have is 0 instead of wrapping.
         uint64 from = run->startSector * 512;
         uint64 have = x->parent.size() > from ? x->parent.size() - from : 0;
         IOV_WriteBufToIov(x->parent.data() + from, (size_t)MIN(have, run->numBytes),
                           run->entries, run->numEntries);
      }
      // Taken before IOV_Free, since the completion still needs the count.
      uint64 bytes = run->numBytes;
      IOV_Free(run);
      DiskLink_CompleteIO(completion, bytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      return Async();
   }
   // Such sectors already read as zeros, so no grain is needed. Zeros over an absent run with a
   // parent must be written, or the parent's content would show through.
   if (!direct && !run->read && IOV_IsZero(run) &&
       (type == DISKRUN_ZERO || x->parent.empty())) {
      uint64 bytes = run->numBytes;
      IOV_Free(run);
      DiskLink_CompleteIO(completion, bytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      return Async();
   }
   DiskLibError r = SparseExtentOps.IO(extent, chain, run, completion);
   IOV_Free(run);
   return r;
}

// Notes the extent's read of its parent, then sends it back into the same extent, where
// FakeForwardRun supplies the parent's bytes for absent runs. RWv gets a duplicate, not the
// caller's vector.
DiskLibError
FakeChainRWv(DiskLibObject *chain, IOVector *iov, DiskLibCompletion *completion,
             Bool fillReadCache)
{
   (void)fillReadCache;
   Extent *x = HarnessAccess::Of(chain);
   x->parentReads.push_back({false, iov->startSector, iov->numSectors});
   return SparseExtentOps.RWv(x->Object(), HarnessAccess::Link(x), chain, IOV_Duplicate(iov),
                              completion, NULL, FALSE);
}

DiskLibError
FakeChainGetInfo(DiskLibObject *chain, DiskChainInfo **info)
{
   Extent *x = HarnessAccess::Of(chain);
   DiskChainInfo *ci = static_cast<DiskChainInfo *>(calloc(1, sizeof *ci));
   ci->numLinks = 1;
   ci->linkInfo = static_cast<DiskLinkInfo **>(calloc(1, sizeof *ci->linkInfo));
   ci->linkInfo[0] = static_cast<DiskLinkInfo *>(calloc(1, sizeof(DiskLinkInfo)));
   SparseExtent *e = x->Sparse();
   uint64 own = e->legacyHeader != NULL ? LegacySparse_ExtentCapacity(e)
                                        : SparseExtent_Capacity(e);
   // A parentCapacity of 0 means the extent's own capacity is reported.
   ci->linkInfo[0]->capacity = x->parentCapacity != 0 ? x->parentCapacity : own;
   *info = ci;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
FakeChainFreeInfo(DiskChainInfo *info)
{
   free(info->linkInfo[0]);
   free(info->linkInfo);
   free(info);
}

DiskLinkOpsTable MakeLinkOps()
{
   // Operations not set below stay null pointers, so a new call from the extent needs an entry
   // here.
   DiskLinkOpsTable t;
   memset(&t, 0, sizeof t);
   t.typeName = "link";
   t.ForwardRun = FakeForwardRun;
   return t;
}

DiskChainOpsTable MakeChainOps()
{
   DiskChainOpsTable t;
   memset(&t, 0, sizeof t);
   t.typeName = "chain";
   t.RWv = FakeChainRWv;
   t.GetInfo = FakeChainGetInfo;
   t.FreeInfo = FakeChainFreeInfo;
   return t;
}

const DiskLinkOpsTable fakeLinkOps = MakeLinkOps();
const DiskChainOpsTable fakeChainOps = MakeChainOps();

struct Waiter {
   bool done = false;
   DiskLibError result = 0;
};

void
StoreResult(void *data, DiskLibError result)
{
   Waiter *w = static_cast<Waiter *>(data);
   w->done = true;
   w->result = result;
}

}  // namespace

Library::Library()
{
   EXPECT_TRUE(DiskLib_Init());
   // Copying the whole table keeps the other operations, so the handles TraceQueue forwards are
   // ones AIOMgrSimpleOps understands.
   traceOps = AIOMgrSimpleOps;
   traceOps.name = "SparseTrace";
   traceOps.queue = TraceQueue;
   EXPECT_TRUE(AIOMgr_Register(&traceOps));
   DiskLibOptions *opts = DiskLibGetOptions();
   savedBuffered = opts->bufferedAIOMgr;
   savedUnbuffered = opts->unbufferedAIOMgr;
   opts->bufferedAIOMgr = "SparseTrace";
   opts->unbufferedAIOMgr = "SparseTrace";
   trace.clear();
   failWrite = 0;
   writesSeen = 0;
   failReadSector = -1;
}

Library::~Library()
{
   DiskLibOptions *opts = DiskLibGetOptions();
   opts->bufferedAIOMgr = savedBuffered;
   opts->unbufferedAIOMgr = savedUnbuffered;
   DiskLib_Exit();
}

std::vector<Transfer> &
Trace()
{
   return trace;
}

void
FailWriteNumber(int n)
{
   failWrite = n;
   // Counting restarts here: after FailWriteNumber(2) it is the second write from now that fails.
   writesSeen = 0;
}

void
FailReadsAt(int64 sector)
{
   failReadSector = sector;
}

std::string
Create(const TempDir &dir, const std::string &name, uint64 capacity, uint64 grain,
       uint64 descSize, uint32 compression)
{
   std::string path = dir.File(name);
   SparseCreateArgs args = {path.c_str(), capacity, grain, descSize, compression};
   DiskLibError err = Sparse_CreateFile(&args);
   EXPECT_EQ(err, 0u) << "create " << path;
   return path;
}

std::vector<uint8>
ReadFile(const std::string &path)
{
   std::vector<uint8> bytes;
   FILE *f = fopen(path.c_str(), "rb");
   if (f != NULL) {
      fseek(f, 0, SEEK_END);
      bytes.resize((size_t)ftell(f));
      fseek(f, 0, SEEK_SET);
      size_t got = fread(bytes.data(), 1, bytes.size(), f);
      // Trims the vector to what was really read. A file that cannot be opened gives an empty
      // vector.
      bytes.resize(got);
      fclose(f);
   }
   return bytes;
}

void
WriteFile(const std::string &path, const std::vector<uint8> &bytes)
{
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr) << path;
   EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
   fclose(f);
}

size_t
TableEntryOffset(const std::vector<uint8> &file, uint32 index, bool redundant)
{
   // Bytes 48 and 56 hold the directories' sector numbers, and a directory's first entry is the
   // sector of table 0. For a table at sector 515, entry 5 is at 515 * 512 + 20 = 263700.
   uint64 directory = SparseLE64(&file.at(redundant ? 48 : 56));
   uint64 table = SparseLE32(&file.at(directory * 512));
   return table * 512 + index * 4;
}

uint32
DescriptorNumber(const std::vector<uint8> &file, const std::string &name)
{
   std::string text(file.begin(), file.end());
   // The leading newline keeps "CID" from matching inside "parentCID". The value starts
   // name.size() + 2 further on, past the newline and the equals sign.
   size_t at = text.find("\n" + name + "=");
   return at == std::string::npos
             ? 0
             : (uint32)strtoul(text.c_str() + at + name.size() + 2, NULL, 16);
}

void
SetDescriptorNumber(const std::string &path, const std::string &name, uint32 value)
{
   std::vector<uint8> file = ReadFile(path);
   std::string text(file.begin(), file.end());
   size_t at = text.find("\n" + name + "=");
   ASSERT_NE(at, std::string::npos) << name;
   char digits[9];
   snprintf(digits, sizeof digits, "%08x", value);
   // Copies the eight digits without the terminating NUL; 0x1a is written as 0000001a.
   std::copy(digits, digits + 8, file.begin() + (long)(at + name.size() + 2));
   WriteFile(path, file);
}

int
Run(const std::string &command, std::string *output)
{
   FILE *p = popen((command + " 2>&1").c_str(), "r");
   if (p == NULL) {
      return -1;
   }
   char buf[4096];
   size_t n;
   std::string text;
   // Reads to the end before pclose, so a command with much output cannot block on a full pipe.
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      text.append(buf, n);
   }
   int status = pclose(p);
   if (output != NULL) {
      *output = text;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Extent::Extent(const std::string &path, DiskLibOpenFlags flags)
{
   memset(&chain_, 0, sizeof chain_);
   memset(&link_, 0, sizeof link_);
   memset(&lastToken, 0, sizeof lastToken);
   chain_.kind = DISKLIB_OBJ_CHAIN;
   chain_.ops = &fakeChainOps;
   link_.kind = DISKLIB_OBJ_LINK;
   link_.ops = &fakeLinkOps;
   // Registered before Open so that calls back into the fakes can find this object. The map holds
   // member addresses, so an Extent must stay where it was built.
   extentsByLink[&chain_] = this;
   extentsByLink[&link_] = this;
   std::string quoted = "\"" + path + "\"";
   openError_ = SparseExtentOps.Open(flags, EXTENT_ACCESS_RW, quoted.c_str(), NULL,
                                     sizeof(DiskLinkExtentNode), 0, 0, NULL, &obj_);
}

Extent::~Extent()
{
   if (obj_ != NULL) {
      Close();
   }
   // Erased only after Close, which may still write and call the fakes.
   extentsByLink.erase(&chain_);
   extentsByLink.erase(&link_);
}

DiskLibError
Extent::Close()
{
   DiskLibError err = SparseExtentOps.Close(obj_);
   // Cleared even when Close reports an error, so the destructor does not close twice.
   obj_ = NULL;
   return err;
}

DiskLibError
Extent::Request(bool read, uint64 start, uint64 sectors, void *buffer)
{
   IOVector v;
   struct iovec entry;
   IOV_InitSingle(&v, &entry, start, sectors, 512, buffer, read);
   Waiter w;
   DiskLibCompletion *c = static_cast<DiskLibCompletion *>(calloc(1, sizeof *c));
   // Starts at the size of the whole request, 4096 for 8 sectors; FakeForwardRun reports the bytes
   // of each run it answers itself.
   c->bytesLeft = v.numBytes;
   c->callback = StoreResult;
   c->callbackData = &w;
   DiskLibError r = SparseExtentOps.RWv(obj_, &link_, &chain_, IOV_Duplicate(&v), c, NULL,
                                        FALSE);
   EXPECT_TRUE(DISKLIB_IS_ASYNC(r));
   // The waiter, the vector and the token end with this call, so the request has to complete
   // before RWv returns.
   EXPECT_TRUE(w.done) << "request did not complete inline";
   lastToken = *c;
   free(c);
   return w.result;
}

DiskLibError
Extent::Read(uint64 start, uint64 sectors, void *buffer)
{
   return Request(true, start, sectors, buffer);
}

DiskLibError
Extent::Write(uint64 start, uint64 sectors, const void *buffer)
{
   return Request(false, start, sectors, const_cast<void *>(buffer));
}

}  // namespace sparsetest

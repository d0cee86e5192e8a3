/*
 * Fuzz target: an input is a whole hosted sparse file (header, directories, tables,
 * grains). It is opened as a sparse extent, which validates the header and runs the
 * checker, then read from and, for small grains, written to. A byte of the header's
 * padding picks the open mode, so read-write, read-only and information-only opens are
 * all reached.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "fuzzSupport.h"
#include "log.h"
#include "iovector.h"
#include "disklib/diskLibInt.h"
#include "disklib/extentOps.h"
#include "disklib/link.h"
#include "disklib/sparse.h"
#include "fuzzSupport.h"

namespace {

std::string filePath;

void
Quiet(const char *, va_list)
{
}

/* The smallest link and chain the extent needs: runs it stores go to its IO, the rest
 * read as zeros; the chain's reads of a parent are served by the same extent. */
DiskLibObject *current;
DiskLibObject fakeLink;
DiskLibObject fakeChain;

DiskLibError
ForwardRun(DiskLibObject *, DiskLibObject *chain, DiskLibObject *extent, IOVector *run,
           DiskLibCompletion *completion, DiskRunType type, struct DiskChainOverride *, Bool)
{
   if (type != DISKRUN_PRESENT && (run->read || IOV_IsZero(run))) {
      uint64 bytes = run->numBytes;
      if (run->read) {
         IOV_Zero(run);
      }
      IOV_Free(run);
      DiskLink_CompleteIO(completion, bytes, 0);
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   DiskLibError r = SparseExtentOps.IO(extent, chain, run, completion);
   IOV_Free(run);
   return r;
}

DiskLibError
ChainRWv(DiskLibObject *chain, IOVector *iov, DiskLibCompletion *completion, Bool)
{
   return SparseExtentOps.RWv(current, &fakeLink, chain, IOV_Duplicate(iov), completion, NULL,
                              FALSE);
}

DiskLibError
ChainGetInfo(DiskLibObject *, DiskChainInfo **info)
{
   DiskChainInfo *ci = static_cast<DiskChainInfo *>(calloc(1, sizeof *ci));
   ci->numLinks = 1;
   ci->linkInfo = static_cast<DiskLinkInfo **>(calloc(1, sizeof *ci->linkInfo));
   ci->linkInfo[0] = static_cast<DiskLinkInfo *>(calloc(1, sizeof(DiskLinkInfo)));
   ci->linkInfo[0]->capacity = SparseExtent_Capacity(reinterpret_cast<SparseExtent *>(current));
   *info = ci;
   return 0;
}

void
ChainFreeInfo(DiskChainInfo *info)
{
   free(info->linkInfo[0]);
   free(info->linkInfo);
   free(info);
}

DiskLinkOpsTable linkOps;
DiskChainOpsTable chainOps;

void
Done(void *data, DiskLibError result)
{
   *static_cast<DiskLibError *>(data) = result;
}

void
Transfer(bool read, uint64 start, uint64 sectors, std::vector<uint8> *buffer)
{
   buffer->assign(sectors * 512, 0x5A);
   IOVector v;
   struct iovec entry;
   IOV_InitSingle(&v, &entry, start, sectors, 512, buffer->data(), read);
   DiskLibError result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   DiskLibCompletion *c = static_cast<DiskLibCompletion *>(calloc(1, sizeof *c));
   c->bytesLeft = v.numBytes;
   c->callback = Done;
   c->callbackData = &result;
   (void)SparseExtentOps.RWv(current, &fakeLink, &fakeChain, IOV_Duplicate(&v), c, NULL,
                             FALSE);
   if (DISKLIB_IS_ASYNC(result)) {
      abort();   /* the built-in back ends complete before the call returns */
   }
   free(c);
}

bool
Setup()
{
   Log_RegisterHandlers(Quiet, Quiet);
   if (!DiskLib_Init()) {
      abort();
   }
   filePath = fuzzsupport::MakeRoot("sparse_fuzz") + "/disk";
   fuzzsupport::WriteBytes(filePath, "", 0);
   linkOps.typeName = "link";
   linkOps.ForwardRun = ForwardRun;
   chainOps.typeName = "chain";
   chainOps.RWv = ChainRWv;
   chainOps.GetInfo = ChainGetInfo;
   chainOps.FreeInfo = ChainFreeInfo;
   fakeLink.kind = DISKLIB_OBJ_LINK;
   fakeLink.ops = &linkOps;
   fakeChain.kind = DISKLIB_OBJ_CHAIN;
   fakeChain.ops = &chainOps;
   return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8 *data, size_t size)
{
   static bool ready = Setup();
   (void)ready;
   if (size < 512 || size > (1u << 20)) {
      return 0;
   }
   int fd = open(filePath.c_str(), O_WRONLY | O_TRUNC);
   if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
      abort();
   }
   close(fd);

   static const DiskLibOpenFlags modes[] = {0, DISKLIB_FLAG_READ_ONLY,
                                            DISKLIB_FLAG_DESCRIBE_ONLY};
   DiskLibOpenFlags flags = modes[data[510] % 3];
   std::string quoted = "\"" + filePath + "\"";
   DiskLibObject *extent = NULL;
   if (DISKLIB_FAILED(SparseExtentOps.Open(flags, EXTENT_ACCESS_RW, quoted.c_str(), NULL,
                                           sizeof(DiskLinkExtentNode), 0, 0, NULL, &extent))) {
      return 0;
   }
   SparseExtent *e = reinterpret_cast<SparseExtent *>(extent);
   current = extent;
   /* Grains of at most 64 KiB keep each input's work small. */
   if (e->grainMetadata != NULL && e->header->grainSize <= 128) {
      uint64 capacity = SparseExtent_Capacity(e);
      std::vector<uint8> buffer;
      for (uint64 start : {(uint64)0, capacity / 2, capacity - 1}) {
         uint64 n = MIN((uint64)24, capacity - start);
         Transfer(true, start, n, &buffer);
         if (flags == 0) {
            Transfer(false, start, n, &buffer);
         }
      }
      SparseExtentOps.IOControl(extent, 1);
      Transfer(false, capacity / 3, 1, &buffer);
      SparseExtentOps.Poll(extent);
   }
   SparseExtentOps.Close(extent);
   current = NULL;
   return 0;
}

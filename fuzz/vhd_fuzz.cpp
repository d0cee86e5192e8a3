/*
 * Fuzz target: an input is a whole Virtual PC file (footer copy, dynamic header, block
 * allocation table, bitmaps and data, or a fixed image with its footer). Both extent
 * formats open it and report their information; when either probe accepts it, the disk is
 * opened through the library and read at its start, middle and end.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "log.h"
#include "disklib/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/extentOps.h"
#include "disklib/link.h"
#include "disklib/vpcFlat.h"
#include "disklib/vpcSparse.h"
#include "fuzzSupport.h"

namespace {

std::string filePath;

void
Quiet(const char *, va_list)
{
}

void
Setup()
{
   Log_RegisterHandlers(Quiet, Quiet);
   if (!DiskLib_Init()) {
      abort();
   }
   DiskLibSetChainOps(&DiskChainOps);
   DiskLinkSetExtentOps(EXTENT_VPCSPARSE, &VpcSparseExtentOps);
   DiskLinkSetExtentOps(EXTENT_VPCFLAT, &VpcFlatExtentOps);
   filePath = fuzzsupport::MakeRoot("vhd_fuzz") + "/input.vhd";
}

void
OpenExtent(const ExtentOps &ops)
{
   std::string fileInfo = " \"" + filePath + "\" ";
   DiskLibObject *extent = NULL;
   if (DISKLIB_FAILED(ops.Open(0, EXTENT_ACCESS_RDONLY, fileInfo.c_str(), "",
                               sizeof(DiskLinkExtentNode), 0, 0, NULL, &extent))) {
      return;
   }
   ExtentInfo *info = NULL;
   if (!DISKLIB_FAILED(ops.GetInfo(extent, &info))) {
      free(info->fileName);
      free(info);
   }
   ExtentLegacyInfo *legacy = NULL;
   if (!DISKLIB_FAILED(ops.GetLegacyInfo(extent, &legacy))) {
      DiskLib_FreeLegacyInfo(legacy);
   }
   (void)ops.Close(extent);
}

Bool
Probe(Bool (*probe)(AIOMgrHandle *, int *, int *))
{
   AIOMgrHandle *aio = NULL;
   if (!AIOMGR_ERROR_IS_SUCCESS(
          AIOMgr_Open(&aio, filePath.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"))) {
      return FALSE;
   }
   Bool answer = probe(aio, NULL, NULL);
   AIOMgr_Close(aio);
   return answer;
}

void
ReadDisk()
{
   DiskLibHandle handle = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(filePath.c_str(), 0, NULL, &handle))) {
      return;
   }
   DiskLibInfo *info = NULL;
   if (!DISKLIB_FAILED(DiskLib_GetInfo(handle, &info))) {
      const uint64 capacity = info->capacity;
      DiskLib_FreeInfo(info);
      /* Bounded reads: a header may claim any capacity. */
      const uint64 chunk = 64;
      std::vector<uint8> buffer(chunk * 512);
      const uint64 starts[] = {0, capacity / 2, capacity > chunk ? capacity - chunk : 0,
                               (uint64)(4090 < capacity ? 4090 : 0)};
      for (uint64 start : starts) {
         uint64 count = capacity - start < chunk ? capacity - start : chunk;
         if (count > 0) {
            (void)DiskLib_Read(handle, start, count, buffer.data(), NULL, NULL);
         }
      }
   }
   (void)DiskLib_Close(handle);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = (Setup(), true);
   (void)ready;
   FILE *file = fopen(filePath.c_str(), "wb");
   if (file == NULL) {
      abort();
   }
   if (size > 0 && fwrite(data, 1, size, file) != size) {
      abort();
   }
   fclose(file);

   OpenExtent(VpcSparseExtentOps);
   OpenExtent(VpcFlatExtentOps);
   if (Probe(VpcSparse_Probe) || Probe(VpcFlat_Probe)) {
      ReadDisk();
   }
   return 0;
}

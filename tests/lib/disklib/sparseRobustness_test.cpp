/*
 * Hosted sparse disks under strain through the public calls: one request spanning many
 * grain tables on a small stack, and a clone whose grain-table writes fail.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aioMgr.h"
#include "diskLibCreate.h"
#include "disklib/sparseUtil.h"
#include "diskFolderTest.h"

namespace {

/*
 * Every table is waited for once per request; a wait that ends inside the queueing call
 * must not nest the rest of the request, or stack use grows with the request's length.
 * A request needs well under 32 KiB of stack under the sanitizers; one nesting per table
 * costs over 1 KiB there, so 128 tables overflow this.
 */
const size_t kSmallStack = 128 * 1024;

struct DiskRequest {
   DiskLibHandle handle;
   bool write;
   uint64 start;
   uint64 sectors;
   uint8 *buffer;
   DiskLibError result;
};

void *
RunRequest(void *arg)
{
   DiskRequest *r = static_cast<DiskRequest *>(arg);
   r->result = r->write ? DiskLib_Write(r->handle, r->start, r->sectors, r->buffer, NULL, NULL)
                        : DiskLib_Read(r->handle, r->start, r->sectors, r->buffer, NULL, NULL);
   return NULL;
}

void
RunOnSmallStack(DiskRequest *r)
{
   pthread_attr_t attr;
   ASSERT_EQ(0, pthread_attr_init(&attr));
   ASSERT_EQ(0, pthread_attr_setstacksize(&attr, kSmallStack));
   pthread_t thread;
   ASSERT_EQ(0, pthread_create(&thread, &attr, RunRequest, r));
   pthread_attr_destroy(&attr);
   ASSERT_EQ(0, pthread_join(thread, NULL));
}

/* Distinct in every 8 bytes, so a misplaced or repeated sector shows. */
uint64
PatternWord(uint64 byteOffset)
{
   return (byteOffset / 8) * 0x9E3779B97F4A7C15ull + 1;
}

class SparseRobustness : public disklibtest::DiskFolderTest {};

TEST_F(SparseRobustness, ARequestAcrossManyTablesRunsOnASmallStack)
{
   /* 8-sector grains: a table covers 2 MiB, so 128 tables fit in a 256 MiB request. */
   const uint64 capacity = 16777216;   /* 8 GiB */
   const uint64 grain = 8;
   const uint64 tableSpan = 512 * grain;
   const uint64 start = 3 * tableSpan + 5;   /* neither end on a table or grain boundary */
   const uint64 sectors = 128 * tableSpan + 11;

   std::string path = Path("big.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, capacity);
   p.u.sparse.grainSize = grain;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));

   std::vector<uint8> buffer(sectors * 512);
   uint64 *words = reinterpret_cast<uint64 *>(buffer.data());
   for (size_t k = 0; k < buffer.size() / 8; k++) {
      words[k] = PatternWord(k * 8);
   }

   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   DiskRequest write = {h, true, start, sectors, buffer.data(), DISKLIBERR_ASYNC};
   RunOnSmallStack(&write);
   EXPECT_EQ(DISKLIBERR_SUCCESS, write.result);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   /* Reopened, every table of the read is loaded on demand again. */
   memset(buffer.data(), 0xA5, buffer.size());
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h));
   DiskRequest read = {h, false, start, sectors, buffer.data(), DISKLIBERR_ASYNC};
   RunOnSmallStack(&read);
   EXPECT_EQ(DISKLIBERR_SUCCESS, read.result);

   size_t firstBad = buffer.size();
   for (size_t k = 0; k < buffer.size() / 8 && firstBad == buffer.size(); k++) {
      if (words[k] != PatternWord(k * 8)) {
         firstBad = k * 8;
      }
   }
   EXPECT_EQ(buffer.size(), firstBad) << "first wrong sector: " << start + firstBad / 512;

   /* The sectors just outside the request stayed holes. */
   std::vector<uint8> edges(512 * 2, 0xA5);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, start - 1, 1, edges.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Read(h, start + sectors, 1, edges.data() + 512, NULL, NULL));
   EXPECT_EQ(std::vector<uint8>(edges.size(), 0), edges);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

/*
 * A back end over "Simple" that, once armed, fails with EIO every write to the named file
 * whose first byte lies in a window. Creates write through the file layer, not through
 * here, so only the opened disks' own transfers can fail.
 */
struct FailingWrites {
   std::string fileSuffix;
   uint64 windowStart = 0;   /* bytes */
   uint64 windowEnd = 0;
   bool armed = false;
   int failed = 0;
   std::map<const AIOMgrHandle *, bool> targeted;
};

FailingWrites failing;
AIOMgrOps failingOps;

bool
EndsWith(const std::string &s, const std::string &suffix)
{
   return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

AIOMgrError
FailingOpen(AIOMgrManager *mgr, AIOMgrHandle *h, const char *path, FileIOAccess access,
            FileIOOpenAction action)
{
   AIOMgrError err = AIOMgrSimpleOps.open(mgr, h, path, access, action);
   if (AIOMGR_ERROR_IS_SUCCESS(err)) {
      failing.targeted[h] = EndsWith(path, failing.fileSuffix);
   }
   return err;
}

FileIOResult
FailingClose(AIOMgrHandle *h)
{
   failing.targeted.erase(h);
   return AIOMgrSimpleOps.close(h);
}

AIOMgrError
FailingQueue(AIOMgrHandle *h, const struct iovec *entries, uint32 count, int isWrite,
             uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   if (isWrite && failing.armed && failing.targeted[h] && offset >= failing.windowStart &&
       offset < failing.windowEnd) {
      failing.failed++;
      AIOMgrError err = (EIO << 8) | AIOMGR_ERROR_ERRNO;
      if (callback == NULL) {
         return err;
      }
      callback(data, tag, length, err);
      return AIOMGR_ERROR_ASYNC;
   }
   return AIOMgrSimpleOps.queue(h, entries, count, isWrite, offset, length, tag, callback,
                                data);
}

const uint64 kSourceCapacity = 4096;

class SparseCloneFailure : public disklibtest::DiskFolderTest {
protected:
   void SetUp() override
   {
      DiskFolderTest::SetUp();
      failingOps = AIOMgrSimpleOps;
      failingOps.name = "FailingTables";
      failingOps.open = FailingOpen;
      failingOps.close = FailingClose;
      failingOps.queue = FailingQueue;
      ASSERT_TRUE(AIOMgr_Register(&failingOps));
      DiskLibGetOptions()->bufferedAIOMgr = "FailingTables";
      DiskLibGetOptions()->unbufferedAIOMgr = "FailingTables";
      failing = FailingWrites();
      failing.fileSuffix = "/dst.vmdk";
   }
};

/* Arms the failure at the copy's first report: the destination exists and is open by then. */
enum class Failing { Tables, RedundantTables, Header };

struct Arming {
   std::string destination;
   Failing what;
};

Bool
ArmAtFirstReport(void *data, uint64 done, uint64 total)
{
   (void)done;
   (void)total;
   const Arming *a = static_cast<const Arming *>(data);
   if (!failing.armed) {
      FILE *f = fopen(a->destination.c_str(), "rb");
      uint8 bytes[512] = {0};
      size_t got = f != NULL ? fread(bytes, 1, sizeof bytes, f) : 0;
      if (f != NULL) {
         fclose(f);
      }
      EXPECT_EQ(sizeof bytes, got);
      SparseExtentHeader h;
      SparseUtil_DecodeHeader(bytes, &h);
      uint64 first = a->what == Failing::RedundantTables ? h.rgdOffset : h.gdOffset;
      uint64 sectors = SparseUtil_MetadataSectors(h.capacity, h.grainSize, h.numGTEsPerGT, FALSE);
      if (a->what == Failing::Header) {
         /* Only the close writes the header (its clean mark) after the copy. */
         first = 0;
         sectors = 1;
      }
      failing.windowStart = first * 512;
      failing.windowEnd = (first + sectors) * 512;
      failing.armed = true;
   }
   return TRUE;
}

TEST_F(SparseCloneFailure, AFailedMetadataWriteFailsTheCloneAndRemovesTheDestination)
{
   std::string sourcePath = Path("src.vmdk");
   DiskLibCreateParam sp = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, sourcePath,
                                   kSourceCapacity);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&sp, NULL, NULL));
   DiskLibHandle source = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(sourcePath.c_str(), 0, NULL, &source));
   std::vector<uint8> data(600 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8)(i % 253 + 1);
   }
   /* Grains at both ends, so the copy records entries across the table. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(source, 0, 600, data.data(), NULL, NULL));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(source, 3400, 600, data.data(), NULL, NULL));
   const std::vector<std::string> before = Files();

   const struct {
      Failing what;
      const char *label;
   } cases[] = {
      {Failing::Tables, "tables fail"},
      {Failing::RedundantTables, "redundant tables fail"},
      {Failing::Header, "the closing header write fails"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      failing.armed = false;
      failing.failed = 0;
      std::string path = Path("dst.vmdk");
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 1);
      Arming arming = {path, c.what};
      DiskLibError err = DiskLib_Clone(source, &p, ArmAtFirstReport, &arming);
      failing.armed = false;
      ASSERT_TRUE(failing.failed > 0) << "no write reached the failing window";
      EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_SYSTEM, EIO), err) << DiskLib_Err2String(err);
      EXPECT_EQ(before, Files());
      unlink(path.c_str());   /* whatever a wrong answer left must not fail the next case */
   }

   /* The same clone without failures succeeds: the failure above came from the tables. */
   std::string path = Path("dst.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 1);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(source, &p, NULL, NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(source));
}

}  // namespace

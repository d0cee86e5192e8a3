/*
 * Interchange with qemu-img and qemu-io, used as black boxes: files they make and write
 * pass our checker and read back identically; files we write pass their check and
 * compare equal to a raw reference.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <random>

#include "support/qemuTools.h"
#include <gtest/gtest.h>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparse.h"
#include "sparseHarness.h"

using namespace sparsetest;

namespace {

const uint64 kDisk = 131072;   /* 64 MiB: two grain tables */

/* The library reaches the chain module weakly; this program needs the real one. */
const DiskChainOpsTable *const chainModule = &DiskChainOps;

class SparseInterop : public ::testing::Test {
protected:
   Library lib;
   TempDir dir;

   void SetUp() override
   {
      OMBREL_REQUIRE_QEMU();
   }
   void Sh(const std::string &command)
   {
      std::string out;
      ASSERT_EQ(sparsetest::Run(command, &out), 0) << command << "\n" << out;
   }
   static std::vector<uint8> Pattern(size_t bytes, uint32 seed)
   {
      std::vector<uint8> b(bytes);
      std::mt19937 rng(seed);
      for (auto &v : b) {
         v = (uint8)rng();
      }
      return b;
   }
};

TEST_F(SparseInterop, QemuWrittenFilesPassOurCheckAndReadBackIdentically)
{
   for (bool zeroed : {false, true}) {
      SCOPED_TRACE(zeroed ? "zeroed_grain=on" : "plain");
      std::string q = dir.File(zeroed ? "qz.vmdk" : "q.vmdk");
      std::string raw = q + ".raw";
      Sh("qemu-img create -q -f vmdk " + std::string(zeroed ? "-o zeroed_grain=on " : "") +
         "'" + q + "' 64M");
      Sh("qemu-io -c 'write -P 0x55 0 100k' -c 'write -P 0x21 70k 5k' "
         "-c 'write -P 0x66 32764k 8k' -c 'write -z 1M 64k' -c 'write -P 0x7 1M 512' "
         "-c 'write -z 2M 64k' -c 'write -P 0x13 63M 1k' '" + q + "'");
      Sh("qemu-img convert -O raw '" + q + "' '" + raw + "'");
      std::vector<uint8> before = ReadFile(q);
      std::vector<uint8> expect = ReadFile(raw);
      ASSERT_EQ(expect.size(), kDisk * 512);

      {
         /* A read-write open runs the checker: it must find nothing. */
         Extent x(q, 0);
         ASSERT_EQ(x.OpenError(), 0u);
         std::vector<uint8> back(kDisk * 512, 0xEE);
         ASSERT_EQ(x.Read(0, kDisk, back.data()), 0u);
         EXPECT_TRUE(back == expect);
         EXPECT_EQ(x.Close(), 0u);
      }
      EXPECT_TRUE(ReadFile(q) == before) << "an open and close without writes changed the file";
   }
}

TEST_F(SparseInterop, OurWritesPassQemuCheckAndCompare)
{
   std::string path = Create(dir, "ours.vmdk", kDisk, 128, 20);
   std::vector<uint8> ref(kDisk * 512, 0);
   {
      Extent x(path, 0);
      ASSERT_EQ(x.OpenError(), 0u);
      std::mt19937 rng(11);
      for (int k = 0; k < 80; k++) {
         uint64 n = 1 + rng() % 600;
         uint64 start = rng() % (kDisk - n);
         std::vector<uint8> data = Pattern(n * 512, k);
         ASSERT_EQ(x.Write(start, n, data.data()), 0u);
         memcpy(&ref[start * 512], data.data(), data.size());
      }
      EXPECT_EQ(x.Close(), 0u);
   }
   /* The text the descriptor module keeps in the embedded area. */
   std::vector<uint8> f = ReadFile(path);
   std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                      "createType=\"monolithicSparse\"\n\n# Extent description\nRW " +
                      std::to_string(kDisk) + " SPARSE \"ours.vmdk\"\n\n# The Disk Data Base\n"
                      "#DDB\n\nddb.adapterType = \"lsilogic\"\n";
   memcpy(&f[512], text.data(), text.size());
   WriteFile(path, f);
   std::string raw = dir.File("ref.raw");
   WriteFile(raw, ref);
   Sh("qemu-img check -f vmdk '" + path + "'");
   Sh("qemu-img compare -f vmdk -F raw '" + path + "' '" + raw + "'");
}

/* Through the whole library: create, open by the descriptor, write, close. */
TEST_F(SparseInterop, DisksWrittenThroughTheLibraryPassQemuCheckAndCompare)
{
   ASSERT_NE(chainModule, nullptr);
   struct { DiskLibCreateType type; const char *name; } cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "mono.vmdk"},
      {DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, "split.vmdk"},
   };
   const uint64 capacity = 0x3FF800ull + 65536;   /* the split type takes two extents */
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = dir.File(c.name);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
      p.createType = c.type;
      p.descriptorFile = path.c_str();
      p.u.sparse.capacity = capacity;
      p.u.sparse.grainSize = 128;
      DiskLibError err = DiskLib_Create(&p, NULL, NULL);
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);

      /* The reference is a sparse raw file: only the written ranges take room. */
      std::string raw = path + ".raw";
      int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, (off_t)(capacity * 512)), 0);

      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
      std::mt19937 rng(5);
      std::vector<std::pair<uint64, uint64>> ranges;
      for (int k = 0; k < 40; k++) {
         uint64 n = 1 + rng() % 2000;
         /* The first write straddles the two extents of the split type. */
         uint64 start = k == 0 ? 0x3FF800ull - 100 : rng() % (capacity - n);
         std::vector<uint8> data = Pattern(n * 512, k);
         ASSERT_EQ(DiskLib_Write(h, start, n, data.data(), NULL, NULL), 0u);
         ASSERT_EQ(pwrite(fd, data.data(), data.size(), (off_t)(start * 512)),
                   (ssize_t)data.size());
         ranges.push_back({start, n});
      }
      for (const auto &r : ranges) {
         std::vector<uint8> back(r.second * 512), expect(r.second * 512);
         ASSERT_EQ(DiskLib_Read(h, r.first, r.second, back.data(), NULL, NULL), 0u);
         ASSERT_EQ(pread(fd, expect.data(), expect.size(), (off_t)(r.first * 512)),
                   (ssize_t)expect.size());
         EXPECT_TRUE(back == expect) << r.first;
      }
      close(fd);
      ASSERT_EQ(DiskLib_Close(h), 0u);

      Sh("qemu-img check -f vmdk '" + path + "'");
      Sh("qemu-img compare -f vmdk -F raw '" + path + "' '" + raw + "'");
   }
}

/* What qemu writes into a disk it made reads back through the whole library. */
TEST_F(SparseInterop, QemuWrittenDisksOpenThroughTheLibrary)
{
   std::string q = dir.File("lib.vmdk");
   Sh("qemu-img create -q -f vmdk '" + q + "' 64M");
   Sh("qemu-io -c 'write -P 0x3c 4k 200k' -c 'write -P 0x42 40M 64k' '" + q + "'");
   Sh("qemu-img convert -O raw '" + q + "' '" + q + ".raw'");
   std::vector<uint8> expect = ReadFile(q + ".raw");
   DiskLibHandle h = NULL;
   DiskLibError err = DiskLib_Open(q.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h);
   ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
   std::vector<uint8> back(expect.size());
   ASSERT_EQ(DiskLib_Read(h, 0, back.size() / 512, back.data(), NULL, NULL), 0u);
   EXPECT_TRUE(back == expect);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace

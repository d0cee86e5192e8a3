/*
 * The Virtual PC extents: geometry, the probes and the refusals of hostile files, reads of
 * files made by hand and by qemu-img, the read-only rules, and clones into VMDK disks
 * checked with qemu-img compare.
 */
#include "support/qemuTools.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/ddb.h"
#include "disklib/descriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/link.h"
#include "disklib/vpcFlat.h"
#include "disklib/vpcSparse.h"
#include "support/disk/fakeDisk.h"
#include "support/scratchFolder.h"
#include "support/vhdFooter.h"

extern const ExtentOps SparseExtentOps;
extern const ExtentOps FlatExtentOps;

namespace {

const uint64 kBlockBytes = 2 * 1024 * 1024;

void
PutBE32(std::vector<uint8> &b, size_t at, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      b[at + i] = (uint8)(v >> (24 - 8 * i));
   }
}

void
PutBE64(std::vector<uint8> &b, size_t at, uint64 v)
{
   PutBE32(b, at, (uint32)(v >> 32));
   PutBE32(b, at + 4, (uint32)v);
}

/* A footer whose current size is sizeBytes; its original size too unless one is given. */
std::vector<uint8>
Footer(uint64 sizeBytes, uint32 diskType, uint64 dataOffset, uint64 originalBytes = 0)
{
   std::vector<uint8> f(512, 0);
   memcpy(f.data(), "conectix", 8);
   PutBE64(f, 16, dataOffset);
   PutBE64(f, 40, originalBytes != 0 ? originalBytes : sizeBytes);
   PutBE64(f, 48, sizeBytes);
   PutBE32(f, 60, diskType);
   return f;
}

/* A dynamic file as the format reads it; blocks maps a block to its bitmap, and the data
 * sector s of block b holds the byte (b * 16 + s) & 0xFF, so a misplaced read shows. */
struct Dynamic {
   uint64 sizeBytes = 8 * 1024 * 1024;   /* the footer's current size */
   uint64 originalBytes = 0;             /* the footer's original size; 0: sizeBytes */
   uint32 entries = 4;
   uint64 tableOffset = 1536;
   uint32 blockSize = (uint32)kBlockBytes;
   uint64 dataOffset = 512;
   uint32 diskType = 3;
   std::map<uint32, std::vector<uint8>> blocks;

   std::vector<uint8> Build() const
   {
      std::vector<uint8> file = Footer(sizeBytes, diskType, dataOffset, originalBytes);
      file.resize(1024, 0);
      memcpy(file.data() + 512, "cxsparse", 8);
      PutBE64(file, 512 + 8, ~0ull);
      PutBE64(file, 512 + 16, tableOffset);
      PutBE32(file, 512 + 28, entries);
      PutBE32(file, 512 + 32, blockSize);
      /* A hostile entry count gets no table of its size: the file is what is judged. */
      size_t laid = std::min<size_t>(entries, 64);
      size_t tableEnd = 1536 + (laid * 4 + 511) / 512 * 512;
      file.resize(tableEnd, 0xFF);
      for (const auto &kv : blocks) {
         uint32 bitmapSector = (uint32)(file.size() / 512);
         PutBE32(file, 1536 + kv.first * 4, bitmapSector);
         file.insert(file.end(), kv.second.begin(), kv.second.end());
         for (uint32 s = 0; s < 4096; s++) {
            file.insert(file.end(), 512, (uint8)((kv.first * 16 + s) & 0xFF));
         }
      }
      std::vector<uint8> footer = Footer(sizeBytes, diskType, dataOffset, originalBytes);
      file.insert(file.end(), footer.begin(), footer.end());
      return file;
   }
};

/* A fixed file of dataBytes whose sector s holds the byte s * 7 + 1, and its footer. */
std::vector<uint8>
Fixed(uint64 sizeBytes, uint64 dataBytes, uint32 diskType = 2, uint64 originalBytes = 0)
{
   std::vector<uint8> file(dataBytes);
   for (size_t i = 0; i < file.size(); i++) {
      file[i] = (uint8)(i / 512 * 7 + 1);
   }
   std::vector<uint8> footer = Footer(sizeBytes, diskType, ~0ull, originalBytes);
   file.insert(file.end(), footer.begin(), footer.end());
   return file;
}

int
Shell(const std::string &command)
{
   int status = system((command + " >/dev/null 2>&1").c_str());
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


class VpcTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
      previousFlat = DiskLinkSetExtentOps(EXTENT_FLAT, &FlatExtentOps);
      previousVpcSparse = DiskLinkSetExtentOps(EXTENT_VPCSPARSE, &VpcSparseExtentOps);
      previousVpcFlat = DiskLinkSetExtentOps(EXTENT_VPCFLAT, &VpcFlatExtentOps);
   }
   void TearDown() override
   {
      DiskLinkSetExtentOps(EXTENT_VPCFLAT, previousVpcFlat);
      DiskLinkSetExtentOps(EXTENT_VPCSPARSE, previousVpcSparse);
      DiskLinkSetExtentOps(EXTENT_FLAT, previousFlat);
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   std::string Write(const std::string &name, const std::vector<uint8> &bytes) const
   {
      std::string path = Path(name);
      std::ofstream(path, std::ios::binary)
         .write((const char *)bytes.data(), (std::streamsize)bytes.size());
      return path;
   }

   static std::vector<uint8> Slurp(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
   }

   /* Every sector of the disk at path, through DiskLib_Open and DiskLib_Read. */
   static std::vector<uint8> ReadAll(const std::string &path, DiskLibOpenFlags flags = 0)
   {
      DiskLibHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, NULL, &h);
      EXPECT_EQ(DISKLIBERR_SUCCESS, err) << DiskLib_Err2String(err);
      std::vector<uint8> out;
      if (h == nullptr) {
         return out;
      }
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      out.resize(info->capacity * 512);
      DiskLib_FreeInfo(info);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, out.size() / 512, out.data(), NULL, NULL));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      return out;
   }

   /* Clones the open disk h into a new monolithicSparse disk of 128-sector grains. */
   static DiskLibError CloneIntoSparse(DiskLibHandle h, const std::string &target)
   {
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.descriptorFile = target.c_str();
      p.u.sparse.grainSize = 128;
      return DiskLib_Clone(h, &p, NULL, NULL);
   }

   static DiskLibError OpenExtent(const ExtentOps &ops, const std::string &fileInfo,
                                  const std::string &base, DiskLibObject **extent)
   {
      return ops.Open(0, EXTENT_ACCESS_RDONLY, fileInfo.c_str(), base.c_str(),
                      sizeof(DiskLinkExtentNode), 0, 0, NULL, extent);
   }

   static Bool ProbeFile(Bool (*probe)(AIOMgrHandle *, int *, int *), const std::string &path)
   {
      AIOMgrHandle *aio = nullptr;
      EXPECT_EQ(0u, AIOMGR_ERROR_CLASS(AIOMgr_Open(&aio, path.c_str(), FILEIO_OPEN_ACCESS_READ,
                                                   FILEIO_OPEN, "Simple")));
      Bool answer = probe(aio, nullptr, nullptr);
      AIOMgr_Close(aio);
      return answer;
   }

   ombrel_test::ScratchFolder scratch{"vpc-test"};
   std::string dir;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
   const ExtentOps *previousFlat = nullptr;
   const ExtentOps *previousVpcSparse = nullptr;
   const ExtentOps *previousVpcFlat = nullptr;
};

TEST(VpcGeometry, RowsByCapacity)
{
   struct Case {
      uint64 capacity;
      uint32 cylinders, heads, sectors;
   } cases[] = {
      {507904, 1024, 16, 31},  {507905, 503, 16, 63},   {1032192, 1024, 16, 63},
      {4128768, 1024, 64, 63}, {4128769, 512, 128, 63}, {8257537, 514, 255, 63},
      {16777216, 1044, 255, 63}, {20480, 41, 16, 31},
      {1ull << 33, (uint32)((1ull << 33) / 16065), 255, 63},
   };
   for (const Case &c : cases) {
      uint32 cyl, heads, sectors;
      Vpc_ComputeGeometry(c.capacity, &cyl, &heads, &sectors);
      EXPECT_EQ(c.cylinders, cyl) << c.capacity;
      EXPECT_EQ(c.heads, heads) << c.capacity;
      EXPECT_EQ(c.sectors, sectors) << c.capacity;
   }
}

TEST_F(VpcTest, ProbesTellDynamicFromFixed)
{
   Dynamic dynamic;
   std::string d = Write("d.vhd", dynamic.Build());
   std::string f = Write("f.vhd", Fixed(10485760, 10485760));
   Dynamic typeTwo;
   typeTwo.diskType = 2;
   std::string t = Write("t.vhd", typeTwo.Build());
   std::string small = Write("small.vhd", std::vector<uint8>(1000, 0));
   std::string tiny = Write("tiny.vhd", std::vector<uint8>(300, 0));

   EXPECT_TRUE(ProbeFile(VpcSparse_Probe, d));
   EXPECT_FALSE(ProbeFile(VpcFlat_Probe, d));    /* its last footer says type 3 */
   EXPECT_TRUE(ProbeFile(VpcFlat_Probe, f));
   EXPECT_FALSE(ProbeFile(VpcSparse_Probe, f));
   EXPECT_FALSE(ProbeFile(VpcSparse_Probe, t));  /* a dynamic layout whose footer says fixed */
   EXPECT_FALSE(ProbeFile(VpcSparse_Probe, small));
   EXPECT_FALSE(ProbeFile(VpcFlat_Probe, tiny));
}

TEST_F(VpcTest, OpenRefusesFilesItWouldMisread)
{
   struct Case {
      const char *what;
      std::vector<uint8> bytes;
      const ExtentOps *ops;
      uint32 code;
   };
   auto dynamic = [](void (*change)(Dynamic &)) {
      Dynamic d;
      change(d);
      return d.Build();
   };
   std::vector<uint8> tableBeyondEnd = dynamic([](Dynamic &) {});
   tableBeyondEnd.resize(1536 + 8);   /* the table of 4 entries needs 16 bytes */
   /* A block whose bitmap sector lies in the footer copy, the dynamic header or the table
    * would serve those bytes as disk data. */
   auto blockAt = [](uint32 entry, uint32 sector) {
      Dynamic d;
      d.blocks[0] = std::vector<uint8>(512, 0xFF);
      std::vector<uint8> bytes = d.Build();
      PutBE32(bytes, 1536 + entry * 4, sector);
      return bytes;
   };
   /* Block 0 lies at sector 4; the file ends with the footer after it. */
   const std::vector<uint8> whole = blockAt(1, 0xFFFFFFFF);
   std::vector<uint8> cutInsideABlock = whole;
   cutInsideABlock.resize((4 + 1 + 100) * 512);
   std::vector<Case> cases = {
      {"block past the end", blockAt(1, 0x7FFFFFFF), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"block far past the end", blockAt(1, 0xFFFFF000), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"block at the end of the file", blockAt(1, (uint32)(whole.size() / 512)),
       &VpcSparseExtentOps, DISKLIBERR_INVALIDDISK},
      {"block over the footer", blockAt(1, (uint32)(whole.size() / 512 - 1)),
       &VpcSparseExtentOps, DISKLIBERR_INVALIDDISK},
      {"file cut inside a block", cutInsideABlock, &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"footer type 2", dynamic([](Dynamic &d) { d.diskType = 2; }), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"table offset", dynamic([](Dynamic &d) { d.tableOffset = 2048; }), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"block size", dynamic([](Dynamic &d) { d.blockSize = 1 << 20; }), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"data offset", dynamic([](Dynamic &d) { d.dataOffset = 1024; }), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"no entries", dynamic([](Dynamic &d) { d.entries = 0; }), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"too few entries", dynamic([](Dynamic &d) { d.entries = 3; }), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"huge entry count", dynamic([](Dynamic &d) { d.entries = 0xFFFFFFFF; }),
       &VpcSparseExtentOps, DISKLIBERR_INVALIDDISK},
      {"table beyond the end", tableBeyondEnd, &VpcSparseExtentOps, DISKLIBERR_INVALIDDISK},
      {"block in the footer copy", blockAt(0, 0), &VpcSparseExtentOps, DISKLIBERR_INVALIDDISK},
      {"block in the dynamic header", blockAt(1, 1), &VpcSparseExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"block in the table", blockAt(3, 3), &VpcSparseExtentOps, DISKLIBERR_INVALIDDISK},
      {"short file", std::vector<uint8>(1000, 0), &VpcSparseExtentOps, DISKLIBERR_INVAL},
      {"fixed data short", Fixed(10485760, 10485760 - 512), &VpcFlatExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"fixed footer type 3", Fixed(10485760, 10485760, 3), &VpcFlatExtentOps,
       DISKLIBERR_INVALIDDISK},
      {"fixed short file", std::vector<uint8>(300, 0), &VpcFlatExtentOps, DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      std::string path = Write("bad.vhd", c.bytes);
      DiskLibObject *extent = (DiskLibObject *)0x1;
      DiskLibError err = OpenExtent(*c.ops, " \"" + path + "\" ", "", &extent);
      EXPECT_EQ(c.code, DISKLIB_ERROR_CODE(err)) << c.what;
      EXPECT_EQ(nullptr, extent) << c.what;
   }
}

TEST_F(VpcTest, NameTextFormsAndSetFileName)
{
   std::string path = Write("base.vhd", Dynamic().Build());
   for (const ExtentOps *ops : {&VpcSparseExtentOps, &VpcFlatExtentOps}) {
      DiskLibObject *extent = (DiskLibObject *)0x1;
      EXPECT_EQ(DISKLIBERR_INVAL, OpenExtent(*ops, path, "", &extent));  /* no quotes */
      EXPECT_EQ(nullptr, extent);
   }

   DiskLibObject *extent = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenExtent(VpcSparseExtentOps, "\"base.vhd\"", dir, &extent));
   ExtentInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, VpcSparseExtentOps.GetInfo(extent, &info));
   EXPECT_EQ(path, info->fileName);
   EXPECT_EQ(16384u, info->capacity);
   EXPECT_EQ((uint32)EXTENT_VPCSPARSE, info->type);
   free(info->fileName);
   free(info);

   ExtentInfo rename = {};
   rename.fileName = (char *)"/new/place.vhd";
   ASSERT_EQ(DISKLIBERR_SUCCESS, VpcSparseExtentOps.SetFileName(extent, &rename));
   ASSERT_EQ(DISKLIBERR_SUCCESS, VpcSparseExtentOps.GetInfo(extent, &info));
   EXPECT_STREQ("/new/place.vhd", info->fileName);
   free(info->fileName);
   free(info);
   EXPECT_EQ(DISKLIBERR_SUCCESS, VpcSparseExtentOps.Close(extent));
}

TEST_F(VpcTest, LegacyInfoAndDescriptorOfAFixedDisk)
{
   std::string path = Write("fixed.vhd", Fixed(10485760, 10485760));
   DiskLibObject *extent = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, OpenExtent(VpcFlatExtentOps, " \"" + path + "\" ", "", &extent));
   ExtentLegacyInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, VpcFlatExtentOps.GetLegacyInfo(extent, &info));
   EXPECT_EQ(1, info->numDisks);
   EXPECT_EQ(0, info->diskNum);
   EXPECT_EQ(20480u, info->capacity);
   EXPECT_EQ(20480u, info->capacity2);
   EXPECT_EQ(1u, info->CID);
   EXPECT_EQ(1, info->toolsVersion);
   EXPECT_EQ(6, info->hwVersion);
   EXPECT_EQ(DISKLIB_ADAPTER_BUSLOGIC, info->adapterType);
   EXPECT_FALSE(info->hasParent);
   EXPECT_EQ(41, info->u.geometry.cylinders);
   EXPECT_EQ(16, info->u.geometry.heads);
   EXPECT_EQ(31, info->u.geometry.sectors);
   DiskLib_FreeLegacyInfo(info);
   EXPECT_EQ(DISKLIBERR_SUCCESS, VpcFlatExtentOps.Close(extent));

   /* The descriptor made up for the file: one read-only extent, keys from the record. */
   Descriptor *d = Descriptor_New(path.c_str());
   DiskLibObject *first = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DescriptorOpenVPCFlat(d, 0, &first));
   ASSERT_EQ(1, d->extentCount);
   EXPECT_EQ(EXTENT_VPCFLAT, d->extents[0].type);
   EXPECT_EQ(EXTENT_ACCESS_RDONLY, d->extents[0].access);
   EXPECT_EQ(20480u, d->extents[0].sectors);
   EXPECT_EQ(" \"" + path + "\" ", d->extents[0].fileInfo);
   EXPECT_EQ(DISKLIB_CREATETYPE_CUSTOM, d->createType);
   EXPECT_EQ(0u, d->CID);
   EXPECT_EQ(DISKLIB_CID_NOPARENT, d->parentCID);
   EXPECT_EQ(EXTENT_ACCESS_RDONLY, ExtentNode(first)->access);
   EXPECT_EQ(20480u, ExtentNode(first)->length);
   for (auto kv : {std::make_pair("adapterType", "buslogic"),
                   std::make_pair("virtualHWVersion", "6"), std::make_pair("toolsVersion", "1"),
                   std::make_pair("geometry.cylinders", "41"),
                   std::make_pair("geometry.heads", "16"),
                   std::make_pair("geometry.sectors", "31")}) {
      char *value = DDB_Get(d->ddb, kv.first);
      EXPECT_STREQ(kv.second, value) << kv.first;
      free(value);
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, VpcFlatExtentOps.Close(first));
   Descriptor_Free(d);

   /* Through the whole library, as the importer opens it. */
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   DiskLibInfo *diskInfo = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &diskInfo));
   EXPECT_EQ(20480u, diskInfo->capacity);
   EXPECT_EQ(DISKLIB_CREATETYPE_CUSTOM, diskInfo->createType);
   DiskLib_FreeInfo(diskInfo);
   std::vector<uint8> sector(512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 20479, 1, sector.data(), NULL, NULL));
   EXPECT_EQ((uint8)(20479 * 7 + 1), sector[0]);   /* from byte 10485248 */
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(VpcTest, HandMadeBitmapReadsStoredSectorsAndZerosElsewhere)
{
   Dynamic d;
   std::vector<uint8> bitmap(512, 0);
   bitmap[0] = 0xFF;                          /* sectors 0..7 of block 0 */
   d.blocks[0] = bitmap;
   std::vector<uint8> all(512, 0xFF);
   d.blocks[2] = all;                         /* every sector of block 2 */
   std::string path = Write("bitmap.vhd", d.Build());

   std::vector<uint8> disk = ReadAll(path);
   ASSERT_EQ(8u * 1024 * 1024, disk.size());
   for (uint64 s = 0; s < 16384; s++) {
      uint32 block = (uint32)(s / 4096);
      uint32 inBlock = (uint32)(s % 4096);
      uint8 want = 0;
      if ((block == 0 && inBlock < 8) || block == 2) {
         want = (uint8)((block * 16 + inBlock) & 0xFF);
      }
      ASSERT_EQ(want, disk[s * 512]) << "sector " << s;
      ASSERT_EQ(want, disk[s * 512 + 511]) << "sector " << s;
   }

   /* A read across a block boundary: 6 sectors of block 1 (absent), 6 of block 2. */
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   std::vector<uint8> span(12 * 512, 0xEE);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 8186, 12, span.data(), NULL, NULL));
   EXPECT_EQ(std::vector<uint8>(disk.begin() + 8186 * 512, disk.begin() + 8198 * 512), span);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

/* What sector s of block b of a SparseDynamic file holds: never zero. */
uint8
StoredByte(uint32 block, uint32 sector)
{
   return (uint8)(1 + (block * 7 + sector) % 255);
}

/*
 * A dynamic file of d's size and entries with holes for data: each block b of blocks stores
 * sectors 0..b % 32 (StoredByte), and the file holds a non-zero trap sector after them that
 * must read as zeros.
 */
void
WriteSparseDynamic(const std::string &path, const Dynamic &d, const std::vector<uint32> &blocks)
{
   std::vector<uint8> head = d.Build();
   head.resize(1536);
   std::vector<uint8> table((size_t)d.entries * 4, 0xFF);
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   uint32 next = (uint32)((1536 + table.size() + 511) / 512);
   for (uint32 b : blocks) {
      PutBE32(table, (size_t)b * 4, next);
      std::vector<uint8> bitmap(512, 0);
      for (uint32 s = 0; s <= b % 32; s++) {
         bitmap[s / 8] |= (uint8)(0x80u >> (s % 8));
      }
      ASSERT_EQ(512, pwrite(fd, bitmap.data(), 512, (off_t)next * 512));
      for (uint32 s = 0; s <= b % 32 + 1; s++) {   /* the last one is the trap */
         std::vector<uint8> data(512, StoredByte(b, s));
         ASSERT_EQ(512, pwrite(fd, data.data(), 512, (off_t)(next + 1 + s) * 512));
      }
      next += 4097;
   }
   ASSERT_EQ(1536, pwrite(fd, head.data(), 1536, 0));
   ASSERT_EQ((ssize_t)table.size(), pwrite(fd, table.data(), table.size(), 1536));
   std::vector<uint8> footer = Footer(d.sizeBytes, 3, 512, d.originalBytes);
   ASSERT_EQ(512, pwrite(fd, footer.data(), 512, (off_t)next * 512));
   close(fd);
}

/* Block b of a SparseDynamic file, read into bytes (2 MiB). */
void
ExpectSparseBlock(uint32 b, const uint8 *bytes)
{
   for (uint32 s = 0; s < 40; s++) {
      ASSERT_EQ(s <= b % 32 ? StoredByte(b, s) : 0, bytes[s * 512 + 511])
         << "block " << b << " sector " << s;
   }
   ASSERT_TRUE(std::all_of(bytes + 40 * 512, bytes + kBlockBytes, [](uint8 x) { return x == 0; }))
      << "block " << b;
}

/*
 * More allocated blocks than the reader keeps bitmaps of, read in an order that pushes
 * every bitmap out and brings it back. A bitmap served for the wrong block, or stale bits,
 * shows in what a read or a clone returns.
 */
TEST_F(VpcTest, BitmapsPushedOutOfTheCacheReadTheSameWhenBackAgain)
{
   const uint32 blocks = VPC_BITMAP_CACHE_SLOTS + 4;
   Dynamic d;
   d.entries = blocks;
   d.sizeBytes = blocks * kBlockBytes;
   std::vector<uint32> all;
   for (uint32 b = 0; b < blocks; b++) {
      all.push_back(b);
   }
   const std::string path = Path("many.vhd");
   WriteSparseDynamic(path, d, all);

   const std::vector<uint8> whole = ReadAll(path);
   ASSERT_EQ(d.sizeBytes, whole.size());
   for (uint32 b = 0; b < blocks; b++) {
      ExpectSparseBlock(b, whole.data() + b * kBlockBytes);
   }

   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   std::vector<uint8> one(kBlockBytes);
   for (uint32 i = 0; i < 3 * blocks; i++) {
      const uint32 b = (i * 7) % blocks;   /* 7 is prime to the count: every block, scattered */
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, (uint64)b * 4096, 4096, one.data(), NULL, NULL));
      ExpectSparseBlock(b, one.data());
   }
   const std::string target = Path("many.vmdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, CloneIntoSparse(h, target));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   EXPECT_TRUE(whole == ReadAll(target));
}

/*
 * A table of three pages (a 96 GiB disk, its data holes) with blocks in the first and the
 * last: reads alternating between them read each page again, and a page read again is
 * judged again, so an entry damaged after open fails the read, not the process.
 */
TEST_F(VpcTest, TablePagesAreReadAgainAndJudgedAgain)
{
   const uint32 last = 2 * VPC_TABLE_PAGE_ENTRIES + 10;
   Dynamic d;
   d.entries = last + 1;
   d.sizeBytes = (uint64)d.entries * kBlockBytes;
   const std::string path = Path("paged.vhd");
   WriteSparseDynamic(path, d, {0, 1, last});

   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   std::vector<uint8> one(kBlockBytes);
   for (uint32 b : {0u, last, 1u, last, 0u, VPC_TABLE_PAGE_ENTRIES + 3}) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, (uint64)b * 4096, 4096, one.data(), NULL, NULL));
      if (b == VPC_TABLE_PAGE_ENTRIES + 3) {   /* the middle page names no block */
         EXPECT_TRUE(std::all_of(one.begin(), one.end(), [](uint8 x) { return x == 0; }));
      } else {
         ExpectSparseBlock(b, one.data());
      }
   }

   /* The last block's entry now names sector 2, inside the dynamic header. */
   int fd = open(path.c_str(), O_WRONLY);
   ASSERT_GE(fd, 0);
   const uint8 header[4] = {0, 0, 0, 2};
   ASSERT_EQ(4, pwrite(fd, header, 4, 1536 + (off_t)last * 4));
   close(fd);
   {
      fakedisk::LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_CODE(DiskLib_Read(h, (uint64)last * 4096, 8, one.data(), NULL, NULL)));
      EXPECT_TRUE(log.Contains("overlaps the headers or the block table"));
   }
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, 4096, one.data(), NULL, NULL));
   ExpectSparseBlock(0, one.data());
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

/*
 * The footer's two sizes: the capacity is the current size, whatever the original size
 * says (a disk enlarged by a disk tool keeps its first size there), so nothing beyond the
 * original size is lost; a dynamic table whose blocks do not reach the current size and a
 * fixed file too short for it are refused. Tables of several pages, larger or smaller than
 * the original size, are read without a write outside what Open allocated.
 */
TEST_F(VpcTest, FooterCurrentSizeIsTheCapacity)
{
   const uint64 MiB = 1024 * 1024, GiB = 1024 * MiB;
   const uint32 twoPages = 16896;   /* a 33 GiB table: two pages */
   struct Case {
      const char *what;
      bool dynamic;
      uint64 original, current;
      uint64 entriesOrData;   /* dynamic: table entries; fixed: bytes before the footer */
      uint32 code;            /* of the open */
   } cases[] = {
      {"sizes equal", true, 8 * MiB, 8 * MiB, 4, DISKLIBERR_SUCCESS},
      {"grown within the table", true, 2 * MiB, 8 * MiB, 4, DISKLIBERR_SUCCESS},
      {"grown beyond the table", true, 8 * MiB, 8 * MiB + 512, 4, DISKLIBERR_INVALIDDISK},
      {"original above current", true, 8 * MiB, 4 * MiB, 4, DISKLIBERR_SUCCESS},
      {"table of two pages, disk of one", true, 33 * GiB, 1 * GiB, twoPages,
       DISKLIBERR_SUCCESS},
      {"grown into the second page", true, 1 * GiB, 33 * GiB, twoPages, DISKLIBERR_SUCCESS},
      {"fixed sizes equal", false, 8 * MiB, 8 * MiB, 8 * MiB, DISKLIBERR_SUCCESS},
      {"fixed grown", false, 4 * MiB, 8 * MiB, 8 * MiB, DISKLIBERR_SUCCESS},
      {"fixed too short", false, 8 * MiB, 8 * MiB + 512, 8 * MiB, DISKLIBERR_INVALIDDISK},
      {"fixed original above current", false, 16 * MiB, 8 * MiB, 8 * MiB, DISKLIBERR_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = Path("sizes.vhd");
      const uint64 capacity = c.current / 512;
      const uint32 lastBlock = (uint32)((capacity + 4095) / 4096 - 1);
      if (c.dynamic) {
         Dynamic d;
         d.entries = (uint32)c.entriesOrData;
         d.sizeBytes = c.current;
         d.originalBytes = c.original;
         WriteSparseDynamic(path, d, {0, std::min(lastBlock, d.entries - 1)});
      } else {
         Write("sizes.vhd", Fixed(c.current, c.entriesOrData, 2, c.original));
      }
      DiskLibHandle h = nullptr;
      fakedisk::LogCapture log;
      DiskLibError err = DiskLib_Open(path.c_str(), 0, NULL, &h);
      ASSERT_EQ(c.code, DISKLIB_ERROR_CODE(err)) << DiskLib_Err2String(err);
      if (c.code != DISKLIBERR_SUCCESS) {
         EXPECT_EQ(nullptr, h);
         EXPECT_TRUE(log.Contains(c.dynamic ? "does not cover the footer's current size"
                                            : "shorter than the footer's current size"));
         continue;
      }
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(capacity, info->capacity);
      DiskLib_FreeInfo(info);
      /* The last block of the capacity reads what the file holds there. */
      std::vector<uint8> block(kBlockBytes);
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Read(h, (uint64)lastBlock * 4096, 4096, block.data(), NULL, NULL));
      if (c.dynamic) {
         ExpectSparseBlock(lastBlock, block.data());
      } else {
         for (uint32 s = 0; s < 4096; s++) {
            ASSERT_EQ((uint8)(((uint64)lastBlock * 4096 + s) * 7 + 1), block[s * 512 + 511])
               << "sector " << s;
         }
      }
      EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Read(h, capacity, 1, block.data(), NULL, NULL)));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   /* An entry past the capacity is judged too: one naming the dynamic header refuses. */
   Dynamic d;
   d.entries = twoPages;
   d.sizeBytes = 1 * GiB;
   d.originalBytes = 33 * GiB;
   const std::string path = Path("beyond.vhd");
   WriteSparseDynamic(path, d, {0});
   int fd = open(path.c_str(), O_WRONLY);
   ASSERT_GE(fd, 0);
   const uint8 header[4] = {0, 0, 0, 2};
   ASSERT_EQ(4, pwrite(fd, header, 4, 1536 + (off_t)(twoPages - 1) * 4));
   close(fd);
   DiskLibHandle h = nullptr;
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), 0, NULL, &h)));
   EXPECT_EQ(nullptr, h);
}

/* A file cut short after its open (the block table was sound then): the reads of the blocks
 * cut off fail, the others go on. */
TEST_F(VpcTest, BitmapBeyondTheFileFailsTheReadOnly)
{
   Dynamic d;
   d.blocks[0] = std::vector<uint8>(512, 0xFF);
   d.blocks[1] = std::vector<uint8>(512, 0xFF);
   std::string path = Write("far.vhd", d.Build());
   DiskLibHandle h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
   /* Block 1's bitmap follows block 0, which starts at sector 4. */
   ASSERT_EQ(0, truncate(path.c_str(), (4 + 4097) * 512));
   std::vector<uint8> buffer(8 * 512);
   {
      fakedisk::LogCapture log;
      EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Read(h, 4096, 8, buffer.data(), NULL, NULL)));
      EXPECT_TRUE(log.Contains("failed to load sector map cache entry 1."));
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, 8, buffer.data(), NULL, NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

TEST_F(VpcTest, WritesAreRefusedAndTheFileOpensReadOnly)
{
   Dynamic d;
   d.blocks[0] = std::vector<uint8>(512, 0xFF);
   std::string sparsePath = Write("w.vhd", d.Build());
   std::string flatPath = Write("wf.vhd", Fixed(1048576, 1048576));
   for (const std::string &path : {sparsePath, flatPath}) {
      std::vector<uint8> before = Slurp(path);
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h)) << path;

      /* Read access only, though the open asked for read-write. */
      int found = 0;
      DIR *fds = opendir("/proc/self/fd");
      for (struct dirent *e = readdir(fds); e != nullptr; e = readdir(fds)) {
         char target[PATH_MAX] = {};
         std::string link = std::string("/proc/self/fd/") + e->d_name;
         if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) {
            int flags = fcntl(atoi(e->d_name), F_GETFL);
            EXPECT_EQ(O_RDONLY, flags & O_ACCMODE) << path;
            found++;
         }
      }
      closedir(fds);
      EXPECT_GE(found, 1) << path;

      std::vector<uint8> data(512, 0x42);
      /* The link refuses it for the extent's RDONLY access, before the extent sees it. */
      EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Write(h, 0, 1, data.data(), NULL, NULL)));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      EXPECT_EQ(before, Slurp(path)) << path;
   }
}

struct Outcome {
   int calls = 0;
   DiskLibError result = DISKLIBERR_SUCCESS;
};

void
RecordOutcome(void *data, DiskLibError result)
{
   Outcome *o = (Outcome *)data;
   o->calls++;
   o->result = result;
}

TEST_F(VpcTest, ExtentWriteCompletesWithReadOnlyAndAnswersAsync)
{
   Dynamic d;
   std::string sparsePath = Write("x.vhd", d.Build());
   std::string flatPath = Write("xf.vhd", Fixed(1048576, 1048576));
   /* Stand-ins: a write is refused before the link or chain is used. */
   DiskLibObject link = {DISKLIB_OBJ_LINK, sizeof(DiskLibObject), nullptr, nullptr};
   DiskLibObject chain = {DISKLIB_OBJ_CHAIN, sizeof(DiskLibObject), nullptr, nullptr};
   for (auto pair : {std::make_pair(&VpcSparseExtentOps, sparsePath),
                     std::make_pair(&VpcFlatExtentOps, flatPath)}) {
      DiskLibObject *extent = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, OpenExtent(*pair.first, "\"" + pair.second + "\"", "",
                                               &extent));
      std::vector<uint8> data(4 * 512, 0x11);
      IOVector *piece = IOV_Allocate(1);
      piece->read = FALSE;
      piece->startSector = 2;
      piece->numSectors = 4;
      piece->numBytes = data.size();
      piece->entries[0] = {data.data(), data.size()};
      Outcome outcome;
      DiskLibCompletion completion = {};
      completion.bytesLeft = data.size();
      completion.callback = RecordOutcome;
      completion.callbackData = &outcome;
      EXPECT_EQ(DISKLIBERR_ASYNC,
                pair.first->RWv(extent, &link, &chain, piece, &completion, nullptr, FALSE));
      EXPECT_EQ(1, outcome.calls);
      EXPECT_EQ(DISKLIBERR_RDONLY, DISKLIB_ERROR_CODE(outcome.result));
      EXPECT_EQ(DISKLIBERR_SUCCESS, pair.first->Close(extent));
   }
}

TEST_F(VpcTest, MadeUpDescriptorRefusesPathsThatBreakItsQuoting)
{
   std::string path = Write("quo\"te.vhd", Fixed(1048576, 1048576));
   Descriptor *d = Descriptor_New(path.c_str());
   DiskLibObject *first = nullptr;
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DescriptorOpenVPCFlat(d, 0, &first)));
   EXPECT_EQ(nullptr, first);
   Descriptor_Free(d);
}

/* qemu-made sources: (name, create options, size, qemu-io writes). */
struct QemuSource {
   const char *name;
   const char *options;
   const char *size;
};

const QemuSource kSources[] = {
   {"dynamic", "subformat=dynamic", "20M"},
   {"fixed", "subformat=fixed", "12M"},
   {"forced", "subformat=dynamic,force_size=on", "10001920"},
};

/* Scattered writes: the start, across a block boundary, a lone sector, near the end. */
const char *const kWrites =
   "-c 'write -P 0x5a 0 64k' -c 'write -P 0x33 2094080 6144' -c 'write -P 0x77 5243392 512' "
   "-c 'write -P 0x19 9437184 131072'";

std::string
MakeQemuSource(const std::string &dir, const QemuSource &s)
{
   std::string path = dir + "/" + s.name + ".vhd";
   EXPECT_EQ(0, Shell(std::string("qemu-img create -f vpc -o ") + s.options + " '" + path + "' " +
                    s.size));
   EXPECT_EQ(0, Shell("qemu-io -f vpc " + std::string(kWrites) + " '" + path + "'"));
   return path;
}

TEST_F(VpcTest, QemuMadeDisksReadAsQemuConvertsThem)
{
   OMBREL_REQUIRE_QEMU();
   for (const QemuSource &s : kSources) {
      std::string path = MakeQemuSource(dir, s);
      std::string raw = Path(std::string(s.name) + ".raw");
      ASSERT_EQ(0, Shell("qemu-img convert -f vpc -O raw '" + path + "' '" + raw + "'"));
      std::vector<uint8> expected = Slurp(raw);
      std::vector<uint8> got = ReadAll(path);
      ASSERT_EQ(expected.size(), got.size()) << s.name;
      EXPECT_TRUE(expected == got) << s.name;
      EXPECT_EQ(0x5a, got[0]) << s.name;   /* the writes did land */
   }
}

/*
 * Disks qemu-img made and filled, then given another original size as a disk tool leaves
 * it: the library reads every byte as qemu reads it (data beyond the original size
 * included), and a clone of it compares equal with qemu-img compare.
 */
TEST_F(VpcTest, ResizedDisksReadAsQemuReadsThem)
{
   OMBREL_REQUIRE_QEMU();
   const struct {
      const char *name;
      const char *subformat;
      const char *size;
      uint64 original;   /* bytes */
   } cases[] = {
      {"grown-dynamic", "dynamic", "24M", 8ull << 20},
      {"grown-fixed", "fixed", "12M", 4ull << 20},
      {"shrunk-original", "dynamic", "24M", 48ull << 20},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = Path(std::string(c.name) + ".vhd");
      ASSERT_EQ(0, Shell(std::string("qemu-img create -f vpc -o subformat=") + c.subformat +
                         ",force_size=on '" + path + "' " + c.size));
      ASSERT_EQ(0, Shell("qemu-io -f vpc -c 'write -P 0x5a 0 64k' -c 'write -P 0x6b 9M 1M' '" +
                         path + "'"));
      ASSERT_TRUE(
         ombrel_test::SetVhdFooterSize(path, ombrel_test::kVhdOriginalSize, c.original));
      const std::string raw = Path(std::string(c.name) + ".raw");
      ASSERT_EQ(0, Shell("qemu-img convert -f vpc -O raw '" + path + "' '" + raw + "'"));
      const std::vector<uint8> expected = Slurp(raw);
      const std::vector<uint8> got = ReadAll(path);
      ASSERT_EQ(expected.size(), got.size());
      EXPECT_TRUE(expected == got);
      EXPECT_EQ(0x6b, got[9 << 20]);

      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
      const std::string target = Path(std::string(c.name) + ".vmdk");
      ASSERT_EQ(DISKLIBERR_SUCCESS, CloneIntoSparse(h, target));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      EXPECT_EQ(0, Shell("qemu-img compare -f vpc '" + path + "' -F vmdk '" + target + "'"));
   }
}

/* The byte ranges of path that the file system holds as data (holes left out). */
std::vector<std::pair<uint64, uint64>>
DataRegions(const std::string &path)
{
   std::vector<std::pair<uint64, uint64>> regions;
   int fd = open(path.c_str(), O_RDONLY);
   if (fd < 0) {
      return regions;
   }
   off_t end = lseek(fd, 0, SEEK_END);
   for (off_t at = 0; at < end;) {
      off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) {
         break;
      }
      off_t hole = lseek(fd, data, SEEK_HOLE);
      regions.emplace_back((uint64)data, (uint64)hole);
      at = hole;
   }
   close(fd);
   return regions;
}

/* The bytes qemu-img map reports as data of the disk at path. */
uint64
MappedDataBytes(const std::string &path)
{
   FILE *p = popen(("qemu-img map --output=json '" + path + "'").c_str(), "r");
   uint64 total = 0;
   char line[512];
   while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
      const char *length = strstr(line, "\"length\": ");
      if (length != nullptr && strstr(line, "\"data\": true") != nullptr) {
         total += strtoull(length + 10, nullptr, 10);
      }
   }
   if (p != nullptr) {
      pclose(p);
   }
   return total;
}

/* An 8 MiB fixed disk at path whose MiB number mib holds fill; a hole elsewhere. */
void
WriteFixedWithOneMiB(const std::string &path, uint64 mib, uint8 fill)
{
   const uint64 size = 8 * 1024 * 1024;
   std::vector<uint8> data(1024 * 1024, fill);
   std::vector<uint8> footer = Footer(size, 2, ~0ull);
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ((ssize_t)data.size(), pwrite(fd, data.data(), data.size(), mib * data.size()));
   ASSERT_EQ(512, pwrite(fd, footer.data(), 512, (off_t)size));
   close(fd);
}

/*
 * A clone reads and writes only what the source holds: sectors under clear bitmap bits
 * (whose file bytes are not zero here) and the holes of a fixed disk are neither read nor
 * written, a flat target keeps holes where the source reads as zeros, and a sparse target
 * allocates exactly the grains with data.
 */
TEST_F(VpcTest, ClonesWriteOnlyWhatTheSourceHolds)
{
   Dynamic d;
   std::vector<uint8> bitmap(512, 0);
   bitmap[0] = 0xFF;                            /* sectors 0..7 of block 0 */
   d.blocks[0] = bitmap;
   d.blocks[2] = std::vector<uint8>(512, 0xFF);  /* all of block 2 */
   const std::string dynamic = Write("dynamic.vhd", d.Build());

   /* 8 MiB fixed, data only in its third MiB, a hole elsewhere. */
   const std::string fixed = Path("fixed.vhd");
   WriteFixedWithOneMiB(fixed, 2, 0x3C);

   const struct {
      const char *name;
      std::string source;
      std::vector<std::pair<uint64, uint64>> flatData;   /* of the flat target's file */
      uint64 sparseData;                                 /* grains' bytes of the sparse one */
   } cases[] = {
      {"dynamic", dynamic, {{0, 4096}, {4 * kBlockBytes / 2, 6 * kBlockBytes / 2}},
       65536 + kBlockBytes},
      {"fixed", fixed, {{2 * 1024 * 1024, 3 * 1024 * 1024}}, 1024 * 1024},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<uint8> expected = ReadAll(c.source);
      for (DiskLibCreateType type :
           {DISKLIB_CREATETYPE_TWOGBMAX_FLAT, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE}) {
         DiskLibHandle h = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(c.source.c_str(), 0, NULL, &h));
         const std::string target = Path(std::string(c.name) + std::to_string(type) + ".vmdk");
         DiskLibCreateParam p = {};
         p.adapterType = DISKLIB_ADAPTER_IDE;
         p.createType = type;
         p.descriptorFile = target.c_str();
         if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
            p.u.sparse.grainSize = 128;
         } else {
            p.u.splitFlat.preallocate = FALSE;   /* allocated on demand */
         }
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(h, &p, NULL, NULL));
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
         EXPECT_TRUE(expected == ReadAll(target)) << "type " << type;
         if (type == DISKLIB_CREATETYPE_TWOGBMAX_FLAT) {
            const std::string extent = Path(std::string(c.name) + std::to_string(type) +
                                            "-f001.vmdk");
            EXPECT_EQ(c.flatData, DataRegions(extent));
         } else if (ombrel_test::HaveQemuTools()) {
            EXPECT_EQ(c.sparseData, MappedDataBytes(target));
         }
      }
   }
}

/*
 * Where a fixed disk's data lies is asked of the file the disk has open: neither a file put
 * at its path since (a copy renamed over it, here with data elsewhere) nor a new name given
 * to the open extent (naming such a file) turns the open file's data into zeros.
 */
TEST_F(VpcTest, CloneAsksTheOpenFileWhereItsDataLies)
{
   for (bool renamed : {false, true}) {
      SCOPED_TRACE(renamed ? "the extent given a new name" : "the file replaced");
      const std::string fixed = Path("fixed.vhd");
      WriteFixedWithOneMiB(fixed, 2, 0x3C);
      const std::vector<uint8> expected = ReadAll(fixed);
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(fixed.c_str(), 0, NULL, &h));

      const std::string other = Path("other.vhd");
      WriteFixedWithOneMiB(other, 5, 0x77);
      if (renamed) {
         DiskChain *chain = reinterpret_cast<DiskChain *>(h->chain);
         DiskLink *link = reinterpret_cast<DiskLink *>(chain->top->link);
         ExtentInfo name = {};
         name.fileName = const_cast<char *>(other.c_str());
         ASSERT_EQ(DISKLIBERR_SUCCESS,
                   VpcFlatExtentOps.SetFileName(link->extents->extent, &name));
      } else {
         ASSERT_EQ(0, rename(other.c_str(), fixed.c_str()));
      }

      const std::string target = Path("target.vmdk");
      ASSERT_EQ(DISKLIBERR_SUCCESS, CloneIntoSparse(h, target));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      const std::vector<uint8> cloned = ReadAll(target);
      ASSERT_EQ(expected.size(), cloned.size());
      EXPECT_TRUE(expected == cloned) << "the data of the open file's third MiB is lost";
      if (ombrel_test::HaveQemuTools()) {
         EXPECT_EQ(1024u * 1024, MappedDataBytes(target));
      }
      for (const std::string &f : {fixed, other, target}) {
         unlink(f.c_str());
      }
   }
}

TEST_F(VpcTest, ClonesIntoEveryVmdkTypeCompareEqual)
{
   OMBREL_REQUIRE_QEMU();
   const DiskLibCreateType types[] = {
      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
      DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, DISKLIB_CREATETYPE_TWOGBMAX_FLAT};
   for (const QemuSource &s : kSources) {
      std::string source = MakeQemuSource(dir, s);
      for (DiskLibCreateType type : types) {
         DiskLibHandle h = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(source.c_str(), 0, NULL, &h));
         std::string target = Path(std::string(s.name) + "-" + std::to_string(type) + ".vmdk");
         DiskLibCreateParam p = {};
         p.adapterType = DISKLIB_ADAPTER_BUSLOGIC;
         p.createType = type;
         p.descriptorFile = target.c_str();
         p.u.sparse.capacity = 1;   /* the source's capacity wins */
         if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
             type == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE) {
            p.u.sparse.grainSize = 128;
         } else if (type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
            p.u.flat.allocate = DISKLIB_ALLOC_ZERO_PRE_ALLOCATE;
         } else {
            p.u.splitFlat.preallocate = TRUE;
         }
         DiskLibError err = DiskLib_Clone(h, &p, NULL, NULL);
         EXPECT_EQ(DISKLIBERR_SUCCESS, err) << s.name << " " << type << " "
                                            << DiskLib_Err2String(err);
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
         EXPECT_EQ(0, Shell("qemu-img compare -f vpc '" + source + "' -F vmdk '" + target + "'"))
            << s.name << " into type " << type;
      }
   }
}

/* Answers FALSE: a clone asked to stop. */
Bool
StopAtOnce(void *, uint64, uint64)
{
   return FALSE;
}

/*
 * A failed clone names the disk that failed: a source cut short after its open fails on the
 * source, a new disk that may not grow past a file-size limit on the destination, and a
 * cancel or a success on neither. In every failure the new disk is gone.
 */
TEST_F(VpcTest, ClonesTellWhichDiskFailed)
{
   struct Case {
      const char *what;
      bool cutSource;
      rlim_t fileLimit;    /* bytes a file may reach, 0 for none */
      bool cancel;
      uint32 code;
      DiskLibCloneSide side;
   } cases[] = {
      {"whole", false, 0, false, DISKLIBERR_SUCCESS, DISKLIB_CLONE_SIDE_NONE},
      {"source cut after its open", true, 0, false, DISKLIBERR_IOMGR, DISKLIB_CLONE_SIDE_SOURCE},
      {"destination at its size limit", false, 160 * 1024, false, DISKLIBERR_FILEIO,
       DISKLIB_CLONE_SIDE_DESTINATION},
      {"cancelled", false, 0, true, DISKLIBERR_CANCELLED, DISKLIB_CLONE_SIDE_NONE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Dynamic d;
      for (uint32 b = 0; b < 4; b++) {
         d.blocks[b] = std::vector<uint8>(512, 0xFF);
      }
      const std::string source = Write("source.vhd", d.Build());
      const std::string target = Path("target.vmdk");
      DiskLibHandle h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(source.c_str(), 0, NULL, &h));
      if (c.cutSource) {
         /* Inside block 2: blocks 0 and 1 still read. */
         ASSERT_EQ(0, truncate(source.c_str(), (4 + 2 * 4097 + 100) * 512));
      }
      struct rlimit saved = {};
      ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
      if (c.fileLimit != 0) {
         /* A write past the limit then fails with EFBIG instead of ending the process. */
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit limit = {c.fileLimit, saved.rlim_max};
         ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
      }
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.descriptorFile = target.c_str();
      p.u.sparse.grainSize = 128;
      DiskLibCloneSide side = (DiskLibCloneSide)-1;
      DiskLibError err =
         DiskLib_CloneTellingSide(h, &p, c.cancel ? StopAtOnce : NULL, NULL, &side);
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
      signal(SIGXFSZ, SIG_DFL);
      EXPECT_EQ(c.code, DISKLIB_ERROR_CODE(err)) << DiskLib_Err2String(err);
      EXPECT_EQ(c.side, side);
      EXPECT_EQ(DISKLIB_FAILED(err), access(target.c_str(), F_OK) != 0);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      unlink(target.c_str());
   }
}

} // namespace

/*
 * The chain's whole-disk jobs on real disk files: the copy of one chain into another (only
 * what the source holds is moved; zeros become explicit only where the destination stores
 * them) and the combine of links into a lower one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/create.h"
#include "disklib/link.h"
#include "support/scratchFolder.h"

// Drives the chain's copy and combine entry points on small disks of 2048 sectors made in a
// scratch folder. The fixture swaps the chain and sparse extent tables into the library and puts
// the old ones back afterwards, so these process-wide settings do not reach the next test. Disks
// are named without folder or extension, and the helpers that fill, read or query a disk close it
// again before they return. A test therefore holds open just the handles it passes to the jobs.
extern const ExtentOps SparseExtentOps;

namespace {

// In sectors; buffers are this times 512 bytes.
const uint64 kCapacity = 2048;

class ChainJobTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      /* Naming the jobs links their module, which the chain's table reaches weakly. */
      ASSERT_EQ(DiskChainOps.CopyTo, &DiskChainCopyTo);
      ASSERT_EQ(DiskChainOps.CombineStart, &DiskChainCombineStart);
      previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
      // Saved before the change below, so that TearDown can put the whole record back.
      saved = *DiskLibGetOptions();
      // With the split size equal to the capacity, a split disk has exactly one extent file, which
      // is what the descriptor written by MakeChild names.
      DiskLibGetOptions()->sparseSplitSize = kCapacity;
   }
   void TearDown() override
   {
      *DiskLibGetOptions() = saved;
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   void Create(DiskLibCreateType type, const std::string &name)
   {
      std::string path = Path(name + ".vmdk");
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = type;
      p.descriptorFile = path.c_str();
      p.u.sparse.capacity = kCapacity;
      // Other types leave the grain size at zero from the initializer; the capacity above goes
      // through the sparse member of the union for each type.
      if (type == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE) {
         p.u.sparse.grainSize = 128;
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
   }

   // Opens for description only, so a child's ID can be read without opening its parent.
   uint32 CID(const std::string &name)
   {
      DiskLibHandle h = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(name + ".vmdk").c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h));
      uint32 cid = 0;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetCID(h, &cid));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      return cid;
   }

   /* A split sparse disk name made a child of parent (its one extent is kept). */
   void MakeChild(const std::string &name, const std::string &parent)
   {
      // Create makes a full disk first; its extent file stays and just the descriptor text is
      // replaced below.
      Create(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, name);
      // The child records the parent's content ID as it is now. Fill the parent before this call,
      // since a parent whose ID changes later no longer matches its child.
      char cid[16];
      snprintf(cid, sizeof cid, "%08x", CID(parent));
      // The stream is a temporary, so the text is flushed and the file closed at the end of this
      // statement, before a caller opens the disk.
      std::ofstream(Path(name + ".vmdk"))
         << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=" << cid
         << "\ncreateType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"" << parent
         << ".vmdk\"\n\nRW " << kCapacity << " SPARSE \"" << name
         << "-s001.vmdk\"\n\nddb.adapterType = \"ide\"\n";
   }

   DiskLibHandle Open(const std::string &name)
   {
      DiskLibHandle h = nullptr;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(name + ".vmdk").c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h));
      return h;
   }

   // start and count are in sectors. The write goes to the named disk itself, even when it has a
   // parent.
   void Fill(const std::string &name, uint64 start, uint64 count, uint8 value)
   {
      DiskLibHandle h = Open(name);
      std::vector<uint8> data(count * 512, value);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, start, count, data.data(), NULL, NULL));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   }

   std::vector<uint8> ReadAll(const std::string &name)
   {
      DiskLibHandle h = Open(name);
      std::vector<uint8> out(kCapacity * 512);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, kCapacity, out.data(), NULL, NULL));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      return out;
   }

   // Each run is start sector, sector count and byte value. Runs are laid down in order over zeros
   // and a later one wins: {0, 2048, 0x33}, {0, 128, 0}, {10, 20, 0x5A} gives zeros in 0-9 and
   // 30-127, 0x5A in 10-29 and 0x33 from 128 on.
   static std::vector<uint8> Expect(std::vector<std::tuple<uint64, uint64, uint8>> runs)
   {
      std::vector<uint8> out(kCapacity * 512, 0);
      for (auto [start, count, value] : runs) {
         memset(out.data() + start * 512, value, count * 512);
      }
      return out;
   }

   ombrel_test::ScratchFolder scratch{"copy-test"};
   std::string dir;
   DiskLibOptions saved;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
};

Bool
StopAtSecond(void *data, uint64 done, uint64 total)
{
   (void)done;
   (void)total;
   // The first call makes the counter 1 and goes on; the second makes it 2 and stops.
   return ++*(int *)data < 2;
}

TEST_F(ChainJobTest, CopyWritesZerosOnlyWhereTheDestinationStoresThem)
{
   Create(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, "src");
   Fill("src", 10, 20, 0x5A);
   // Sectors 1500-1799 touch the four grains from 1408 to 1919; with grain 0 from the fill above,
   // the source holds five grains.
   Fill("src", 1500, 300, 0xA5);
   const std::vector<uint8> want = Expect({{10, 20, 0x5A}, {1500, 300, 0xA5}});

   /* A flat destination whose file holds old bytes: the holes must come out as zeros. */
   Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "flat");
   {
      int fd = open(Path("flat-flat.vmdk").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      std::vector<uint8> junk(kCapacity * 512, 0xEE);
      ASSERT_EQ((ssize_t)junk.size(), pwrite(fd, junk.data(), junk.size(), 0));
      close(fd);
   }
   /* A sparse destination over a parent: the holes show the parent. */
   Create(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, "base");
   Fill("base", 0, kCapacity, 0x33);
   MakeChild("child", "base");
   ASSERT_EQ(Expect({{0, kCapacity, 0x33}}), ReadAll("child"));
   int probe = open(Path("child-s001.vmdk").c_str(), O_RDONLY);
   ASSERT_GE(probe, 0);
   // The child's extent size before the copy, the base for measuring how much the copy adds.
   const off_t emptyChild = lseek(probe, 0, SEEK_END);
   close(probe);

   // One open source serves all three copies. Each destination handle is passed to the copy and
   // not used or closed here afterwards, also when the copy is cancelled.
   DiskLibHandle src = Open("src");
   for (const char *name : {"flat", "child"}) {
      DiskLibHandle dst = Open(name);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLibCopyChain(src, dst, NULL, NULL, 0x1234)) << name;
   }
   EXPECT_EQ(want, ReadAll("flat"));
   /* Whole source grains (128 sectors) are copied, their zeros included. */
   EXPECT_EQ(Expect({{0, kCapacity, 0x33}, {0, 128, 0}, {10, 20, 0x5A}, {1408, 512, 0},
                     {1500, 300, 0xA5}}),
             ReadAll("child"));
   // The last argument of the copy becomes the destination's content ID.
   EXPECT_EQ(0x1234u, CID("flat"));

   /* The copy allocated grains only for what the source holds. */
   int fd = open(Path("child-s001.vmdk").c_str(), O_RDONLY);
   off_t grown = lseek(fd, 0, SEEK_END) - emptyChild;
   close(fd);
   // Five source grains of 128 sectors are at most 327680 bytes of growth; storing the holes as
   // well would take all sixteen grains.
   EXPECT_LE(grown, (off_t)(5 * 128 * 512)) << "grains for the holes were written";

   /* A progress function that answers FALSE ends the copy with CANCELLED. */
   Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "late");
   int calls = 0;
   DiskLibHandle dst = Open("late");
   EXPECT_EQ(DISKLIBERR_CANCELLED,
             DISKLIB_ERROR_CODE(DiskLibCopyChain(src, dst, StopAtSecond, &calls, 1)));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(src));
}

TEST_F(ChainJobTest, CombineRefusesRangesOutsideTheChainAndCallsWithoutOne)
{
   Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "base");
   MakeChild("top", "base");
   DiskLibHandle h = Open("top");
   DiskLibObject *chain = h->chain;
   // The chain has two links, 0 for the base and 1 for the top. The first two ranges end past the
   // top, the third starts past it and the last is empty.
   struct Range {
      uint32 first;
      uint32 numLinks;
   } ranges[] = {{0, 3}, {1, 2}, {2, 1}, {0, 0}};
   for (const Range &r : ranges) {
      EXPECT_EQ(DISKLIBERR_INVAL,
                DISKLIB_ERROR_CODE(DiskChainCombineStart(chain, r.first, r.numLinks, 0, NULL, NULL,
                                                         DiskLibNeverCalled, NULL,
                                                         [](void *) {}, NULL, TRUE, FALSE,
                                                         FALSE)))
         << r.first << " " << r.numLinks;
   }
   // The refused starts must leave no combine behind, so cancelling or advancing one is an invalid
   // call too.
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskChainCombineCancel(chain)));
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskChainCombineNext(chain)));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

} // namespace

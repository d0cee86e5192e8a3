/*
 * The ".hdd" reader: the single-file kinds and their header checks, track reading (against
 * qemu-img as the independent reference), and descriptor folders with split storages and
 * snapshot parents.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include "support/qemuTools.h"
#include <gtest/gtest.h>

#include "../foreignVmImport/engineTestSupport.h"
#include "hddImageGen.h"
#include "support/logCapture.h"
#include "log.h"
#include "parallelsHdd/parallelsHdd.h"
#include "parallelsHdd/parallelsHddInt.h"

using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;
using namespace hddtest;

namespace {

// Deleter for HandlePtr: the handle is closed however a test leaves its scope, also when an ASSERT
// returns early. unique_ptr does not call it for a null pointer, so a failed open needs no special
// care.
struct HandleCloser {
   void operator()(ParallelsHddHandle *handle) const { ParallelsHdd_Close(handle); }
};
typedef std::unique_ptr<ParallelsHddHandle, HandleCloser> HandlePtr;

// Opens through the public entry point and checks the failure contract on the way: an error must
// come with a null handle. On failure *out is left as it was; on success it takes over the handle
// and closes whatever it held before.
ParallelsHddError
Open(const std::string &path, HandlePtr *out)
{
   // A non-null dummy, so that the check below proves the open itself cleared the handle. Starting
   // from null would let an open that never touches it pass.
   ParallelsHddHandle *handle = reinterpret_cast<ParallelsHddHandle *>(0x1);
   ParallelsHddError err = ParallelsHdd_Open(path.c_str(), &handle);
   if (err != PARALLELSHDD_SUCCESS) {
      // EXPECT, not ASSERT: gtest's fatal assertions return without a value and do not compile in
      // a function that returns an error code.
      EXPECT_EQ(handle, nullptr);
   }
   out->reset(handle);
   return err;
}

/* The whole disk as the reader yields it: the geometry's tracks, then the capacity's rest. */
struct Contents {
   // Holds whole sectors only; a byte tail shorter than a sector is not read.
   std::string bytes;
   // Track numbers counted through the disk, cylinder x heads + head, so they compare directly
   // with the table indexes in a layout.
   std::set<uint64> allocatedTracks;
};

// Reads the disk front to back in tracks. Inside the geometry it goes through the handle's
// readTrack by cylinder and head, past it through ParallelsHddReadTrackAt by sector. It stops at
// the first error and leaves in out what was read before, which lets a test tell how far the
// reader came.
ParallelsHddError
ReadAll(ParallelsHddHandle *h, Contents *out)
{
   std::string track((size_t)h->sectorsPerTrack * 512, '\0');
   uint8 *buf = reinterpret_cast<uint8 *>(&track[0]);
   // The division rounds down: a capacity of 516196 bytes gives 1008 sectors and drops the last
   // 100 bytes, and one of 39 bytes gives 0, so that the loop never runs.
   uint64 capacity = h->capacity / 512;
   uint64 geometryTracks = (uint64)h->cylinders * h->heads;
   // Bounded by the capacity, not the geometry, since either may be the larger one. The 64-bit
   // counter keeps the product with the track size from wrapping at 32 bits.
   for (uint64 t = 0; t * h->sectorsPerTrack < capacity; t++) {
      Bool allocated = FALSE;
      // Sectors of this track that lie on the disk. With 63 sectors in tracks of 8, track 7 starts
      // at sector 56 and has 7 left. readTrack is still given the full buffer; only these n
      // sectors are kept.
      uint32 n = (uint32)std::min<uint64>(h->sectorsPerTrack, capacity - t * h->sectorsPerTrack);
      ParallelsHddError err =
         t < geometryTracks
            ? h->readTrack(h, (uint32)(t / h->heads), (uint32)(t % h->heads), buf, track.size(),
                           &allocated)
            : ParallelsHddReadTrackAt(h, t * h->sectorsPerTrack, n, buf, &allocated);
      if (err != PARALLELSHDD_SUCCESS) {
         return err;
      }
      if (allocated) {
         out->allocatedTracks.insert(t);
      }
      // Appends n sectors, not the whole buffer, so that the result ends exactly at the last whole
      // sector of the capacity.
      out->bytes.append(track, 0, (size_t)n * 512);
   }
   return PARALLELSHDD_SUCCESS;
}

// Builds an expanding image from the default layout with tracks 0 and 3 allocated, after the
// caller's change. The change runs last, so it may also replace the allocated set, as the huge
// track case does to keep its file small.
std::string
Header(const std::function<void(ExpandingLayout &)> &change)
{
   ExpandingLayout layout;
   layout.allocated = {0, 3};
   change(layout);
   return ExpandingImage(layout);
}

// Patches a little-endian 32-bit field and returns the result. The bytes come in by value, so the
// caller's image is not touched; at + 3 must lie inside them. It makes headers that the
// generator's layout fields would not yield, such as a table length at odds with the file.
std::string
SetLE32(std::string bytes, size_t at, uint32 value)
{
   for (int i = 0; i < 4; i++) {
      bytes[at + i] = (char)(value >> (8 * i));
   }
   return bytes;
}

TEST(ParallelsHddOpen, SingleFileKindsAndHeaderChecks)
{
   // The expected geometry and capacity have defaults because a case that must fail leaves them
   // out; they are compared only after a successful open.
   struct Case {
      const char *name;
      std::string bytes;
      ParallelsHddError err;
      int32 type = 0;
      uint32 cylinders = 0, heads = 0, sectors = 0;
      uint64 capacity = 0;
   };
   // A plain file gets 16 heads and 63 sectors, so a cylinder is 16 x 63 x 512 = 516096 bytes:
   // 1032192 bytes make 2 cylinders, 516196 make 1 while the capacity keeps the odd 100. The table
   // length cases patch the entry count at offset 32. With 4-byte entries 0x40000000 of them make
   // 2^32 bytes, which no longer fits 32 bits, while 1 << 28 make 1 GiB, which fits but lies past
   // the end of this small file: a read error, not corruption.
   const Case cases[] = {
      {"short file", std::string(39, 'x'), PARALLELSHDD_SUCCESS, PARALLELSHDD_TYPE_PLAIN, 0, 16,
       63, 39},
      {"plain", PlainImage(1032192, 3), PARALLELSHDD_SUCCESS, PARALLELSHDD_TYPE_PLAIN, 2, 16, 63,
       1032192},
      {"plain, size not whole sectors", PlainImage(516096 + 100, 3), PARALLELSHDD_SUCCESS,
       PARALLELSHDD_TYPE_PLAIN, 1, 16, 63, 516196},
      {"expanding", Header([](ExpandingLayout &) {}), PARALLELSHDD_SUCCESS,
       PARALLELSHDD_TYPE_EXPANDING, 4, 2, 8, 64 * 512},
      {"magic with version 3", Header([](ExpandingLayout &s) { s.version = 3; }),
       PARALLELSHDD_UNKNOWN_DISK_KIND},
      {"newer magic", Header([](ExpandingLayout &s) { s.magic = "WithouFreSpacExt"; }),
       PARALLELSHDD_UNKNOWN_DISK_KIND},
      {"zero heads", Header([](ExpandingLayout &s) { s.heads = 0; s.totalSectors = 64; s.bitmapEntries = 8; }),
       PARALLELSHDD_SOURCE_CORRUPT},
      {"zero sectors per track", Header([](ExpandingLayout &s) { s.sectorsPerTrack = 0; s.totalSectors = 64; }),
       PARALLELSHDD_SOURCE_CORRUPT},
      {"huge track", Header([](ExpandingLayout &s) { s.sectorsPerTrack = 1u << 20; s.cylinders = 1; s.heads = 1; s.allocated = {}; }),
       PARALLELSHDD_SOURCE_CORRUPT},
      /* Real files: the header geometry reaches past the total, which is the capacity. */
      {"geometry beyond the total", Header([](ExpandingLayout &s) { s.totalSectors = 63; }),
       PARALLELSHDD_SUCCESS, PARALLELSHDD_TYPE_EXPANDING, 4, 2, 8, 63 * 512},
      {"ploop geometry 8/16/128 for 4096 sectors", ExpandingImage(RealExpanding(4096, 128, {1})),
       PARALLELSHDD_SUCCESS, PARALLELSHDD_TYPE_EXPANDING, 8, 16, 128, 4096 * 512},
      {"no bitmap entries", SetLE32(Header([](ExpandingLayout &) {}), 32, 0),
       PARALLELSHDD_SOURCE_CORRUPT},
      {"bitmap length overflows", SetLE32(Header([](ExpandingLayout &) {}), 32, 0x40000000),
       PARALLELSHDD_SOURCE_CORRUPT},
      {"bitmap past the end of the file", SetLE32(Header([](ExpandingLayout &) {}), 32, 1u << 28),
       PARALLELSHDD_SOURCE_READ_ERROR},
   };
   TempDir dir;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = dir / "disk.hdd";
      WriteFile(path, c.bytes);
      // Declared inside the loop, so that the handle is closed before the next case overwrites the
      // same path.
      HandlePtr h;
      ASSERT_EQ(Open(path, &h), c.err);
      if (c.err != PARALLELSHDD_SUCCESS) {
         // The open failed as expected and gave no handle, so there is nothing to ask for its
         // information.
         continue;
      }
      ParallelsHddInfo info;
      ParallelsHdd_GetInfo(h.get(), &info);
      EXPECT_EQ(info.diskType, c.type);
      EXPECT_EQ(info.isLink, 0);
      EXPECT_EQ(info.cylinders, c.cylinders);
      EXPECT_EQ(info.heads, c.heads);
      EXPECT_EQ(info.sectorsPerTrack, c.sectors);
      EXPECT_EQ(info.sectorSize, 512u);
      EXPECT_EQ(info.capacity, c.capacity);
      // The size on disk is the file's own length, also for an expanding image, whose capacity
      // comes from the header instead.
      EXPECT_EQ(info.sizeOnDisk, c.bytes.size());
   }
}

// A missing file is an ordinary error the caller gets back, while a null argument is a programming
// error that ends the process.
TEST(ParallelsHddOpen, MissingFileAndNullArguments)
{
   TempDir dir;
   HandlePtr h;
   EXPECT_EQ(Open(dir / "absent.hdd", &h), PARALLELSHDD_SOURCE_OPEN_FAILED);

   ParallelsHddHandle *out = NULL;
   // The statement runs in a child process, whose error output must match the pattern. The number
   // at its end is part of the match, so a change of that number in the assertion's message fails
   // here and has to be carried over.
   EXPECT_DEATH((void)ParallelsHdd_Open(NULL, &out), "ASSERT apps/lib/parallelsHdd/parallelsHdd:154");
   EXPECT_DEATH((void)ParallelsHdd_Open("x", NULL), "ASSERT apps/lib/parallelsHdd/parallelsHdd:155");
}

TEST(ParallelsHddRead, ExpandingDiskMatchesQemu)
{
   /* Tracks in reverse order in the file, so a reader that ignored the bitmap would fail;
    * track 5 is unallocated and the total has a partial last track past the geometry. */
   ExpandingLayout layout;
   layout.cylinders = 6;
   layout.heads = 3;
   layout.sectorsPerTrack = 16;
   // 304 sectors in tracks of 16 are 19 tracks, one more than the 18 of the geometry. Track 18 is
   // thus reached by sector through ParallelsHddReadTrackAt, and the table needs 19 entries to
   // cover it.
   layout.totalSectors = 6 * 3 * 16 + 16;
   layout.bitmapEntries = 19;
   layout.allocated = {0, 1, 2, 3, 4, 6, 11, 17, 18};
   TempDir dir;
   std::string path = dir / "disk.hdd";
   WriteFile(path, ExpandingImage(layout));

   HandlePtr h;
   ASSERT_EQ(Open(path, &h), PARALLELSHDD_SUCCESS);
   Contents contents;
   ASSERT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SUCCESS);
   // The layout's table indexes can be compared as they are, since one entry covers one track
   // here.
   EXPECT_EQ(contents.allocatedTracks, std::set<uint64>(layout.allocated.begin(), layout.allocated.end()));
   // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two whole disks into
   // the test's output. The other content checks do the same.
   EXPECT_TRUE(contents.bytes == ExpandingContents(layout));

   // Buffer and flag start with the wrong values, so the checks below pass only if the reader
   // really zero-fills an unallocated track and clears the flag.
   std::string track(16 * 512, 'x');
   Bool allocated = TRUE;
   // Cylinder 1, head 2 with 3 heads is track 1 x 3 + 2 = 5, the one left out of the allocated
   // set.
   ASSERT_EQ(h->readTrack(h.get(), 1, 2, reinterpret_cast<uint8 *>(&track[0]), track.size(),
                          &allocated), PARALLELSHDD_SUCCESS);
   EXPECT_FALSE(allocated);
   EXPECT_EQ(track, std::string(track.size(), '\0'));

   // Placed after the checks against the generator, so those have run whether or not the tool is
   // there.
   OMBREL_REQUIRE_QEMU();
   ASSERT_EQ(RunCommand("qemu-img convert -f parallels -O raw '" + path + "' '" + dir / "ref.raw" + "'"), 0);
   EXPECT_TRUE(ReadFile(dir / "ref.raw") == contents.bytes);
}

TEST(ParallelsHddRead, RealSingleFilesMatchQemu)
{
   /* Clusters of 128 to 2048 sectors; one bitmap entry per cluster; the header geometry far
    * beyond the total, so the disk ends inside the geometry's first cylinders. */
   TempDir dir;
   // Asked once and kept as a flag, because the loop has to check each layout against the
   // generator even without qemu-img; the requirement itself is stated after the loop.
   bool qemu = HaveQemuImg();
   for (const NamedExpanding &real : RealFileLayouts()) {
      SCOPED_TRACE(real.name);
      const ExpandingLayout &layout = real.layout;
      std::string path = dir / "disk.hdd";
      WriteFile(path, ExpandingImage(layout));
      HandlePtr h;
      ASSERT_EQ(Open(path, &h), PARALLELSHDD_SUCCESS);
      EXPECT_EQ(h->capacity, (uint64)layout.totalSectors * 512);
      // With a geometry larger than the total, ReadAll never leaves the geometry, so each track of
      // these disks goes through readTrack. The factors are widened first to keep the product in
      // 64 bits.
      EXPECT_GT((uint64)h->cylinders * h->heads * h->sectorsPerTrack, layout.totalSectors);
      EXPECT_EQ(h->sectorsPerTrack, layout.sectorsPerTrack);
      Contents contents;
      ASSERT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SUCCESS);
      // Copied into 64-bit numbers to compare with what ReadAll collects. A track is as long as a
      // cluster here, as the check above shows, so track and cluster numbers agree.
      std::set<uint64> clusters(layout.allocated.begin(), layout.allocated.end());
      EXPECT_EQ(contents.allocatedTracks, clusters);
      EXPECT_TRUE(contents.bytes == ExpandingContents(layout));
      if (qemu) {
         ASSERT_EQ(RunCommand("qemu-img convert -f parallels -O raw '" + path + "' '" +
                              dir / "ref.raw" + "'"), 0);
         EXPECT_TRUE(ReadFile(dir / "ref.raw") == contents.bytes);
      }
   }
   OMBREL_REQUIRE_QEMU();
}

TEST(ParallelsHddRead, PiecesAcrossClustersAndTheEndOfTheDisk)
{
   /* Any run of sectors is read piece by piece: one that spans an allocated and an
    * unallocated cluster counts only the allocated sectors and zero-fills the rest. */
   ExpandingLayout layout = RealExpanding(128 * 4, 128, {1, 3}, 9);
   TempDir dir;
   WriteFile(dir / "disk.hdd", ExpandingImage(layout));
   HandlePtr h;
   ASSERT_EQ(Open(dir / "disk.hdd", &h), PARALLELSHDD_SUCCESS);
   std::string disk = ExpandingContents(layout);
   // allocated is the number of sectors in the run that lie in allocated clusters, not a yes or no
   // as for a track.
   struct Case {
      uint64 sector;
      uint32 count, allocated;
   };
   // Sectors 100 to 162 enter cluster 1 at 128, which gives 35 allocated; 250 to 259 leave it
   // after 255, which gives 6. The run of 512 is the whole disk with its two allocated clusters,
   // 256 sectors. 500 with 12 ends exactly at the last sector.
   for (const Case &c : {Case{100, 63, 35}, Case{128, 128, 128}, Case{0, 512, 256},
                         Case{250, 10, 6}, Case{500, 12, 12}, Case{200, 1, 1}}) {
      SCOPED_TRACE(c.sector);
      std::string buffer((size_t)c.count * 512, 'x');
      // A count no case expects, so a reader that leaves it unset is noticed even where the data
      // is right.
      uint32 allocated = 99;
      ASSERT_EQ(ParallelsHddReadSectors(h.get(), c.sector, c.count,
                                        reinterpret_cast<uint8 *>(&buffer[0]), &allocated),
                PARALLELSHDD_SUCCESS);
      EXPECT_EQ(allocated, c.allocated);
      EXPECT_TRUE(buffer == disk.substr(c.sector * 512, buffer.size()));
   }
   /* Past the bitmap (the header's geometry still has tracks there): corrupt. */
   std::string track(128 * 512, '\0');
   Bool allocated;
   // Cylinder 0, head 4 is track 4, which starts at sector 512. The table's entries 0 to 3 end
   // just before it.
   EXPECT_EQ(h->readTrack(h.get(), 0, 4, reinterpret_cast<uint8 *>(&track[0]), track.size(),
                          &allocated),
             PARALLELSHDD_SOURCE_CORRUPT);
}

// Damage in single table entries does not keep a disk from opening; it is reported when the track
// concerned is read. So each case opens with success first and then reads just the damaged track.
TEST(ParallelsHddRead, DamagedTracksAreCorrupt)
{
   struct Case {
      const char *name;
      std::function<void(ExpandingLayout &)> change;
      uint32 cylinder, head;
   };
   // Cylinder and head pick the damaged entry, cylinder x 2 + head with the default 2 heads: 3/1
   // is track 7, past a table of 5 entries; 1/0 is entry 2; 17500/1 is entry 35001. Entry 100000
   // starts past the end of the file, while 13 starts inside it and lacks room for a whole track.
   const Case cases[] = {
      {"track past a short bitmap", [](ExpandingLayout &s) { s.bitmapEntries = 5; }, 3, 1},
      {"entry past the end of the file", [](ExpandingLayout &s) { s.entryOverrides = {{2, 100000}}; }, 1, 0},
      {"track running over the end of the file", [](ExpandingLayout &s) { s.entryOverrides = {{2, 13}}; }, 1, 0},
      /* Far into a table of several pages, in a page that holds nothing else. */
      {"entry far into the table past the end of the file",
       [](ExpandingLayout &s) { s.cylinders = 20000; s.entryOverrides = {{35001, 100000}}; },
       17500, 1},
   };
   TempDir dir;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ExpandingLayout layout;
      // Set before the case's change. The overridden entries 2 and 35001 are not among these, so a
      // damaged entry replaces one that would otherwise be unallocated.
      layout.allocated = {0, 3};
      c.change(layout);
      std::string path = dir / "disk.hdd";
      WriteFile(path, ExpandingImage(layout));
      HandlePtr h;
      ASSERT_EQ(Open(path, &h), PARALLELSHDD_SUCCESS);
      // One track of the default layout, 8 sectors. A case that changed sectorsPerTrack would need
      // this buffer to follow.
      std::string track(8 * 512, '\0');
      Bool allocated;
      EXPECT_EQ(h->readTrack(h.get(), c.cylinder, c.head, reinterpret_cast<uint8 *>(&track[0]),
                             track.size(), &allocated),
                PARALLELSHDD_SOURCE_CORRUPT);
   }
}

/*
 * Descriptor folders. The standard fixture: a disk of 2000 sectors (125/2/8) split into two
 * expanding links of the base image, 0-1000 and 1000-2000, stacked on a plain-geometry
 * parent snapshot when asked.
 */
class DescriptorTest : public ::testing::Test {
protected:
   // Sectors in a track of the descriptor's geometry and of both links. They agree in this
   // fixture, so a link's track n is disk track n or 125 + n.
   static const uint32 spt = 8;

   // One half of the split disk. base is the disk sector at which the link starts; the generator
   // numbers its pattern from there, so sector 0 of the second link holds the pattern of disk
   // sector 1000. seed tells images apart that cover the same sectors.
   ExpandingLayout Link(uint64 base, uint32 seed, std::set<uint32> allocated)
   {
      ExpandingLayout s;
      s.cylinders = 125 / 2 + 1;   /* 63 * 2 * 8 = 1008 sectors cover a 1000-sector link */
      s.heads = 2;
      s.sectorsPerTrack = spt;
      // 8 sectors more than the Storage uses. Tests that build the expected disk therefore cut
      // each link's contents at 1000 sectors.
      s.totalSectors = 1008;
      s.sectorBase = base;
      s.seed = seed;
      s.allocated = std::move(allocated);
      return s;
   }

   // A valid descriptor with one snapshot and no parent, built afresh on each call, so a test can
   // change one thing without affecting the next. 125 x 2 x 8 gives the 2000 sectors of the disk
   // size.
   DescriptorLayout Layout()
   {
      DescriptorLayout layout;
      layout.diskSize = "2000";
      layout.cylinders = "125";
      layout.heads = "2";
      layout.sectors = "8";
      layout.shots = {{baseGuid, noParentGuid}};
      // The first link is named relative to the folder and the second by its full path, so a test
      // that opens this layout covers both forms.
      layout.storages = {{"0", "1000", "2048", {{baseGuid, "base0.hdd"}}},
                       {"1000", "2000", "2048", {{baseGuid, dir / "base1.hdd"}}}};
      return layout;
   }

   // Writes both links from their current layouts. Also used to put the images back after a case
   // has replaced one of them.
   void WriteLinks()
   {
      WriteFile(dir / "base0.hdd", ExpandingImage(link0));
      WriteFile(dir / "base1.hdd", ExpandingImage(link1));
   }

   // Replaces the descriptor and opens the folder, not the XML file. The images the layout names
   // must already be there, unless their absence is what the case is about.
   ParallelsHddError OpenFolder(const DescriptorLayout &layout, HandlePtr *h)
   {
      WriteFile(dir / "DiskDescriptor.xml", DescriptorXml(layout));
      return Open(dir.Path(), h);
   }

   // Declared first because Layout() builds a path from it. gtest makes a new fixture object for
   // each test, so folder and links start fresh each time.
   TempDir dir;
   /* Link 0: tracks 0, 1, 100; link 1 (disk sectors 1000...): its tracks 0 and 124. */
   ExpandingLayout link0 = Link(0, 7, {0, 1, 100});
   ExpandingLayout link1 = Link(1000, 7, {0, 124});
};

TEST_F(DescriptorTest, SplitStoragesReadAsOneDisk)
{
   WriteLinks();
   HandlePtr h;
   ASSERT_EQ(OpenFolder(Layout(), &h), PARALLELSHDD_SUCCESS);
   ParallelsHddInfo info;
   ParallelsHdd_GetInfo(h.get(), &info);
   // Set for a disk opened from a descriptor folder; a single file gives 0.
   EXPECT_EQ(info.isLink, 1);
   EXPECT_EQ(info.diskType, PARALLELSHDD_TYPE_EXPANDING);
   EXPECT_EQ(info.cylinders, 125u);
   EXPECT_EQ(info.heads, 2u);
   EXPECT_EQ(info.sectorsPerTrack, 8u);
   EXPECT_EQ(info.capacity, 2000u * 512);
   // The sum over the image files; the descriptor itself does not count.
   EXPECT_EQ(info.sizeOnDisk, ExpandingImage(link0).size() + ExpandingImage(link1).size());

   Contents contents;
   ASSERT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SUCCESS);
   /* Disk track 125 starts at sector 1000: the second image's sector 0. */
   EXPECT_EQ(contents.allocatedTracks, (std::set<uint64>{0, 1, 100, 125, 249}));
   // The first sector behind the seam must hold the pattern of disk sector 1000. A reader that
   // passed the disk's sector number on to the second image, instead of the number within it,
   // would fail here.
   EXPECT_TRUE(contents.bytes.substr(1000 * 512, 512) == PatternSector(7, 1000));
   // Both links are cut to the 1000 sectors their Storages cover; uncut, the first link's 8 spare
   // sectors would push the second half out of place.
   std::string expected = ExpandingContents(link0).substr(0, 1000 * 512) +
                          ExpandingContents(link1).substr(0, 1000 * 512);
   EXPECT_TRUE(contents.bytes == expected);
}

TEST_F(DescriptorTest, RealLayoutsReadAsTheirContents)
{
   /* Each image keeps its own cluster size under the descriptor's geometry; Storages start
    * anywhere; snapshots fall through to parents of other cluster sizes; plain images are
    * read at r x 512 whatever their own 16/63 geometry. */
   int n = 0;
   for (const NamedFolder &real : RealFolderLayouts()) {
      SCOPED_TRACE(real.name);
      // A folder of its own for each layout, because the images of one disk would otherwise count
      // in the size on disk of the next.
      std::string folder = dir / ("real" + std::to_string(n++) + ".hdd");
      ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
      // Writes descriptor and images and returns the bytes the whole disk must read as, worked out
      // by the generator apart from the reader under test.
      std::string expected = WriteFolderDisk(folder, real.disk);
      HandlePtr h;
      ASSERT_EQ(Open(folder, &h), PARALLELSHDD_SUCCESS);
      EXPECT_EQ(h->sectorsPerTrack, real.disk.sectors);
      EXPECT_EQ(h->heads, real.disk.heads);
      EXPECT_EQ(h->capacity, (uint64)real.disk.diskSectors * 512);
      // Adds up the files really present, so the size on disk has to include the images of parent
      // snapshots as well as those of the newest one.
      uint64 files = 0;
      for (const std::string &name : enginetest::ListDir(folder)) {
         if (name != "DiskDescriptor.xml") {
            files += ReadFile(folder + "/" + name).size();
         }
      }
      EXPECT_EQ(h->sizeOnDisk, files);
      Contents contents;
      ASSERT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SUCCESS);
      EXPECT_TRUE(contents.bytes == expected);
      /* A track is allocated when any of its sectors is. */
      for (uint64 t = 0; t * real.disk.sectors < real.disk.diskSectors; t++) {
         size_t at = t * real.disk.sectors * 512;
         // The last track may end past the disk when its size is no multiple of the track, so its
         // end is held at the end of the contents.
         size_t end = std::min<size_t>(expected.size(), at + real.disk.sectors * 512);
         // Checked in one direction only: data that is not zero must come from an allocated track.
         // An allocated track may still hold nothing but zeros, so the reverse cannot be asked
         // for.
         if (std::any_of(expected.begin() + at, expected.begin() + end,
                         [](char c) { return c != '\0'; })) {
            EXPECT_TRUE(contents.allocatedTracks.count(t)) << t;
         }
      }
   }
}

TEST_F(DescriptorTest, UnallocatedTracksComeFromTheParentSnapshot)
{
   /* The parent is split like the base; the base's two links share its handle. */
   WriteLinks();
   // Seed 9 against the base's 7 gives the same sector different bytes in parent and base, so a
   // sector taken from the wrong image shows.
   ExpandingLayout parent0 = Link(0, 9, {1, 2});
   ExpandingLayout parent1 = Link(1000, 9, {0, 1, 75});
   WriteFile(dir / "parent0.hdd", ExpandingImage(parent0));
   WriteFile(dir / "parent1.hdd", ExpandingImage(parent1));
   const char parentGuid[] = "{11111111-2222-3333-4444-555555555555}";
   DescriptorLayout layout = Layout();
   // The Shots form the chain, base to parent to none; the images pushed below give each Storage a
   // file for the parent's GUID, which ties the files to that chain.
   layout.shots = {{baseGuid, parentGuid}, {parentGuid, noParentGuid}};
   layout.storages[0].images.push_back({parentGuid, "parent0.hdd"});
   layout.storages[1].images.push_back({parentGuid, "parent1.hdd"});

   HandlePtr h;
   ASSERT_EQ(OpenFolder(layout, &h), PARALLELSHDD_SUCCESS);
   ASSERT_NE(h->nextLink, nullptr);
   ASSERT_NE(h->parent, nullptr);
   // The parent snapshot is opened once as a disk of its own and both base links point at it. Two
   // separate copies would fail here even if they read the same.
   EXPECT_EQ(h->parent, h->nextLink->parent);
   EXPECT_EQ(h->sizeOnDisk, ExpandingImage(link0).size() + ExpandingImage(link1).size() +
                               ExpandingImage(parent0).size() + ExpandingImage(parent1).size());

   Contents contents;
   ASSERT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SUCCESS);
   // The base has 0, 1, 100, 125 and 249. The parent adds 2 from its first half, and 126 and 200
   // from tracks 1 and 75 of its second. Tracks 1 and 125 are in both.
   EXPECT_EQ(contents.allocatedTracks, (std::set<uint64>{0, 1, 2, 100, 125, 126, 200, 249}));
   std::string expected = ExpandingContents(parent0).substr(0, 1000 * 512) +
                          ExpandingContents(parent1).substr(0, 1000 * 512);
   std::string own = ExpandingContents(link0).substr(0, 1000 * 512) +
                     ExpandingContents(link1).substr(0, 1000 * 512);
   // The expected disk starts as the parent's contents and takes over the tracks the base has
   // itself. That makes the base win for tracks 1 and 125, which both snapshots hold.
   for (uint64 t : {0, 1, 100, 125, 249}) {
      expected.replace(t * spt * 512, spt * 512, own, t * spt * 512, spt * 512);
   }
   EXPECT_TRUE(contents.bytes == expected);
}

TEST_F(DescriptorTest, BrokenDescriptorsAreRefused)
{
   WriteLinks();
   WriteFile(dir / "plain.hdd", PlainImage(1032192, 2));
   // A file with a sound layout but a version the reader does not know, for the case of a link of
   // an unknown kind.
   WriteFile(dir / "v3.hdd", Header([](ExpandingLayout &s) { s.version = 3; }));
   const char other[] = "{22222222-2222-3333-4444-555555555555}";
   struct Case {
      const char *name;
      // Each change is applied to a fresh valid layout, so the refusal comes from that one
      // difference.
      std::function<void(DescriptorLayout &)> change;
      ParallelsHddError err;
   };
   // Some values sit right at a limit: 1999 sectors are one fewer than the geometry's 2000,
   // 0x100000000 is the first value past 32 bits, and a Storage from 1000 to 1000 is empty where
   // 999 would end before it starts. The errors differ by cause: a missing Disk_Parameters
   // element, a missing link file and a link of an unknown kind each keep their own code, the rest
   // is corrupt.
   const Case cases[] = {
      {"no Disk_Parameters", [](DescriptorLayout &s) { s.withParameters = false; },
       PARALLELSHDD_DESCRIPTOR_FAILED},
      {"Disk_Parameters without values",
       [](DescriptorLayout &s) { s.diskSize = s.cylinders = s.heads = s.sectors = ""; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"zero heads", [](DescriptorLayout &s) { s.heads = "0"; }, PARALLELSHDD_SOURCE_CORRUPT},
      {"geometry beyond the disk size", [](DescriptorLayout &s) { s.diskSize = "1999"; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"value beyond 32 bits", [](DescriptorLayout &s) { s.diskSize = "0x100000000"; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"two Shots with one GUID",
       [&](DescriptorLayout &s) { s.shots.push_back({baseGuid, other}); },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"Shot without ParentGUID", [](DescriptorLayout &s) { s.shots[0].parent = ""; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"no Shot", [](DescriptorLayout &s) { s.shots.clear(); }, PARALLELSHDD_SOURCE_CORRUPT},
      {"no Storage", [](DescriptorLayout &s) { s.storages.clear(); },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"Storage without End", [](DescriptorLayout &s) { s.storages[1].end = ""; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"Storage without Image", [](DescriptorLayout &s) { s.storages[1].images.clear(); },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"Image without File", [](DescriptorLayout &s) { s.storages[1].images[0].file = ""; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"Storage ending where it starts",
       [](DescriptorLayout &s) { s.storages[1].end = "1000"; }, PARALLELSHDD_SOURCE_CORRUPT},
      {"no base image", [&](DescriptorLayout &s) { s.storages[0].images[0].guid = other; },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"link of an unknown kind",
       [](DescriptorLayout &s) { s.storages[1].images[0].file = "v3.hdd"; },
       PARALLELSHDD_UNKNOWN_DISK_KIND},
      {"missing link file",
       [](DescriptorLayout &s) { s.storages[1].images[0].file = "gone.hdd"; },
       PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"Storage ending before it starts",
       [](DescriptorLayout &s) { s.storages[1].end = "999"; }, PARALLELSHDD_SOURCE_CORRUPT},
      {"more than 256 nested parents",
       [](DescriptorLayout &s) {
          // Builds one long chain: each round makes a new GUID the parent of the last one and
          // gives it an image in the first Storage. The final Shot ends the chain, so it is too
          // deep but neither cyclic nor open at its end.
          s.shots.clear();
          std::string child = baseGuid;
          // Runs 258 times, so the base has 258 ancestors, just over the 256 allowed.
          for (int i = 0; i <= 257; i++) {
             // The GUID has 38 characters with its braces and needs one more for the terminator,
             // so 40 is enough.
             char guid[40];
             snprintf(guid, sizeof guid, "{%08x-0000-4000-8000-000000000000}", i + 1);
             s.shots.push_back({child, guid});
             s.storages[0].images.push_back({guid, "base0.hdd"});
             child = guid;
          }
          s.shots.push_back({child, noParentGuid});
       },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"parent cycle",
       [&](DescriptorLayout &s) {
          // Base and other name each other as parent. The line below gives other an image that
          // exists, so it is the cycle and not a missing file that the case is about.
          s.shots = {{baseGuid, other}, {other, baseGuid}};
          s.storages[0].images.push_back({other, "base0.hdd"});
       },
       PARALLELSHDD_SOURCE_CORRUPT},
      {"image that is its own parent",
       [&](DescriptorLayout &s) { s.shots = {{baseGuid, baseGuid}}; },
       PARALLELSHDD_SOURCE_CORRUPT},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DescriptorLayout layout = Layout();
      c.change(layout);
      HandlePtr h;
      EXPECT_EQ(OpenFolder(layout, &h), c.err);
   }

   {
      /* A Storage longer than its image's bitmap opens; the cluster past it is refused when
       * it is read. */
      SCOPED_TRACE("Storage past the link's bitmap");
      DescriptorLayout layout = Layout();
      // Stretches the disk and its second Storage together to 3000 sectors, so that the two still
      // agree; only the image behind them is too short.
      layout.storages[1].end = layout.diskSize = "3000";
      HandlePtr h;
      ASSERT_EQ(OpenFolder(layout, &h), PARALLELSHDD_SUCCESS);
      Contents contents;
      EXPECT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SOURCE_CORRUPT);
      // The second link's table covers 1008 sectors, so the read fails at disk sector 1000 + 1008
      // = 2008. The 251 tracks before it were read and kept, which shows that the failure comes at
      // the missing cluster and not earlier.
      EXPECT_EQ(contents.bytes.size(), 2008u * 512);
   }

   SCOPED_TRACE("not XML");
   // Well-formed up to where it stops, but neither element is closed. A descriptor that cannot be
   // parsed counts as corrupt, like one with wrong values.
   WriteFile(dir / "DiskDescriptor.xml", "<Parallels_disk_image><Disk_Parameters>");
   HandlePtr h;
   EXPECT_EQ(Open(dir.Path(), &h), PARALLELSHDD_SOURCE_CORRUPT);
}

/*
 * A descriptor is read up to a bound far above any real one: one of exactly that size (a
 * real descriptor and white space) opens, one byte more is refused as damaged, and so is a
 * sparse file of a GiB, at once and unread, with a log line that says why.
 */
TEST_F(DescriptorTest, DescriptorsBeyondTheBoundAreRefusedUnread)
{
   WriteLinks();
   const std::string xml = DescriptorXml(Layout());
   const std::string path = dir / "DiskDescriptor.xml";
   for (uint64 size : {(uint64)PARALLELSHDD_MAX_DESCRIPTOR_BYTES,
                       (uint64)PARALLELSHDD_MAX_DESCRIPTOR_BYTES + 1}) {
      SCOPED_TRACE(size);
      // XML allows white space after the root element, so the padding changes the size and not the
      // meaning. The descriptor must be shorter than the bound, or the subtraction would wrap.
      WriteFile(path, xml + std::string(size - xml.size(), ' '));
      HandlePtr h;
      EXPECT_EQ(size <= PARALLELSHDD_MAX_DESCRIPTOR_BYTES ? PARALLELSHDD_SUCCESS
                                                          : PARALLELSHDD_SOURCE_CORRUPT,
                Open(dir.Path(), &h));
   }
   WriteFile(path, "");
   // Extends the empty file to 1 GiB without writing data, so the test needs next to no disk space
   // or time to make it.
   ASSERT_EQ(0, truncate(path.c_str(), 1ll << 30));
   // Created after the loop, so that nothing logged for the two sizes above can satisfy the check
   // at the end.
   ombrel_test::LogCapture log;
   const auto start = std::chrono::steady_clock::now();
   ParallelsHddHandle *opened = NULL;
   ParallelsHddRefusal refusal;
   EXPECT_EQ(PARALLELSHDD_SOURCE_CORRUPT,
             ParallelsHdd_OpenExplained(dir.Path().c_str(), &opened, &refusal));
   // Stands in for "unread": only the open lies between the two clock readings, and reading and
   // parsing a GiB would be expected to take longer than this.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
   EXPECT_EQ(nullptr, opened);
   /* The user is told why, not only the log. */
   EXPECT_EQ(PARALLELSHDD_REFUSED_DESCRIPTOR_TOO_LARGE, refusal.reason);
   EXPECT_STREQ("its DiskDescriptor.xml holds more than 4 MB, far more than any disk's",
                refusal.text);
   EXPECT_TRUE(log.Contains("ParallelsHdd: descriptor file '" + path + "' holds more than the " +
                            std::to_string(PARALLELSHDD_MAX_DESCRIPTOR_BYTES) +
                            " bytes a descriptor may hold"));
}

/*
 * A storage file must lead, links followed, to a file inside the descriptor's folder: a full
 * path or a "../" elsewhere, or a link inside that leads out, would hand a guest any file
 * the importer can read. The refusal says which storage and how it leads out, also when
 * there is nothing at the place outside. Names that lead inside (a full path, a link to a
 * file beside it) still open; a name inside that leads to nothing fails as a missing file;
 * an image that no chain uses is checked all the same.
 */
TEST_F(DescriptorTest, StorageFilesMustLeadToFilesInsideTheFolder)
{
   WriteLinks();
   TempDir outside;
   /* A sound image, so that only its place can refuse it. */
   WriteFile(outside / "secret.hdd", ExpandingImage(link1));
   const std::string secret = outside / "secret.hdd";
   // The relative path depends on where the two temporary folders lie, so it is computed, and the
   // next line makes sure that it really starts by climbing out.
   const std::string up = std::filesystem::relative(secret, dir.Path()).string();
   ASSERT_EQ(0u, up.find("../"));
   const char other[] = "{22222222-2222-3333-4444-555555555555}";
   // One row per way of naming a storage file. why is the piece of the message that follows the
   // quoted storage name, so it must match the reader's wording exactly; it is empty where no
   // refusal is expected.
   const struct Case {
      const char *name;
      // Returns 0 when the links were made, as symlink does, so that a failed setup stops the test
      // instead of passing for a refusal.
      std::function<int()> make;   /* links in the folder */
      std::string file;            /* the second Storage's image */
      bool unusedImage;            /* file is that of an extra image no chain uses */
      ParallelsHddError err;
      ParallelsHddRefusalReason reason;
      const char *why;
   } cases[] = {
      {"full path outside", [] { return 0; }, secret, false, PARALLELSHDD_SOURCE_CORRUPT,
       PARALLELSHDD_REFUSED_STORAGE_OUTSIDE, "is a full path outside the disk's folder"},
      {"../ path", [] { return 0; }, up, false, PARALLELSHDD_SOURCE_CORRUPT,
       PARALLELSHDD_REFUSED_STORAGE_OUTSIDE, "leads out of the disk's folder"},
      {"link inside leading out", [&] { return symlink(secret.c_str(), (dir / "l.hdd").c_str()); },
       "l.hdd", false, PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is reached through a symbolic link that leads out of the disk's folder"},
      {"link to a folder outside on the way",
       [&] { return symlink(outside.Path().c_str(), (dir / "sub").c_str()); }, "sub/secret.hdd",
       false, PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is reached through a symbolic link that leads out of the disk's folder"},
      {"unused image outside", [] { return 0; }, secret, true, PARALLELSHDD_SOURCE_CORRUPT,
       PARALLELSHDD_REFUSED_STORAGE_OUTSIDE, "is a full path outside the disk's folder"},
      {"link inside leading in", [&] { return symlink("base1.hdd", (dir / "l.hdd").c_str()); },
       "l.hdd", false, PARALLELSHDD_SUCCESS, PARALLELSHDD_REFUSED_NONE, ""},
      {"full path inside", [] { return 0; }, dir.Path() + "/./base1.hdd", false,
       PARALLELSHDD_SUCCESS, PARALLELSHDD_REFUSED_NONE, ""},
      {"link leading out to nothing",
       [&] { return symlink((outside / "nothing").c_str(), (dir / "l.hdd").c_str()); }, "l.hdd",
       false, PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is reached through a symbolic link that leads out of the disk's folder"},
      {"link climbing out to nothing",
       [&] { return symlink("../nothing", (dir / "l.hdd").c_str()); }, "l.hdd", false,
       PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is reached through a symbolic link that leads out of the disk's folder"},
      {"full path to nothing outside", [] { return 0; }, "/nonexistent/x.hds", false,
       PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is a full path outside the disk's folder"},
      {"../ path to nothing", [] { return 0; }, "../nothing.hds", false,
       PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "leads out of the disk's folder"},
      {"link to a folder outside on the way to nothing",
       [&] { return symlink(outside.Path().c_str(), (dir / "sub").c_str()); }, "sub/nothing",
       false, PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is reached through a symbolic link that leads out of the disk's folder"},
      {"the folder itself", [] { return 0; }, ".", false, PARALLELSHDD_SOURCE_CORRUPT,
       PARALLELSHDD_REFUSED_STORAGE_OUTSIDE, "names the disk's folder, not a file in it"},
      {"the folder by its full path", [] { return 0; }, dir.Path() + "/", false,
       PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "names the disk's folder, not a file in it"},
      {"missing file inside", [] { return 0; }, "missing.hdd", false,
       PARALLELSHDD_SOURCE_OPEN_FAILED, PARALLELSHDD_REFUSED_NONE, ""},
      {"link to a missing file inside",
       [&] { return symlink("missing.hdd", (dir / "l.hdd").c_str()); }, "l.hdd", false,
       PARALLELSHDD_SOURCE_OPEN_FAILED, PARALLELSHDD_REFUSED_NONE, ""},
      {"chain of links leading out to nothing",
       [&] {
          // The single | makes both calls run and gives 0 only if both succeed. Their order does
          // not matter, since a symbolic link may be made before its target exists.
          return symlink("m.hdd", (dir / "l.hdd").c_str()) |
                 symlink((outside / "nothing").c_str(), (dir / "m.hdd").c_str());
       },
       "l.hdd", false, PARALLELSHDD_SOURCE_CORRUPT, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
       "is reached through a symbolic link that leads out of the disk's folder"},
      {"chain of links to a missing file inside",
       [&] {
          // Two links that stay inside and end at a name that is not there. This must look like a
          // missing file, with no refusal reason, unlike the chain above that ends outside.
          return symlink("m.hdd", (dir / "l.hdd").c_str()) |
                 symlink("missing.hdd", (dir / "m.hdd").c_str());
       },
       "l.hdd", false, PARALLELSHDD_SOURCE_OPEN_FAILED, PARALLELSHDD_REFUSED_NONE, ""},
      {"loop of links inside",
       [&] {
          // Each link points at the other, so following them never arrives anywhere. Nothing leads
          // out either, so the result is a failed open and not a refusal.
          return symlink("m.hdd", (dir / "l.hdd").c_str()) |
                 symlink("l.hdd", (dir / "m.hdd").c_str());
       },
       "l.hdd", false, PARALLELSHDD_SOURCE_OPEN_FAILED, PARALLELSHDD_REFUSED_NONE, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Clears the links of the case before, since symlink fails on a name that exists. unlink
      // removes the link and not its target, and its result is ignored because most cases leave
      // nothing to remove.
      unlink((dir / "l.hdd").c_str());
      unlink((dir / "m.hdd").c_str());
      unlink((dir / "sub").c_str());
      ASSERT_EQ(0, c.make());
      DescriptorLayout layout = Layout();
      // Adds a second Shot without a parent and gives it the image in question. The base snapshot
      // does not refer to it, so no read would ever reach that file, and still the open must
      // refuse it.
      if (c.unusedImage) {
         layout.shots.push_back({other, noParentGuid});
         layout.storages[0].images.push_back({other, c.file});
      } else {
         layout.storages[1].images[0].file = c.file;
      }
      WriteFile(dir / "DiskDescriptor.xml", DescriptorXml(layout));
      ParallelsHddHandle *opened = NULL;
      ParallelsHddRefusal refusal;
      EXPECT_EQ(c.err, ParallelsHdd_OpenExplained(dir.Path().c_str(), &opened, &refusal));
      // Takes ownership at once, so that the handle is closed even if a later check ends the test.
      HandlePtr h(opened);
      EXPECT_EQ(c.reason, refusal.reason);
      const std::string text = refusal.text;
      // No reason also means no text. That holds for a missing file too: its error code says
      // enough, and the refusal stays empty.
      if (c.reason == PARALLELSHDD_REFUSED_NONE) {
         EXPECT_EQ("", text);
      } else {
         // Looks for the storage exactly as the descriptor names it, not as a resolved path,
         // followed by how it leads out.
         EXPECT_NE(std::string::npos, text.find("its storage \"" + c.file + "\" " + c.why))
            << text;
      }
      if (c.err == PARALLELSHDD_SUCCESS) {
         ASSERT_NE(nullptr, h);
         Contents contents;
         ASSERT_EQ(ReadAll(h.get(), &contents), PARALLELSHDD_SUCCESS);
         // Sector 1000 is the first one of the second Storage, whose file name the case changed.
         // Its pattern shows that the link or full path really led to an image that reads
         // correctly.
         EXPECT_TRUE(contents.bytes.substr(1000 * 512, 512) == PatternSector(7, 1000));
      } else {
         EXPECT_EQ(nullptr, h);
      }
   }
}

// What HookedLine does with a line. It is a global because the log takes plain function pointers,
// which cannot carry a test's local state.
std::function<void(const std::string &)> lineHook;

// Log handler that formats the message and hands it to lineHook. Longer lines are cut to the
// buffer, which vsnprintf always terminates; with no hook set the line is dropped.
void
HookedLine(const char *fmt, va_list args)
{
   char line[4096];
   vsnprintf(line, sizeof line, fmt, args);
   if (lineHook) {
      lineHook(line);
   }
}

/*
 * What is opened must be the very file found inside the folder when the descriptor was
 * parsed: a storage swapped in between for a link leading out (here, while the parsed
 * descriptor is logged) is refused and not read, without asking the system where an open
 * file lies.
 */
TEST_F(DescriptorTest, StorageSwappedAfterTheParseIsRefusedAtItsOpen)
{
   WriteLinks();
   TempDir outside;
   WriteFile(outside / "secret.hdd", ExpandingImage(link1));
   const std::string secret = outside / "secret.hdd";
   // The same full path that Layout() puts into the descriptor for the second Storage.
   const std::string storage = dir / "base1.hdd";
   WriteFile(dir / "DiskDescriptor.xml", DescriptorXml(Layout()));
   // Swaps the file at the one moment that counts, after the paths were checked and before the
   // images are opened. It relies on the reader logging a line that starts with "Storage Nodes:"
   // between the two; if that text changes, the swap does not happen, the open succeeds and the
   // checks below fail.
   lineHook = [&](const std::string &line) {
      if (line.rfind("Storage Nodes:", 0) == 0) {
         // Moved aside within the folder, so the real image still exists and the name is free for
         // the link.
         EXPECT_EQ(0, rename(storage.c_str(), (dir / "moved.hdd").c_str()));
         EXPECT_EQ(0, symlink(secret.c_str(), storage.c_str()));
      }
   };
   // Both handlers get the same function, so the line is seen whichever of the two it is logged
   // through.
   Log_RegisterHandlers(HookedLine, HookedLine);
   ParallelsHddHandle *opened = NULL;
   ParallelsHddRefusal refusal;
   const ParallelsHddError err =
      ParallelsHdd_OpenExplained(dir.Path().c_str(), &opened, &refusal);
   // Undone before any check: the hook refers to locals of this test, and a later log line must
   // not reach it once they are gone.
   Log_RegisterHandlers(NULL, NULL);
   lineHook = nullptr;
   HandlePtr h(opened);
   EXPECT_EQ(PARALLELSHDD_SOURCE_CORRUPT, err);
   EXPECT_EQ(nullptr, h);
   EXPECT_EQ(PARALLELSHDD_REFUSED_STORAGE_OUTSIDE, refusal.reason);
   // The wording differs from that for a path found to lead out during the parse: this one says
   // that it happened at the open. The storage appears with its full path because the descriptor
   // names it so.
   EXPECT_EQ("its storage \"" + storage + "\" led out of the disk's folder when it was opened; "
             "a storage must be a file inside the disk's folder",
             std::string(refusal.text));
}

/*
 * An encryption engine other than the all-zero GUID means that the images hold ciphertext:
 * refused (4) with a reason that says the disk is encrypted, whatever the engine's text
 * lies among (a comment, CDATA). The all-zero engine, an empty one and none at all are
 * plain disks.
 */
TEST_F(DescriptorTest, EncryptedDisksAreRefused)
{
   WriteLinks();
   const struct Case {
      const char *name;
      bool withEncryption;
      // Put into the XML as it stands, so a case can carry comments, CDATA and white space as well
      // as plain text.
      std::string engine;
      ParallelsHddError err;
   } cases[] = {
      {"no Encryption element", false, "", PARALLELSHDD_SUCCESS},
      {"the all-zero engine", true, noParentGuid, PARALLELSHDD_SUCCESS},
      {"the all-zero engine among spaces", true, std::string("\n  ") + noParentGuid + " ",
       PARALLELSHDD_SUCCESS},
      {"an empty engine", true, "", PARALLELSHDD_SUCCESS},
      {"an engine", true, "{3f1a8c52-6d0e-4b7a-9e21-5c4d8b0a7f13}",
       PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"an engine that is no GUID", true, "AES-256", PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"a long engine", true, std::string(5000, 'e'), PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"an engine after a comment", true, "<!--x-->{3f1a8c52-6d0e-4b7a-9e21-5c4d8b0a7f13}",
       PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"an engine in CDATA after a comment", true,
       "<!--x--><![CDATA[{3f1a8c52-6d0e-4b7a-9e21-5c4d8b0a7f13}]]>",
       PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"the all-zero engine after a comment", true, std::string("<!--x-->") + noParentGuid,
       PARALLELSHDD_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DescriptorLayout layout = Layout();
      // Kept apart from the engine's text, because a missing element and an element with empty
      // text are two different descriptors, and both must open.
      layout.withEncryption = c.withEncryption;
      layout.encryptionEngine = c.engine;
      WriteFile(dir / "DiskDescriptor.xml", DescriptorXml(layout));
      ParallelsHddHandle *opened = NULL;
      ParallelsHddRefusal refusal;
      EXPECT_EQ(c.err, ParallelsHdd_OpenExplained(dir.Path().c_str(), &opened, &refusal));
      HandlePtr h(opened);
      const std::string text = refusal.text;
      if (c.err == PARALLELSHDD_SUCCESS) {
         EXPECT_NE(nullptr, h);
         EXPECT_EQ(PARALLELSHDD_REFUSED_NONE, refusal.reason);
      } else {
         EXPECT_EQ(nullptr, h);
         // The error code is the one a missing file also gives, so the reason is what tells a
         // caller that the disk is encrypted.
         EXPECT_EQ(PARALLELSHDD_REFUSED_ENCRYPTED, refusal.reason);
         EXPECT_EQ(0u, text.find("the disk is encrypted")) << text;
         /* The engine's name as the descriptor's text holds it, without the markup. */
         const size_t markup = c.engine.find('{');
         // Starts at the first brace, which skips the comment and the CDATA opening. An engine
         // without a brace is taken whole, as for "AES-256".
         const std::string named = c.engine.substr(markup == std::string::npos ? 0 : markup);
         // Compares at most 16 characters, since a name of 5000 cannot appear in full in the
         // message and may be cut there.
         EXPECT_NE(std::string::npos, text.find(named.substr(0, 16))) << text;
         // The 5000-character engine is the case that matters: the message has to stay within its
         // array together with the terminator.
         EXPECT_LT(text.size(), sizeof refusal.text);
      }
   }
}

/*
 * Whatever the reader opens must be a regular file, and a FIFO in a file's place fails at
 * once: the descriptor, a storage file it names, a single-file disk. The alarm fails a
 * regression that blocks instead of letting it hang.
 */
TEST_F(DescriptorTest, FilesThatAreNoFilesAreRefusedAtOnce)
{
   const std::string xml = dir / "DiskDescriptor.xml";
   const std::string link1Path = dir / "base1.hdd";
   const struct Case {
      const char *name;
      // Puts the odd file in place and returns 0 on success. It runs after WriteLinks(), so a case
      // can replace a good image by a FIFO.
      std::function<int()> make;
      std::string open;   /* "": the folder */
      ParallelsHddError err;
   } cases[] = {
      {"descriptor a FIFO", [&] { return mkfifo(xml.c_str(), 0644); }, "",
       PARALLELSHDD_SOURCE_CORRUPT},
      {"descriptor a device", [&] { return symlink("/dev/zero", xml.c_str()); }, "",
       PARALLELSHDD_SOURCE_CORRUPT},
      {"storage file a FIFO",
       [&] {
          WriteFile(xml, DescriptorXml(Layout()));
          return unlink(link1Path.c_str()) | mkfifo(link1Path.c_str(), 0644);
       },
       "", PARALLELSHDD_SOURCE_OPEN_FAILED},
      /* A device is outside the folder, which refuses it before its kind is looked at. */
      {"storage file a device",
       [&] {
          DescriptorLayout layout = Layout();
          // A device named by its full path fails the check on its place first, which gives
          // corrupt; a FIFO inside the folder passes that check and then fails to open.
          layout.storages[1].images[0].file = "/dev/zero";
          WriteFile(xml, DescriptorXml(layout));
          return 0;
       },
       "", PARALLELSHDD_SOURCE_CORRUPT},
      {"single file a FIFO", [&] { return mkfifo((dir / "pipe.hdd").c_str(), 0644); },
       dir / "pipe.hdd", PARALLELSHDD_SOURCE_OPEN_FAILED},
      {"single file a device", [] { return 0; }, "/dev/zero", PARALLELSHDD_SOURCE_OPEN_FAILED},
   };
   // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends. SIGALRM
   // ends the process by default, so a reader that gets stuck is stopped after 30 seconds for the
   // whole loop.
   alarm(30);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Must come before WriteLinks(): writing base1.hdd while it is still a FIFO would wait for a
      // reader, and a descriptor left as a link to /dev/zero would lead the next write to the
      // device.
      for (const char *name : {"DiskDescriptor.xml", "base1.hdd", "pipe.hdd"}) {
         unlink((dir / name).c_str());
      }
      WriteLinks();
      ASSERT_EQ(0, c.make());
      HandlePtr h;
      EXPECT_EQ(Open(c.open.empty() ? dir.Path() : c.open, &h), c.err);
   }
   // Cancels the alarm, or it would end the process in the middle of whichever test runs next.
   alarm(0);
}

}  // namespace

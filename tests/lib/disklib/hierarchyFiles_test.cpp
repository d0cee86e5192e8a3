/*
 * Child create, attach, rename and grow through the public calls: what the files and
 * descriptors hold afterwards, what qemu reads from them, and that a refused or failed
 * call leaves the disk as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "support/qemuTools.h"
#include "support/disk/fakeDisk.h"
#include "file.h"
#include "sparseHarness.h"
#include "disklib/create.h"

namespace {

using disklibtest::DiskFolderTest;

// Every byte of a sector holds the same value, and the next sector holds one more, so data read
// from the wrong sector shows up in a compare. Pattern(16, 5) runs from 5 in its first sector to
// 20 in its last. The cast wraps modulo 256: with seed 1, sector 255 holds 0.
std::vector<uint8>
Pattern(uint64 sectors, uint8 seed)
{
   std::vector<uint8> data(sectors * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8)(seed + i / 512);
   }
   return data;
}

// Helpers over the public calls. They work by path and close what they open, so a later step in a
// test reads what reached the files rather than the state of an earlier handle.
class HierarchyFilesTest : public DiskFolderTest {
protected:
   // Returns the path even when the create fails, because a gtest ASSERT can't be used in a
   // function that returns a value. The failure is still recorded against the test.
   std::string Make(DiskLibCreateType type, const std::string &name, uint64 capacity)
   {
      std::string path = Path(name);
      DiskLibCreateParam p = Request(type, path, capacity);
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      return path;
   }

   // The length comes from data.size() / 512, so data must be whole sectors. To write to a child,
   // pass DISKLIB_FLAG_OPEN_PARENTS. A failed open ends this helper but not the test that called
   // it.
   void Write(const std::string &path, uint64 sector, const std::vector<uint8> &data,
              DiskLibOpenFlags flags = 0)
   {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Write(h, sector, data.size() / 512, data.data(), NULL, NULL),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   std::vector<uint8> Read(const std::string &path, uint64 sector, uint64 count,
                           DiskLibOpenFlags flags = 0)
   {
      // Filled with 0xEE so that a failed open or a read that stores nothing can't pass for a disk
      // of zeros.
      std::vector<uint8> data(count * 512, 0xEE);
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), DISKLIBERR_SUCCESS);
      if (h != NULL) {
         EXPECT_EQ(DiskLib_Read(h, sector, count, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return data;
   }

   // The info is used after its handle is closed. The caller releases it with DiskLib_FreeInfo and
   // must check for NULL first, which is what a failed open leaves.
   DiskLibInfo *Info(const std::string &path)
   {
      DiskLibHandle h = NULL;
      DiskLibInfo *info = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h),
                DISKLIBERR_SUCCESS);
      if (h != NULL) {
         EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return info;
   }

   // Returns the whole file, binary parts included, so a search also finds a descriptor embedded
   // in a sparse extent.
   std::string Text(const std::string &path)
   {
      std::vector<uint8> bytes = sparsetest::ReadFile(path);
      return std::string(bytes.begin(), bytes.end());
   }

   /* A raw image of the disk as qemu reads it. */
   std::string QemuRaw(const std::string &path, const std::string &name)
   {
      std::string raw = Path(name);
      std::string out;
      // Standard error is folded into the output so that a failure prints qemu's own message. The
      // paths stand in single quotes and so must not contain one.
      EXPECT_EQ(sparsetest::Run("qemu-img convert -f vmdk -O raw '" + path + "' '" + raw + "' 2>&1", &out),
                0) << out;
      return raw;
   }

   void QemuChecks(const std::string &path)
   {
      std::string out;
      EXPECT_EQ(sparsetest::Run("qemu-img check -f vmdk '" + path + "' 2>&1", &out), 0) << out;
   }
};

/* ---- child create ---- */

TEST_F(HierarchyFilesTest, ChildOfAMonolithicSparseParent)
{
   std::string parent = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.vmdk", 4096);
   ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
   struct Case {
      const char *name;
      // The expected hint depends on where the child lies: the bare file name when it shares the
      // parent's folder, the parent's full path when it doesn't.
      std::string hint;
   } cases[] = {{"child.vmdk", "base.vmdk"}, {"elsewhere/child.vmdk", parent}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string child = Path(c.name);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(parent.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      uint32 parentCID = 0;
      // Read from the open parent before the child exists, to be compared below with both IDs in
      // the child's descriptor.
      EXPECT_EQ(DiskLib_GetCID(h, &parentCID), DISKLIBERR_SUCCESS);
      // The requested capacity of 1 sector is a dummy: the child must come out with the parent's
      // 4096.
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, child, 1);
      // Zero leaves the choice of grain size to the library. The header check below expects 128
      // sectors.
      p.u.sparse.grainSize = 0;
      EXPECT_EQ(DiskLib_CreateChild(h, &p), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      DiskLibInfo *info = Info(child);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->capacity, 4096u);
      // A new child holds no data of its own and reads the same as its parent, so its content ID
      // equals the parent's as well as its parentCID.
      EXPECT_EQ(info->CID, parentCID);
      EXPECT_EQ(info->parentCID, parentCID);
      EXPECT_STREQ(info->parentFileNameHint, c.hint.c_str());
      DiskLib_FreeInfo(info);
      EXPECT_NE(Text(child).find("SPARSE"), std::string::npos);
      std::vector<uint8> header = sparsetest::ReadFile(child);
      // The grain size is a little-endian 64-bit field after the magic, version and flags (4 bytes
      // each) and the capacity (8 bytes), so it fills bytes 20 to 27. 128 fits in the low byte,
      // the one compared.
      ASSERT_GE(header.size(), 28u);
      EXPECT_EQ(header[20], 128) << "grain size";
   }
}

// One open parent serves all the refusals, and closing it successfully at the end shows that none
// of them used up or broke the handle.
TEST_F(HierarchyFilesTest, ChildRefusals)
{
   std::string parent = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.vmdk", 2048);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(parent.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   std::string child = Path("child.vmdk");
   struct Case {
      const char *name;
      DiskLibCreateType type;
      Bool genLink;
      DiskLibError want;
      const char *log;
   } cases[] = {
      {"flat child", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, FALSE, DISKLIBERR_INVAL,
       "Child type makes no sense (3)"},
      {"legacy child of a new parent", DISKLIB_CREATETYPE_LEGACY_SPARSE, FALSE,
       DISKLIBERR_INVAL, "Invalid child type (2)"},
      {"generation link without a generation file", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, TRUE,
       DISKLIBERR_INVGENCREATE, "Failed to create link"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A new capture for each case, so that a message logged by an earlier refusal can't satisfy
      // this one.
      fakedisk::LogCapture log;
      DiskLibCreateParam p = Request(c.type, child, 2048);
      p.genLink = c.genLink;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_CreateChild(h, &p)), c.want);
      EXPECT_TRUE(log.Contains(c.log));
      // The cases share one child path, so a file left by one refusal would also disturb the next.
      EXPECT_FALSE(File_Exists(child.c_str()));
   }
   EXPECT_EQ(DiskLib_CreateChild(NULL, NULL), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(HierarchyFilesTest, QemuReadsAChildWeCreate)
{
   OMBREL_REQUIRE_QEMU();
   std::string parent = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.vmdk", 2048);
   Write(parent, 0, Pattern(256, 1));
   std::string child = Path("child.vmdk");
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(parent.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, child, 1);
   ASSERT_EQ(DiskLib_CreateChild(h, &p), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // Covers sectors 100 to 149. With grains of 128 sectors it starts inside grain 0 and ends
   // inside grain 1, so the child has to hold the parent's data around the written part too. That
   // is why the parent must be open here.
   Write(child, 100, Pattern(50, 9), DISKLIB_FLAG_OPEN_PARENTS);

   std::vector<uint8> want = Pattern(256, 1);
   std::vector<uint8> top = Pattern(50, 9);
   // Builds the expected disk by hand: the parent's 256 sectors, the child's 50 laid over them
   // from sector 100, then zeros up to the full 2048.
   std::copy(top.begin(), top.end(), want.begin() + 100 * 512);
   want.resize(2048 * 512, 0);
   std::string expected = Path("want.raw");
   sparsetest::WriteFile(expected, want);
   std::string out;
   // Only the child is named, so qemu must find the parent through the hint in the child's
   // descriptor.
   EXPECT_EQ(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + child + "' '" + expected + "' 2>&1",
                 &out), 0) << out;
   QemuChecks(child);
}

/* ---- attach ---- */

TEST_F(HierarchyFilesTest, AttachJoinsTwoOpenHierarchies)
{
   std::string parent = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.vmdk", 2048);
   Write(parent, 0, Pattern(8, 3));
   DiskLibHandle p = NULL;
   ASSERT_EQ(DiskLib_Open(parent.c_str(), 0, NULL, &p), DISKLIBERR_SUCCESS);
   std::string child = Path("child.vmdk");
   DiskLibCreateParam req = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, child, 1);
   ASSERT_EQ(DiskLib_CreateChild(p, &req), DISKLIBERR_SUCCESS);
   DiskLibHandle c = NULL;
   // Opened without its parents, so this handle covers one link until the attach below joins it to
   // the parent.
   ASSERT_EQ(DiskLib_Open(child.c_str(), 0, NULL, &c), DISKLIBERR_SUCCESS);

   /* What the child alone reads is cached; the attach must not serve it afterwards. */
   std::vector<uint8> alone(8 * 512);
   (void)DiskLib_Read(c, 0, 8, alone.data(), NULL, NULL);
   // Looks inside the handle to make sure there is a cache at this point. Without one, the check
   // for stale data after the attach would prove nothing.
   EXPECT_NE(c->dataCache, nullptr);

   // Attaching a hierarchy to itself is refused and must leave p usable, since the real attach
   // follows with the same handle.
   EXPECT_EQ(DiskLib_Attach(p, p), DISKLIBERR_INVAL);
   ASSERT_EQ(DiskLib_Attach(p, c), DISKLIBERR_SUCCESS);
   EXPECT_NE(c->dataCache, nullptr) << "the child gets a new cache over the joined chain";
   EXPECT_EQ(DiskLib_Close(p), DISKLIBERR_INVAL) << "the parent handle went with the attach";
   std::vector<uint8> data(8 * 512);
   // The child was never written, so these eight sectors (values 3 to 10) can only come from the
   // parent through the joined chain.
   EXPECT_EQ(DiskLib_Read(c, 0, 8, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(data, Pattern(8, 3));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DiskLib_GetInfo(c, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->numLinks, 2);
   DiskLib_FreeInfo(info);
   // After a successful attach the child handle owns both links, so this one close ends the whole
   // chain.
   EXPECT_EQ(DiskLib_Close(c), DISKLIBERR_SUCCESS);
}

// Ownership moves to the child handle only on success. After a failure the caller still holds two
// separate handles, and both must read or close as before.
TEST_F(HierarchyFilesTest, AFailedAttachKeepsBothHandles)
{
   std::string a = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "a.vmdk", 2048);
   std::string b = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "b.vmdk", 2048);
   DiskLibHandle ha = NULL;
   DiskLibHandle hb = NULL;
   ASSERT_EQ(DiskLib_Open(a.c_str(), 0, NULL, &ha), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Open(b.c_str(), 0, NULL, &hb), DISKLIBERR_SUCCESS);
   fakedisk::LogCapture log;
   EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Attach(ha, hb)));   /* two base disks */
   EXPECT_TRUE(log.Contains("Chain->attach failed"));
   std::vector<uint8> data(512);
   EXPECT_EQ(DiskLib_Read(ha, 0, 1, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(ha), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(hb), DISKLIBERR_SUCCESS);
}

/* ---- rename ---- */

TEST_F(HierarchyFilesTest, RenameMovesEveryFileAndRewritesTheDescriptor)
{
   // Splits at 1024 sectors give several extents on a tiny disk: 2048 sectors make two sparse
   // extents, and 2500 make three flat ones of 1024, 1024 and 452.
   DiskLibGetOptions()->flatSplitSize = 1024;
   DiskLibGetOptions()->sparseSplitSize = 1024;
   struct Case {
      DiskLibCreateType type;
      std::vector<std::string> after;
   } cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, {"new.vmdk"}},
      {DISKLIB_CREATETYPE_MONOLITHIC_FLAT, {"new-flat.vmdk", "new.vmdk"}},
      {DISKLIB_CREATETYPE_TWOGBMAX_FLAT,
       {"new-f001.vmdk", "new-f002.vmdk", "new-f003.vmdk", "new.vmdk"}},
      {DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, {"new-s001.vmdk", "new-s002.vmdk", "new.vmdk"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      uint64 capacity = c.type == DISKLIB_CREATETYPE_TWOGBMAX_FLAT ? 2500 : 2048;
      std::string old = Make(c.type, "old.vmdk", capacity);
      Write(old, 1000, Pattern(16, 5));
      // Rename works by path, and no handle is open on the disk at this point. Write has already
      // closed its own.
      ASSERT_EQ(DiskLib_Rename(old.c_str(), Path("new.vmdk").c_str(), NULL),
                DISKLIBERR_SUCCESS);
      // Compares the complete folder listing, so an extent left under its old name fails as surely
      // as a missing new one.
      EXPECT_EQ(Files(), c.after);
      EXPECT_EQ(Read(Path("new.vmdk"), 1000, 16), Pattern(16, 5));
      // The unlink goes by the new descriptor and must remove the extents it names. The next case
      // compares the whole folder and would trip over a leftover.
      EXPECT_EQ(DiskLib_Unlink(Path("new.vmdk").c_str(), NULL), DISKLIBERR_SUCCESS);
   }
}

TEST_F(HierarchyFilesTest, RenameNeverOverwrites)
{
   std::string old = Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "old.vmdk", 2048);
   std::string other = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "other.vmdk", 1024);
   std::vector<uint8> before = sparsetest::ReadFile(other);
   std::vector<std::string> files = Files();
   // Here the descriptor's own target name is taken, by a different disk that must keep its bytes.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(old.c_str(), other.c_str(), NULL)),
             DISKLIBERR_FILEEXISTS);
   EXPECT_EQ(Files(), files);
   EXPECT_EQ(sparsetest::ReadFile(other), before);
   /* An extent name that is taken refuses too, before anything moves. */
   sparsetest::WriteFile(Path("new-flat.vmdk"), {1});
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(old.c_str(), Path("new.vmdk").c_str(), NULL)),
             DISKLIBERR_FILEEXISTS);
   EXPECT_EQ(DiskLib_Rename(NULL, "x", NULL), DISKLIBERR_INVAL);
   // The expectations inside Read do the work here: the disk must still open and read under its
   // old names after both refusals.
   EXPECT_EQ(Read(old, 0, 1).size(), 512u);
}

TEST_F(HierarchyFilesTest, AFailedMoveRestoresTheDescriptor)
{
   std::string old = Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "old.vmdk", 2048);
   Write(old, 1000, Pattern(8, 7));
   // Taken after the write, because a write may itself update the descriptor. The text must be
   // restored byte for byte.
   std::string descriptor = Text(old);
   /* The new name fits, its extent's name ("-flat" longer) does not: the first move fails
    * after the descriptor was rewritten for the new names. */
   std::string name(251, 'n');
   name += ".vmdk";
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(old.c_str(), Path(name).c_str(), NULL)),
             DISKLIBERR_SYSTEM);
   // Both files are back under their old names, with nothing left from the attempt.
   EXPECT_EQ(Files(), (std::vector<std::string>{"old-flat.vmdk", "old.vmdk"}));
   EXPECT_EQ(Text(old), descriptor);
   EXPECT_EQ(Read(old, 1000, 8), Pattern(8, 7));
}

/* ---- grow ---- */

TEST_F(HierarchyFilesTest, GrowRefusals)
{
   std::string path = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk", 2048);
   std::vector<uint8> before = sparsetest::ReadFile(path);
   fakedisk::LogCapture log;
   // Growing to the present size counts as a refusal: the new capacity must be strictly larger
   // than 2048.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Grow(path.c_str(), NULL, 2048, NULL, NULL)),
             DISKLIBERR_INVAL);
   EXPECT_TRUE(log.Contains("capacity needs to be bigger than : 2048 (2048)\n."));
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Grow(Path("none.vmdk").c_str(), NULL, 4096, NULL,
                                             NULL)), DISKLIBERR_FILENOTFOUND);
   /* Too little room for the copy. */
   DiskLibFreeSpaceFunc previous = DiskLibSetFreeSpaceFunc([](const char *) -> uint64 {
      return 4096;
   });
   // An EXPECT rather than an ASSERT, so that the previous free-space function is put back below
   // even when this check fails.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Grow(path.c_str(), NULL, 4096, NULL, NULL)),
             DISKLIBERR_NOSPACE);
   (void)DiskLibSetFreeSpaceFunc(previous);
   // One comparison covers all the refusals above: the disk is byte for byte the same, and the
   // listing shows no unfinished copy beside it.
   EXPECT_EQ(sparsetest::ReadFile(path), before);
   EXPECT_EQ(Files(), std::vector<std::string>{"d.vmdk"});
}

// Runs each type through the same steps: mark the data and the database, take a raw image, grow,
// then compare the descriptor, the files and qemu's view with what was recorded before.
TEST_F(HierarchyFilesTest, GrowEveryGrowableType)
{
   OMBREL_REQUIRE_QEMU();
   DiskLibGetOptions()->flatSplitSize = 1024;
   DiskLibGetOptions()->sparseSplitSize = 1024;
   struct Case {
      DiskLibCreateType type;
      uint64 capacity;
      uint64 grown;    /* asked for */
      // Sparse sizes round up to whole grains of 128 sectors: 3048 becomes 24 grains or 3072, and
      // 4000 becomes 32 grains or 4096. Flat sizes are kept as asked.
      uint64 want;     /* the capacity it gets */
      std::vector<std::string> files;
   } cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 2048, 3048, 3072, {"d.vmdk"}},
      {DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 2048, 3000, 3000, {"d-flat.vmdk", "d.vmdk"}},
      {DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, 3072, 4000, 4096,
       {"d-s001.vmdk", "d-s002.vmdk", "d-s003.vmdk", "d-s004.vmdk", "d.vmdk"}},
      {DISKLIB_CREATETYPE_TWOGBMAX_FLAT, 2048, 2500, 2500,
       {"d-f001.vmdk", "d-f002.vmdk", "d-f003.vmdk", "d.vmdk"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      std::string path = Make(c.type, "d.vmdk", c.capacity);
      Write(path, 0, Pattern(64, 2));
      // The last eight sectors of the old capacity, 2040 to 2047 on a 2048-sector disk, border the
      // added space, where a slip in joining old and new would show.
      Write(path, c.capacity - 8, Pattern(8, 40));
      {
         DiskLibHandle h = NULL;
         ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
         // A database entry that must survive the grow. The handle is closed again before the
         // grow, which opens the disk by path.
         EXPECT_EQ(DiskLib_DBSet(h, "toolsVersion", "4242"), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      DiskLibInfo *before = Info(path);
      ASSERT_NE(before, nullptr);
      std::string raw = QemuRaw(path, "before.raw");

      ASSERT_EQ(DiskLib_Grow(path.c_str(), NULL, c.grown, NULL, NULL), DISKLIBERR_SUCCESS);
      // The raw image taken above lies in the same folder and sorts ahead of the disk's files, so
      // it is put at the front of the expected list.
      EXPECT_EQ(Files(), [&] {
         std::vector<std::string> f = c.files;
         f.insert(f.begin(), "before.raw");
         return f;
      }());
      DiskLibInfo *after = Info(path);
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->capacity, c.want);
      // The grow keeps the content ID, which is what a child would compare with its recorded
      // parentCID.
      EXPECT_EQ(after->CID, before->CID);
      EXPECT_EQ(after->createType, before->createType);
      DiskLib_FreeInfo(before);
      DiskLib_FreeInfo(after);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h),
                DISKLIBERR_SUCCESS);
      char *tools = NULL;
      EXPECT_EQ(DiskLib_DBGet(h, "toolsVersion", &tools), DISKLIBERR_SUCCESS);
      EXPECT_STREQ(tools, "4242");
      // The value is a copy on the heap that belongs to the caller.
      free(tools);
      DiskGeometry geometry;
      EXPECT_EQ(DiskLib_GetGeometry(h, &geometry, FALSE), DISKLIBERR_SUCCESS);
      // The geometry counts whole cylinders of 16 * 63 = 1008 sectors, with at most 16383
      // cylinders. 3072 sectors give 3 cylinders or 3024 sectors, and 2500 give 2 or 2016, so the
      // product may fall short of the capacity.
      EXPECT_EQ((uint64)geometry.cylinders * geometry.heads * geometry.sectors,
                std::min<uint64>(c.want, 16383ull * 16 * 63) / (16 * 63) * 16 * 63);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      /* qemu sees the new size, the old data and zeros past it. */
      std::string out;
      EXPECT_EQ(sparsetest::Run("qemu-img info -f vmdk '" + path + "' 2>&1", &out), 0) << out;
      EXPECT_NE(out.find(std::to_string(c.want * 512) + " bytes"), std::string::npos) << out;
      // Extending the file with truncate adds zeros, which turns the image of the old disk into
      // the one expected of the grown disk.
      ASSERT_EQ(truncate(raw.c_str(), (off_t)(c.want * 512)), 0);
      EXPECT_EQ(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + path + "' '" + raw + "' 2>&1", &out),
                0) << out;
      QemuChecks(path);
      // Every case uses the name d.vmdk and checks the full listing, so the disk and the raw image
      // must both go before the next round.
      EXPECT_EQ(DiskLib_Unlink(path.c_str(), NULL), DISKLIBERR_SUCCESS);
      (void)File_Unlink(raw.c_str());
   }
}

/* ---- space and encrypted operations ---- */

TEST_F(HierarchyFilesTest, SpaceNeededForCopy)
{
   std::string sparse = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "s.vmdk", 4096);
   Write(sparse, 0, Pattern(1, 1));
   // Sector 1000 lies in grain 7 (896 to 1023) and the write before it in grain 0, so two single
   // sectors allocate two whole grains.
   Write(sparse, 1000, Pattern(1, 1));
   std::string flat = Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "f.vmdk", 4096);
   // Counted in sectors, like the grains it is added to. The bounds below multiply the sum by 512
   // to get bytes.
   const uint64 reserve = DiskLibGetOptions()->createSpaceReserve;
   DiskLibHandle h = NULL;
   uint64 bytes = 0;
   ASSERT_EQ(DiskLib_Open(sparse.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_SpaceNeededForCopy(h, NULL, &bytes), DISKLIBERR_SUCCESS);
   /* Two grains, the metadata and the reserve. */
   EXPECT_GT(bytes, (2 * 128 + reserve) * 512);
   EXPECT_LT(bytes, (4 * 128 + reserve) * 512);
   DiskLibCreateType toFlat = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
   // A flat target needs the full capacity however little is allocated: 4096 * 512 = 2097152
   // bytes, with no reserve added.
   ASSERT_EQ(DiskLib_SpaceNeededForCopy(h, &toFlat, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, 4096u * 512);
   EXPECT_EQ(DiskLib_SpaceNeededForCopy(h, NULL, NULL), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Open(flat.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   // With no type given the estimate follows the source's own type, so the flat disk gives the
   // full capacity where the sparse one gave its allocated grains.
   ASSERT_EQ(DiskLib_SpaceNeededForCopy(h, NULL, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, 4096u * 512);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(HierarchyFilesTest, EncryptedOperationsRefuseAPlainDisk)
{
   std::string path = Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk", 2048);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   // Without encryption there is no key to replace, so this is NOKEY, distinct from the INVAL for
   // a missing handle.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rekey(h, NULL)), DISKLIBERR_NOKEY);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rekey(NULL, NULL)), DISKLIBERR_INVAL);
   /* A plain descriptor asked to stay plain has nothing to do. */
   EXPECT_EQ(DiskLib_ReencryptDescriptor(h, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_ReencryptDescriptor(NULL, NULL), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   std::string legacy = Make(DISKLIB_CREATETYPE_LEGACY_SPARSE, "l.dsk", 2048);
   ASSERT_EQ(DiskLib_Open(legacy.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   // The same request that succeeds as a no-op on the monolithic disk is refused on the legacy
   // type, so a caller can't count on success merely because the disk is plain.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_ReencryptDescriptor(h, NULL)), DISKLIBERR_NOTNORMAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

}  // namespace

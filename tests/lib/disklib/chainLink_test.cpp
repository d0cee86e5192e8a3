/*
 * The chain, the link and the link I/O road over real descriptor files in a temporary
 * folder. The descriptor module parses them; their extents are a test format ("SPARSE"
 * lines) that keeps each extent file's sectors in memory with a per-sector state (stored,
 * not held, recorded as zeros), classifies runs as a sparse format does and records every
 * call, so routing and ordering can be observed.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "iovector.h"
#include "disklib/diskLibInt.h"
#include "disklib/extentOps.h"
#include "disklib/descriptor.h"
#include "disklib/chain.h"
#include "disklib/link.h"
#include "support/disk/fakeDisk.h"
#include "support/scratchFolder.h"

namespace {

// In a chain, a read of an ABSENT sector is answered from the parent if there is one, while ZERO
// gives zeros without asking the parent.
enum SectorState : uint8 { ABSENT = 0, PRESENT = 1, ZERO = 2 };

// Holds 512 bytes in data for each entry in state. Both must grow together, because a sector
// number indexes the two of them.
struct Store {
   std::vector<uint8> data;
   std::vector<uint8> state;
};

// One "rwv" is recorded for each piece that the link hands to an extent and one "io" for each run
// that reaches the extent's storage. Comparing them shows how requests were cut and routed.
struct Event {
   std::string what;      /* "rwv" or "io" */
   std::string file;
   bool read;
   uint64 start;          /* extent-relative */
   uint64 count;
   std::string descriptorAtIO;  /* the file's descriptor text when a write reached IO */
};

// Keyed by the full path and independent of open extents, so sectors prepared before an open, or
// written before a close, are still there for the next open.
std::map<std::string, Store> stores;
std::vector<Event> events;
// Raised by TestOpen and lowered by TestClose. Each test must end with it at 0.
int openExtents = 0;
// Empty means that no descriptor is read back.
std::string watchedDescriptor;   /* read back at every data write */
std::vector<std::pair<std::string, uint64>> failingReads;   /* file, sector: a read fails */

// The head must stay the first member, because AsTest casts between the two pointer types. The
// path is held by pointer because the object comes from a C-style allocation, which runs no
// constructor for a string member.
struct TestExtent {
   DiskLibObject head;
   std::string *file;
};

// Declared ahead of its definition, since AsTest and TestOpen need its address and the table in
// turn needs them.
extern const ExtentOps TestExtentOps;

// The object's table identifies its type. A foreign object is reported as a test failure before
// the cast.
TestExtent *
AsTest(DiskLibObject *obj)
{
   EXPECT_EQ(obj->ops, &TestExtentOps);
   return (TestExtent *)obj;
}

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Takes the file name from between the quotes of the descriptor's extent text and resolves a
// relative one against the base directory. The file on disk need only exist, as the sectors live
// in the store for that path. On success the caller owns the object until TestClose.
DiskLibError
TestOpen(DiskLibOpenFlags, ExtentAccess, const char *fileInfo, const char *baseDirectory,
         uint32 privSize, uint64, uint64 numSectors, struct CryptoSector *,
         DiskLibObject **out)
{
   std::string info = fileInfo;
   size_t q1 = info.find('"');
   size_t q2 = info.find('"', q1 + 1);
   if (q1 == std::string::npos || q2 == std::string::npos) {
      return DISKLIBERR_INVALIDDISK;
   }
   std::string name = info.substr(q1 + 1, q2 - q1 - 1);
   std::string path = name[0] == '/' ? name : std::string(baseDirectory) + "/" + name;
   if (access(path.c_str(), F_OK) != 0) {
      return DISKLIBERR_FILENOTFOUND;
   }
   Store &store = stores[path];
   // The store only grows here, so states set by Put before the open are kept and just the missing
   // sectors start as ABSENT.
   if (store.state.size() < numSectors) {
      store.state.resize(numSectors, ABSENT);
      store.data.resize(numSectors * 512, 0);
   }
   // Passes on the caller's private size along with the size of the test's own struct, so the
   // object has room for both.
   DiskLibObject *obj = DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, &TestExtentOps,
                                           sizeof(TestExtent), privSize);
   AsTest(obj)->file = new std::string(path);
   openExtents++;
   *out = obj;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
TestClose(DiskLibObject *obj)
{
   // The string has to go first, since the pointer to it lies in the object freed next.
   delete AsTest(obj)->file;
   free(obj);
   openExtents--;
   return DISKLIBERR_SUCCESS;
}

/* Hands the piece back in runs of equal sector state, as a sparse format does. */
DiskLibError
TestRWv(DiskLibObject *obj, DiskLibObject *link, DiskLibObject *chain, IOVector *piece,
        DiskLibCompletion *completion, struct DiskChainOverride *override, Bool fill)
{
   TestExtent *ext = AsTest(obj);
   Store &store = stores[*ext->file];
   // Recorded before the loop, because the splitting below uses up the piece and changes its start
   // and length.
   events.push_back({"rwv", *ext->file, piece->read != 0, piece->startSector,
                     piece->numSectors, ""});
   // Each round takes the longest run of one state from the front. Four sectors PRESENT, PRESENT,
   // ABSENT, ABSENT thus become two runs of two.
   while (piece->numSectors > 0) {
      uint64 s = piece->startSector;
      uint8 state = store.state[s];
      uint64 n = 1;
      while (n < piece->numSectors && store.state[s + n] == state) {
         n++;
      }
      // Splitting moves the front of the piece into its own vector and shortens the piece, which
      // is what ends the loop.
      IOVector *run = IOV_Split(piece, n, 512);
      DiskRunType type = state == PRESENT ? DISKRUN_PRESENT :
                         state == ZERO ? DISKRUN_ZERO : DISKRUN_ABSENT;
      // The link decides where the run goes: back to this extent, to the parent, or to a fill with
      // zeros. The last of these calls may complete the request and close the disk, so nothing
      // after the loop touches the extent.
      DiskLibError err = DiskLinkOps.ForwardRun(link, chain, obj, run, completion, type,
                                                override, fill);
      EXPECT_TRUE(DISKLIB_IS_ASYNC(err));
   }
   // The piece belongs to this function once it is handed over, and it is empty by now.
   IOV_Free(piece);
   return DISKLIBERR_ASYNC;
}

// Copies between the store and the caller's entries and completes at once on the same stack, while
// still answering that the result comes asynchronously. The tests can therefore check the outcome
// as soon as the call returns.
DiskLibError
TestIO(DiskLibObject *obj, DiskLibObject *, IOVector *run, DiskLibCompletion *completion)
{
   TestExtent *ext = AsTest(obj);
   Store &store = stores[*ext->file];
   EXPECT_LE(run->startSector + run->numSectors, store.state.size());
   Event e{"io", *ext->file, run->read != 0, run->startSector, run->numSectors, ""};
   uint8 *at = store.data.data() + run->startSector * 512;
   // A read fails when its run covers a listed sector. It still reports its full byte count, as
   // the completion could never reach zero otherwise.
   for (const auto &f : failingReads) {
      if (run->read && f.first == *ext->file && f.second >= run->startSector &&
          f.second < run->startSector + run->numSectors) {
         events.push_back(e);
         DiskLink_CompleteIO(completion, run->numBytes, DISKLIBERR_FILEIO);
         return DISKLIBERR_ASYNC;
      }
   }
   if (run->read) {
      IOV_WriteBufToIov(at, run->numBytes, run->entries, run->numEntries);
   } else {
      // Read at this moment rather than after the request, so that the event proves what the
      // descriptor held before the data was stored.
      if (!watchedDescriptor.empty()) {
         e.descriptorAtIO = ReadFile(watchedDescriptor);
      }
      IOV_WriteIovToBuf(run->entries, run->numEntries, at, run->numBytes);
      // A stored sector is PRESENT whatever it was before, so later reads find it here and not in
      // the parent.
      for (uint64 i = 0; i < run->numSectors; i++) {
         store.state[run->startSector + i] = PRESENT;
      }
   }
   // Must come before the completion, whose callback may close the disk and end the request.
   events.push_back(e);
   DiskLink_CompleteIO(completion, run->numBytes, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

// The result is built with calloc and strdup, so its owner can release it with the C allocator.
DiskLibError
TestGetInfo(DiskLibObject *obj, ExtentInfo **out)
{
   TestExtent *ext = AsTest(obj);
   ExtentInfo *info = (ExtentInfo *)calloc(1, sizeof *info);
   info->fileName = strdup(ext->file->c_str());
   info->capacity = 1;   /* the link must report the descriptor's length instead */
   info->fileSize = stores[*ext->file].data.size();
   info->type = EXTENT_SPARSE;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Gives the name without its folder and in quotes, which is the form TestOpen looks for in a
// descriptor line. The caller frees the string.
char *
TestGetDescriptorFileName(DiskLibObject *obj)
{
   std::string name = *AsTest(obj)->file;
   name = name.substr(name.rfind('/') + 1);
   return strdup(("\"" + name + "\"").c_str());
}

// Nothing is ever pending, since TestIO completes inline.
Bool
TestPoll(DiskLibObject *)
{
   return FALSE;
}

// The entries are matched by position, so their order must follow the fields of ExtentOps. Unused
// operations get a do-nothing function instead of NULL, because the link asserts on an empty slot
// when it opens an extent.
const ExtentOps TestExtentOps = {
   "testSparse",
   TestOpen, TestClose, TestRWv, TestIO,
   DoNothing_CheckCreateParams, DoNothing_CheckCreateSpace, DoNothing_Create,
   DoNothing_MakeDescriptorLine, TestGetDescriptorFileName,
   DoNothing_GetEmbeddedDescriptorOffset, TestGetInfo, DoNothing_SetFileName,
   DoNothing_GetFragmentation, DoNothing_Defragment, DoNothing_Shrink,
   DoNothing_GetAllocatedSectors, DoNothing_Check, DoNothing_Repair,
   DoNothing_FreeCheckResult, DoNothing_GetLegacyInfo, DoNothing_SetLegacyInfo,
   TestPoll, DoNothing_IOControl, DoNothing_IdleFlush, DoNothing_InvalidateGrains,
   DoNothing_GetAllocationMap,
};

// The first number counts calls, which exposes a callback that ran twice or not at all. The second
// keeps the latest result.
void
Done(void *data, DiskLibError result)
{
   auto *r = (std::pair<int, DiskLibError> *)data;
   r->first++;
   r->second = result;
}

/* A descriptor; parentCID 0xffffffff makes a base disk. */
struct Desc {
   uint32 cid = 0x10;
   uint32 parentCID = 0xffffffff;
   // When empty, the descriptor gets no parent hint line.
   std::string hint;
   std::vector<std::pair<std::string, uint64>> extents;   /* "RW 100 SPARSE" lines */
   // Runs parallel to the extents: the file at an index belongs to the extent at the same index,
   // so both lists need the same length.
   std::vector<std::string> extentFiles;
   std::string adapter = "ide";
};

// Installs the test extents and the chain operations in the library, then opens chains over
// descriptors that it writes into a scratch folder. A typical test calls Write to create the
// disks, Put to prepare sectors, ChainOpen and RW, and must close the chain before TearDown counts
// the open extents.
class ChainLinkTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      // The setters answer the table they replace, which is kept so that TearDown can put it back
      // for other tests in the same process.
      previousOps_ = DiskLinkSetExtentOps(EXTENT_SPARSE, &TestExtentOps);
      previousChain_ = DiskLibSetChainOps(&DiskChainOps);
      // These are globals that outlive the fixture, so leftovers of the previous test have to go.
      stores.clear();
      events.clear();
      openExtents = 0;
      watchedDescriptor.clear();
      failingReads.clear();
   }

   void TearDown() override
   {
      EXPECT_EQ(openExtents, 0) << "an extent stayed open";
      DiskLibSetChainOps(previousChain_);
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousOps_);
      DiskLib_Exit();
   }

   std::string Path(const std::string &name) const { return dir_ + "/" + name; }

   /* Writes name.vmdk with one extent file name-s001.vmdk of the given length. */
   std::string Write(const std::string &name, Desc d, uint64 sectors = 256)
   {
      // Descriptors that list no extents get a single writable one. The sectors argument counts in
      // this case alone.
      if (d.extents.empty()) {
         d.extents.push_back({"RW", sectors});
         d.extentFiles.push_back(name + "-s001.vmdk");
      }
      std::ostringstream s;
      char cid[64];
      snprintf(cid, sizeof cid, "CID=%08x\nparentCID=%08x\n", d.cid, d.parentCID);
      s << "# Disk DescriptorFile\nversion=1\n" << cid
        << "createType=\"twoGbMaxExtentSparse\"\n";
      if (!d.hint.empty()) {
         s << "parentFileNameHint=\"" << d.hint << "\"\n";
      }
      s << "\n# Extent description\n";
      for (size_t i = 0; i < d.extents.size(); i++) {
         s << d.extents[i].first << " " << d.extents[i].second << " SPARSE \""
           << d.extentFiles[i] << "\"\n";
         // A placeholder, because TestOpen merely checks that the file exists.
         std::ofstream(Path(d.extentFiles[i])) << "x";
      }
      s << "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"" << d.adapter << "\"\n";
      std::ofstream(Path(name + ".vmdk")) << s.str();
      return Path(name + ".vmdk");
   }

   Store &StoreOf(const std::string &name) { return stores[Path(name + "-s001.vmdk")]; }

   /* Marks sectors of an extent file as stored with a fill byte, or as zeros. */
   void Put(const std::string &name, uint64 start, uint64 count, uint8 state, uint8 fill)
   {
      Store &st = stores[Path(name + "-s001.vmdk")];
      // Grows the store when needed, so sectors can be prepared before the extent is first opened.
      if (st.state.size() < start + count) {
         st.state.resize(start + count, ABSENT);
         st.data.resize((start + count) * 512, 0);
      }
      for (uint64 i = start; i < start + count; i++) {
         st.state[i] = state;
         memset(st.data.data() + i * 512, fill, 512);
      }
   }

   /* A child (content IDs that fit) over a base, both of sectors; answers the child's path. */
   std::string WriteChildOverBase(uint64 sectors)
   {
      Desc base;
      // The child's parentCID below must equal this value, or opening with parents fails with a
      // content ID mismatch.
      base.cid = 0xaaaa;
      Write("base", base, sectors);
      Desc child;
      child.parentCID = 0xaaaa;
      child.hint = "base.vmdk";
      return Write("child", child, sectors);
   }

   /* A child over a base of 512 sectors of 'B', opened with the read-cache link; NULL on
    * failure. */
   DiskLibObject *OpenReadCacheChain()
   {
      // Both disks are 512 sectors long and the child starts with nothing stored, so whatever it
      // holds later was copied by the read cache. The caller closes the chain.
      std::string path = WriteChildOverBase(512);
      Put("base", 0, 512, PRESENT, 'B');
      DiskLibObject *chain = NULL;
      EXPECT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), DISKLIB_FLAG_OPEN_PARENTS |
                                                             DISKLIB_FLAG_READ_CACHE_LINK,
                                            sizeof(void *), NULL, &chain)));
      return chain;
   }

   /* One request through the chain; answers the completion's result (callback once). */
   DiskLibError RW(DiskLibObject *chain, bool read, uint64 start, uint64 count, uint8 *buf)
   {
      // The vector, its entry, the completion and the result all live on this stack frame. That
      // works because the test extents complete before DiskChainRWv returns, which the call count
      // below confirms.
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, start, count, 512, buf, read);
      std::pair<int, DiskLibError> result{0, DISKLIBERR_SUCCESS};
      DiskLibCompletion c = {};
      // The request counts as done when completed pieces have brought this to zero, so it must
      // equal the bytes of the whole request.
      c.bytesLeft = count * 512;
      c.callback = Done;
      c.callbackData = &result;
      DiskLibError err = DiskChainRWv(chain, &iov, &c, read ? TRUE : FALSE);
      EXPECT_TRUE(DISKLIB_IS_ASYNC(err));
      EXPECT_EQ(result.first, 1) << "the callback must run exactly once";
      return result.second;
   }

   ombrel_test::ScratchFolder scratch{"chainlink"};
   std::string dir_;
   const ExtentOps *previousOps_ = NULL;
   const DiskChainOpsTable *previousChain_ = NULL;
};

/* ---- opening a chain ---- */

struct OpenCase {
   const char *name;
   uint32 parentCID;       /* of the child */
   const char *hint;       /* "" none; "SELF" the child itself; "LOOP" a pair naming each other */
   bool writeParent;
   DiskLibOpenFlags flags;
   uint32 expected;        /* error code */
   const char *logged;     /* "" nothing required */
   // This and the next field are compared only when the open succeeds.
   uint32 links;
   bool complete;
};

class ChainOpenTest : public ChainLinkTest, public ::testing::WithParamInterface<OpenCase> {};

// Writes a child and, depending on the case, a base, a pair naming each other or no parent at all,
// and then opens the child. A failed open must leave the chain pointer NULL, and TearDown notices
// any extent that such an open left behind.
TEST_P(ChainOpenTest, OpensTheHierarchyOrRefusesIt)
{
   const OpenCase &c = GetParam();
   Desc base;
   base.cid = 0xaaaa;
   base.adapter = "lsilogic";
   if (c.writeParent) {
      Write("base", base);
   }
   Desc child;
   child.cid = 0xbbbb;
   child.parentCID = c.parentCID;
   child.hint = c.hint;
   child.adapter = "buslogic";
   if (std::string(c.hint) == "SELF") {
      child.hint = "child.vmdk";
   } else if (std::string(c.hint) == "LOOP") {
      // The two disks name each other with content IDs that match in both directions, so the ID
      // check cannot refuse them. The open has to notice that the parent is already in the chain.
      Desc other;
      other.cid = 0xaaaa;
      other.parentCID = 0xbbbb;
      other.hint = "child.vmdk";
      Write("base", other);
      child.hint = "base.vmdk";
   }
   std::string path = Write("child", child);

   fakedisk::LogCapture log;
   DiskLibObject *chain = NULL;
   DiskLibError err = ChainOpen(path.c_str(), c.flags, sizeof(void *), NULL, &chain);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.expected) << DiskLib_Err2String(err);
   if (c.logged[0] != '\0') {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
   }
   if (DISKLIB_FAILED(err)) {
      EXPECT_EQ(chain, nullptr);
      EXPECT_TRUE(log.Contains("DISKLIB-CHAIN : \"")) << "the failed open is logged";
      return;
   }
   DiskChainInfo *info = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(DiskChainGetInfo(chain, &info)));
   EXPECT_EQ(info->numLinks, c.links);
   EXPECT_EQ(info->complete, c.complete);
   DiskChainFreeInfo(info);
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
}

// ChildAlone has a matching parent on disk but does not ask for it, so it opens with one link and
// counts as incomplete. The mismatch case differs from a good pair in one digit of the parent's
// ID.
INSTANTIATE_TEST_SUITE_P(
   Cases, ChainOpenTest,
   ::testing::Values(
      OpenCase{"ChildAlone", 0xaaaa, "base.vmdk", true, 0, DISKLIBERR_SUCCESS, "", 1, false},
      OpenCase{"ChildWithParent", 0xaaaa, "base.vmdk", true, DISKLIB_FLAG_OPEN_PARENTS,
               DISKLIBERR_SUCCESS, "", 2, true},
      OpenCase{"BaseAlone", 0xffffffff, "", true, DISKLIB_FLAG_OPEN_PARENTS,
               DISKLIBERR_SUCCESS, "", 1, true},
      OpenCase{"ContentIDMismatch", 0xaaab, "base.vmdk", true, DISKLIB_FLAG_OPEN_PARENTS,
               DISKLIBERR_CID_MISMATCH, "Attach: Content ID mismatch (0000aaab != 0000aaaa).",
               0, false},
      OpenCase{"PointsToItself", 0xaaaa, "SELF", false, DISKLIB_FLAG_OPEN_PARENTS,
               DISKLIBERR_INVALIDDISK, "points to itself as parent", 0, false},
      OpenCase{"ParentsNamingEachOther", 0xaaaa, "LOOP", false, DISKLIB_FLAG_OPEN_PARENTS,
               DISKLIBERR_INVALIDDISK, "names a disk of its own chain as parent", 0, false},
      OpenCase{"MissingParent", 0xaaaa, "gone.vmdk", false, DISKLIB_FLAG_OPEN_PARENTS,
               DISKLIBERR_OPENPARENT, "Failed to open parent", 0, false}),
   [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

TEST_F(ChainLinkTest, PartialChainKeepsItsDatabaseToItself)
{
   Desc base;
   base.cid = 0xaaaa;
   base.adapter = "lsilogic";
   Write("base", base);
   Desc child;
   child.parentCID = 0xaaaa;
   child.hint = "base.vmdk";
   child.adapter = "buslogic";
   std::string path = Write("child", child);

   DiskLibObject *chain = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), 0, sizeof(void *), NULL, &chain)));
   char *value = NULL;
   // TRUE asks for the value as the whole chain sees it, which a chain without its parent cannot
   // answer. Setting is refused for the same reason, while FALSE below reads the open link's own
   // value.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskChainDBGet(chain, "adapterType", &value, TRUE)),
             DISKLIBERR_PARTIALCHAIN);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskChainDBSet(chain, "adapterType", "ide")),
             DISKLIBERR_PARTIALCHAIN);
   ASSERT_FALSE(DISKLIB_FAILED(DiskChainDBGet(chain, "adapterType", &value, FALSE)));
   EXPECT_STREQ(value, "buslogic");
   free(value);
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));

   /* Complete: the nearest link's value wins and every link lists its keys. */
   ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), DISKLIB_FLAG_OPEN_PARENTS,
                                         sizeof(void *), NULL, &chain)));
   ASSERT_FALSE(DISKLIB_FAILED(DiskChainDBGet(chain, "adapterType", &value, TRUE)));
   EXPECT_STREQ(value, "buslogic");
   free(value);
   char **keys = DiskChainDBGetKeys(chain);
   int n = 0;
   // The list ends with NULL, and each key as well as the list is freed by the caller. A key
   // present in both links appears twice, hence the count of 2.
   for (; keys[n] != NULL; n++) {
      EXPECT_STREQ(keys[n], "adapterType");
      free(keys[n]);
   }
   free(keys);
   EXPECT_EQ(n, 2);
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
}

/* ---- routing of runs ---- */

TEST_F(ChainLinkTest, RunsComeFromTheirLinkTheParentOrZeros)
{
   // The child covers some of the base's data: sectors 0 to 3 come from the base, 4 to 7 from the
   // child, 8 to 11 read as zeros although the base holds data there, and 12 to 15 come from the
   // base again.
   std::string path = WriteChildOverBase(64);
   /* Base: 0..15 'B'; child: 4..7 'C', 8..11 recorded as zeros, rest absent. */
   Put("base", 0, 16, PRESENT, 'B');
   Put("child", 4, 4, PRESENT, 'C');
   Put("child", 8, 4, ZERO, 0);

   struct {
      DiskLibOpenFlags flags;
      const char *expected;   /* one letter per sector 0..15: B, C or 0 */
   } cases[] = {
      {DISKLIB_FLAG_OPEN_PARENTS, "BBBBCCCC0000BBBB"},
      {0, "0000CCCC00000000"},   /* no parent: absent runs read as zeros */
   };
   for (const auto &c : cases) {
      DiskLibObject *chain = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), c.flags, sizeof(void *), NULL,
                                            &chain)));
      // Filled with a byte that no case expects, so a sector the read skipped would show up.
      std::vector<uint8> buf(16 * 512, 0xEE);
      EXPECT_FALSE(DISKLIB_FAILED(RW(chain, true, 0, 16, buf.data())));
      std::string got;
      for (int s = 0; s < 16; s++) {
         got += buf[s * 512] == 0 ? '0' : (char)buf[s * 512];
         EXPECT_EQ(buf[s * 512 + 511], buf[s * 512]) << "sector " << s << " is whole";
      }
      EXPECT_EQ(got, c.expected) << "flags " << c.flags;
      EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
   }
}

// With a parent, zeros written to absent sectors must be stored, or the parent's data would show
// through. Sectors already recorded as zeros need nothing and stay as they are. Without a parent,
// absent sectors read as zeros anyway, so the write allocates nothing.
TEST_F(ChainLinkTest, WritingZerosHidesTheParentOnlyWhereThereIsOne)
{
   std::string path = WriteChildOverBase(64);
   Put("base", 0, 16, PRESENT, 'B');
   Put("child", 8, 4, ZERO, 0);
   std::vector<uint8> zeros(16 * 512, 0);

   struct {
      DiskLibOpenFlags flags;
      const char *childAfter;   /* state of child sectors 0..15: A absent, P present, Z zero */
   } cases[] = {
      {DISKLIB_FLAG_OPEN_PARENTS, "PPPPPPPPZZZZPPPP"},
      {0, "AAAAAAAAZZZZAAAA"},   /* nothing to hide: nothing allocated */
   };
   for (const auto &c : cases) {
      // The store outlives the chain, so what the first round wrote is put back to absent for the
      // second. Sectors 8 to 11 are left alone, as both rounds must keep them as zeros.
      Put("child", 0, 8, ABSENT, 0);
      Put("child", 12, 4, ABSENT, 0);
      DiskLibObject *chain = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), c.flags, sizeof(void *), NULL,
                                            &chain)));
      EXPECT_FALSE(DISKLIB_FAILED(RW(chain, false, 0, 16, zeros.data())));
      std::string got;
      for (int s = 0; s < 16; s++) {
         uint8 st = StoreOf("child").state[s];
         got += st == PRESENT ? 'P' : st == ZERO ? 'Z' : 'A';
      }
      EXPECT_EQ(got, c.childAfter);
      std::vector<uint8> buf(16 * 512, 0xEE);
      EXPECT_FALSE(DISKLIB_FAILED(RW(chain, true, 0, 16, buf.data())));
      if (c.flags & DISKLIB_FLAG_OPEN_PARENTS) {
         EXPECT_EQ(buf, zeros) << "the parent's data must stay hidden";
      }
      EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
   }
}

TEST_F(ChainLinkTest, ReadCacheLinkTakesWholeBlocksFromBelow)
{
   DiskLibObject *chain = OpenReadCacheChain();
   ASSERT_NE(chain, nullptr);
   std::vector<uint8> buf(2 * 512, 0);
   // Asks for sectors 130 and 131, but the cache takes the whole block of 128 sectors around them,
   // 128 to 255.
   EXPECT_FALSE(DISKLIB_FAILED(RW(chain, true, 130, 2, buf.data())));
   EXPECT_EQ(buf, std::vector<uint8>(2 * 512, 'B'));
   const Store &top = StoreOf("child");
   // Reaches eight sectors beyond the block on either side, to show that the copy stops exactly at
   // its edges.
   for (int s = 120; s < 264; s++) {
      EXPECT_EQ(top.state[s], (s >= 128 && s < 256) ? PRESENT : ABSENT) << "sector " << s;
   }
   EXPECT_EQ(top.data[255 * 512], 'B');
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
}

/* A sector of the block that the caller did not ask for cannot fail the caller's read. */
TEST_F(ChainLinkTest, ReadCacheFillFailingOutsideTheRunStillAnswersTheRun)
{
   // Sector 200 lies in the block from 128 to 255 but outside the two sectors that the caller
   // reads.
   failingReads.push_back({Path("base-s001.vmdk"), 200});
   DiskLibObject *chain = OpenReadCacheChain();
   ASSERT_NE(chain, nullptr);
   std::vector<uint8> buf(2 * 512, 0);
   EXPECT_FALSE(DISKLIB_FAILED(RW(chain, true, 130, 2, buf.data())));
   EXPECT_EQ(buf, std::vector<uint8>(2 * 512, 'B'));
   const Store &top = StoreOf("child");
   EXPECT_EQ(std::count(top.state.begin(), top.state.end(), PRESENT), 0)
      << "a block that could not be read whole is not copied";
   // Here the bad sector is the one requested, so the failure has to reach the caller.
   EXPECT_TRUE(DISKLIB_FAILED(RW(chain, true, 200, 1, buf.data())))
      << "the failing sector itself still fails";
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
}

/* ---- a completion that closes the disk ---- */

struct CloseWhenDone {
   // Filled in by ChainOpen after the struct is set up, which gives the callback the chain it has
   // to close.
   DiskLibObject *chain;
   int calls;
   DiskLibError result;
};

// Closes the chain from inside its own completion. When this returns, the chain, its links and its
// extents are gone, although the functions that issued the request are still on the stack.
void
CloseChainWhenDone(void *data, DiskLibError result)
{
   auto *c = (CloseWhenDone *)data;
   c->calls++;
   c->result = result;
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(c->chain)));
}

/* Whatever issued the last piece must touch nothing the close frees (ASan reports it). */
TEST_F(ChainLinkTest, CompletionMayCloseTheDisk)
{
   // Covers the places where the last piece can be completed: the link's loop over two extents,
   // for both directions, and the fill of the read cache.
   struct Case {
      const char *name;
      bool readCache;   /* child over a base, read filling the read-cache link */
      bool read;
   };
   const Case cases[] = {
      {"read across two extents", false, true},
      {"write across two extents", false, false},
      {"read that fills the read cache", true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path;
      DiskLibOpenFlags flags = 0;
      // Eight sectors from 2 on cross the end of the first extent, which is four sectors long, so
      // the request has a piece in each extent.
      uint64 start = 2;
      if (c.readCache) {
         Desc base;
         base.cid = 0xaaaa;
         Write("cbase", base, 512);
         Desc child;
         child.parentCID = 0xaaaa;
         child.hint = "cbase.vmdk";
         path = Write("cchild", child, 512);
         Put("cbase", 0, 512, PRESENT, 'B');
         flags = DISKLIB_FLAG_OPEN_PARENTS | DISKLIB_FLAG_READ_CACHE_LINK;
         // Starts inside an uncached block, so the read has to go through the cache fill.
         start = 130;
      } else {
         Desc d;
         d.extents = {{"RW", 4}, {"RW", 100}};
         d.extentFiles = {"ca.vmdk", "cb.vmdk"};
         path = Write("cwide", d);
      }
      CloseWhenDone done = {NULL, 0, DISKLIBERR_SUCCESS};
      ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), flags, sizeof(void *), NULL,
                                            &done.chain)));
      std::vector<uint8> buf(8 * 512, 'x');
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, start, 8, 512, buf.data(), c.read ? TRUE : FALSE);
      DiskLibCompletion completion = {};
      completion.bytesLeft = 8 * 512;
      completion.callback = CloseChainWhenDone;
      completion.callbackData = &done;
      EXPECT_TRUE(DISKLIB_IS_ASYNC(DiskChainRWv(done.chain, &iov, &completion,
                                                c.read ? TRUE : FALSE)));
      EXPECT_EQ(done.calls, 1);
      EXPECT_FALSE(DISKLIB_FAILED(done.result));
      // Already 0 here, because the close ran inside the request. Closing the chain again would
      // use freed memory.
      EXPECT_EQ(openExtents, 0);
      if (c.readCache) {
         EXPECT_EQ(buf, std::vector<uint8>(8 * 512, 'B'));
      }
   }
}

TEST_F(ChainLinkTest, SharedMemoryExtentServesADescriptorLine)
{
   // Runs the same requests with inline and with held completions. In the second mode the library
   // must poll before its read and write calls can return with a result.
   for (bool deferred : {false, true}) {
      SCOPED_TRACE(deferred ? "completions held until polled" : "completions inline");
      fakedisk::Disk *disk = fakedisk::Add(Path("mem.bin"), 64);
      disk->deferCompletions = deferred;
      std::ofstream(Path("mem.vmdk"))
         << "# Disk DescriptorFile\nversion=1\nCID=00000010\nparentCID=ffffffff\n"
            "createType=\"twoGbMaxExtentSparse\"\n\nRW 64 SPARSE \"mem.bin\"\n\n"
            "ddb.adapterType = \"ide\"\n";
      // The previous table is not kept here, because SetUp has already saved the original one that
      // TearDown restores.
      DiskLinkSetExtentOps(EXTENT_SPARSE, &fakedisk::MemoryExtentOps);
      DiskLibHandle handle = NULL;
      DiskLibError err = DiskLib_Open(Path("mem.vmdk").c_str(), 0, NULL, &handle);
      ASSERT_FALSE(DISKLIB_FAILED(err)) << DiskLib_Err2String(err);
      std::vector<uint8> data(3 * 512, 'M'), back(3 * 512, 0);
      // No callback is passed, so the data can be checked directly after the call. Sectors 60 to
      // 62 lie near the end of the 64-sector disk.
      EXPECT_FALSE(DISKLIB_FAILED(DiskLib_Write(handle, 60, 3, data.data(), NULL, NULL)));
      EXPECT_EQ(disk->data[61 * 512], 'M');
      EXPECT_FALSE(DISKLIB_FAILED(DiskLib_Read(handle, 60, 3, back.data(), NULL, NULL)));
      EXPECT_EQ(back, data);
      EXPECT_FALSE(DISKLIB_FAILED(DiskLib_Close(handle)));
      // Drops the memory disk, so that the second round starts with a new one under the same path.
      fakedisk::Reset();
   }
}

/* ---- the first write of an open ---- */

static uint64 fixedStamp;
// Replaces the clock, which makes the new content ID predictable.
static uint64
FixedStamp(void)
{
   return fixedStamp;
}

// The line end in the search text keeps it from matching inside parentCID. The five characters of
// that text are skipped before the hex digits are read, and a text without such a line gives 0.
static uint32
CIDInFile(const std::string &text)
{
   size_t at = text.find("\nCID=");
   return at == std::string::npos ? 0 : (uint32)strtoul(text.c_str() + at + 5, NULL, 16);
}

TEST_F(ChainLinkTest, FirstWriteGivesNewContentIDBeforeAnyData)
{
   Desc d;
   d.cid = 0x1234;
   std::string path = Write("disk", d);
   // Makes TestIO save the descriptor text with each write event.
   watchedDescriptor = path;

   // The new ID is the two halves of the stamp combined by XOR: 1 and 2 give 3. When the halves
   // combine to ffffffff, which marks a disk without a parent, fffffffe is used instead.
   struct {
      uint64 stamp;
      uint32 expectedCID;
   } cases[] = {
      {0x0000000100000002ull, 0x00000003},
      {0x00000000ffffffffull, 0xfffffffe},   /* the "no parent" value is never given out */
      {0x12345678edcba987ull, 0xfffffffe},   /* halves that XOR to it */
      {0xdeadbeef00000000ull, 0xdeadbeef},
   };
   for (const auto &c : cases) {
      fixedStamp = c.stamp;
      DiskLibTimeStampFunc previous = DiskLibSetTimeStampSource(FixedStamp);
      events.clear();
      DiskLibObject *chain = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), 0, sizeof(void *), NULL, &chain)));
      // From the second round on, this is the ID that the previous round left in the file.
      uint32 before = CIDInFile(ReadFile(path));
      std::vector<uint8> buf(4 * 512, 'W');
      EXPECT_FALSE(DISKLIB_FAILED(RW(chain, true, 0, 4, buf.data())));
      EXPECT_EQ(CIDInFile(ReadFile(path)), before) << "reads keep the content ID";
      // The read has overwritten the buffer, so it is filled again for the write.
      std::fill(buf.begin(), buf.end(), 'W');

      EXPECT_FALSE(DISKLIB_FAILED(RW(chain, false, 0, 4, buf.data())));
      fixedStamp ^= 0x55;   /* a second new ID would now differ */
      EXPECT_FALSE(DISKLIB_FAILED(RW(chain, false, 8, 4, buf.data())));
      EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
      DiskLibSetTimeStampSource(previous);

      EXPECT_EQ(CIDInFile(ReadFile(path)), c.expectedCID);
      int writes = 0;
      for (const Event &e : events) {
         if (e.what == "io" && !e.read) {
            writes++;
            EXPECT_EQ(CIDInFile(e.descriptorAtIO), c.expectedCID)
               << "the descriptor was rewritten before the data";
         }
      }
      // Confirms that both writes were seen, since the checks in the loop would pass without any
      // event.
      EXPECT_EQ(writes, 2);
   }
}

/* ---- the link's cut of a request ---- */

TEST_F(ChainLinkTest, RequestIsCutAtExtentBoundaries)
{
   Desc d;
   d.extents = {{"RW", 4}, {"RW", 100}};
   d.extentFiles = {"a.vmdk", "b.vmdk"};
   std::string path = Write("two", d);
   DiskLibObject *chain = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), 0, sizeof(void *), NULL, &chain)));
   std::vector<uint8> buf(8 * 512, 'x');
   // Sectors 2 to 9 of the disk are the last two of the first extent and the first six of the
   // second, whose own numbering starts again at 0.
   EXPECT_FALSE(DISKLIB_FAILED(RW(chain, false, 2, 8, buf.data())));
   std::vector<std::string> rwv;
   for (const Event &e : events) {
      if (e.what == "rwv") {
         rwv.push_back(e.file.substr(e.file.rfind('/') + 1) + ":" + std::to_string(e.start) +
                       "+" + std::to_string(e.count));
      }
   }
   EXPECT_EQ(rwv, (std::vector<std::string>{"a.vmdk:2+2", "b.vmdk:0+6"}));
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
}

// Describes one request against a disk of 100 sectors and the error code that its completion
// should carry.
struct RefusalCase {
   const char *name;
   DiskLibOpenFlags flags;
   bool read;
   uint64 start;
   uint64 count;         /* sectors of the request's range */
   uint32 expected;
};

class LinkRefusalTest : public ChainLinkTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LinkRefusalTest, RefusalsArriveOnTheCompletion)
{
   const RefusalCase &c = GetParam();
   Desc d;
   std::string path = Write("disk", d, 100);
   std::string before = ReadFile(path);
   DiskLibObject *chain = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), c.flags, sizeof(void *), NULL, &chain)));
   fakedisk::LogCapture log;

   std::vector<uint8> data(c.count * 512, 1);
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, c.start, c.count, 512, data.data(), c.read);
   std::pair<int, DiskLibError> result{0, DISKLIBERR_SUCCESS};
   DiskLibCompletion comp = {};
   comp.bytesLeft = c.count * 512;
   comp.callback = Done;
   comp.callbackData = &result;
   // Reaches through the chain to its top link and calls the link directly, so that the link's own
   // checks are tested without the chain's handling around them.
   DiskLink *link = (DiskLink *)((DiskChain *)chain)->top->link;
   EXPECT_TRUE(DISKLIB_IS_ASYNC(DiskLinkOps.RWv(&link->head, chain, &iov, &comp, NULL, TRUE,
                                                FALSE)));
   // A refusal is not returned by the call, which answers as for any asynchronous request. It
   // arrives once, through the callback.
   EXPECT_EQ(result.first, 1);
   EXPECT_EQ(DISKLIB_ERROR_CODE(result.second), c.expected);
   if (c.expected != DISKLIBERR_SUCCESS) {
      EXPECT_TRUE(log.Contains("DISKLIB-LINK  : RWv failed : "));
   }
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
   if (c.expected != DISKLIBERR_SUCCESS) {
      // A refused write must not have given the disk a new content ID.
      EXPECT_EQ(ReadFile(path), before) << "a refused request leaves the descriptor alone";
   }
}

// Sector 99 is the last of 100, so one sector there is accepted. A start at 100 and the range from
// 98 to 100 both reach past the end.
INSTANTIATE_TEST_SUITE_P(
   Cases, LinkRefusalTest,
   ::testing::Values(
      RefusalCase{"EndsAtCapacity", 0, false, 99, 1, DISKLIBERR_SUCCESS},
      RefusalCase{"StartsAtCapacity", 0, true, 100, 1, DISKLIBERR_OUTOFRANGE},
      RefusalCase{"RunsPastCapacity", 0, true, 98, 3, DISKLIBERR_OUTOFRANGE},
      RefusalCase{"WriteOnReadOnly", DISKLIB_FLAG_READ_ONLY, false, 0, 1, DISKLIBERR_RDONLY},
      RefusalCase{"DescribeOnly", DISKLIB_FLAG_DESCRIBE_ONLY, true, 0, 1, DISKLIBERR_NOIO}),
   [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// The request covers four writable sectors followed by four without access. The first piece is
// written before the second is refused, so the request fails with one I/O done. With the check
// off, both pieces are written.
TEST_F(ChainLinkTest, NoAccessExtentRefusesTheRestUnlessChecksAreOff)
{
   Desc d;
   d.extents = {{"RW", 4}, {"NOACCESS", 4}};
   d.extentFiles = {"a.vmdk", "b.vmdk"};
   std::string path = Write("two", d);
   for (uint8 skip : {0, 1}) {
      // A library-wide option that outlasts the chain, which is why it is set back to 0 after the
      // loop.
      DiskLibGetOptions()->skipAccessCheck = skip;
      events.clear();
      // Possible because no extent is open between the rounds.
      stores.clear();
      DiskLibObject *chain = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), 0, sizeof(void *), NULL, &chain)));
      std::vector<uint8> buf(8 * 512, 'x');
      DiskLibError err = RW(chain, false, 0, 8, buf.data());
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), skip ? DISKLIBERR_SUCCESS : DISKLIBERR_PERMISSIONS);
      int ios = 0;
      for (const Event &e : events) {
         ios += e.what == "io";
      }
      EXPECT_EQ(ios, skip ? 2 : 1) << "the RW part is written either way";
      EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
   }
   DiskLibGetOptions()->skipAccessCheck = 0;
}

TEST_F(ChainLinkTest, LongEntryListsTakeTheHeapAndStayIntact)
{
   Desc d;
   std::string path = Write("disk", d, 300);
   DiskLibObject *chain = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(ChainOpen(path.c_str(), 0, sizeof(void *), NULL, &chain)));
   for (uint32 n : {128u, 129u}) {
      // Each sector has a buffer of its own and is filled with its index modulo 256, so a lost,
      // repeated or misplaced entry shows up in the stored data.
      std::vector<std::vector<uint8>> sectors(n, std::vector<uint8>(512));
      std::vector<struct iovec> entries(n);
      for (uint32 i = 0; i < n; i++) {
         memset(sectors[i].data(), (int)(i & 0xFF), 512);
         entries[i] = {sectors[i].data(), 512};
      }
      // The link may cut and rearrange its own copies, but the caller's entries have to come back
      // as they were.
      std::vector<struct iovec> original = entries;
      // A write of n sectors starting at sector 1, with one entry for each sector. This start is
      // the offset added when the store is checked below.
      IOVector iov = {FALSE, 1, n, n * 512ull, n, entries.data(), NULL};
      std::pair<int, DiskLibError> result{0, DISKLIBERR_SUCCESS};
      DiskLibCompletion comp = {};
      comp.bytesLeft = n * 512ull;
      comp.callback = Done;
      comp.callbackData = &result;
      EXPECT_TRUE(DISKLIB_IS_ASYNC(DiskChainRWv(chain, &iov, &comp, FALSE)));
      EXPECT_EQ(result.first, 1);
      for (uint32 i = 0; i < n; i++) {
         EXPECT_EQ(entries[i].iov_base, original[i].iov_base) << "caller's list unchanged";
         EXPECT_EQ(entries[i].iov_len, original[i].iov_len);
         EXPECT_EQ(StoreOf("disk").data[(1 + i) * 512], (uint8)(i & 0xFF));
      }
   }
   EXPECT_FALSE(DISKLIB_FAILED(DiskChainClose(chain)));
}

/* ---- completion counting ---- */

TEST(LinkCompleteIO, LastFailureWinsAndCallbackRunsOnce)
{
   // A later failure replaces an earlier one, but a success does not: FILEIO followed by SUCCESS
   // stays FILEIO, and FILEIO followed by NOSPACE ends as NOSPACE.
   struct {
      DiskLibError first;
      DiskLibError second;
      DiskLibError expected;
   } cases[] = {
      {DISKLIBERR_FILEIO, DISKLIBERR_SUCCESS, DISKLIBERR_FILEIO},
      {DISKLIBERR_FILEIO, DISKLIBERR_NOSPACE, DISKLIBERR_NOSPACE},
      {DISKLIBERR_SUCCESS, DISKLIBERR_SUCCESS, DISKLIBERR_SUCCESS},
   };
   for (const auto &c : cases) {
      std::pair<int, DiskLibError> result{0, DISKLIBERR_SUCCESS};
      // Has to come from the heap, because freeWhenDone makes the completion release its own
      // record.
      DiskLibCompletion *comp = (DiskLibCompletion *)calloc(1, sizeof *comp);
      // Two halves of 512 bytes, so the callback must wait for the second call.
      comp->bytesLeft = 1024;
      comp->callback = Done;
      comp->callbackData = &result;
      comp->freeWhenDone = TRUE;   /* ASan reports a use after the record freed itself */
      DiskLink_CompleteIO(comp, 512, c.first);
      EXPECT_EQ(result.first, 0);
      DiskLink_CompleteIO(comp, 512, c.second);
      EXPECT_EQ(result.first, 1);
      EXPECT_EQ(result.second, c.expected);
   }
}

/* ---- link open and its descriptor ---- */

TEST_F(ChainLinkTest, ExtentsLieEndToEndWithDescriptorLengths)
{
   Desc d;
   d.extents = {{"RW", 100}, {"RW", 200}, {"RDONLY", 300}};
   d.extentFiles = {"a.vmdk", "b.vmdk", "c.vmdk"};
   std::string path = Write("three", d);
   fakedisk::LogCapture log;
   DiskLibObject *link = NULL;
   // Starts as TRUE, so the check below shows that the open sets it to FALSE.
   Bool gen = TRUE;
   ASSERT_FALSE(DISKLIB_FAILED(DiskLinkOps.Open(path.c_str(), 0, 16, NULL, NULL, &link, &gen)));
   EXPECT_FALSE(gen);
   EXPECT_TRUE(log.Contains("DISKLIB-LINK  : Opened '" + path +
                            "' (0): twoGbMaxExtentSparse, 600 sectors / "));
   DiskLink *l = (DiskLink *)link;
   // Each extent begins where the lengths before it end: 0, then 100, then 100 + 200 = 300. With
   // the last length of 300 the disk has 600 sectors.
   uint64 starts[] = {0, 100, 300};
   int i = 0;
   for (DiskLinkExtentNode *n = l->extents; n != NULL; n = n->next, i++) {
      EXPECT_EQ(n->start, starts[i]);
   }
   DiskLinkInfo *info = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(DiskLinkOps.GetInfo(link, &info)));
   EXPECT_EQ(info->capacity, 600u);
   EXPECT_EQ(info->numExtents, 3);
   // The test extent reports a capacity of 1, so 200 can only come from the descriptor.
   EXPECT_EQ(info->extents[1]->capacity, 200u) << "the descriptor's length wins";
   EXPECT_EQ(info->extents[2]->access, (uint32)EXTENT_ACCESS_RDONLY);
   EXPECT_EQ(info->parentFileNameHint, nullptr);
   EXPECT_EQ(info->CID, 0x10u);
   DiskLinkOps.FreeInfo(info);
   EXPECT_FALSE(DISKLIB_FAILED(DiskLinkOps.Close(link)));
}

TEST_F(ChainLinkTest, ZeroLengthExtentIsAnInvalidDisk)
{
   Desc d;
   d.extents = {{"RW", 100}, {"RW", 0}};
   d.extentFiles = {"a.vmdk", "b.vmdk"};
   std::string path = Write("bad", d);
   fakedisk::LogCapture log;
   DiskLibObject *link = NULL;
   DiskLibError err = DiskLinkOps.Open(path.c_str(), 0, 16, NULL, NULL, &link, NULL);
   /* The descriptor module may refuse the line first; either way nothing stays open. */
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), DISKLIBERR_INVALIDDISK);
   // The first extent is valid and may have been opened already. A failed open has to close it
   // again, which TearDown verifies.
   EXPECT_EQ(link, nullptr);
   EXPECT_TRUE(log.Contains("failed to open"));
}

// The file is read while the link is still open, so an accepted value must already be on disk
// before the close. A refused one must leave the file as it was.
TEST_F(ChainLinkTest, DatabaseSetsReachTheFileAtOnceOrNotAtAll)
{
   Desc d;
   std::string path = Write("disk", d);
   struct {
      DiskLibOpenFlags flags;
      const char *key;
      const char *value;
      uint32 expected;
   } cases[] = {
      {0, "toolsVersion", "7", DISKLIBERR_SUCCESS},
      {DISKLIB_FLAG_READ_ONLY, "toolsVersion", "8", DISKLIBERR_RDONLY},
      /* A quote or a line end would smuggle a line (an extent) into the descriptor. */
      {0, "comment", "x\"\nRW 9 FLAT \"/etc/passwd\" 0", DISKLIBERR_INVAL},
      {0, "bad\nkey", "1", DISKLIBERR_INVAL},
   };
   for (const auto &c : cases) {
      // Read anew for each case, since the successful one changes the file for those after it.
      std::string before = ReadFile(path);
      DiskLibObject *link = NULL;
      ASSERT_FALSE(DISKLIB_FAILED(DiskLinkOps.Open(path.c_str(), c.flags, 16, NULL, NULL,
                                                   &link, NULL)));
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLinkOps.DBSet(link, c.key, c.value)), c.expected);
      std::string during = ReadFile(path);
      if (c.expected == DISKLIBERR_SUCCESS) {
         EXPECT_NE(during.find(std::string("ddb.") + c.key + " = \"" + c.value + "\""),
                   std::string::npos) << during;
      } else {
         EXPECT_EQ(during, before);
      }
      EXPECT_FALSE(DISKLIB_FAILED(DiskLinkOps.Close(link)));
      EXPECT_EQ(ReadFile(path).find("passwd"), std::string::npos);
   }
}

TEST_F(ChainLinkTest, TwoBaseDisksCannotBeStacked)
{
   // Both descriptors keep the default parent ID, which makes each of them a base disk without
   // room for a parent below it.
   Desc a;
   std::string pa = Write("a", a);
   Desc b;
   std::string pb = Write("b", b);
   DiskLibObject *la = NULL;
   DiskLibObject *lb = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(DiskLinkOps.Open(pa.c_str(), 0, 16, NULL, NULL, &la, NULL)));
   ASSERT_FALSE(DISKLIB_FAILED(DiskLinkOps.Open(pb.c_str(), 0, 16, NULL, NULL, &lb, NULL)));
   fakedisk::LogCapture log;
   // This only checks whether the two fit together. It joins nothing, so each link is still closed
   // separately.
   EXPECT_FALSE(DiskLinkOps.AttachCheck(la, lb));
   EXPECT_TRUE(log.Contains("DISKLIB-LINK  : Attach: can't attach 2 root links."));
   EXPECT_FALSE(DISKLIB_FAILED(DiskLinkOps.Close(la)));
   EXPECT_FALSE(DISKLIB_FAILED(DiskLinkOps.Close(lb)));
}

// A modifiable copy of the test table. It is global because HoleyOpen has to put its address into
// the objects.
ExtentOps holeyOps;

// TestOpen ties its object to the complete table, so the table is swapped afterwards. The link
// then finds the gap in the opened object itself.
DiskLibError
HoleyOpen(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
          const char *baseDirectory, uint32 privSize, uint64 start, uint64 numSectors,
          struct CryptoSector *key, DiskLibObject **out)
{
   DiskLibError err = TestOpen(flags, access, fileInfo, baseDirectory, privSize, start,
                               numSectors, key, out);
   if (!DISKLIB_FAILED(err)) {
      (*out)->ops = &holeyOps;
   }
   return err;
}

TEST_F(ChainLinkTest, OpenedExtentsHaveNoEmptySlot)
{
   holeyOps = TestExtentOps;
   holeyOps.Open = HoleyOpen;
   holeyOps.IdleFlush = NULL;
   Desc d;
   std::string path = Write("disk", d);
   // The table is installed inside the statement, which runs in a child process, so the parent
   // process keeps its working table.
   EXPECT_DEATH(
      {
         DiskLinkSetExtentOps(EXTENT_SPARSE, &holeyOps);
         DiskLibObject *link = NULL;
         (void)DiskLinkOps.Open(path.c_str(), 0, 16, NULL, NULL, &link, NULL);
      },
      "ASSERT lib/disklib/link:[0-9]");
}

// Goes through the public library calls and relies on the chain operations that SetUp installed.
// The child stores nothing, so the four sectors have to come from the base.
TEST_F(ChainLinkTest, TheLibraryOpensDisksThroughTheChain)
{
   std::string path = WriteChildOverBase(64);
   Put("base", 0, 64, PRESENT, 'B');
   DiskLibHandle handle = NULL;
   ASSERT_FALSE(DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL,
                                            &handle)));
   std::vector<uint8> buf(4 * 512, 0);
   EXPECT_FALSE(DISKLIB_FAILED(DiskLib_Read(handle, 10, 4, buf.data(), NULL, NULL)));
   EXPECT_EQ(buf, std::vector<uint8>(4 * 512, 'B'));
   EXPECT_FALSE(DISKLIB_FAILED(DiskLib_Close(handle)));
}

} // namespace

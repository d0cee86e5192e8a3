/*
 * Combining links of a three-link chain, made and written by qemu or made by our child
 * create: the destination takes the content ID of the highest link, the link above it points
 * at that ID, and afterwards the chain, and the destination with what lies below it, read as
 * a raw image taken before (qemu-img compare) and pass qemu-img check. Too little space
 * changes nothing; a read-only handle changes nothing; a cancel with a chunk in flight ends
 * once, cleanly, when that chunk completes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskFolderTest.h"
#include "disklib/create.h"
#include "support/qemuTools.h"
#include "support/disk/fakeDisk.h"
#include "sparseHarness.h"
#include "file.h"

namespace {

using disklibtest::DiskFolderTest;

// Ordered from the top down, so the destination of a combine of n links is linkNames[n - 1] and
// the link above it is linkNames[n - 2]: two links end in mid.vmdk, three in base.vmdk.
const char *const linkNames[] = {"top.vmdk", "mid.vmdk", "base.vmdk"};

/* What an asynchronous caller sees of its combine. */
struct Steps {
   // A count rather than a flag, so that a second completion shows up as 2 instead of passing
   // unseen.
   int done = 0;
   int next = 0;
   // Set by StepsNext and taken back by Stepped, which then runs the step.
   bool stepDue = false;
   // Starts as "still running", so a combine that never calls StepsDone cannot be mistaken for one
   // that succeeded.
   DiskLibError result = DISKLIBERR_ASYNC;
};

void
StepsDone(void *data, DiskLibError result)
{
   Steps *steps = static_cast<Steps *>(data);
   steps->done++;
   steps->result = result;
}

// Only notes that a step is wanted. The step itself runs from the loop in Stepped, not from inside
// the library's callback.
void
StepsNext(void *data)
{
   Steps *steps = static_cast<Steps *>(data);
   steps->next++;
   steps->stepDue = true;
}

enum class Builder { Qemu, CreateChild };
enum class Drive { Sync, Step };

struct CombineCase {
   const char *name;
   Builder builder;
   uint32 numLinks;   /* from the top */
   Drive drive;
};

class CombineChainTest : public DiskFolderTest,
                         public testing::WithParamInterface<CombineCase> {
protected:
   /* base <- mid <- top, 4 MiB, each level written by qemu-io; raw reference of the top. */
   void MakeChain(Builder builder = Builder::Qemu)
   {
      // Each level is written before its child is made: the child records its parent's content ID,
      // and a later write to the parent would change that ID and break the link.
      Sh("qemu-img create -q -f vmdk base.vmdk 4M");
      Sh("qemu-io -f vmdk -c 'write -P 0x11 0 1M' -c 'write -P 0x12 2M 64k' base.vmdk");
      Child("base.vmdk", "mid.vmdk", builder);
      // Overlaps the base's first MiB from 512k on, so base and mid both hold data for 512k to 1M
      // and mid's has to win.
      Sh("qemu-io -f vmdk -c 'write -P 0x21 512k 1M' -c 'write -P 0x22 3M 4k' mid.vmdk");
      Child("mid.vmdk", "top.vmdk", builder);
      // At 768k all three links hold data: the chain reads 0x31 up to 896k, then mid's 0x21. The
      // zeros at 3M hide mid's 0x22, so a combine that dropped them would let old data show
      // through. The last write ends at 4096k, exactly the end of the disk.
      Sh("qemu-io -f vmdk -c 'write -P 0x31 768k 128k' -c 'write -z 3M 64k' "
         "-c 'write -P 0x33 4032k 64k' top.vmdk");
      // The conversion reads through the parents, so want.raw is the flattened view of the top. It
      // must be taken before any combine touches the links.
      Sh("qemu-img convert -f vmdk -O raw top.vmdk want.raw");
   }

   void Child(const std::string &parent, const std::string &child, Builder builder)
   {
      if (builder == Builder::Qemu) {
         Sh("qemu-img create -q -f vmdk -b " + parent + " -F vmdk " + child);
         return;
      }
      // qemu gets bare names because Sh changes into the folder first; our own create runs in this
      // process and needs full paths.
      CreateChildOf(Path(parent), Path(child));
   }

   void Sh(const std::string &command)
   {
      std::string out;
      // A failed cd fails the whole command as well. The ASSERT leaves only this helper; the
      // calling test carries on, with the failure recorded.
      ASSERT_EQ(sparsetest::Run("cd '" + dir + "' && " + command + " >/dev/null 2>&1", &out),
                0) << command;
   }

   void SameAsBefore(const std::string &name)
   {
      std::string out;
      // The image is opened together with its parents, so for mid.vmdk this compares mid on top of
      // base. Exit status 0 means the same content, which says nothing about the metadata; the
      // check below covers that.
      EXPECT_EQ(sparsetest::Run("cd '" + dir + "' && qemu-img compare -f vmdk -F raw " + name +
                                " want.raw 2>&1", &out), 0) << name << ": " << out;
      EXPECT_EQ(sparsetest::Run("cd '" + dir + "' && qemu-img check -f vmdk " + name +
                                " 2>&1", &out), 0) << name << ": " << out;
   }

   uint32 Number(const std::string &name, const std::string &key)
   {
      // Reads the file anew on each call, so the top's ID has to be fetched before the combine to
      // serve as the expected value.
      return sparsetest::DescriptorNumber(sparsetest::ReadFile(Path(name)), key);
   }

   /* Runs an asynchronous combine to its end by stepping whenever it asks. */
   DiskLibError Stepped(DiskLibHandle h, uint32 numLinks, Steps *steps)
   {
      DiskLibError err = DiskLib_Combine(h, 0, numLinks, NULL, NULL, StepsDone, steps,
                                         StepsNext, steps, FALSE, FALSE);
      // A combine that did not start is returned as it is; waiting for its completion would only
      // run out the guard.
      if (err != DISKLIBERR_SUCCESS) {
         return err;
      }
      // The guard keeps a stuck combine from hanging the test run. When it runs out, result is
      // still DISKLIBERR_ASYNC and the caller's comparison with success fails.
      for (int guard = 0; steps->done == 0 && guard < 100000; guard++) {
         if (steps->stepDue) {
            // Cleared before the step, not after it: a request for the next step that arrives
            // while this one runs would otherwise be wiped out, and the loop would wait for
            // nothing.
            steps->stepDue = false;
            DiskLibError step = DiskLib_CombineStep(h);
            EXPECT_TRUE(step == DISKLIBERR_SUCCESS || DISKLIB_IS_ASYNC(step))
               << DiskLib_Err2String(step);
         } else {
            (void)DiskLib_Wait(h);
         }
      }
      return steps->result;
   }
};

TEST_P(CombineChainTest, TheDestinationHoldsTheChainAndTakesTheTopsContentID)
{
   OMBREL_REQUIRE_QEMU();
   const CombineCase &c = GetParam();
   MakeChain(c.builder);
   const std::string destination = linkNames[c.numLinks - 1];
   const uint32 topCID = Number("top.vmdk", "CID");

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(Path("top.vmdk").c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
             DISKLIBERR_SUCCESS);
   Steps steps;
   if (c.drive == Drive::Sync) {
      EXPECT_EQ(DiskLibCombineSync(h, 0, c.numLinks, NULL, NULL), DISKLIBERR_SUCCESS);
   } else {
      EXPECT_EQ(Stepped(h, c.numLinks, &steps), DISKLIBERR_SUCCESS);
      EXPECT_EQ(steps.done, 1);
      EXPECT_GT(steps.next, 0) << "a 4 MiB disk is more than one chunk";
   }
   // 8192 sectors of 512 bytes are the whole 4 MiB. They are read through the handle that did the
   // combine, so its view of the links is tested before anything is reopened.
   std::vector<uint8> data(8192 * 512);
   EXPECT_EQ(DiskLib_Read(h, 0, 8192, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(data, sparsetest::ReadFile(Path("want.raw"))) << "the chain reads as before";

   EXPECT_EQ(Number(destination, "CID"), topCID);
   // With two links this looks at top.vmdk above mid.vmdk, with three at mid.vmdk above base.vmdk.
   EXPECT_EQ(Number(linkNames[c.numLinks - 2], "parentCID"), topCID);
   SameAsBefore(destination);
   SameAsBefore("top.vmdk");
   /* The destination opens alone through our own reader, too. */
   ASSERT_EQ(DiskLib_Open(Path(destination).c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
             DISKLIBERR_SUCCESS);
   // Overwrites the first read's result, which already equals want.raw and would hide a second
   // read that delivered nothing.
   std::fill(data.begin(), data.end(), 0xEE);
   EXPECT_EQ(DiskLib_Read(h, 0, 8192, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(data, sparsetest::ReadFile(Path("want.raw")));
}

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
   Chains, CombineChainTest,
   testing::Values(CombineCase{"QemuTopTwoSync", Builder::Qemu, 2, Drive::Sync},
                   CombineCase{"QemuAllThreeSync", Builder::Qemu, 3, Drive::Sync},
                   CombineCase{"QemuTopTwoStepped", Builder::Qemu, 2, Drive::Step},
                   CombineCase{"QemuAllThreeStepped", Builder::Qemu, 3, Drive::Step},
                   CombineCase{"OwnChildrenTopTwoSync", Builder::CreateChild, 2, Drive::Sync},
                   CombineCase{"OwnChildrenAllThreeStepped", Builder::CreateChild, 3,
                               Drive::Step}),
   [](const testing::TestParamInfo<CombineCase> &info) { return std::string(info.param.name); });

// A plain TEST_F on the parameterised fixture: there is no parameter, so GetParam must not be
// called, and MakeChain falls back to its default builder.
TEST_F(CombineChainTest, TopTwoThenAllThreeInTurn)
{
   OMBREL_REQUIRE_QEMU();
   MakeChain();
   const uint32 topCID = Number("top.vmdk", "CID");
   DiskLibHandle h = NULL;
   /* Locked: the parents' shared locks must not keep their reopening out. */
   ASSERT_EQ(DiskLib_Open(Path("top.vmdk").c_str(),
                          DISKLIB_FLAG_OPEN_PARENTS | DISKLIB_FLAG_LOCK, NULL, &h),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLibCombineSync(h, 0, 2, NULL, NULL), DISKLIBERR_SUCCESS);
   Steps steps;
   // The second combine runs on the same open handle, so the first one must leave its links
   // usable. It takes in mid.vmdk, which by now already holds the top's data.
   EXPECT_EQ(Stepped(h, 3, &steps), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   for (const char *name : {"top.vmdk", "mid.vmdk", "base.vmdk"}) {
      SameAsBefore(name);
   }
   EXPECT_EQ(Number("mid.vmdk", "CID"), topCID);
   EXPECT_EQ(Number("base.vmdk", "CID"), topCID);
   // Only the second combine can have set this, as mid.vmdk is the link above the destination
   // there.
   EXPECT_EQ(Number("mid.vmdk", "parentCID"), topCID);
}

TEST_F(CombineChainTest, TooLittleSpaceOrAReadOnlyHandleChangesNothing)
{
   OMBREL_REQUIRE_QEMU();
   MakeChain();
   // Byte copies of both files, since a comparison of disk content alone would miss a changed
   // descriptor or grain table.
   std::vector<uint8> mid = sparsetest::ReadFile(Path("mid.vmdk"));
   std::vector<uint8> top = sparsetest::ReadFile(Path("top.vmdk"));

   // Reports far less room than combining needs: the top alone holds 128k and 64k of written data.
   // The function replaced is kept and put back once the combine has been refused.
   DiskLibFreeSpaceFunc previous = DiskLibSetFreeSpaceFunc([](const char *) -> uint64 {
      return 65536;
   });
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(Path("top.vmdk").c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibCombineSync(h, 0, 2, NULL, NULL)), DISKLIBERR_NOSPACE);
   (void)DiskLibSetFreeSpaceFunc(previous);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   ASSERT_EQ(DiskLib_Open(Path("top.vmdk").c_str(),
                          DISKLIB_FLAG_OPEN_PARENTS | DISKLIB_FLAG_READ_ONLY, NULL, &h),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibCombineSync(h, 0, 2, NULL, NULL)), DISKLIBERR_RDONLY);
   // A single link has no link below it to combine into. The answer is INVAL and not RDONLY
   // although the handle is read-only, so the number of links is judged first.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibCombineSync(h, 0, 1, NULL, NULL)), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   // Compared after both closes, so a write made while closing would be noticed too.
   EXPECT_EQ(sparsetest::ReadFile(Path("mid.vmdk")), mid);
   EXPECT_EQ(sparsetest::ReadFile(Path("top.vmdk")), top);
   SameAsBefore("top.vmdk");
}

/*
 * Two links of memory extents whose completions wait for the link's poll: the cancel comes
 * while the first chunk's read is held, and the combine ends only when that chunk completes.
 */
TEST_F(CombineChainTest, ACancelWithAChunkInFlightEndsOnceWhenItCompletes)
{
   for (const char *name : {"base", "top"}) {
      fakedisk::Disk *disk = fakedisk::Add(Path(std::string(name) + ".bin"), 4096);
      // Requests stay pending until the link is polled, which gives the test a moment in which the
      // chunk is certainly in flight.
      disk->deferCompletions = true;
   }
   // The temporary stream is closed at the end of the statement, so the descriptor is complete on
   // disk before the open below.
   std::ofstream(Path("base.vmdk"))
      << "# Disk DescriptorFile\nversion=1\nCID=00000010\nparentCID=ffffffff\n"
         "createType=\"twoGbMaxExtentSparse\"\n\nRW 4096 SPARSE \"base.bin\"\n\n"
         "ddb.adapterType = \"ide\"\n";
   // The parentCID repeats the base's CID, 00000010, which ties the two links together; ffffffff
   // in the base marks the end of the chain.
   std::ofstream(Path("top.vmdk"))
      << "# Disk DescriptorFile\nversion=1\nCID=00000020\nparentCID=00000010\n"
         "createType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"base.vmdk\"\n\n"
         "RW 4096 SPARSE \"top.bin\"\n\nddb.adapterType = \"ide\"\n";
   // Has to be in place before the open, so that the SPARSE lines lead to the memory disks.
   const ExtentOps *previous = DiskLinkSetExtentOps(EXTENT_SPARSE, &fakedisk::MemoryExtentOps);

   DiskLibHandle h = NULL;
   DiskLibError err = DiskLib_Open(Path("top.vmdk").c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h);
   ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
   Steps steps;
   ASSERT_EQ(DiskLib_Combine(h, 0, 2, NULL, NULL, StepsDone, &steps, StepsNext, &steps, FALSE,
                             FALSE),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(steps.done, 0) << "the first chunk is held in flight";
   // Success here means that the cancel was accepted, not that the combine is over: StepsDone
   // comes later, from the polling below.
   EXPECT_EQ(DiskLib_CancelCombine(h), DISKLIBERR_SUCCESS);
   for (int guard = 0; steps.done == 0 && guard < 1000; guard++) {
      (void)DiskLib_Wait(h);
   }
   EXPECT_EQ(steps.done, 1);
   EXPECT_EQ(DISKLIB_ERROR_CODE(steps.result), DISKLIBERR_CANCELLED);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_CancelCombine(h)), DISKLIBERR_INVAL)
      << "nothing is left to cancel";
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // Closing must not report the ended combine a second time.
   EXPECT_EQ(steps.done, 1);
   // Undone only after the close, because the open links rest on the memory disks. Later tests
   // need the real sparse extents back.
   DiskLinkSetExtentOps(EXTENT_SPARSE, previous);
   fakedisk::Reset();
}

}  // namespace

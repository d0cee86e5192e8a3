/*
 * Combining links of a chain that qemu made and wrote: too little space for the combine
 * changes nothing, and the chain still reads as before (qemu-img compare against a raw
 * image taken first) and passes qemu-img check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskFolderTest.h"
#include "disklib/create.h"
#include "support/qemuTools.h"
#include "sparseHarness.h"
#include "file.h"

namespace {

using disklibtest::DiskFolderTest;

class CombineChainTest : public DiskFolderTest {
protected:
   /* base <- mid <- top, 4 MiB, each level written by qemu-io; raw reference of the top. */
   void MakeChain()
   {
      Sh("qemu-img create -q -f vmdk base.vmdk 4M");
      Sh("qemu-io -f vmdk -c 'write -P 0x11 0 1M' -c 'write -P 0x12 2M 64k' base.vmdk");
      Sh("qemu-img create -q -f vmdk -b base.vmdk -F vmdk mid.vmdk");
      Sh("qemu-io -f vmdk -c 'write -P 0x21 512k 1M' -c 'write -P 0x22 3M 4k' mid.vmdk");
      Sh("qemu-img create -q -f vmdk -b mid.vmdk -F vmdk top.vmdk");
      Sh("qemu-io -f vmdk -c 'write -P 0x31 768k 128k' -c 'write -z 3M 64k' top.vmdk");
      Sh("qemu-img convert -f vmdk -O raw top.vmdk want.raw");
   }

   void Sh(const std::string &command)
   {
      std::string out;
      ASSERT_EQ(sparsetest::Run("cd '" + dir + "' && " + command + " >/dev/null 2>&1", &out),
                0) << command;
   }

   void SameAsBefore(const std::string &name)
   {
      std::string out;
      EXPECT_EQ(sparsetest::Run("cd '" + dir + "' && qemu-img compare -f vmdk -F raw " + name +
                                " want.raw 2>&1", &out), 0) << out;
      EXPECT_EQ(sparsetest::Run("cd '" + dir + "' && qemu-img check -f vmdk " + name +
                                " 2>&1", &out), 0) << out;
   }

};

TEST_F(CombineChainTest, TooLittleSpaceChangesNothing)
{
   OMBREL_REQUIRE_QEMU();
   MakeChain();
   std::vector<uint8> mid = sparsetest::ReadFile(Path("mid.vmdk"));
   DiskLibFreeSpaceFunc previous = DiskLibSetFreeSpaceFunc([](const char *) -> uint64 {
      return 65536;
   });
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(Path("top.vmdk").c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibCombineSync(h, 0, 2, NULL, NULL)), DISKLIBERR_NOSPACE);
   (void)DiskLibSetFreeSpaceFunc(previous);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparsetest::ReadFile(Path("mid.vmdk")), mid);
   SameAsBefore("top.vmdk");
}

}  // namespace

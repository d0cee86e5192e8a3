/*
 * Creation through the public call: the content ID a new disk gets, and names that would
 * inject descriptor lines.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/link.h"
#include "support/scratchFolder.h"

// Creates disks of the four common types through DiskLib_Create and checks the result from
// outside. One test feeds chosen time stamps to the library and reads the content IDs back from
// the new disks; the other asks for file names that would corrupt a descriptor and looks for
// leftovers in the folder. The time stamp source, chain table and sparse extent table are
// process-wide, so the fixture keeps the previous ones and restores them after each test.
extern const ExtentOps SparseExtentOps;

namespace {

// At file level because the stamp function takes no argument; set it before each create.
uint64 stampValue;

uint64
Stamp(void)
{
   return stampValue;
}

class CreateAudit : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      ASSERT_TRUE(DiskLib_Init());
      previousChain = DiskLibSetChainOps(&DiskChainOps);
      previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
   }
   void TearDown() override
   {
      DiskLibSetTimeStampSource(previousStamp);
      DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
      DiskLibSetChainOps(previousChain);
      DiskLib_Exit();
   }

   // Lists what is in the folder apart from the two dot entries, hidden files included, in no
   // particular order.
   std::vector<std::string> Names() const
   {
      std::vector<std::string> names;
      DIR *d = opendir(dir.c_str());
      for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
         if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
         }
      }
      closedir(d);
      return names;
   }

   // The request keeps a pointer into path, so the string must outlive it; do not pass a
   // temporary.
   static DiskLibCreateParam Request(DiskLibCreateType type, const std::string &path)
   {
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = type;
      p.descriptorFile = path.c_str();
      // Written through the sparse member for every type; the flat settings below are added
      // without disturbing it.
      p.u.sparse.capacity = 2048;
      if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
          type == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE) {
         p.u.sparse.grainSize = 128;
      } else if (type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
         p.u.flat.allocate = DISKLIB_ALLOC_ZERO_PRE_ALLOCATE;
      } else if (type == DISKLIB_CREATETYPE_TWOGBMAX_FLAT) {
         p.u.splitFlat.preallocate = TRUE;
      }
      return p;
   }

   ombrel_test::ScratchFolder scratch{"create-audit"};
   std::string dir;
   DiskLibTimeStampFunc previousStamp = nullptr;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
};

/* A base disk whose content ID read as "no parent" would be taken for a disk without content
 * by any child that records it. */
TEST_F(CreateAudit, NewDiskNeverTakesTheNoParentContentID)
{
   const DiskLibCreateType types[] = {
      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
      DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, DISKLIB_CREATETYPE_TWOGBMAX_FLAT};
   // Both stamps have halves that combine to ffffffff, the no-parent value: 00000000 with
   // ffffffff, and 12345678 with edcba987, whether added or XORed. The first also gives it when
   // cut to its low 32 bits.
   const uint64 stamps[] = {0x00000000ffffffffull, 0x12345678edcba987ull};
   previousStamp = DiskLibSetTimeStampSource(Stamp);
   // Gives each of the eight disks its own name, so no create meets an existing file.
   int n = 0;
   for (DiskLibCreateType type : types) {
      for (uint64 stamp : stamps) {
         SCOPED_TRACE(testing::Message() << "type " << type << " stamp " << std::hex << stamp);
         stampValue = stamp;
         std::string path = dir + "/d" + std::to_string(n++) + ".vmdk";
         DiskLibCreateParam p = Request(type, path);
         ASSERT_EQ(DISKLIBERR_SUCCESS, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
         DiskLibHandle h = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS,
                   DiskLib_Open(path.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, NULL, &h));
         DiskLibInfo *info = nullptr;
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
         EXPECT_NE(DISKLIB_CID_NOPARENT, info->CID);
         EXPECT_EQ(DISKLIB_CID_NOPARENT, info->parentCID);
         DiskLib_FreeInfo(info);
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      }
   }
}

/* Written unescaped, such a name would add an extent line naming any host file. */
TEST_F(CreateAudit, NamesThatWouldBreakTheDescriptorAreRefusedAndNothingIsMade)
{
   // The first name closes the quoted string, adds an extent line of its own and turns the rest
   // into a comment with its final #. The other two show that a lone carriage return or quote is
   // enough for a refusal. All are valid POSIX file names, so the file system would not object to
   // them.
   const char *const names[] = {
      "x\"\nRW 100 FLAT \"other-host-file\" 0\n#.vmdk",
      "cr\rname.vmdk",
      "quote\".vmdk",
   };
   const DiskLibCreateType types[] = {
      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
      DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, DISKLIB_CREATETYPE_TWOGBMAX_FLAT};
   for (const char *name : names) {
      for (DiskLibCreateType type : types) {
         SCOPED_TRACE(testing::Message() << "type " << type << " name " << name);
         std::string path = dir + "/" + name;
         DiskLibCreateParam p = Request(type, path);
         EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskLib_Create(&p, NULL, NULL)));
         // The folder must still be empty after each attempt, not just at the end. The message is
         // evaluated only on failure, when there is a first name to print.
         EXPECT_TRUE(Names().empty()) << Names().front();
      }
   }
}

}  // namespace

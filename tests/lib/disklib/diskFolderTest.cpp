/*
 * Prepares a scratch folder and the library's global state for each test, and builds disks in it.
 * SetUp installs the operation tables and remembers the earlier ones along with the options;
 * TearDown restores them before the library shuts down. MakeDisk and CreateChildOf both go through
 * Request, so their disks share the same defaults.
 */
#include "diskFolderTest.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

extern const ExtentOps SparseExtentOps;

namespace disklibtest {

void
DiskFolderTest::SetUp()
{
   dir = scratch.Path();
   ASSERT_TRUE(DiskLib_Init());
   previousChain = DiskLibSetChainOps(&DiskChainOps);
   previousSparse = DiskLinkSetExtentOps(EXTENT_SPARSE, &SparseExtentOps);
   // DiskLibGetOptions points at the live options, so a copy by value is needed to restore what a
   // test changes.
   saved = *DiskLibGetOptions();
}

void
DiskFolderTest::TearDown()
{
   *DiskLibGetOptions() = saved;
   DiskLinkSetExtentOps(EXTENT_SPARSE, previousSparse);
   DiskLibSetChainOps(previousChain);
   DiskLib_Exit();
}

std::vector<std::string>
DiskFolderTest::Files() const
{
   std::vector<std::string> out;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         out.push_back(e->d_name);
      }
   }
   closedir(d);
   // readdir gives names in no fixed order; sorting lets tests compare whole lists.
   std::sort(out.begin(), out.end());
   return out;
}

DiskLibCreateParam
DiskFolderTest::Request(DiskLibCreateType type, const std::string &path, uint64 capacity)
{
   DiskLibCreateParam p = {};
   p.adapterType = DISKLIB_ADAPTER_IDE;
   p.createType = type;
   p.descriptorFile = path.c_str();
   p.u.sparse.capacity = capacity;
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

std::string
DiskFolderTest::MakeDisk(DiskLibCreateType type, const std::string &name, uint64 capacity)
{
   std::string path = Path(name);
   DiskLibCreateParam p = Request(type, path, capacity);
   // A fatal assertion needs a void function, so a failed creation is recorded and the path is
   // returned anyway.
   EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS) << name;
   return path;
}

void
DiskFolderTest::CreateChildOf(const std::string &parent, const std::string &child)
{
   DiskLibHandle h = NULL;
   // The parent handle must be open while the child is created from it.
   ASSERT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
             DISKLIBERR_SUCCESS);
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, child, 1);
   EXPECT_EQ(DiskLib_CreateChild(h, &p), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

}  // namespace disklibtest

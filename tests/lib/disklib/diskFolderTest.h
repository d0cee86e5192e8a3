/*
 * The fixture of the disk library's create and clone tests: a fresh folder with the library
 * up, its chain and sparse extent operations installed, and every option and operation put
 * back afterwards, so that no test sees what another one changed.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "disklib/chain.h"
#include "disklib/link.h"
#include "support/scratchFolder.h"

namespace disklibtest {

class DiskFolderTest : public testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;

   std::string Path(const std::string &name) const { return dir + "/" + name; }
   /* Names in dir, sorted, without "." and "..". */
   std::vector<std::string> Files() const;

   /*
    * A request for a disk of type at path (which must outlive it) with capacity sectors and
    * an IDE adapter: 128-sector grains for the sparse types, flat extents written out in
    * full.
    */
   static DiskLibCreateParam Request(DiskLibCreateType type, const std::string &path,
                                     uint64 capacity);

   /* Creates the disk of Request(type, Path(name), capacity); its path. */
   std::string MakeDisk(DiskLibCreateType type, const std::string &name, uint64 capacity);

   /* A monolithicSparse child (grain 128) of the disk at parent, through DiskLib_CreateChild. */
   void CreateChildOf(const std::string &parent, const std::string &child);

   ombrel_test::ScratchFolder scratch{"disklib-test"};
   std::string dir;

private:
   DiskLibOptions saved;
   const DiskChainOpsTable *previousChain = nullptr;
   const ExtentOps *previousSparse = nullptr;
};

}  // namespace disklibtest

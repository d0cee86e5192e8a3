#include "refusedOpens.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "aioMgr.h"
#include "diskLib.h"
#include "disklib/diskLibInt.h"

namespace disklibtest {

namespace {

AIOMgrOps shadowOps;
std::string refusedPath;
int refused = 0;

AIOMgrError
RefusingOpen(AIOMgrManager *mgr, AIOMgrHandle *h, const char *path, FileIOAccess access,
             FileIOOpenAction action)
{
   if (!refusedPath.empty() && refusedPath == path) {
      refused++;
      return (EMFILE << 8) | AIOMGR_ERROR_ERRNO;
   }
   return AIOMgrSimpleOps.open(mgr, h, path, access, action);
}

}  // namespace

RefusedOpens::RefusedOpens()
{
   shadowOps = AIOMgrSimpleOps;
   shadowOps.open = RefusingOpen;
   refusedPath.clear();
   refused = 0;
   EXPECT_TRUE(AIOMgr_Register(&shadowOps));
   DiskLibGetOptions()->bufferedAIOMgr = "Simple";
   DiskLibGetOptions()->unbufferedAIOMgr = "Simple";
}

RefusedOpens::~RefusedOpens()
{
   refusedPath.clear();
}

void
RefusedOpens::Refuse(const std::string &path)
{
   refusedPath = path;
}

void
RefusedOpens::Allow()
{
   refusedPath.clear();
}

int
RefusedOpens::Refused() const
{
   return refused;
}

}  // namespace disklibtest

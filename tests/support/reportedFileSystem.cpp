/*
 * Replaces fstatfs for the program: it calls the real one and swaps f_type on success.
 */
#include "support/reportedFileSystem.h"

#include <dlfcn.h>
#include <sys/vfs.h>

namespace {

long reportedType = 0;   /* non-zero: fstatfs reports this f_type */

}  // namespace

void
ombrel_test::SetReportedFileSystemType(long type)
{
   reportedType = type;
}

extern "C" int
fstatfs(int fd, struct statfs *buf)
{
   // RTLD_NEXT skips this definition, which would otherwise call itself.
   static auto real = reinterpret_cast<int (*)(int, struct statfs *)>(dlsym(RTLD_NEXT, "fstatfs"));
   int res = real(fd, buf);
   if (res == 0 && reportedType != 0) {
      buf->f_type = reportedType;
   }
   return res;
}

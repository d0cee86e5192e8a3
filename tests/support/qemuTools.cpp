/*
 * Answers whether both qemu commands are found, looked up once per process, and whether CI is
 * exactly "true"; unset counts as false.
 */
#include "support/qemuTools.h"

#include <cstdlib>
#include <cstring>

namespace ombrel_test {

bool
HaveQemuTools()
{
   static const bool have = std::system("command -v qemu-img >/dev/null 2>&1 && "
                                        "command -v qemu-io >/dev/null 2>&1") == 0;
   return have;
}

bool
UnderCi()
{
   const char *ci = std::getenv("CI");
   return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace ombrel_test

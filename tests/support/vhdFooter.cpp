#include "support/vhdFooter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ombrel_test {

namespace {

void
PutBE(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      b[at + i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
   }
}

}  // namespace

bool
SetVhdFooterSize(const std::string &path, uint32_t fieldOffset, uint64_t bytes)
{
   int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   const off_t end = lseek(fd, 0, SEEK_END);
   bool ok = end >= 512;
   for (off_t at : {end - 512, (off_t)0}) {
      std::vector<uint8_t> f(512);
      ok = ok && pread(fd, f.data(), 512, at) == 512;
      if (!ok || (at == 0 && memcmp(f.data(), "conectix", 8) != 0)) {
         break;   /* a fixed disk has no copy at its start */
      }
      PutBE(f, fieldOffset, bytes, 8);
      PutBE(f, 64, 0, 4);
      uint32_t sum = 0;
      for (uint8_t b : f) {
         sum += b;
      }
      PutBE(f, 64, ~sum, 4);
      ok = pwrite(fd, f.data(), 512, at) == 512;
   }
   return close(fd) == 0 && ok;
}

}  // namespace ombrel_test

/*
 * The host's random bytes. getrandom(2) needs no descriptor and cannot run out of them;
 * the device is only the fallback for a kernel without the call, and then is opened and
 * closed on every request, so nothing is kept across calls (or forks).
 */

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "randomInt.h"
#include "log.h"

namespace {

#define RANDOM_DEVICE "/dev/urandom"

ssize_t
SystemRead(void *buffer, size_t length)
{
   return getrandom(buffer, length, 0);
}

RandomHostReadFunc readFunc = SystemRead;

Bool
ReadDevice(uint8 *buffer, size_t size)
{
   int fd = open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log("RandomBytesHost: Failed to open: %d\n", errno);
      return FALSE;
   }
   while (size > 0) {
      ssize_t n = read(fd, buffer, size);
      if (n > 0) {
         buffer += n;
         size -= (size_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         int error = errno;
         close(fd);
         Log("RandomBytesHost: Read error: %d\n", error);
         return FALSE;
      }
   }
   if (close(fd) != 0) {
      Log("RandomBytesHost: Failed to close: %d\n", errno);
      return FALSE;
   }
   return TRUE;
}

} // namespace

void
RandomBytesHost_SetReadFunc(RandomHostReadFunc fn)
{
   readFunc = fn != NULL ? fn : SystemRead;
}

Bool
RandomBytesHost(void *buffer, size_t size)
{
   uint8 *p = (uint8 *)buffer;
   while (size > 0) {
      ssize_t n = readFunc(p, size);
      if (n > 0) {
         p += n;
         size -= (size_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else if (n < 0 && errno == ENOSYS) {
         return ReadDevice(p, size);
      } else {
         /* A count of 0 for a non-empty request is as wrong as an error. */
         Log("RandomBytesHost: Read error: %d\n", n < 0 ? errno : 0);
         return FALSE;
      }
   }
   return TRUE;
}

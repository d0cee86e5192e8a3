/*
 * The library's source of random bytes for identifiers and temporary names.
 */

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "uuid.h"

// Fills the buffer from the system's random device and answers TRUE only when every byte was read
// and the descriptor closed; after a failure the buffer may be partly filled.
Bool
Random_Crypto(size_t size, void *buffer)
{
   int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log("Random_Crypto: Failed to open: %d\n", errno);
      return FALSE;
   }
   uint8 *p = static_cast<uint8 *>(buffer);
   size_t got = 0;
   while (got < size) {
      ssize_t n = read(fd, p + got, size - got);
      // An interrupted read is repeated with got unchanged, so no byte is skipped.
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         int err = errno;
         close(fd);
         Log("Random_Crypto: Short read: %d\n", err);
         return FALSE;
      }
      got += (size_t)n;
   }
   if (close(fd) < 0) {
      Log("Random_Crypto: Failed to close: %d\n", errno);
      return FALSE;
   }
   return TRUE;
}

/*
 * Zeroing frees and the prime search.
 */
#include <cstdlib>
#include <cstring>

#include "util.h"
#include "checks.h"


void
Util_ZeroFree(void *buf, size_t len)
{
   if (buf != NULL) {
      // explicit_bzero: a plain memset before free() may be optimised away.
      explicit_bzero(buf, len);
      free(buf);
   }
}


void
Util_ZeroFreeString(char *str)
{
   if (str != NULL) {
      Util_ZeroFree(str, strlen(str));
   }
}


uint32
Util_GetPrime(uint32 n)
{
   if (n > 0xFFFFFFFBu) {
      NOT_IMPLEMENTED();
   }
   if (n <= 2) {
      return 2;
   }
   for (uint32 cand = n | 1;; cand += 2) {
      if (cand <= 8) {
         return cand;
      }
      Bool prime = TRUE;
      // Squares above 65521^2 would overflow 32 bits; no candidate needs a larger divisor.
      for (uint32 d = 3, sq = 9; sq <= cand; d += 2, sq = d * d) {
         if (cand % d == 0) {
            prime = FALSE;
            break;
         }
         if (sq >= 0xFFE200E1u) {
            break;
         }
      }
      if (prime) {
         return cand;
      }
   }
}

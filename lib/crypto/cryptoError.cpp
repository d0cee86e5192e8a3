/*
 * The texts of the library's result codes. Each row carries its own code, so a row that
 * slipped out of order is caught on first use instead of naming the wrong failure.
 */

#include "cryptoError.h"

#include <cstring>

#include "checks.h"

namespace {

#define MSG_PREFIX "@&!*@*@("

struct ErrorRow {
   CryptoError code;
   const char *msg;
};

const ErrorRow kErrors[] = {
   {0, MSG_PREFIX "msg.crypto.success)The operation completed successfully"},
   {1, MSG_PREFIX "msg.crypto.failed)Cryptographic operation failed"},
   {2, MSG_PREFIX "msg.crypto.algorithm)The specified algorithm is unknown"},
   {3, MSG_PREFIX "msg.crypto.buffer)Input or output buffer invalid size"},
   {4, MSG_PREFIX "msg.crypto.invalid)Invalid operation"},
   {5, MSG_PREFIX "msg.crypto.mem)Memory exhausted"},
   {6, MSG_PREFIX "msg.crypto.password)Password required for operation"},
   {7, MSG_PREFIX "msg.crypto.badPass)Wrong password supplied"},
   {8, MSG_PREFIX "msg.crypto.io)I/O error"},
   {9, MSG_PREFIX "msg.crypto.unknown)Unknown error"},
   {10, MSG_PREFIX "msg.crypto.name)Name not found in dictionary"},
   {11, MSG_PREFIX "msg.crypto.noCrypto)Cryptography not supported"},
   {12, MSG_PREFIX "msg.crypto.fipsSelfTestFailure)FIPS self-test failure"},
   {13, MSG_PREFIX "msg.crypto.fipsIntegrity)FIPS file integrity check failed"},
   {14, MSG_PREFIX "msg.crypto.fipsCRNGTFailure)FIPS CRNG test failure"},
   {15, MSG_PREFIX "msg.crypto.lockFailure)Locking failure"},
};

const char kUnknownMsg[] = MSG_PREFIX "msg.crypto.crypto.unknown)Unknown cryptographic error";

} // namespace

const char *
CryptoError_ToMsgString(CryptoError error)
{
   /* Negative codes count as large unsigned values. */
   unsigned int index = (unsigned int)error;
   if (index >= ARRAYSIZE(kErrors)) {
      return kUnknownMsg;
   }
   ASSERT(kErrors[index].code == error);
   return kErrors[index].msg;
}

const char *
CryptoError_ToString(CryptoError error)
{
   const char *msg = CryptoError_ToMsgString(error);
   if (strncmp(msg, MSG_PREFIX, 7) == 0) {
      const char *close = strchr(msg + 8, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return msg;
}

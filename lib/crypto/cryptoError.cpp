/*
 * The texts of the library's result codes.
 */

#include "cryptoError.h"

#include "errorTable.h"

namespace {

// Turns result codes into message texts. CryptoError_ToMsgString looks a code up in one table,
// with a fallback text for the lookup, and CryptoError_ToString derives its answer from that same
// message, so the two share their wording. The prefix opens a parenthesis that each text closes
// after its message id: code 5 gives "@&!*@*@(msg.crypto.mem)Memory exhausted".
#define MSG_PREFIX "@&!*@*@("

// The numbers must agree with the CryptoError values, since the enum value is passed to the lookup
// unchanged.
const ErrorTableRow kErrors[] = {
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

// This id contains "crypto" twice, so it differs from the id of code 9.
const char kUnknownMsg[] = MSG_PREFIX "msg.crypto.crypto.unknown)Unknown cryptographic error";

} // namespace

const char *
CryptoError_ToMsgString(CryptoError error)
{
   return ErrorTable_MsgString(kErrors, error, kUnknownMsg);
}

const char *
CryptoError_ToString(CryptoError error)
{
   return ErrorTable_EnglishText(CryptoError_ToMsgString(error));
}

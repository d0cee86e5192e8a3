/*
 * Stand-in for the crypto error texts until the cryptography library lands: every code
 * answers the "unknown" text, which is what callers show for codes they cannot name.
 */

#include "cryptoError.h"

namespace {

#define CRYPTO_UNKNOWN_TEXT "Unknown cryptographic error"

const char kUnknownMsg[] = "@&!*@*@(msg.crypto.crypto.unknown)" CRYPTO_UNKNOWN_TEXT;

} // namespace

const char *
CryptoError_ToMsgString(CryptoError)
{
   return kUnknownMsg;
}

const char *
CryptoError_ToString(CryptoError)
{
   return CRYPTO_UNKNOWN_TEXT;
}

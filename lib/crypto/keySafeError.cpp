/*
 * Stand-in for the key-safe error texts until the cryptography library lands.
 */

#include "keySafe.h"

namespace {

#define KEYSAFE_UNKNOWN_TEXT "Unknown KeySafe error"

const char kUnknownMsg[] = "@&!*@*@(msg.keysafe.inval)" KEYSAFE_UNKNOWN_TEXT;

} // namespace

const char *
KeySafeError_ToMsgString(KeySafeError)
{
   return kUnknownMsg;
}

const char *
KeySafeError_ToString(KeySafeError)
{
   return KEYSAFE_UNKNOWN_TEXT;
}

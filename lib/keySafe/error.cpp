/*
 * The texts of the key-safe result codes.
 */

#include "keySafe.h"

#include "errorTable.h"

namespace {

// Maps key-safe result codes to message texts, each built by joining a prefix, an id and the
// English words at compile time. Codes go through one table lookup, and the plain English form is
// derived from its result.
#define KEYSAFE_MSG(id, text) MSG_MAGIC "(msg.keysafe." id ")" text

const ErrorTableRow kErrors[] = {
   {KEYSAFE_ERROR_SUCCESS, KEYSAFE_MSG("success", "The operation completed successfully")},
   {KEYSAFE_ERROR_NOMEM, KEYSAFE_MSG("mem", "Memory exhausted")},
   {KEYSAFE_ERROR_CRYPTO_ERROR, KEYSAFE_MSG("failed", "Cryptography failed")},
   {KEYSAFE_ERROR_NEEDKEY, KEYSAFE_MSG("needKey", "Required key was not supplied")},
   {KEYSAFE_ERROR_BAD_FORMAT, KEYSAFE_MSG("badFormat", "Import data format not recognized")},
   {KEYSAFE_ERROR_UNKNOWN, KEYSAFE_MSG("unknown", "Unknown error")},
   {KEYSAFE_ERROR_LOCKED, KEYSAFE_MSG("locked", "Operation not valid on locked key safe")},
   {KEYSAFE_ERROR_EMPTY, KEYSAFE_MSG("empty", "Key safe contains no locators")},
   {KEYSAFE_ERROR_IO, KEYSAFE_MSG("io", "I/O error")},
   {KEYSAFE_ERROR_EXPORT, KEYSAFE_MSG("locator", "Key locator error")},
   {KEYSAFE_ERROR_PARAM, KEYSAFE_MSG("param", "Bad parameter")},
};

// Handed to the lookup as the fallback text; it has an id of its own, apart from the "unknown"
// row.
const char kUnknownMsg[] = KEYSAFE_MSG("inval", "Unknown KeySafe error");

} // namespace

const char *
KeySafeError_ToMsgString(KeySafeError error)
{
   return ErrorTable_MsgString(kErrors, error, kUnknownMsg);
}

const char *
KeySafeError_ToString(KeySafeError error)
{
   // Starts from the tagged message, so both forms share one table.
   return ErrorTable_EnglishText(KeySafeError_ToMsgString(error));
}

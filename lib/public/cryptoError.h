/*
 * Results of the cryptography calls and their texts.
 *
 * The cryptography library itself is not part of this build yet: the calls below answer
 * their "unknown" texts for every code until it lands (the callers stay as they are).
 */
#pragma once

#include "basicTypes.h"

/* 0 on success; the values the host support and disk libraries meet are named. */
typedef int CryptoError;

#define CRYPTO_ERROR_SUCCESS 0
#define CRYPTO_ERROR_OPERATION_FAILED 1 /* also a non-symmetric cipher, failed Base64 */
#define CRYPTO_ERROR_UNKNOWN_ALGORITHM 2 /* no cipher or keyed hash of that name */
#define CRYPTO_ERROR_NOMEM 5
#define CRYPTO_ERROR_NO_SUCH_ENTRY 10 /* an entry missing from a CryptoDict */
#define CRYPTO_ERROR_NO_CIPHERS 11 /* no cipher registered at all */

/*
 * The message-identifier text of a code (a static string, not to be freed); unknown
 * codes give "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error".
 */
const char *CryptoError_ToMsgString(CryptoError error);

/* The same text without its identifier. */
const char *CryptoError_ToString(CryptoError error);

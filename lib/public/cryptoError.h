/*
 * Results of the cryptography calls and their texts.
 */
#pragma once

#include "basicTypes.h"

/* 0 on success. */
typedef int CryptoError;

#define CRYPTO_ERROR_SUCCESS 0
#define CRYPTO_ERROR_OPERATION_FAILED 1 /* failed computation, padding, MAC, signature, Base64 */
#define CRYPTO_ERROR_UNKNOWN_ALGORITHM 2 /* no algorithm of that name, unsupported key size */
#define CRYPTO_ERROR_BAD_BUFFER_SIZE 3   /* wrong buffer or text size */
#define CRYPTO_ERROR_INVALID_OPERATION 4 /* not offered by the key's kind */
#define CRYPTO_ERROR_NOMEM 5
#define CRYPTO_ERROR_NEED_PASSWORD 6
#define CRYPTO_ERROR_BAD_PASSWORD 7
#define CRYPTO_ERROR_IOERROR 8 /* a file that cannot be read */
#define CRYPTO_ERROR_UNKNOWN_ERROR 9
#define CRYPTO_ERROR_NO_SUCH_ENTRY 10 /* an entry missing from a CryptoDict */
#define CRYPTO_ERROR_NO_CIPHERS 11 /* no cipher registered at all */
#define CRYPTO_ERROR_SELF_TEST_FAILED 12
#define CRYPTO_ERROR_INTEGRITY_FAILED 13 /* a file signature that does not check */
#define CRYPTO_ERROR_RANDOM_TEST_FAILED 14
#define CRYPTO_ERROR_LOCK_FAILED 15

/*
 * The message-identifier text of a code (a static string, not to be freed); codes above 15
 * and negative ones give "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error".
 */
const char *CryptoError_ToMsgString(CryptoError error);

/* The same text without its identifier. */
const char *CryptoError_ToString(CryptoError error);

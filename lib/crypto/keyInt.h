/*
 * The key record, for the cipher modules that keep their private state in it, and the
 * rows that the cipher modules add to the registry.
 */
#pragma once

#include <atomic>
#include <cstddef>

#include "cryptoKey.h"
#include "registryInt.h"

struct CryptoKey {
   std::atomic<int32> refCount;
   const struct CryptoCipher *cipher;
   uint8 *keyData;        /* raw key bytes, or the PEM text of an RSA key */
   size_t keyDataLength;
   void *cipherState;     /* made by the cipher's init, released by its destroy */
   uint8 hasPrivateKey;   /* RSA keys that carry their private half */
};

extern const struct CryptoCipher CryptoCipherAES128;
extern const struct CryptoCipher CryptoCipherAES192;
extern const struct CryptoCipher CryptoCipherAES256;
extern const struct CryptoCipher CryptoCipherRSA512;
extern const struct CryptoCipher CryptoCipherRSA1024;
extern const struct CryptoCipher CryptoCipherRSA2048;
extern const struct CryptoCipher CryptoCipherRSA4096;

extern const struct CryptoKeyedHash CryptoKeyedHashHMACSHA1;
extern const struct CryptoKeyedHash CryptoKeyedHashHMACSHA1_128;
extern const struct CryptoKeyedHash CryptoKeyedHashHMACSHA256;
extern const struct CryptoPass2Key CryptoPass2KeyPBKDF2;

/* Symmetric encryption with MAC, without the public-key front. */
CryptoError CryptoKeySymmetricEncryptWithMAC(struct CryptoKey *key,
                                             const struct CryptoKeyedHash *keyedHash,
                                             const uint8 *data, size_t length, uint8 **out,
                                             size_t *outLength);

/*
 * The first step of CryptoKey_Import: a key text, or a wrapped text holding one. 6 for a
 * wrapped text without password (logged), 7 for a wrong one, 2 for a text of another type.
 */
CryptoError ImportEncryptedKey(const char *text, size_t length, const char *password,
                               struct CryptoKey **key);

/* The shared malloc'ed copy with cleanup: frees after OPENSSL_cleanse. */
void CryptoFreeSecret(void *buffer, size_t length);

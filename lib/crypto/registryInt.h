/*
 * The descriptor records behind the registries (cryptoRegistry.h), for the modules that
 * define algorithms. Every slot may be NULL unless its registry says otherwise; callers
 * tell entries apart by the descriptor's address, never by its name.
 */
#pragma once

#include <cstddef>
#include <cstring>

#include "cryptoRegistry.h"

struct CryptoKey;

struct CryptoCipher {
   const char *name;
   int kind;       /* CRYPTO_CIPHER_* */
   int blockSize;  /* bytes; -1 for public-key ciphers */
   int keySize;    /* bytes; -1 for public-key ciphers */
   CryptoError (*init)(struct CryptoKey *key);
   CryptoError (*generate)(const struct CryptoCipher *cipher, uint8 **keyBytes,
                           size_t *keyLength);
   CryptoError (*getPublicKeyData)(struct CryptoKey *key, uint8 **bytes, size_t *length);
   void (*destroy)(struct CryptoKey *key);
   void (*encryptBlock)(struct CryptoKey *key, const uint8 *in, uint8 *out);
   void (*decryptBlock)(struct CryptoKey *key, const uint8 *in, uint8 *out);
   CryptoError (*publicEncrypt)(struct CryptoKey *key, const uint8 *in, size_t inLength,
                                uint8 **out, size_t *outLength);
   CryptoError (*privateDecrypt)(struct CryptoKey *key, const uint8 *in, size_t *inLength,
                                 uint8 **out, size_t *outLength);
   CryptoError (*sign)(struct CryptoKey *key, const struct CryptoHash *hash,
                       const uint8 *digest, size_t digestLength, uint8 **signature,
                       size_t *signatureLength);
   CryptoError (*verify)(struct CryptoKey *key, const struct CryptoHash *hash,
                         const uint8 *digest, size_t digestLength, const uint8 *signature,
                         size_t signatureLength);
   CryptoError (*import)(const char *text, size_t length, const char *password,
                         struct CryptoKey **key);
   CryptoError (*exportKey)(struct CryptoKey *key, const char *password, char **text,
                            size_t *length);
   void (*cbcEncrypt)(struct CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                      size_t blockCount);
   void (*cbcDecrypt)(struct CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                      size_t blockCount);
   void (*ctr)(struct CryptoKey *key, uint64 byteOffset, const uint8 *in, uint8 *out,
               size_t length);
};

struct CryptoHash {
   const char *name;
   size_t blockSize;
   size_t outputSize;
   /* Allocates and initialises state->context. */
   CryptoError (*init)(struct CryptoHashState *state);
   void (*update)(struct CryptoHashState *state, const uint8 *data, size_t length);
   /* Writes the digest when out is not NULL; always wipes and frees the context. */
   void (*final)(struct CryptoHashState *state, uint8 *out);
};

struct CryptoHashState {
   const struct CryptoHash *hash;
   void *context;
};

struct CryptoKeyedHash {
   const char *name;
   size_t outputSize;
   CryptoError (*init)(struct CryptoKeyedHashState *state, const uint8 *key, size_t keyLength);
   void (*update)(struct CryptoKeyedHashState *state, const uint8 *data, size_t length);
   /* Writes the result when out is not NULL; always releases the context. */
   CryptoError (*final)(struct CryptoKeyedHashState *state, uint8 *out);
};

struct CryptoKeyedHashState {
   const struct CryptoKeyedHash *keyedHash;
   void *context;
};

struct CryptoPass2Key {
   const char *name;
   CryptoError (*compute)(const struct CryptoPass2Key *pass2key, uint32 rounds,
                          const uint8 *password, size_t passwordLength, const uint8 *salt,
                          size_t saltLength, uint8 *out, size_t outLength);
};

/*
 * The registries: NULL-ended lists in search order. The cipher, keyed-hash and
 * password-to-key lists are filled by the modules that bring their operations.
 */
extern const struct CryptoCipher *const CryptoCipherRegistry[];
extern const struct CryptoHash *const CryptoHashRegistry[];
extern const struct CryptoKeyedHash *const CryptoKeyedHashRegistry[];
extern const struct CryptoPass2Key *const CryptoPass2KeyRegistry[];

/* The entry of list named exactly name, or NULL. */
template <typename T>
const T *
CryptoRegistryFind(const T *const *list, const char *name)
{
   for (; *list != NULL; list++) {
      if (strcmp((*list)->name, name) == 0) {
         return *list;
      }
   }
   return NULL;
}

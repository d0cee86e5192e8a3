/*
 * Scope holders for what the cryptography library hands out: buffers and texts that may hold
 * key material or plain text (wiped, then freed), dictionaries and key references.
 */
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "basicTypes.h"
#include "cryptoDict.h"
#include "cryptoKey.h"

/* Wipes and frees; NULL is allowed. */
inline void
SecretFree(void *buffer, size_t length)
{
   if (buffer != NULL) {
      OPENSSL_cleanse(buffer, length);
      free(buffer);
   }
}

/* A heap buffer that is wiped and freed when it goes. */
struct WipedBuffer {
   uint8 *data = NULL;
   size_t length = 0;
   WipedBuffer() = default;
   WipedBuffer(const WipedBuffer &) = delete;
   WipedBuffer &operator=(const WipedBuffer &) = delete;
   ~WipedBuffer() { SecretFree(data, length); }
   char *text() const { return (char *)data; }
};

/* A heap text that is wiped over its length and freed when it goes. */
struct WipedText {
   char *text = NULL;
   size_t length = 0;   /* 0: the string length */
   WipedText() = default;
   WipedText(const WipedText &) = delete;
   WipedText &operator=(const WipedText &) = delete;
   ~WipedText()
   {
      if (text != NULL) {
         SecretFree(text, length != 0 ? length : strlen(text));
      }
   }
};

/* A crypto dictionary freed when it goes. */
struct DictHolder {
   struct CryptoDict *dict = NULL;
   DictHolder() = default;
   DictHolder(const DictHolder &) = delete;
   DictHolder &operator=(const DictHolder &) = delete;
   ~DictHolder() { CryptoDict_Free(dict); }
};

/* A key reference released when it goes. */
struct KeyHolder {
   struct CryptoKey *key = NULL;
   KeyHolder() = default;
   KeyHolder(const KeyHolder &) = delete;
   KeyHolder &operator=(const KeyHolder &) = delete;
   ~KeyHolder() { CryptoKey_Free(key); }
   struct CryptoKey *release()
   {
      struct CryptoKey *k = key;
      key = NULL;
      return k;
   }
};

/*
 * Owners and small makers for the key-locator and user-ring tests.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "keyLocator/keyLocator.h"

namespace locator_test {

struct LocatorFree {
   void operator()(KeyLocator *l) const { KeyLocator_Free(l); }
};
struct KeyFree {
   void operator()(CryptoKey *k) const { CryptoKey_Free(k); }
};
using Locator = std::unique_ptr<KeyLocator, LocatorFree>;
using Key = std::unique_ptr<CryptoKey, KeyFree>;

/* An AES-128 key of sixteen copies of the byte. */
inline Key
AesKey(uint8 fill)
{
   const CryptoCipher *aes;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   std::vector<uint8> bytes(16, fill);
   CryptoKey *key = NULL;
   EXPECT_EQ(CryptoKey_Create(aes, bytes.data(), bytes.size(), &key), 0);
   return Key(key);
}

inline std::vector<uint8>
KeyBytes(const CryptoKey *key)
{
   const uint8 *bytes;
   size_t length;
   CryptoKey_GetKeyData(key, &bytes, &length);
   return std::vector<uint8>(bytes, bytes + length);
}

inline std::string
ToUrl(const KeyLocator *l)
{
   char *text = NULL;
   EXPECT_EQ(KeyLocator_ToUrl(l, &text), KEYLOCATOR_SUCCESS);
   std::string s = text != NULL ? text : "";
   free(text);
   return s;
}

/* The reader's code; the locator when it parsed. */
inline KeyLocatorError
Parse(const std::string &text, Locator *out)
{
   KeyLocator *l = (KeyLocator *)1;
   KeyLocatorError err = KeyLocator_FromUrl(text.c_str(), &l);
   if (err != KEYLOCATOR_SUCCESS) {
      EXPECT_EQ(l, nullptr);
   }
   out->reset(l);
   return err;
}

inline Locator
RawKey(CryptoKey *key)
{
   KeyLocator *l = NULL;
   EXPECT_EQ(KeyLocator_CreateRawKey(key, &l), KEYLOCATOR_SUCCESS);
   return Locator(l);
}

/* A heap reply of the text, as a callback hands it over. */
inline void
Answer(const std::string &text, size_t length, uint8 **reply, size_t *replyLength)
{
   *reply = (uint8 *)malloc(text.size() + 1);
   memcpy(*reply, text.c_str(), text.size() + 1);
   *replyLength = length;
}

}  // namespace locator_test

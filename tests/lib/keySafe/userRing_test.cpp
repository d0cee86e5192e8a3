/*
 * User rings: adders, passwords, phrase seals, clones and the export text.
 */
#include <gtest/gtest.h>

#include <string>

#include "keySafe/userRingOps.h"
#include "../keyLocator/keyLocatorTestUtil.h"

namespace {

using namespace locator_test;

struct RingFree {
   void operator()(UserRing *r) const { UserRing_Destroy(r); }
};
using Ring = std::unique_ptr<UserRing, RingFree>;

Ring
NewRing()
{
   UserRing *r;
   EXPECT_EQ(UserRing_Create(&r), 0);
   return Ring(r);
}

std::string
Export(const UserRing *ring, Bool passwords)
{
   char *text;
   size_t length;
   EXPECT_EQ(UserRing_Export(ring, passwords, &text, &length), 0);
   std::string s(text, length);
   free(text);
   return s;
}

KeySafeError
Import(const std::string &text, Ring *out)
{
   UserRing *r = (UserRing *)1;
   KeySafeError err = UserRing_Import(text.c_str(), text.size(), &r);
   out->reset(r);
   return err;
}

/* A pair sealed under the key of a fresh phrase derived from the password. */
Locator
PhraseSeal(const char *password)
{
   KeyLocator *phrase, *pair;
   EXPECT_EQ(KeyLocator_CreatePhrase(&phrase), 0);
   Locator owned(phrase);
   CryptoKey *key;
   EXPECT_EQ(KeyLocator_UnlockKey(NULL, phrase, FALSE, UserRing_PasswordCallback,
                                  (void *)password, &key), 0);
   EXPECT_EQ(KeyLocator_CreatePair(phrase, key, (const uint8 *)"sealed", 6, &pair), 0);
   CryptoKey_Free(key);
   return Locator(pair);
}

KeySafeError
OpenSeal(const UserRing *ring, const KeyLocator *pair)
{
   uint8 *data;
   size_t size;
   KeySafeError err = UserRing_UnlockPhrasePair(NULL, pair, UserRing_GetEntry(ring, 0), &data, &size);
   if (err == 0) {
      EXPECT_EQ(std::string((char *)data, size), "sealed");
   }
   free(data);
   return err;
}

TEST(UserRing, EmptyRingExport)
{
   Ring ring = NewRing();
   EXPECT_EQ(Export(ring.get(), TRUE), "numkeys=0");
   Ring back;
   ASSERT_EQ(Import("numkeys=0", &back), 0);
   EXPECT_TRUE(UserRing_IsEmpty(back.get()));
}

TEST(UserRing, GetPasswordNeedsExactlyOneEntry)
{
   Key aes = AesKey(1);
   struct Case {
      int passwords, keys;
      KeySafeError err;
      const char *password;
   } cases[] = {{1, 0, 0, "pw"}, {0, 1, 0, NULL}, {0, 0, 10, NULL}, {1, 1, 10, NULL}};
   for (const Case &c : cases) {
      Ring ring = NewRing();
      for (int i = 0; i < c.passwords; i++) {
         ASSERT_EQ(UserRing_AddPassword(ring.get(), "pw"), 0);
      }
      for (int i = 0; i < c.keys; i++) {
         ASSERT_EQ(UserRing_AddKey(ring.get(), aes.get()), 0);
      }
      char *password = (char *)1;
      EXPECT_EQ(UserRing_GetPassword(ring.get(), &password), c.err);
      EXPECT_EQ(password == NULL ? std::string("-") : std::string(password),
                c.password == NULL ? "-" : c.password);
      free(password);
   }
}

TEST(UserRing, KeysAndIndexes)
{
   Key aes = AesKey(2);
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddKey(ring.get(), aes.get()), 0);
   CryptoKey *key;
   EXPECT_EQ(UserRing_GetKey(ring.get(), -1, &key), KEYSAFE_ERROR_PARAM);
   EXPECT_EQ(UserRing_GetKey(ring.get(), 1, &key), KEYSAFE_ERROR_PARAM);
   ASSERT_EQ(UserRing_GetKey(ring.get(), 0, &key), 0);
   EXPECT_EQ(key, aes.get());
   CryptoKey_Free(key);
   std::string text = Export(ring.get(), TRUE);
   Ring back;
   ASSERT_EQ(Import(text, &back), 0);
   ASSERT_EQ(UserRing_GetKey(back.get(), 0, &key), 0);
   EXPECT_EQ(KeyBytes(key), KeyBytes(aes.get()));
   CryptoKey_Free(key);
}

TEST(UserRing, PasswordEntriesOpenPhraseSealsOfOtherSalts)
{
   Locator seal = PhraseSeal("open sesame");
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddPassword(ring.get(), "open sesame"), 0);
   EXPECT_EQ(OpenSeal(ring.get(), seal.get()), 0);
   Ring wrong = NewRing();
   ASSERT_EQ(UserRing_AddPassword(wrong.get(), "open sesame?"), 0);
   EXPECT_EQ(OpenSeal(wrong.get(), seal.get()), KEYSAFE_ERROR_EXPORT);

   Ring withPasswords, without, clone;
   ASSERT_EQ(Import(Export(ring.get(), TRUE), &withPasswords), 0);
   EXPECT_EQ(OpenSeal(withPasswords.get(), seal.get()), 0);
   ASSERT_EQ(Import(Export(ring.get(), FALSE), &without), 0);
   EXPECT_EQ(OpenSeal(without.get(), seal.get()), KEYSAFE_ERROR_NEEDKEY);
   UserRing *c;
   ASSERT_EQ(UserRing_Clone(ring.get(), &c), 0);
   clone.reset(c);
   EXPECT_EQ(UserRing_GetCount(c), 1u);
   EXPECT_EQ(OpenSeal(c, seal.get()), KEYSAFE_ERROR_NEEDKEY);
}

TEST(UserRing, RoleKeyLandsInTheCache)
{
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_CreateState(NULL, NULL, &state));
   ASSERT_TRUE(KeyLocator_EnableCache(state));
   Key aes = AesKey(3);
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddKeyWithRole(ring.get(), aes.get(), state), 0);
   Ring back;
   std::string text = Export(ring.get(), FALSE);
   ASSERT_EQ(Import(text, &back), 0);
   ASSERT_EQ(UserRing_GetCount(back.get()), 1u);
   char *cache;
   size_t length;
   ASSERT_EQ(KeyLocator_ExportCache(state, &cache, &length), 0);
   EXPECT_EQ(strncmp(cache, "size=1:", 7), 0);
   free(cache);
   KeyLocator_DestroyState(state);
}

}  // namespace

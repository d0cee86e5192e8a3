/*
 * Turning locators into keys through callbacks, opening pairs, and the key cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cryptoDict.h"
#include "keyLocatorTestUtil.h"

namespace {

using namespace locator_test;

/* A scripted callback: answers each record with the next text, counting the calls. */
struct Script {
   // An empty vector makes Scripted refuse every call. When there are more calls than entries, the
   // last entry is repeated.
   std::vector<std::string> answers;    /* "" declines */
   // May be shorter than answers: an index with no entry here counts as -1. Other values let a
   // reply claim a length that differs from its text.
   std::vector<long> lengths;           /* -1: the text's own length */
   std::atomic<int> calls{0};
};

Bool
Scripted(KeyLocatorState *, void *data, const KeyLocatorRecord *, uint8 **reply,
         size_t *replyLength)
{
   Script *s = (Script *)data;
   // The post-increment gives the first call index 0. It runs before the empty check, so refused
   // calls are counted too.
   size_t i = (size_t)s->calls++;
   if (s->answers.empty()) {
      return FALSE;
   }
   // Staying on the last answer lets a single entry serve any number of calls, which the endless
   // indirection test needs. The empty check must come first, since size() - 1 would wrap around
   // for an empty vector.
   if (i >= s->answers.size()) {
      i = s->answers.size() - 1;
   }
   long length = i < s->lengths.size() ? s->lengths[i] : -1;
   // Answer allocates and copies the whole text plus its NUL whatever length is reported, so a
   // claimed length of size() + 1 still lies inside the buffer.
   Answer(s->answers[i], length < 0 ? s->answers[i].size() : (size_t)length, reply,
          replyLength);
   return TRUE;
}

/* Takes the out-pointer's address: its value is read only after the call made it. */
Locator
Make(KeyLocatorError err, KeyLocator *const *l)
{
   EXPECT_EQ(err, KEYLOCATOR_SUCCESS);
   return Locator(*l);
}

Locator
Role()
{
   KeyLocator *l = NULL;
   KeyLocatorError err = KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &l);
   return Make(err, &l);
}

KeyLocatorError
Unlock(KeyLocatorState *state, const KeyLocator *l, Script *script, Key *key)
{
   // The odd start value shows whether the call writes its result. Were a failure to leave it
   // untouched, key would own address 1, and the nullptr checks after failed unlocks would not
   // hold.
   CryptoKey *k = (CryptoKey *)1;
   // Without a script the callback is NULL, so a key can come only from the locator itself, the
   // cache or the callback stored in the state.
   KeyLocatorError err = KeyLocator_UnlockKey(state, l, TRUE, script != NULL ? Scripted : NULL,
                                              script, &k);
   key->reset(k);
   return err;
}

struct StateFree {
   void operator()(KeyLocatorState *s) const { KeyLocator_DestroyState(s); }
};
using State = std::unique_ptr<KeyLocatorState, StateFree>;

State
CachedState()
{
   // The state gets no callback of its own, so when Unlock is given no script either, a successful
   // unlock of a role locator must have come from the cache.
   KeyLocatorState *s;
   EXPECT_TRUE(KeyLocator_CreateState(NULL, NULL, &s));
   EXPECT_TRUE(KeyLocator_EnableCache(s));
   return State(s);
}

TEST(KeyLocatorUnlock, DirectLocators)
{
   Key aes = AesKey(1);
   Locator raw = RawKey(aes.get());
   Key key;
   ASSERT_EQ(Unlock(NULL, raw.get(), NULL, &key), KEYLOCATOR_SUCCESS);
   // The same object is expected back, not an equal one, while aes and key each free it.
   // CryptoKey_Free therefore has to drop one reference per holder.
   EXPECT_EQ(key.get(), aes.get());

   KeyLocator *l;
   Locator null = Make(KeyLocator_CreateNull(&l), &l);
   // Key still holds the AES key from the step above, so the nullptr below shows that a failed
   // unlock replaces the earlier result.
   EXPECT_EQ(Unlock(NULL, null.get(), NULL, &key), KEYLOCATOR_ERROR_WRONG_TYPE);
   EXPECT_EQ(key, nullptr);

   Locator role = Role();
   EXPECT_EQ(Unlock(NULL, role.get(), NULL, &key), KEYLOCATOR_ERROR_NO_CALLBACK);
   KeyLocatorState *bare;
   ASSERT_TRUE(KeyLocator_CreateState(NULL, NULL, &bare));
   State owned(bare);
   // A state that has no callback gives the same error as no state at all.
   EXPECT_EQ(Unlock(bare, role.get(), NULL, &key), KEYLOCATOR_ERROR_NO_CALLBACK);
}

TEST(KeyLocatorUnlock, RoleRepliesMustBeExactLocatorTexts)
{
   Key aes = AesKey(2);
   Locator raw = RawKey(aes.get());
   std::string text = ToUrl(raw.get());
   // The length -1 reports the text's real size and is accepted. One more counts the NUL that
   // Answer copied, and the reader refuses it as an extra character. Zero claims an empty reply
   // although the buffer is filled.
   struct Case {
      long length;
      KeyLocatorError err;
   } cases[] = {
      {-1, KEYLOCATOR_SUCCESS},
      {(long)text.size() + 1, KEYLOCATOR_ERROR_BAD_FORMAT},
      {0, KEYLOCATOR_ERROR_BAD_FORMAT},
   };
   Locator role = Role();
   for (const Case &c : cases) {
      Script script;
      script.answers = {text};
      script.lengths = {c.length};
      Key key;
      EXPECT_EQ(Unlock(NULL, role.get(), &script, &key), c.err) << c.length;
      if (c.err == KEYLOCATOR_SUCCESS) {
         // The key was rebuilt from the reply text, so its bytes are compared and not its address.
         EXPECT_EQ(KeyBytes(key.get()), KeyBytes(aes.get()));
      }
   }
   // With no answers the callback returns FALSE, which comes back as FAILED and not as
   // NO_CALLBACK.
   Script declines;
   Key key;
   EXPECT_EQ(Unlock(NULL, role.get(), &declines, &key), KEYLOCATOR_ERROR_FAILED);
}

TEST(KeyLocatorUnlock, LdapAnsweredWithAPhraseAsksTwiceAndDerives)
{
   KeyLocator *l;
   Locator ldap = Make(KeyLocator_CreateLdap(NULL, "dc=x", 389, FALSE, "uid=y", &l), &l);
   Locator phrase = Make(KeyLocator_CreatePhrase(&l), &l);
   Script script;
   // The first reply is a locator text that turns the LDAP question into a phrase question. The
   // second reply is the passphrase itself, from which the key is derived.
   script.answers = {ToUrl(phrase.get()), "secret"};
   Key key;
   ASSERT_EQ(Unlock(NULL, ldap.get(), &script, &key), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(script.calls, 2);

   // The phrase locator still holds the parameters that went out in its text, so the test can read
   // the same salt and derive the expected key separately.
   const KeyLocatorPhrase *p = (const KeyLocatorPhrase *)KeyLocator_GetRecord(phrase.get());
   CryptoDict *dict;
   ASSERT_EQ(CryptoDict_Read((const char *)p->params, p->paramsLength, &dict), 0);
   uint8 *salt;
   size_t saltLength;
   ASSERT_EQ(CryptoDict_GetBase64(dict, "salt", &salt, &saltLength), 0);
   EXPECT_EQ(saltLength, 16u);
   CryptoDict_Free(dict);
   const CryptoPass2Key *pbkdf2;
   const CryptoCipher *aes;
   ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2), 0);
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   CryptoKey *expected;
   // The 1000 rounds and the cipher must match what a new phrase locator writes in its parameters.
   // The 6 covers "secret" without its NUL, so a terminator must not enter the derivation.
   ASSERT_EQ(CryptoPass2Key_MakeKey(pbkdf2, aes, 1000, (const uint8 *)"secret", 6, &salt,
                                    &saltLength, &expected),
             0);
   EXPECT_EQ(KeyBytes(key.get()), KeyBytes(expected));
   CryptoKey_Free(expected);
   free(salt);
}

TEST(KeyLocatorUnlock, HostilePhraseParametersAreRefused)
{
   // The entries give a cipher that is not symmetric, a round count above the signed 32-bit
   // maximum of 2147483647, a count of zero, no salt, and a derivation name that is not accepted.
   struct Case {
      const char *params;
   } cases[] = {
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=RSA-1024:rounds=1000:salt=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"},
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=4000000000:salt=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"},
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=0:salt=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"},
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000"},
      {"pass2key=MD5:cipher=AES-128:rounds=1000:salt=AAAA"},
   };
   for (const Case &c : cases) {
      std::string escaped;
      for (const char *q = c.params; *q != '\0'; q++) {
         char buf[4];
         // The percent signs already in the parameters are escaped again: "%3d" becomes "%253d".
         // The locator reader removes one layer and leaves "%3d" for the dictionary reader.
         snprintf(buf, sizeof buf, isalnum((unsigned char)*q) ? "%c" : "%%%02x", *q);
         escaped += buf;
      }
      Locator phrase;
      // The text must parse, because the locator reader does not judge the parameters. They are
      // refused only when the key is unlocked.
      ASSERT_EQ(Parse("torvan:key/phrase/x/" + escaped, &phrase), KEYLOCATOR_SUCCESS);
      Script script;
      script.answers = {"pw"};
      Key key;
      EXPECT_EQ(Unlock(NULL, phrase.get(), &script, &key), KEYLOCATOR_ERROR_CRYPTO) << c.params;
   }
}

TEST(KeyLocatorUnlock, EndlessIndirectionStops)
{
   Locator role = Role();
   Script script;
   // The reply names the very locator being unlocked, so each answer raises the same question
   // again. Only the step limit ends the loop, after exactly KEYLOCATOR_MAX_STEPS calls.
   script.answers = {ToUrl(role.get())};
   Key key;
   EXPECT_EQ(Unlock(NULL, role.get(), &script, &key), KEYLOCATOR_ERROR_FAILED);
   EXPECT_EQ(script.calls, KEYLOCATOR_MAX_STEPS);
}

TEST(KeyLocatorUnlock, PairOpensOnlyWithItsKey)
{
   Key right = AesKey(3), wrong = AesKey(4);
   Locator role = Role();
   KeyLocator *l;
   Locator pair = Make(KeyLocator_CreatePair(role.get(), right.get(), (const uint8 *)"abc", 3, &l), &l);
   // Values other than null and zero show that a failed open resets both outputs.
   uint8 *data = (uint8 *)1;
   size_t size = 9;
   EXPECT_EQ(KeyLocator_OpenPair(NULL, pair.get(), wrong.get(), TRUE, &data, &size),
             KEYLOCATOR_ERROR_CRYPTO);
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(size, 0u);

   State state = CachedState();
   // Opening the pair with the right key also stores that key in the cache under the role locator,
   // which the unlock at the end of the test depends on.
   ASSERT_EQ(KeyLocator_OpenPair(state.get(), pair.get(), right.get(), TRUE, &data, &size), 0);
   // One byte past the reported size is read on purpose: size is 3, and the fourth byte must be a
   // NUL that the size does not count.
   EXPECT_EQ(std::string((char *)data, size + 1), std::string("abc", 4));
   free(data);
   Key cached;
   EXPECT_EQ(Unlock(state.get(), role.get(), NULL, &cached), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(cached.get(), right.get());
}

TEST(KeyLocatorCache, CopiesAndOtherCaseIdsHit)
{
   State state = CachedState();
   Key aes = AesKey(5);
   Locator role;
   ASSERT_EQ(Parse("torvan:key/role/AbCd/server", &role), 0);
   Script script;
   script.answers = {ToUrl(RawKey(aes.get()).get())};
   Key key;
   ASSERT_EQ(Unlock(state.get(), role.get(), &script, &key), 0);
   EXPECT_EQ(script.calls, 1);

   KeyLocator *copy;
   ASSERT_EQ(KeyLocator_Copy(role.get(), &copy), 0);
   Locator ownedCopy(copy);
   Locator otherCase;
   ASSERT_EQ(Parse("torvan:key/role/aBcD/server", &otherCase), 0);
   // A copy and a locator whose id differs only in letter case must find the entry made for the
   // first one. The call count staying at 1 proves that the callback was not asked again.
   for (const KeyLocator *l : {role.get(), copy, otherCase.get()}) {
      ASSERT_EQ(Unlock(state.get(), l, &script, &key), 0);
      EXPECT_EQ(KeyBytes(key.get()), KeyBytes(aes.get()));
   }
   EXPECT_EQ(script.calls, 1);
}

/* Fills the cache with keys of the given ids through the role callback. */
void
Fill(KeyLocatorState *state, int from, int to)
{
   // The range excludes its upper end, and each key is filled with its own id number so that tests
   // can tell keys apart. A failed ASSERT leaves only this helper, and the calling test goes on.
   for (int i = from; i < to; i++) {
      Locator role;
      ASSERT_EQ(Parse("torvan:key/role/id" + std::to_string(i) + "/server", &role), 0);
      Key aes = AesKey((uint8)i);
      Script script;
      script.answers = {ToUrl(RawKey(aes.get()).get())};
      Key key;
      ASSERT_EQ(Unlock(state, role.get(), &script, &key), 0);
   }
}

/* The cached key of an id, without any callback. */
Key
Cached(KeyLocatorState *state, int i)
{
   Locator role;
   EXPECT_EQ(Parse("torvan:key/role/id" + std::to_string(i) + "/server", &role), 0);
   // An empty script declines, so an id that is not cached ends in a null key. The error code is
   // ignored because callers look only at the key.
   Script none;
   Key key;
   Unlock(state, role.get(), &none, &key);
   return key;
}

TEST(KeyLocatorCache, EvictionDuplicatesAndDisabling)
{
   State state = CachedState();
   // The cache holds 50 entries, so the 51st key, id50, pushes out id0, while id1 and id50 stay.
   Fill(state.get(), 0, 51);
   EXPECT_EQ(Cached(state.get(), 0), nullptr);
   EXPECT_NE(Cached(state.get(), 1), nullptr);
   EXPECT_NE(Cached(state.get(), 50), nullptr);

   // A duplicate keeps the old key; a disabled cache refuses and hides its entries.
   Key other = AesKey(200);
   Locator role;
   // ID7 matches the cached id7 because ids ignore case. Opening the pair below therefore offers a
   // second key for an entry that exists.
   ASSERT_EQ(Parse("torvan:key/role/ID7/server", &role), 0);
   Key key = Cached(state.get(), 7);
   uint8 *data;
   size_t size;
   KeyLocator *l;
   Locator pair = Make(KeyLocator_CreatePair(role.get(), other.get(), (const uint8 *)"x", 1, &l), &l);
   ASSERT_EQ(KeyLocator_OpenPair(state.get(), pair.get(), other.get(), TRUE, &data, &size), 0);
   free(data);
   EXPECT_EQ(Cached(state.get(), 7).get(), key.get());

   ASSERT_TRUE(KeyLocator_DisableCache(state.get()));
   EXPECT_EQ(Cached(state.get(), 7), nullptr);
   char *text;
   size_t length;
   EXPECT_EQ(KeyLocator_ExportCache(state.get(), &text, &length), KEYLOCATOR_ERROR_CACHE_DISABLED);
   EXPECT_EQ(KeyLocator_ImportCache(state.get(), "size=0", 6), KEYLOCATOR_ERROR_CACHE_DISABLED);
   // Clearing a disabled cache has no effect: after it is enabled again, id7 still gives the same
   // key object. The same call on the enabled cache empties it.
   KeyLocator_ClearCache(state.get());
   ASSERT_TRUE(KeyLocator_EnableCache(state.get()));
   EXPECT_EQ(Cached(state.get(), 7).get(), key.get());
   KeyLocator_ClearCache(state.get());
   EXPECT_EQ(Cached(state.get(), 7), nullptr);
}

TEST(KeyLocatorCache, DisabledEntriesAreReleasedWithTheState)
{
   // Under the leak checker: the entries of a disabled cache must not outlive the state.
   State state = CachedState();
   Fill(state.get(), 0, 3);
   ASSERT_TRUE(KeyLocator_DisableCache(state.get()));
}

TEST(KeyLocatorCache, ExportAndImport)
{
   State state = CachedState();
   char *text;
   size_t length;
   ASSERT_EQ(KeyLocator_ExportCache(state.get(), &text, &length), 0);
   EXPECT_STREQ(text, "size=0");
   // The length counts the closing NUL: six characters plus one.
   EXPECT_EQ(length, 7u);
   free(text);

   Fill(state.get(), 0, 50);
   ASSERT_EQ(KeyLocator_ExportCache(state.get(), &text, &length), 0);
   // The NUL is dropped here because the import is given the length of the text alone.
   std::string exported(text, length - 1);
   free(text);

   State other = CachedState();
   ASSERT_EQ(KeyLocator_ImportCache(other.get(), exported.c_str(), exported.size()), 0);
   for (int i = 0; i < 50; i++) {
      Key key = Cached(other.get(), i);
      ASSERT_NE(key, nullptr) << i;
      EXPECT_EQ(KeyBytes(key.get()), KeyBytes(AesKey((uint8)i).get()));
   }
   // Index 0 was the newest when written; read back, the highest index is newest, so one
   // more key evicts the entry written as index 49: the first one filled.
   Fill(other.get(), 50, 51);
   EXPECT_NE(Cached(other.get(), 0), nullptr);
   // The key id49 was filled last, so it is written as index 0, read first and becomes the oldest
   // entry of the new cache. The loop above looked it up last, and it still goes first, so a
   // lookup does not renew an entry's age.
   EXPECT_EQ(Cached(other.get(), 49), nullptr);

   // One entry more than the limit is refused, and the failed import also drops what the cache
   // held before, as the missing id1 shows.
   EXPECT_EQ(KeyLocator_ImportCache(other.get(), "size=51", 7), KEYLOCATOR_ERROR_BAD_CACHE_DATA);
   EXPECT_EQ(Cached(other.get(), 1), nullptr);
   std::string missing = exported;
   // The replacement has the same ten characters in length, so only the field name of entry 1 is
   // lost. Entry 0 still reads correctly before the import fails.
   missing.replace(missing.find("uniqueId1="), 10, "uniqueIdX=");
   Fill(other.get(), 0, 2);
   EXPECT_EQ(KeyLocator_ImportCache(other.get(), missing.c_str(), missing.size()),
             KEYLOCATOR_ERROR_BAD_CACHE_DATA);
   EXPECT_EQ(Cached(other.get(), 0), nullptr);
   // The key id49 is entry 0 of the damaged text, so entries read before the failure must not
   // remain either.
   EXPECT_EQ(Cached(other.get(), 49), nullptr);
   EXPECT_EQ(KeyLocator_ImportCache(other.get(), "size=0", 6), 0);
   EXPECT_EQ(KeyLocator_ImportCache(other.get(), "nothing=1", 9), KEYLOCATOR_ERROR_CRYPTO);
}

Bool
RoleAnswer(KeyLocatorState *, void *data, const KeyLocatorRecord *, uint8 **reply,
           size_t *replyLength)
{
   // The string is only read, so threads can share it without a lock. It must outlive the state
   // that holds its address.
   const std::string *text = (const std::string *)data;
   Answer(*text, text->size(), reply, replyLength);
   return TRUE;
}

TEST(KeyLocatorCache, ThreadsShareOneState)
{
   Key aes = AesKey(6);
   std::string answer = ToUrl(RawKey(aes.get()).get());
   KeyLocatorState *s;
   ASSERT_TRUE(KeyLocator_CreateState(RoleAnswer, &answer, &s));
   State state(s);
   ASSERT_TRUE(KeyLocator_EnableCache(s));
   std::vector<std::thread> threads;
   std::atomic<int> failures{0};
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 40; i++) {
            KeyLocator *role;
            // The 320 unlocks use 60 different ids, more than the 50 the cache holds, so entries
            // are evicted while other threads look them up. Neighbouring threads overlap: thread 1
            // covers 40 to 59 and then 0 to 19.
            std::string text = "torvan:key/role/t" + std::to_string((t * 40 + i) % 60) + "/server";
            if (KeyLocator_FromUrl(text.c_str(), &role) != 0) {
               failures++;
               continue;
            }
            CryptoKey *key;
            if (KeyLocator_UnlockKey(s, role, TRUE, NULL, NULL, &key) != 0) {
               failures++;
            }
            // This also runs after a failed unlock, so it relies on the call having set key to
            // NULL.
            CryptoKey_Free(key);
            KeyLocator_Free(role);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(failures, 0);
   char *text;
   size_t length;
   ASSERT_EQ(KeyLocator_ExportCache(s, &text, &length), 0);
   EXPECT_EQ(strncmp(text, "size=50:", 8), 0);
   free(text);
}

}  // namespace

namespace {

/* A caller that holds the state's lock keeps every cache operation of other threads waiting. */
TEST(KeyLocatorState, HeldLockKeepsOtherThreadsWaiting)
{
   State state = CachedState();
   Fill(state.get(), 0, 2);
   ASSERT_TRUE(KeyLocator_LockState(state.get()));
   std::atomic<bool> exported{false};
   std::string text;
   std::thread other([&] {
      char *t = NULL;
      size_t length = 0;
      EXPECT_EQ(KeyLocator_ExportCache(state.get(), &t, &length), 0);
      text = t != NULL ? t : "";
      free(t);
      Key key = Cached(state.get(), 1);   /* a lookup takes the lock as well */
      EXPECT_NE(key, nullptr);
      // Set last, so a false value means that the thread has not finished both cache operations.
      exported = true;
   });
   // The pause gives the thread time to reach the lock. A thread that starts late leaves the flag
   // false as well, so slow machines cannot make the check fail.
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_FALSE(exported);
   // The lock must be given back before the join, or both threads would wait for each other.
   ASSERT_TRUE(KeyLocator_UnlockState(state.get()));
   other.join();
   EXPECT_TRUE(exported);
   EXPECT_EQ(text.substr(0, 7), "size=2:");

   // Taken and given back again, the state works as before.
   ASSERT_TRUE(KeyLocator_LockState(state.get()));
   ASSERT_TRUE(KeyLocator_UnlockState(state.get()));
   EXPECT_NE(Cached(state.get(), 0), nullptr);
}

TEST(KeyLocatorStateDeath, UnlockWithoutTheLockIsABrokenInvariant)
{
   State state = CachedState();
   // The statement runs in a child process, so the abort does not end the test run. The pattern
   // accepts any number after the file name, so edits to that file do not break it.
   EXPECT_DEATH(KeyLocator_UnlockState(state.get()), "ASSERT lib/keyLocator/keyLocator:[0-9]+");
}

}  // namespace

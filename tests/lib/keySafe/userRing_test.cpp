/*
 * User rings: adders, passwords, phrase seals, clones and the export text.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "keySafe/userRingOps.h"
#include "preference.h"
#include "support/scratchFolder.h"
#include "../keyLocator/keyLocatorTestUtil.h"

// Checks what user rings keep and pass on when entries go through export, import, clone and merge.
// Whether a password entry still works is judged by opening a seal made under another phrase. The
// dictionary helpers take the export text apart, a dictionary whose entries are again dictionaries
// in Base64, so that a test can damage one value. Two tests belong together:
// UserRing.AcrossProcesses writes files and starts this binary again with an environment built
// from environ, and UserRingChild.OpensWhatTheParentSealed reads them and leaves a file named
// done.
extern char **environ;

namespace {

using namespace locator_test;
namespace fs = std::filesystem;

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
   // Unlike the size of a key safe's text, this length leaves the NUL out: an empty ring gives the
   // 9 characters "numkeys=0".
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

struct DictFree {
   void operator()(CryptoDict *d) const { CryptoDict_Free(d); }
};
using Dict = std::unique_ptr<CryptoDict, DictFree>;

Dict
ReadDict(const std::string &text)
{
   CryptoDict *d = NULL;
   EXPECT_EQ(CryptoDict_Read(text.data(), text.size(), &d), 0);
   return Dict(d);
}

std::string
WriteDict(const CryptoDict *d)
{
   char *text;
   size_t length;
   EXPECT_EQ(CryptoDict_Write(d, 0, &text, &length), 0);
   std::string s(text, length);
   free(text);
   return s;
}

std::string
Base64Value(const CryptoDict *d, const char *name)
{
   uint8 *bytes;
   size_t length;
   EXPECT_EQ(CryptoDict_GetBase64(d, name, &bytes, &length), 0);
   // Built from the length, as the bytes may contain a NUL; a locator value ends with one that has
   // to be kept.
   std::string s((const char *)bytes, length);
   free(bytes);
   return s;
}

/* The text of the ring export's first entry. */
std::string
FirstEntry(const std::string &ring)
{
   // The value is itself the text of a dictionary, so reading one field of an entry takes two
   // rounds: the ring text gives userkey0, and its decoded bytes are read again for a name such as
   // locator.
   return Base64Value(ReadDict(ring).get(), "userkey0");
}

/*
 * The ring export with its first entry rewritten: the name dropped (NULL drops nothing),
 * and the name given a Base64 value (NULL sets nothing).
 */
std::string
EditFirstEntry(const std::string &ring, const char *drop, const char *name,
               const std::string &bytes)
{
   Dict entry = ReadDict(FirstEntry(ring));
   CryptoDict *edited;
   EXPECT_EQ(CryptoDict_Create(&edited), 0);
   Dict owned(edited);
   CryptoDictIter *it = CryptoDict_IterStart(entry.get());
   const char *n, *v;
   while (CryptoDict_IterHasMore(it) && CryptoDict_IterNext(it, &n, &v)) {
      if (drop == NULL || strcmp(n, drop) != 0) {
         EXPECT_EQ(CryptoDict_Set(edited, n, v), 0);
      }
   }
   CryptoDict_IterFree(it);
   // Set after the copying loop, so the new value takes the place of the one just copied. Before
   // the loop, the entry's old value would win.
   if (name != NULL) {
      EXPECT_EQ(CryptoDict_SetBase64(edited, name, (const uint8 *)bytes.data(), bytes.size()),
                0);
   }
   // Puts the edited entry back under the same name and leaves the rest of the ring text as it
   // was, so a refused import can be traced to the one change.
   Dict outer = ReadDict(ring);
   std::string text = WriteDict(edited);
   EXPECT_EQ(CryptoDict_SetBase64(outer.get(), "userkey0", (const uint8 *)text.data(),
                                  text.size()), 0);
   return WriteDict(outer.get());
}

/* A pair sealed under the key of a fresh phrase derived from the password. */
Locator
PhraseSeal(const char *password)
{
   KeyLocator *phrase, *pair;
   EXPECT_EQ(KeyLocator_CreatePhrase(&phrase), 0);
   Locator owned(phrase);
   CryptoKey *key;
   // The callback gets the password through its data argument, and the derived key depends on the
   // salt of this phrase. Two phrases therefore give different keys for the same password.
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

TEST(UserRing, DamagedEntriesAreRefused)
{
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddPassword(ring.get(), "pw"), 0);
   // Exported with passwords, as the rows need an entry that contains both passdata and passkey.
   const std::string text = Export(ring.get(), TRUE);
   const std::string locator = Base64Value(ReadDict(FirstEntry(text)).get(), "locator");
   ASSERT_FALSE(locator.empty());
   ASSERT_EQ(locator.back(), '\0');
   // The untouched row goes through the same rewriting and imports, so the errors of the others
   // come from their edits. Losing passkey while passdata stays is a crypto error; a locator whose
   // last byte is not NUL, or that has no bytes, is a format error.
   struct Case {
      const char *what, *drop, *name;
      std::string bytes;
      KeySafeError err;
   } cases[] = {
      {"untouched", NULL, NULL, "", 0},
      {"passdata without passkey", "passkey", NULL, "", KEYSAFE_ERROR_CRYPTO_ERROR},
      {"locator without its NUL", NULL, "locator", locator.substr(0, locator.size() - 1),
       KEYSAFE_ERROR_BAD_FORMAT},
      {"empty locator", NULL, "locator", "", KEYSAFE_ERROR_BAD_FORMAT},
   };
   for (const Case &c : cases) {
      Ring back;
      EXPECT_EQ(Import(EditFirstEntry(text, c.drop, c.name, c.bytes), &back), c.err) << c.what;
      EXPECT_EQ(back == nullptr, c.err != 0) << c.what;
   }
}

TEST(UserRing, AddKeyExportsANullLocator)
{
   Key aes = AesKey(4);
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddKey(ring.get(), aes.get()), 0);
   // A key added without a locator gets the null locator. Its text has 42 characters and the
   // stored value 43 bytes, as the closing NUL belongs to it.
   EXPECT_EQ(Base64Value(ReadDict(FirstEntry(Export(ring.get(), TRUE))).get(), "locator"),
             std::string("torvan:key/null/%3cTORVAN%2dEMPTYSTRING%3e", 42) + '\0');
}

TEST(UserRing, GetPasswordNeedsExactlyOneEntry)
{
   Key aes = AesKey(1);
   // Only a ring with one entry has an answer, and for a key entry that is success with a NULL
   // password. No entries and two entries both give 10, the code for a bad parameter.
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
   // UserRing_GetKey hands out the very object that was added. CryptoKey_Free gives back only this
   // reference, since aes is still used below. The imported ring has a key object of its own, so
   // there the bytes are compared.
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
   // The seal and the ring entry come from different phrases with different salts, so the entry's
   // own key does not fit. The seal opens because the entry also keeps the password, from which
   // the key is derived again with the salt in the seal.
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
   // Without a password nothing can be derived, which is KEYSAFE_ERROR_NEEDKEY; a wrong password
   // does derive a key, and opening the seal with it ends in KEYSAFE_ERROR_EXPORT. The clone below
   // is in the first case: it keeps the entry but not its password.
   EXPECT_EQ(OpenSeal(without.get(), seal.get()), KEYSAFE_ERROR_NEEDKEY);
   UserRing *c;
   ASSERT_EQ(UserRing_Clone(ring.get(), &c), 0);
   clone.reset(c);
   EXPECT_EQ(UserRing_GetCount(c), 1u);
   EXPECT_EQ(OpenSeal(c, seal.get()), KEYSAFE_ERROR_NEEDKEY);
}

/* The locator text of every entry, in order. */
std::vector<std::string>
LocatorTexts(const UserRing *ring)
{
   std::vector<std::string> texts;
   for (int i = 0; i < (int)UserRing_GetCount(ring); i++) {
      texts.push_back(ToUrl(UserRing_GetEntryLocator(UserRing_GetEntry(ring, i))));
   }
   return texts;
}

/* Merged entries are copies: the same keys and locator texts, no passwords. */
TEST(UserRing, MergeAppendsCopiesOfTheSourceEntries)
{
   Key mine = AesKey(7), role = AesKey(8);
   Locator seal = PhraseSeal("pw");
   Ring destination = NewRing(), source = NewRing(), empty = NewRing();
   ASSERT_EQ(UserRing_AddKey(destination.get(), mine.get()), 0);
   ASSERT_EQ(UserRing_AddPassword(source.get(), "pw"), 0);
   ASSERT_EQ(UserRing_AddKeyWithRole(source.get(), role.get(), NULL), 0);
   const std::vector<std::string> sourceLocators = LocatorTexts(source.get());

   ASSERT_EQ(UserRing_Merge(destination.get(), empty.get()), 0);
   EXPECT_EQ(UserRing_GetCount(destination.get()), 1u);
   ASSERT_EQ(UserRing_Merge(destination.get(), source.get()), 0);
   ASSERT_EQ(UserRing_GetCount(destination.get()), 3u);
   EXPECT_EQ(UserRing_GetCount(source.get()), 2u);
   std::vector<std::string> merged = LocatorTexts(destination.get());
   EXPECT_EQ(std::vector<std::string>(merged.begin() + 1, merged.end()), sourceLocators);
   for (int i = 0; i < 2; i++) {
      // A merged entry has a locator object of its own but shares the key object with its source.
      // The index is shifted by 1 because destination already held one entry.
      EXPECT_NE(UserRing_GetEntryLocator(UserRing_GetEntry(destination.get(), i + 1)),
                UserRing_GetEntryLocator(UserRing_GetEntry(source.get(), i)));
      EXPECT_EQ(UserRing_GetEntryKey(UserRing_GetEntry(destination.get(), i + 1)),
                UserRing_GetEntryKey(UserRing_GetEntry(source.get(), i)));
   }
   EXPECT_EQ(UserRing_GetEntryKey(UserRing_GetEntry(destination.get(), 0)), mine.get());
   EXPECT_EQ(OpenSeal(source.get(), seal.get()), 0);
   uint8 *data = (uint8 *)1;
   size_t size = 1;
   EXPECT_EQ(UserRing_UnlockPhrasePair(NULL, seal.get(), UserRing_GetEntry(destination.get(), 1),
                                       &data, &size),
             KEYSAFE_ERROR_NEEDKEY);
   EXPECT_EQ(data, nullptr);

   // Into itself: every entry once more, in order.
   ASSERT_EQ(UserRing_Merge(destination.get(), destination.get()), 0);
   ASSERT_EQ(UserRing_GetCount(destination.get()), 6u);
   std::vector<std::string> doubled = LocatorTexts(destination.get());
   EXPECT_EQ(std::vector<std::string>(doubled.begin(), doubled.begin() + 3), merged);
   EXPECT_EQ(std::vector<std::string>(doubled.begin() + 3, doubled.end()), merged);
   EXPECT_EQ(Export(destination.get(), FALSE).find("passdata"), std::string::npos);
}

/* With a state the derived key is cached under the phrase's id; a disabled cache is no failure. */
TEST(UserRing, PasswordWithStateCachesTheDerivedKey)
{
   for (bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "cache enabled" : "cache disabled");
      KeyLocatorState *s;
      ASSERT_TRUE(KeyLocator_CreateState(NULL, NULL, &s));
      std::unique_ptr<KeyLocatorState, void (*)(KeyLocatorState *)> state(
         s, KeyLocator_DestroyState);
      if (enabled) {
         ASSERT_TRUE(KeyLocator_EnableCache(s));
      }
      Ring ring = NewRing();
      ASSERT_EQ(UserRing_AddPasswordWithState(ring.get(), "with state", s), 0);
      ASSERT_EQ(UserRing_GetCount(ring.get()), 1u);
      char *password = NULL;
      ASSERT_EQ(UserRing_GetPassword(ring.get(), &password), 0);
      EXPECT_STREQ(password, "with state");
      free(password);

      // In the second round the cache is turned on only now, after the key was derived. It is
      // still empty, so the lookup would have to ask a callback, and none is given.
      ASSERT_TRUE(KeyLocator_EnableCache(s));
      const UserRingEntry *entry = UserRing_GetEntry(ring.get(), 0);
      ASSERT_EQ(KeyLocator_GetType(UserRing_GetEntryLocator(entry)), KEYLOCATOR_TYPE_PHRASE);
      CryptoKey *key = NULL;
      KeyLocatorError err =
         KeyLocator_UnlockKey(s, UserRing_GetEntryLocator(entry), TRUE, NULL, NULL, &key);
      if (enabled) {
         // Found in the cache: no callback was needed.
         ASSERT_EQ(err, KEYLOCATOR_SUCCESS);
         EXPECT_EQ(KeyBytes(key), KeyBytes(UserRing_GetEntryKey(entry)));
      } else {
         EXPECT_EQ(err, KEYLOCATOR_ERROR_NO_CALLBACK);
      }
      CryptoKey_Free(key);
      char *cache;
      size_t length;
      ASSERT_EQ(KeyLocator_ExportCache(s, &cache, &length), 0);
      EXPECT_EQ(std::string(cache).substr(0, 6), enabled ? "size=1" : "size=0");
      free(cache);
   }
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

   // The role's id finds the key in the cache: no callback is asked.
   Locator role;
   // The locator is parsed from the exported text and not taken from the ring, so the hit shows
   // that the role's id survives the export and still names the cached key.
   ASSERT_EQ(Parse(Base64Value(ReadDict(FirstEntry(text)).get(), "locator"), &role), 0);
   ASSERT_EQ(KeyLocator_GetType(role.get()), KEYLOCATOR_TYPE_ROLE);
   CryptoKey *key = NULL;
   ASSERT_EQ(KeyLocator_UnlockKey(state, role.get(), TRUE, NULL, NULL, &key), 0);
   EXPECT_EQ(KeyBytes(key), KeyBytes(aes.get()));
   CryptoKey_Free(key);
   KeyLocator_DestroyState(state);
}

/*
 * Across processes: the parent seals with a password and a key, exports a ring holding both
 * with its passwords, and starts this binary again running only the child test below,
 * which is told by the environment where the files are and what to expect. The child reads
 * its settings from a preferences folder of its own, so it can be given another ring pass
 * phrase (read once per process, hence the second process).
 */
const char kHandoff[] = "OMBREL_USERRING_HANDOFF";
const char kSealedText[] = "sealed by the parent";

std::string
ReadAll(const fs::path &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

void
WriteAll(const fs::path &path, const std::string &bytes)
{
   // The unnamed stream is closed at the end of the statement, so the file is complete before a
   // child is started.
   std::ofstream(path, std::ios::binary) << bytes;
}

/* Runs the child test with the handoff folder, its settings and what it expects; its status. */
int
RunChild(const fs::path &dir, const std::string &settings, const char *expect)
{
   fs::path user = dir / expect / "user";
   fs::create_directories(user / "Preferences" / "Torvan Ombrel");
   fs::create_directories(dir / expect / "machine");
   WriteAll(user / "Preferences" / "Torvan Ombrel" / "config", settings);
   std::vector<std::string> env = {std::string(kHandoff) + "=" + dir.string(),
                                   std::string("OMBREL_USERRING_EXPECT=") + expect,
                                   "OMBREL_USER_LIBRARY=" + user.string(),
                                   "OMBREL_MACHINE_LIBRARY=" + (dir / expect / "machine").string()};
   for (char **e = environ; *e != NULL; e++) {
      // Drops inherited variables that would clash with those set above. The 11 characters
      // "OMBREL_USER" cover the handoff, the expectation and the user library at once; the machine
      // library needs a comparison of its own.
      if (strncmp(*e, "OMBREL_USER", 11) != 0 && strncmp(*e, "OMBREL_MACHINE_LIBRARY=", 23) != 0) {
         env.push_back(*e);
      }
   }
   // envp points into the strings of env, so env must not change from here until the spawn. The
   // list has to end with NULL.
   std::vector<char *> envp;
   for (std::string &e : env) {
      envp.push_back(&e[0]);
   }
   envp.push_back(NULL);
   std::string exe = fs::read_symlink("/proc/self/exe").string();
   // Without this filter the child would run UserRing.AcrossProcesses as well and start children
   // of its own without end.
   std::string filter = "--gtest_filter=UserRingChild.OpensWhatTheParentSealed";
   char *argv[] = {&exe[0], &filter[0], NULL};
   pid_t pid;
   // posix_spawn returns an error number, so anything but 0 means that no child runs. The -1 given
   // back does not pass WIFEXITED, and the caller counts it as a failure.
   if (posix_spawn(&pid, exe.c_str(), NULL, NULL, argv, envp.data()) != 0) {
      return -1;
   }
   int status;
   return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST(UserRing, AcrossProcesses)
{
   ombrel_test::ScratchFolder scratch("userRing");
   fs::path dir = scratch.Path();

   Key aes = AesKey(5);
   Ring ring = NewRing();
   // The child relies on this order: password at index 0, key at index 1.
   ASSERT_EQ(UserRing_AddPassword(ring.get(), "open sesame"), 0);
   ASSERT_EQ(UserRing_AddKey(ring.get(), aes.get()), 0);
   WriteAll(dir / "ring", Export(ring.get(), TRUE));

   KeyLocator *phrase, *null, *pair;
   ASSERT_EQ(KeyLocator_CreatePhrase(&phrase), 0);
   Locator phraseOwned(phrase);
   CryptoKey *phraseKey;
   ASSERT_EQ(KeyLocator_UnlockKey(NULL, phrase, FALSE, UserRing_PasswordCallback,
                                  (void *)"open sesame", &phraseKey), 0);
   Key phraseKeyOwned(phraseKey);
   ASSERT_EQ(KeyLocator_CreateNull(&null), 0);
   Locator nullOwned(null);
   struct Seal {
      const char *file;
      const KeyLocator *locator;
      CryptoKey *key;
   } seals[] = {{"phraseSeal", phrase, phraseKey}, {"keySeal", null, aes.get()}};
   for (const Seal &seal : seals) {
      ASSERT_EQ(KeyLocator_CreatePair(seal.locator, seal.key, (const uint8 *)kSealedText,
                                      strlen(kSealedText), &pair), 0);
      WriteAll(dir / seal.file, ToUrl(Locator(pair).get()));
   }

   // Both children read the same ring file, exported under this process's settings. The first has
   // an empty config and must open it; the second is given another ring pass phrase and must fail
   // to import it.
   struct Run {
      const char *expect;
      std::string settings;
   } runs[] = {
      {"open", ""},
      {"refuse", "userRing.passPhrase = \"{0b7e2c55-6f0a-4c1e-9d3b-52a8e4f1c6d7}\"\n"},
   };
   for (const Run &run : runs) {
      // Removes the mark of the run before. The exit status alone proves too little, since a child
      // that skips its test, or whose filter matches nothing, also ends with 0; done is written
      // only by a child that got to its end without a failure.
      fs::remove(dir / "done");
      int status = RunChild(dir, run.settings, run.expect);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.expect << " " << status;
      EXPECT_TRUE(fs::exists(dir / "done")) << run.expect;
   }
}

/* The pair's data through the ring's entry at the index: its password, else its key. */
KeySafeError
OpenWithEntry(const UserRing *ring, int index, const KeyLocator *pair, bool byPassword)
{
   uint8 *data = NULL;
   size_t size = 0;
   // Carries codes of two kinds: a KeySafeError by way of the password, a KeyLocator code by way
   // of the key. The caller has to compare with the set that fits.
   KeySafeError err;
   if (byPassword) {
      err = UserRing_UnlockPhrasePair(NULL, pair, UserRing_GetEntry(ring, index), &data, &size);
   } else {
      CryptoKey *key;
      EXPECT_EQ(UserRing_GetKey(ring, index, &key), 0);
      err = KeyLocator_OpenPair(NULL, pair, key, FALSE, &data, &size);
      CryptoKey_Free(key);
   }
   if (err == 0) {
      EXPECT_EQ(std::string((char *)data, size), kSealedText);
   }
   free(data);
   return err;
}

TEST(UserRingChild, OpensWhatTheParentSealed)
{
   const char *handoff = getenv(kHandoff);
   const char *expect = getenv("OMBREL_USERRING_EXPECT");
   // In an ordinary run of all tests the variables are not set and there is nothing to open.
   if (handoff == NULL || expect == NULL) {
      GTEST_SKIP() << "started by UserRing.AcrossProcesses";
   }
   fs::path dir = handoff;
   Preference_DisablePolling();
   // The settings must be loaded before the import, since the ring pass phrase is read once per
   // process.
   ASSERT_TRUE(Preference_Init());
   std::string text = ReadAll(dir / "ring");
   Ring ring;
   if (strcmp(expect, "refuse") == 0) {
      EXPECT_EQ(Import(text, &ring), KEYSAFE_ERROR_CRYPTO_ERROR);
      EXPECT_EQ(ring, nullptr);
   } else {
      ASSERT_EQ(Import(text, &ring), 0);
      ASSERT_EQ(UserRing_GetCount(ring.get()), 2u);
      Locator phraseSeal, keySeal;
      ASSERT_EQ(Parse(ReadAll(dir / "phraseSeal"), &phraseSeal), 0);
      ASSERT_EQ(Parse(ReadAll(dir / "keySeal"), &keySeal), 0);
      EXPECT_EQ(OpenWithEntry(ring.get(), 0, phraseSeal.get(), true), 0);
      EXPECT_EQ(OpenWithEntry(ring.get(), 1, keySeal.get(), false), 0);

      Ring wrong = NewRing();
      ASSERT_EQ(UserRing_AddPassword(wrong.get(), "open sesame?"), 0);
      EXPECT_EQ(OpenWithEntry(wrong.get(), 0, phraseSeal.get(), true), KEYSAFE_ERROR_EXPORT);
      EXPECT_EQ(OpenWithEntry(wrong.get(), 0, keySeal.get(), false), KEYLOCATOR_ERROR_CRYPTO);
   }
   Preference_Exit();
   // An EXPECT that failed above does not end the test, so failures have to be asked for here; a
   // failed ASSERT has already returned without writing the mark.
   if (!::testing::Test::HasFailure()) {
      WriteAll(dir / "done", "");
   }
}

}  // namespace

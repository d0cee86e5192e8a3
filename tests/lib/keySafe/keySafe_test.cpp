/*
 * Key safes: sealing, the two unlock paths, clones, key texts and the error texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keySafe.h"
#include "keySafe/userRingOps.h"
#include "../keyLocator/keyLocatorTestUtil.h"

namespace {

using namespace locator_test;

// Runs key safes through their own text form: Create seals data for the entries of a ring,
// Reimport exports the safe and reads it back locked, and Data and Seals show the result.
// Unlocking takes two paths, a ring of keys and passwords or a locator state whose callback
// supplies keys; Recorder and IndirectSeals serve the second. An unlocked safe answers an unlock
// with success at once, so a test that wants to see a key at work needs a freshly imported copy.
// Ring, Safe and State own what the C calls hand out.
struct RingFree {
   void operator()(UserRing *r) const { UserRing_Destroy(r); }
};
struct SafeFree {
   void operator()(KeySafe *s) const { KeySafe_Destroy(s); }
};
struct StateFree {
   void operator()(KeyLocatorState *s) const { KeyLocator_DestroyState(s); }
};
using Ring = std::unique_ptr<UserRing, RingFree>;
using Safe = std::unique_ptr<KeySafe, SafeFree>;
using State = std::unique_ptr<KeyLocatorState, StateFree>;

const char kSecret[] = "the data keys of a disk";

Ring
NewRing()
{
   UserRing *r = NULL;
   // EXPECT, since gtest's ASSERT macros return without a value and do not fit a function that
   // returns a ring. After a failure the test goes on, which is why r starts as NULL.
   EXPECT_EQ(UserRing_Create(&r), 0);
   return Ring(r);
}

Ring
PasswordRing(const char *password)
{
   Ring ring = NewRing();
   EXPECT_EQ(UserRing_AddPassword(ring.get(), password), 0);
   return ring;
}

Safe
Create(UserRing *ring, const std::string &data = kSecret)
{
   KeySafe *s = NULL;
   EXPECT_EQ(KeySafe_Create(ring, data.data(), data.size(), &s), 0);
   return Safe(s);
}

std::string
Export(const KeySafe *safe)
{
   char *text = NULL;
   size_t size = 0;
   EXPECT_EQ(KeySafe_Export(safe, &text, &size), 0);
   std::string s = text != NULL ? text : "";
   // The reported size counts the closing NUL: "torvan:key/list/()" has 18 characters and comes
   // with size 19. A NULL text with size 0 fails here too.
   EXPECT_EQ(size, s.size() + 1);
   free(text);
   return s;
}

/* The import's code; the safe when it imported. */
KeySafeError
Import(const std::string &text, Safe *out)
{
   // A pointer that is neither NULL nor valid shows whether a failed import really sets its output
   // to NULL. If it were left alone, out would own address 1 and destroy it.
   KeySafe *s = (KeySafe *)1;
   KeySafeError err = KeySafe_Import(text.data(), text.size(), &s);
   out->reset(s);
   return err;
}

// Yields a locked copy: the text carries the seals but not the open data, so each copy has to be
// unlocked anew.
Safe
Reimport(const KeySafe *safe)
{
   Safe back;
   EXPECT_EQ(Import(Export(safe), &back), 0);
   return back;
}

/* The data of an unlocked safe, "<locked>" otherwise. */
std::string
Data(KeySafe *safe)
{
   const void *data = (const void *)1;
   size_t length = 1;
   KeySafeError err = KeySafe_GetData(safe, &data, &length);
   if (err != 0) {
      EXPECT_EQ(err, KEYSAFE_ERROR_LOCKED);
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
      return "<locked>";
   }
   // The byte just past the data must be a NUL that length leaves out, so textual data can be read
   // as a C string.
   EXPECT_EQ(((const char *)data)[length], '\0');
   return std::string((const char *)data, length);
}

/* The seals of a safe, in list order. */
std::vector<const KeyLocator *>
Seals(const KeySafe *safe)
{
   // The pointers are borrowed from the safe's own list, so they are good only while that safe
   // lives.
   std::vector<const KeyLocator *> seals;
   const KeyLocator *list = KeySafe_GetLocator(safe);
   for (KeyLocator *m = KeyLocator_ListFirst(list); m != NULL;
        m = KeyLocator_ListNext(list, m)) {
      seals.push_back(m);
   }
   return seals;
}

bool
Opens(const KeyLocator *seal, CryptoKey *key)
{
   uint8 *data = NULL;
   size_t size = 0;
   bool ok = KeyLocator_OpenPair(NULL, seal, key, FALSE, &data, &size) == 0;
   free(data);
   return ok;
}

TEST(KeySafeError, TextsOfEveryCode)
{
   // Both texts are built from one row. For code 6 the message string is
   // "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe", and
   // KeySafeError_ToString gives the part after the bracket. Codes 11 and -1 lie just outside 0 to
   // 10 and share one fallback.
   struct Case {
      KeySafeError code;
      const char *id, *text;
   } cases[] = {
      {0, "success", "The operation completed successfully"},
      {1, "mem", "Memory exhausted"},
      {2, "failed", "Cryptography failed"},
      {3, "needKey", "Required key was not supplied"},
      {4, "badFormat", "Import data format not recognized"},
      {5, "unknown", "Unknown error"},
      {6, "locked", "Operation not valid on locked key safe"},
      {7, "empty", "Key safe contains no locators"},
      {8, "io", "I/O error"},
      {9, "locator", "Key locator error"},
      {10, "param", "Bad parameter"},
      {11, "inval", "Unknown KeySafe error"},
      {-1, "inval", "Unknown KeySafe error"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(KeySafeError_ToMsgString(c.code),
                std::string("@&!*@*@(msg.keysafe.") + c.id + ")" + c.text) << c.code;
      EXPECT_STREQ(KeySafeError_ToString(c.code), c.text) << c.code;
   }
}

TEST(KeySafe, EmptySafeExportsItsListAndNeverUnlocksOnceCleared)
{
   Safe safe = Create(NULL);
   EXPECT_EQ(Data(safe.get()), kSecret);
   EXPECT_EQ(Export(safe.get()), "torvan:key/list/()"); // size 19, the NUL counted

   // Unlocked: the answer comes before anything is tried.
   EXPECT_EQ(KeySafe_Unlock(NULL, safe.get(), NULL), 0);
   // Once cleared, the data could come back only through a seal, and this safe was created without
   // one. Unlock therefore answers that it is empty, even with a filled ring, and Seal is refused
   // because there is no data left to seal.
   KeySafe_Clear(safe.get());
   EXPECT_EQ(Data(safe.get()), "<locked>");
   Ring ring = PasswordRing("pw");
   EXPECT_EQ(KeySafe_Unlock(NULL, safe.get(), ring.get()), KEYSAFE_ERROR_EMPTY);
   EXPECT_EQ(KeySafe_Seal(safe.get(), ring.get()), KEYSAFE_ERROR_LOCKED);
}

TEST(KeySafe, EverySealOpensAloneAndTheNewestStandsFirst)
{
   Key first = AesKey(1), second = AesKey(2), stranger = AesKey(3);
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddKey(ring.get(), first.get()), 0);
   ASSERT_EQ(UserRing_AddKey(ring.get(), second.get()), 0);
   Safe safe = Create(ring.get());

   // Going through the text checks that export and import keep the order of the seals. The ring
   // got first and then second, and each new seal goes to the front, so second is at index 0.
   Safe back = Reimport(safe.get());
   std::vector<const KeyLocator *> seals = Seals(back.get());
   ASSERT_EQ(seals.size(), 2u);
   EXPECT_TRUE(Opens(seals[0], second.get()));
   EXPECT_TRUE(Opens(seals[1], first.get()));

   struct Case {
      CryptoKey *key;
      KeySafeError err;
      std::string data;
   } cases[] = {{first.get(), 0, kSecret},
                {second.get(), 0, kSecret},
                {stranger.get(), KEYSAFE_ERROR_NEEDKEY, "<locked>"}};
   for (const Case &c : cases) {
      // A new import for each row: an unlocked safe answers 0 whatever the ring holds, so a shared
      // one would let the stranger's key pass after the first row.
      Safe locked = Reimport(safe.get());
      Ring one = NewRing();
      ASSERT_EQ(UserRing_AddKey(one.get(), c.key), 0);
      EXPECT_EQ(KeySafe_Unlock(NULL, locked.get(), one.get()), c.err);
      EXPECT_EQ(Data(locked.get()), c.data);
   }
}

TEST(KeySafe, SealAddsInFrontAndKeepsTheOldSeals)
{
   Key first = AesKey(1), second = AesKey(2);
   Ring ring = NewRing(), later = NewRing();
   ASSERT_EQ(UserRing_AddKey(ring.get(), first.get()), 0);
   ASSERT_EQ(UserRing_AddKey(later.get(), second.get()), 0);
   Safe safe = Create(ring.get());
   ASSERT_EQ(KeySafe_Seal(safe.get(), later.get()), 0);
   std::vector<const KeyLocator *> seals = Seals(safe.get());
   ASSERT_EQ(seals.size(), 2u);
   EXPECT_TRUE(Opens(seals[0], second.get()));
   EXPECT_TRUE(Opens(seals[1], first.get()));
}

TEST(KeySafe, PasswordsOpenWhatTheSamePasswordSealed)
{
   Ring sealer = PasswordRing("correct horse");
   Safe safe = Create(sealer.get());
   struct Case {
      const char *password;
      KeySafeError err;
   } cases[] = {{"correct horse", 0}, {"correct horse!", KEYSAFE_ERROR_NEEDKEY}};
   for (const Case &c : cases) {
      // A ring made anew derives the key from the seal's own salt, not from one of its own.
      Ring ring = PasswordRing(c.password);
      Safe locked = Reimport(safe.get());
      EXPECT_EQ(KeySafe_Unlock(NULL, locked.get(), ring.get()), c.err) << c.password;
   }
   // With neither ring nor state there is nothing to try. As the list does hold a seal, the answer
   // is the missing key and not KEYSAFE_ERROR_EMPTY.
   Safe locked = Reimport(safe.get());
   EXPECT_EQ(KeySafe_Unlock(NULL, locked.get(), NULL), KEYSAFE_ERROR_NEEDKEY);
}

TEST(KeySafe, APhraseEntryWithoutPasswordGivesWayToTheNextEntry)
{
   Key aes = AesKey(7);
   Ring sealer = PasswordRing("pw");
   ASSERT_EQ(UserRing_AddKey(sealer.get(), aes.get()), 0);
   Safe safe = Create(sealer.get());

   // An export without passwords brings the phrase entry back without its password.
   char *text;
   size_t length;
   ASSERT_EQ(UserRing_Export(PasswordRing("pw").get(), FALSE, &text, &length), 0);
   UserRing *r;
   ASSERT_EQ(UserRing_Import(text, length, &r), 0);
   free(text);
   Ring ring(r);
   // The key has to come second. Unlock then meets the phrase entry first, cannot use it without
   // its password, and must go on to this entry instead of failing with KEYSAFE_ERROR_NEEDKEY.
   ASSERT_EQ(UserRing_AddKey(ring.get(), aes.get()), 0);

   Safe locked = Reimport(safe.get());
   EXPECT_EQ(KeySafe_Unlock(NULL, locked.get(), ring.get()), 0);
   EXPECT_EQ(Data(locked.get()), kSecret);
}

TEST(KeySafe, OnlyPairMembersAreSeals)
{
   Key aes = AesKey(9);
   State state;
   KeyLocatorState *s;
   ASSERT_TRUE(KeyLocator_CreateState(NULL, NULL, &s));
   state.reset(s);
   // Each text imports, but none contains a pair, the member that carries sealed data. The second
   // spells out the very key the ring holds and still opens nothing. The answer is
   // KEYSAFE_ERROR_NEEDKEY; KEYSAFE_ERROR_EMPTY is for a list without members.
   const std::string texts[] = {
      "torvan:key/null/%3cTORVAN%2dEMPTYSTRING%3e",
      ToUrl(RawKey(aes.get()).get()),
      "torvan:key/list/(null/%3cTORVAN%2dEMPTYSTRING%3e)",
   };
   for (const std::string &text : texts) {
      Ring ring = NewRing();
      ASSERT_EQ(UserRing_AddKey(ring.get(), aes.get()), 0);
      Safe safe;
      ASSERT_EQ(Import(text, &safe), 0) << text;
      EXPECT_EQ(KeySafe_Unlock(NULL, safe.get(), ring.get()), KEYSAFE_ERROR_NEEDKEY) << text;
      EXPECT_EQ(KeySafe_Unlock(state.get(), safe.get(), NULL), KEYSAFE_ERROR_NEEDKEY) << text;
      EXPECT_EQ(Data(safe.get()), "<locked>");
   }
}

TEST(KeySafe, ImportTakesExactlyTheGivenBytes)
{
   Safe safe;
   EXPECT_EQ(Import("torvan:key/list/()", &safe), 0);
   EXPECT_EQ(Export(safe.get()), "torvan:key/list/()");
   // The last row has 27 bytes: 18 of list text, a NUL and the 8 of "trailing". Reading stops at
   // the NUL. The length must be given to std::string, which would otherwise end at the NUL itself
   // and lose the tail.
   struct Case {
      std::string text;
      KeySafeError err;
   } cases[] = {
      {"", KEYSAFE_ERROR_EXPORT},
      {"torvan:key/list/(", KEYSAFE_ERROR_EXPORT},
      {"torvan:key/nonsense/()", KEYSAFE_ERROR_EXPORT},
      {std::string("torvan:key/list/()\0trailing", 27), 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Import(c.text, &safe), c.err) << c.text;
      EXPECT_EQ(safe == nullptr, c.err != 0);
   }
   // A text cut short is read only up to the given length.
   const std::string whole = "torvan:key/list/()";
   // Here the missing bracket does stand in memory, right behind the 17 bytes passed. A parser
   // that ignored the length and ran to the NUL would find all 18 characters and succeed, which
   // the "torvan:key/list/(" row cannot show.
   KeySafe *cut = (KeySafe *)1;
   EXPECT_EQ(KeySafe_Import(whole.data(), whole.size() - 1, &cut), KEYSAFE_ERROR_EXPORT);
   EXPECT_EQ(cut, nullptr);
}

/*
 * A state whose callback writes down the type of every record it is asked about, and
 * answers only the types it holds a key for, with that key's raw-key text.
 */
struct Recorder {
   std::map<KeyLocatorType, CryptoKey *> answers;
   std::vector<KeyLocatorType> asked;
};

Bool
RecordingCallback(KeyLocatorState *, void *data, const KeyLocatorRecord *record, uint8 **reply,
                  size_t *replyLength)
{
   Recorder *recorder = (Recorder *)data;
   // Noted before the lookup, so asked also holds the types declined below and gives the full
   // order of the questions.
   recorder->asked.push_back(record->type);
   auto answer = recorder->answers.find(record->type);
   if (answer == recorder->answers.end()) {
      return FALSE;
   }
   std::string text = ToUrl(RawKey(answer->second).get());
   Answer(text, text.size(), reply, replyLength);
   return TRUE;
}

State
RecordingState(Recorder *recorder)
{
   KeyLocatorState *s = NULL;
   // The state gets the bare recorder pointer for its callback, so the recorder must outlive it.
   // The tests declare the recorder first, and it is therefore destroyed last.
   EXPECT_TRUE(KeyLocator_CreateState(RecordingCallback, recorder, &s));
   return State(s);
}

/* A safe sealed for a role, a script, an ldap source, a phrase and a raw key, in that
 * ring order, so that the list holds them the other way round. */
struct IndirectSeals {
   // Five different keys, so a seal opens with its own key alone and success shows which seal was
   // used.
   Key role = AesKey(0x11), script = AesKey(0x12), ldap = AesKey(0x13), phrase = AesKey(0x14),
       raw = AesKey(0x15);
   Safe safe;

   IndirectSeals()
   {
      Ring ring = NewRing();
      KeyLocator *l;
      EXPECT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &l), 0);
      Add(ring.get(), Locator(l), role.get());
      EXPECT_EQ(KeyLocator_CreateScript("/usr/libexec/key-helper", NULL, 0, &l), 0);
      Add(ring.get(), Locator(l), script.get());
      EXPECT_EQ(KeyLocator_CreateLdap("keys.example", "dc=example", 389, FALSE, "disk", &l), 0);
      Add(ring.get(), Locator(l), ldap.get());
      EXPECT_EQ(KeyLocator_CreatePhrase(&l), 0);
      Add(ring.get(), Locator(l), phrase.get());
      EXPECT_EQ(UserRing_AddKey(ring.get(), raw.get()), 0);
      safe = Create(ring.get());
   }

   static void Add(UserRing *ring, Locator locator, CryptoKey *key)
   {
      EXPECT_EQ(UserRing_AddKeyWithLocator(ring, locator.get(), key), 0);
   }
};

TEST(KeySafe, AStateTriesRoleScriptLdapThenPhrase)
{
   IndirectSeals sealed;
   // The order in which the types are tried, which is not the list order: the list runs raw key,
   // phrase, ldap, script, role, so a walk from its front would ask about the phrase first. The
   // raw-key seal has no source to ask and does not appear.
   const std::vector<KeyLocatorType> all = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                            KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE};
   // asked counts the questions put before the unlock ends. When the ldap source answers it is 3:
   // role and script decline, ldap opens, phrase is not reached. In the last row the script is
   // answered with the raw seal's key. That key would open another seal of the same safe, but it
   // is tried only on the seal it was given for, so all 4 are asked and the unlock fails.
   struct Case {
      const char *what;
      KeyLocatorType answered;
      CryptoKey *key;
      KeySafeError err;
      size_t asked;
   } cases[] = {
      {"nothing answered", KEYLOCATOR_TYPE_NULL, NULL, KEYSAFE_ERROR_NEEDKEY, 4},
      {"the ldap source answers", KEYLOCATOR_TYPE_LDAP, sealed.ldap.get(), 0, 3},
      {"the role answers first", KEYLOCATOR_TYPE_ROLE, sealed.role.get(), 0, 1},
      {"a wrong key for the script", KEYLOCATOR_TYPE_SCRIPT, sealed.raw.get(),
       KEYSAFE_ERROR_NEEDKEY, 4},
   };
   for (const Case &c : cases) {
      Recorder recorder;
      if (c.key != NULL) {
         recorder.answers[c.answered] = c.key;
      }
      State state = RecordingState(&recorder);
      Safe locked = Reimport(sealed.safe.get());
      EXPECT_EQ(KeySafe_Unlock(state.get(), locked.get(), NULL), c.err) << c.what;
      EXPECT_EQ(recorder.asked, std::vector<KeyLocatorType>(all.begin(), all.begin() + c.asked))
         << c.what;
      EXPECT_EQ(Data(locked.get()), c.err == 0 ? kSecret : "<locked>") << c.what;
   }
}

TEST(KeySafe, AStateAndARingTogetherTryTheRingFirst)
{
   IndirectSeals sealed;
   Recorder recorder;
   State state = RecordingState(&recorder);
   Ring ring = NewRing();
   ASSERT_EQ(UserRing_AddKey(ring.get(), sealed.raw.get()), 0);
   Safe locked = Reimport(sealed.safe.get());
   // The recorder holds no answers, so success proves that the ring was used; the empty asked list
   // below proves that it came first.
   EXPECT_EQ(KeySafe_Unlock(state.get(), locked.get(), ring.get()), 0);
   EXPECT_TRUE(recorder.asked.empty());
}

TEST(KeySafe, GetUserRingKeepsTheKeysTheStateYields)
{
   IndirectSeals sealed;
   Recorder recorder;
   recorder.answers = {{KEYLOCATOR_TYPE_ROLE, sealed.role.get()},
                       {KEYLOCATOR_TYPE_LDAP, sealed.ldap.get()}};
   State state = RecordingState(&recorder);
   UserRing *r = (UserRing *)1;
   // The state is asked about the seals' locators, and a key it yields becomes a ring entry with
   // that locator. Unlike an unlock, this goes in list order and does not end at the first answer,
   // so ldap comes before role.
   ASSERT_EQ(KeySafe_GetUserRing(sealed.safe.get(), state.get(), &r), 0);
   Ring ring(r);
   // List order: phrase and script declined, the raw-key seal has no locator to follow.
   ASSERT_EQ(UserRing_GetCount(ring.get()), 2u);
   struct Expect {
      KeyLocatorType type;
      CryptoKey *key;
   } expect[] = {{KEYLOCATOR_TYPE_LDAP, sealed.ldap.get()},
                 {KEYLOCATOR_TYPE_ROLE, sealed.role.get()}};
   for (int i = 0; i < 2; i++) {
      const UserRingEntry *e = UserRing_GetEntry(ring.get(), i);
      EXPECT_EQ(KeyLocator_GetType(UserRing_GetEntryLocator(e)), expect[i].type);
      EXPECT_EQ(KeyBytes(UserRing_GetEntryKey(e)), KeyBytes(expect[i].key));
   }
   Safe locked = Reimport(sealed.safe.get());
   EXPECT_EQ(KeySafe_Unlock(NULL, locked.get(), ring.get()), 0);

   Recorder silent;
   State declining = RecordingState(&silent);
   // A state that declines everything is no error: the call gives 0 and an empty ring, not NULL.
   ASSERT_EQ(KeySafe_GetUserRing(sealed.safe.get(), declining.get(), &r), 0);
   EXPECT_TRUE(UserRing_IsEmpty(r));
   UserRing_Destroy(r);
}

TEST(KeySafe, CloneCopiesSealsAndTheLockedState)
{
   Ring ring = PasswordRing("pw");
   Safe unlocked = Create(ring.get());
   Safe locked = Reimport(unlocked.get());
   // The open source and the locked one take the same steps. Unlocking the copy of the first
   // succeeds at once, while the copy of the second needs the ring and so proves that its seals
   // work.
   for (KeySafe *source : {unlocked.get(), locked.get()}) {
      KeySafe *c = (KeySafe *)1;
      ASSERT_EQ(KeySafe_Clone(source, &c), 0);
      Safe copy(c);
      EXPECT_EQ(Export(copy.get()), Export(source));
      EXPECT_EQ(Data(copy.get()), Data(source));
      EXPECT_EQ(KeySafe_Unlock(NULL, copy.get(), ring.get()), 0);
      EXPECT_EQ(Data(copy.get()), kSecret);
      // The copy owns its data: clearing it leaves the source as it was.
      std::string before = Data(source);
      KeySafe_Clear(copy.get());
      EXPECT_EQ(Data(source), before);
   }
}

/* CreateForKey's text, its size checked; the key variable as it came back. */
std::string
CreateForKey(UserRing *ring, CryptoKey **key)
{
   char *text = NULL;
   size_t size = 0;
   // key is read and written: NULL asks for a new key, handed back through it, while a key already
   // there is sealed as it is. The NULL behind it says that only the text is wanted, not the safe.
   EXPECT_EQ(KeySafe_CreateForKey(ring, key, NULL, &text, &size), 0);
   std::string s = text != NULL ? text : "";
   EXPECT_EQ(size, s.size() + 1);
   free(text);
   return s;
}

/* ImportUnlockKey's code; the key's bytes on success. */
KeySafeError
UnlockKey(const std::string &text, UserRing *ring, std::vector<uint8> *bytes)
{
   KeySafe *safe = (KeySafe *)1;
   CryptoKey *key = (CryptoKey *)1;
   KeySafeError err = KeySafe_ImportUnlockKey(NULL, text.data(), text.size(), ring, &safe, &key);
   EXPECT_EQ(safe == nullptr, err != 0);
   EXPECT_EQ(key == nullptr, err != 0);
   if (err == 0) {
      EXPECT_EQ(Data(safe).substr(0, 9), "type=key:");
      *bytes = KeyBytes(key);
   }
   KeySafe_Destroy(safe);
   CryptoKey_Free(key);
   return err;
}

TEST(KeySafe, CreateForKeySealsTheKeyText)
{
   Ring ring = PasswordRing("pw");
   CryptoKey *generated = NULL;
   std::string text = CreateForKey(ring.get(), &generated);
   Key made(generated);
   ASSERT_NE(generated, nullptr);
   EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(generated)), "AES-128");

   // The caller's own key is sealed as it is and stays the caller's.
   Key given = AesKey(0x42);
   CryptoKey *same = given.get();
   std::string givenText = CreateForKey(ring.get(), &same);
   EXPECT_EQ(same, given.get());

   // Both outputs at once: the text is the safe's.
   KeySafe *s = NULL;
   char *both = NULL;
   size_t size = 0;
   ASSERT_EQ(KeySafe_CreateForKey(ring.get(), &same, &s, &both, &size), 0);
   Safe safe(s);
   EXPECT_EQ(std::string(both), Export(safe.get()));
   free(both);

   Ring other = PasswordRing("not pw");
   struct Case {
      const char *what;
      const std::string &text;
      UserRing *ring;
      KeySafeError err;
      std::vector<uint8> bytes;
   } cases[] = {
      {"the generated key", text, ring.get(), 0, KeyBytes(generated)},
      {"the caller's key", givenText, ring.get(), 0, KeyBytes(given.get())},
      {"another password", text, other.get(), KEYSAFE_ERROR_NEEDKEY, {}},
      // Neither a ring nor a state: nothing can open the safe, which is no broken invariant.
      {"no key material", text, NULL, KEYSAFE_ERROR_NEEDKEY, {}},
   };
   for (const Case &c : cases) {
      std::vector<uint8> bytes;
      EXPECT_EQ(UnlockKey(c.text, c.ring, &bytes), c.err) << c.what;
      EXPECT_EQ(bytes, c.bytes) << c.what;
   }
}

/* A ring with nothing in it would seal a key nobody can open: nothing is made. */
TEST(KeySafe, CreateForKeyRefusesAnEmptyRing)
{
   Ring empty = NewRing();
   // A NULL key asks for a new one, so this also checks that no generated key is handed out. The
   // other outputs start with marks that the failure has to clear.
   CryptoKey *key = NULL;
   KeySafe *safe = (KeySafe *)1;
   char *text = (char *)1;
   size_t size = 1;
   EXPECT_EQ(KeySafe_CreateForKey(empty.get(), &key, &safe, &text, &size),
             KEYSAFE_ERROR_NEEDKEY);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(safe, nullptr);
   EXPECT_EQ(text, nullptr);
   EXPECT_EQ(size, 0u);
}

TEST(KeySafe, ImportUnlockKeyNeedsDataThatMakeAKey)
{
   Ring ring = PasswordRing("pw");
   Safe safe = Create(ring.get(), "no key text");
   std::string text = Export(safe.get());
   CryptoKey *key = (CryptoKey *)1;
   KeySafe *opened = (KeySafe *)1;
   // The password opens the safe, but "no key text" is not the text of a key, so the failure comes
   // after the unlock. The safe already opened is then not handed out either.
   EXPECT_EQ(KeySafe_ImportUnlockKey(NULL, text.data(), text.size(), ring.get(), &opened, &key),
             KEYSAFE_ERROR_CRYPTO_ERROR);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(opened, nullptr);
   // Only the safe asked for: the data are not looked at.
   ASSERT_EQ(KeySafe_ImportUnlockKey(NULL, text.data(), text.size(), ring.get(), &opened, NULL),
             0);
   EXPECT_EQ(Data(opened), "no key text");
   KeySafe_Destroy(opened);
   // Empty or unreadable texts pass their import and unlock codes through.
   const char empty[] = "torvan:key/list/()";
   // sizeof counts the NUL, so 19 bytes are passed. This text imports and then has no seals to
   // unlock; the nonsense below, 8 characters without a NUL, already fails in the import.
   EXPECT_EQ(KeySafe_ImportUnlockKey(NULL, empty, sizeof empty, ring.get(), NULL, &key),
             KEYSAFE_ERROR_EMPTY);
   EXPECT_EQ(KeySafe_ImportUnlockKey(NULL, "nonsense", 8, ring.get(), NULL, &key),
             KEYSAFE_ERROR_EXPORT);
   EXPECT_EQ(key, nullptr);
}

TEST(KeySafeDeathTest, MissingRequiredArgumentsAreFatal)
{
   Ring ring = PasswordRing("pw");
   CryptoKey *key = NULL;
   KeySafe *safe = NULL;
   char *text = NULL;
   // EXPECT_DEATH runs each call in a child process and looks for this text in what the child
   // writes to stderr, so the pointers above stay NULL in this process.
   const char where[] = "ASSERT lib/keySafe/keySafe:";
   // In turn: no ring at all, where an empty one gives an error code; neither safe nor text asked
   // for; a text without a place for its size; NULL data even with length 0; an import that asks
   // for neither safe nor key; and a GetUserRing without a state.
   EXPECT_DEATH(KeySafe_CreateForKey(NULL, &key, &safe, NULL, NULL), where);
   EXPECT_DEATH(KeySafe_CreateForKey(ring.get(), &key, NULL, NULL, NULL), where);
   EXPECT_DEATH(KeySafe_CreateForKey(ring.get(), &key, NULL, &text, NULL), where);
   EXPECT_DEATH(KeySafe_Create(ring.get(), NULL, 0, &safe), where);
   EXPECT_DEATH(KeySafe_ImportUnlockKey(NULL, "", 0, ring.get(), NULL, NULL), where);
   Safe unlocked = Create(NULL);
   UserRing *out = NULL;
   EXPECT_DEATH(KeySafe_GetUserRing(unlocked.get(), NULL, &out), where);
}

} // namespace

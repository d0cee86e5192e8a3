/*
 * Data keys and encrypted I/O: requests over odd buffer layouts, the read-modify-write of a
 * partial last sector (also at the end of the file and when its read fails), what reaches
 * the I/O manager, the key list and its text form, and sealing the list in a key safe.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "cryptoSector.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "keySafe.h"
#include "userRing.h"
#include "passwordRing.h"
#include "disklib/diskLibInt.h"
#include "disklib/encryption.h"
#include "sparseHarness.h"

namespace {

using Bytes = std::vector<uint8>;

/* One queue call the recording back end saw. */
struct Queued {
   bool write;
   uint64 offset;
   uint64 length;
   uint32 count;
   // Only the address is kept, for comparison with a caller's buffer. It is not to be read
   // through, as the buffer may be gone once the request has ended.
   const void *firstBase;
};

// Shared by the back end and the tests. SetUp empties it, and a test that makes several requests
// empties it again before it counts the next one's calls.
std::vector<Queued> queued;

/* What reached the file: (write, offset, length) of every queue call. */
using Call = std::tuple<bool, uint64, uint64>;
// Leaves out the entry count and the address, so that a whole sequence of calls can be compared
// with a literal list in one check.
std::vector<Call>
Calls()
{
   std::vector<Call> calls;
   for (const Queued &q : queued) {
      calls.emplace_back(q.write, q.offset, q.length);
   }
   return calls;
}
int failReadNumber = 0;   /* the n-th read (from 1) fails with EIO; 0 none */
// Has an effect only together with a failReadNumber that is reached.
bool failShort = false;   /* that read instead "succeeds" one sector short, moving nothing */
// Counts every read, failed or not. Set it back to 0 to make the same failReadNumber strike again.
int readsSeen = 0;
AIOMgrOps recordOps;

// Notes the request, then either answers it with the failure the test asked for or passes it to
// the simple back end, so that requests without a planned failure really move data.
AIOMgrError
RecordQueue(struct AIOMgrHandle *h, const struct iovec *entries, uint32 count, int isWrite,
            uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   // Noted before a failure is decided on, so a failed read still shows up in Calls().
   queued.push_back({isWrite != 0, offset, length, count, entries[0].iov_base});
   // The increment must come before the test of failShort and stand in this condition only: each
   // read is then counted once and the next condition can use the new count. As the count is at
   // least 1 here, a failReadNumber of 0 never matches.
   if (!isWrite && ++readsSeen == failReadNumber && failShort) {
      // For a read of 1024 bytes this reports 512 with a success code, while the entries keep what
      // they held.
      callback(data, tag, length - 512, AIOMGR_ERROR_SUCCESS);
      return AIOMGR_ERROR_ASYNC;
   }
   if (!isWrite && readsSeen == failReadNumber) {
      // The error number is stored above the error class, shifted by 8 bits: 5 (EIO) adds 0x500 to
      // the class.
      AIOMgrError eio = AIOMGR_ERROR_ERRNO | (5u << 8);
      // Without a completion the error can only be the return value. With one, the completion gets
      // the error and the caller just learns that the answer went that way.
      if (callback == NULL) {
         return eio;
      }
      callback(data, tag, length, eio);
      return AIOMGR_ERROR_ASYNC;
   }
   return AIOMgrSimpleOps.queue(h, entries, count, isWrite, offset, length, tag, callback,
                                data);
}

/* A completion that keeps what it was told. */
struct Sink {
   // Both pointers lead to variables of the test, which have to live until the completion has run.
   uint64 *reported;
   AIOMgrError *result;
   Sink(uint64 *r, AIOMgrError *e) : reported(r), result(e) {}
   static void Done(void *d, void *, uint64 bytes, AIOMgrError err)
   {
      // The request's data argument has to be the address of a Sink.
      Sink *s = static_cast<Sink *>(d);
      *s->reported = bytes;
      *s->result = err;
   }
};

// The term i * 7 alone repeats every 256 bytes and would make all sectors equal, so i / 512 is
// added to tell them apart. With seed 3, byte 0 is 3 and byte 512 is 3 + 3584 + 1, which is 4 in a
// uint8.
Bytes
Pattern(size_t length, uint8 seed)
{
   Bytes b(length);
   for (size_t i = 0; i < length; i++) {
      b[i] = (uint8)(seed + i * 7 + i / 512);
   }
   return b;
}

/* A sector cipher made from fixed key bytes and seed. */
CryptoSector *
MakeSector(uint8 keyByte, uint8 seedByte)
{
   // Equal arguments give ciphers that work alike, so a test can build a second one to compare
   // with. The caller frees the result.
   const CryptoCipher *aes = NULL;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   // AES-128 takes a key of exactly 16 bytes.
   Bytes keyBytes(16, keyByte);
   Bytes seed(16, seedByte);
   CryptoKey *key = NULL;
   EXPECT_EQ(CryptoKey_Create(aes, keyBytes.data(), keyBytes.size(), &key), 0);
   CryptoSector *sector = CryptoSector_Create(key, seed.data(), seed.size());
   // The sector cipher is used long after this, so it has to hold on to the key by itself.
   CryptoKey_Free(key);
   return sector;
}

class EncryptedIOTest : public testing::Test {
protected:
   void SetUp() override
   {
      // Starts from a copy of the simple back end, so everything but the name and the queue call
      // behaves as it does there. The name is what AIOMgr_Open below selects the table by.
      recordOps = AIOMgrSimpleOps;
      recordOps.name = "EncryptRecord";
      recordOps.queue = RecordQueue;
      ASSERT_TRUE(AIOMgr_Register(&recordOps));
      // The recording and failure settings are globals and would otherwise carry over from the
      // test before.
      queued.clear();
      failReadNumber = 0;
      failShort = false;
      readsSeen = 0;
      sector = MakeSector(0x42, 0x17);
      ASSERT_NE(sector, nullptr);
      ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(
         AIOMgr_Open(&aio, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                     FILEIO_OPEN_CREATE, "EncryptRecord")));
   }
   void TearDown() override
   {
      AIOMgr_Close(aio);
      CryptoSector_Free(sector);
   }

   /* Plain or cipher text (whole sectors) transformed as sector first on. */
   Bytes Crypt(int encrypt, const Bytes &in, uint64 first)
   {
      // The reference the tests hold Encryption_RWv against: one CryptoSector_Crypt call per
      // sector, with the number going up by one each time. The input must be a multiple of 512
      // bytes, since every round takes a full sector.
      Bytes out(in.size());
      for (size_t i = 0; i < in.size(); i += 512) {
         EXPECT_EQ(CryptoSector_Crypt(encrypt, sector, first + i / 512, in.data() + i,
                                      out.data() + i),
                   0);
      }
      return out;
   }
   Bytes Encrypt(const Bytes &plain, uint64 first) { return Crypt(1, plain, first); }
   Bytes Decrypt(const Bytes &cipher, uint64 first) { return Crypt(0, cipher, first); }

   // Passes no completion, so the return value is the final result. The byte offset in the file
   // and the number of the first sector are independent: the number only steers the cipher.
   AIOMgrError Write(Bytes *data, uint64 offset, uint64 first)
   {
      struct iovec entry = {data->data(), data->size()};
      return Encryption_RWv(sector, aio, &entry, 1, 1, offset, data->size(), NULL, NULL, first);
   }

   // Members are built in this order and destroyed in reverse: path needs dir, and library
   // outlives both.
   sparsetest::Library library;
   sparsetest::TempDir dir;
   std::string path = dir.File("data");
   CryptoSector *sector = NULL;
   AIOMgrHandle *aio = NULL;
};

TEST_F(EncryptedIOTest, AReadOverOddBuffersIsOneTransferAndDecryptsEverySector)
{
   // The three sectors are numbered 1000 to 1002 although they lie at the start of the file, so a
   // cipher that went by file offset would give wrong data.
   const uint64 first = 1000;
   Bytes plain = Pattern(1536, 3);
   sparsetest::WriteFile(path, Encrypt(plain, first));

   // Each layout adds up to 1536 bytes. In the first, sector 0 is split after 100 bytes and the
   // second buffer runs from byte 100 to 1100, across two sector borders. The second is the plain
   // case of one buffer.
   struct Layout {
      std::vector<size_t> sizes;
   } layouts[] = {{{100, 1000, 436}}, {{1536}}, {{512, 1, 511, 512}}, {{700, 836}}};
   for (const Layout &l : layouts) {
      std::vector<Bytes> buffers;
      std::vector<struct iovec> entries;
      for (size_t s : l.sizes) {
         buffers.emplace_back(s, 0xEE);
      }
      // The entries point into buffers, which therefore has to stay unchanged until the result has
      // been joined and compared.
      for (Bytes &b : buffers) {
         entries.push_back({b.data(), b.size()});
      }
      queued.clear();
      ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Encryption_RWv(
         sector, aio, entries.data(), (uint32)entries.size(), 0, 0, 1536, NULL, NULL, first)));
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_FALSE(queued[0].write);
      EXPECT_EQ(queued[0].length, 1536u);
      // A single entry reaches the back end however many buffers the caller gave, so the data is
      // spread over them after the transfer.
      EXPECT_EQ(queued[0].count, 1u);
      Bytes joined;
      for (const Bytes &b : buffers) {
         joined.insert(joined.end(), b.begin(), b.end());
      }
      EXPECT_EQ(joined, plain) << l.sizes.size() << " buffers";
   }
}

TEST_F(EncryptedIOTest, AShortReadDecryptsOnlyWhatWasAskedFor)
{
   Bytes plain = Pattern(1024, 9);
   sparsetest::WriteFile(path, Encrypt(plain, 4));
   // Ends 188 bytes into the second sector, which can only be decrypted as a whole.
   Bytes out(700, 0xEE);
   struct iovec entry = {out.data(), out.size()};
   // Starts at 0, so the 700 checked below can only come from the completion.
   uint64 reported = 0;
   AIOMgrError result = 1;
   Sink sink(&reported, &result);
   // The answer is "asynchronous" even though this back end has run the completion before
   // returning, which is why the results can be checked at once.
   EXPECT_EQ(AIOMGR_ERROR_CLASS(
                Encryption_RWv(sector, aio, &entry, 1, 0, 0, 700, Sink::Done, &sink, 4)),
             AIOMGR_ERROR_ASYNC);
   EXPECT_TRUE(AIOMGR_ERROR_IS_SUCCESS(result));
   EXPECT_EQ(reported, 700u);
   ASSERT_EQ(queued.size(), 1u);
   // 700 bytes are rounded up to two whole sectors for the transfer, while the completion was told
   // the 700 asked for.
   EXPECT_EQ(queued[0].length, 1024u);
   EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 700));
}

TEST_F(EncryptedIOTest, AFailedReadLeavesTheBuffersAlone)
{
   sparsetest::WriteFile(path, Encrypt(Pattern(1024, 1), 0));
   struct Case {
      const char *what;
      bool shortRead;
      uint32 errorClass;
   } cases[] = {{"an I/O error", false, AIOMGR_ERROR_ERRNO},
                {"a success that moved a sector less", true, AIOMGR_ERROR_EOF}};
   for (const Case &c : cases) {
      failReadNumber = 1;
      failShort = c.shortRead;
      // Makes the read of this case number 1 again. Without it the second case would issue read
      // number 2 and meet no failure.
      readsSeen = 0;
      // The filler shows whether a failed request has copied anything, be it cipher text or
      // wrongly decrypted data.
      Bytes out(1024, 0xEE);
      struct iovec entry = {out.data(), out.size()};
      AIOMgrError err = Encryption_RWv(sector, aio, &entry, 1, 0, 0, 1024, NULL, NULL, 0);
      // A transfer that claims success but is short by a sector has to come out as an end-of-file
      // error, not as a success.
      EXPECT_EQ(AIOMGR_ERROR_CLASS(err), c.errorClass) << c.what;
      EXPECT_EQ(out, Bytes(1024, 0xEE)) << c.what;
   }
}

TEST_F(EncryptedIOTest, AWriteOfWholeSectorsEncryptsEachByItsNumber)
{
   Bytes data = Pattern(1024, 5);
   // Kept to show that the caller's data is not encrypted in place.
   const Bytes original = data;
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Write(&data, 512, 77)));
   EXPECT_EQ(data, original);
   // The write ends on a sector border, so no read comes before it.
   EXPECT_EQ(Calls(), (std::vector<Call>{{true, 512, 1024}}));
   ASSERT_EQ(queued.size(), 1u);
   EXPECT_NE(queued[0].firstBase, data.data());   /* never the caller's buffer */

   Bytes file = sparsetest::ReadFile(path);
   // 512 bytes of gap before the write plus the 1024 written.
   ASSERT_EQ(file.size(), 1536u);
   Bytes stored(file.begin() + 512, file.end());
   // The sector at file offset 512 must be encrypted as number 77 and the one at 1024 as number
   // 78.
   EXPECT_EQ(stored, Encrypt(original, 77));
   EXPECT_NE(Bytes(stored.begin(), stored.begin() + 512),
             Bytes(stored.begin() + 512, stored.end()));
}

TEST_F(EncryptedIOTest, AWriteEndingInsideASectorKeepsTheRestOfIt)
{
   Bytes old = Pattern(1536, 11);
   sparsetest::WriteFile(path, Encrypt(old, 20));
   // 1100 bytes fill two sectors and 76 bytes of the third.
   Bytes data = Pattern(1100, 99);
   const Bytes original = data;
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Write(&data, 0, 20)));
   EXPECT_EQ(data, original);
   // Only the third sector, at 1024, is read, as the first two are replaced entirely. The write
   // then covers all three in one call.
   EXPECT_EQ(Calls(), (std::vector<Call>{{false, 1024, 512}, {true, 0, 1536}}));

   Bytes expected = original;
   // The last 436 bytes of the third sector must survive. They have to be decrypted, joined with
   // the new 76 bytes and encrypted again.
   expected.insert(expected.end(), old.begin() + 1100, old.end());
   EXPECT_EQ(Decrypt(sparsetest::ReadFile(path), 20), expected);
}

TEST_F(EncryptedIOTest, APartialSectorPastTheEndOfTheFileCountsAsZeros)
{
   // The file is still empty. The second sector gets 88 bytes of data, and the 424 after them
   // become zeros before encryption, so they read back as zeros only through the cipher.
   Bytes data = Pattern(600, 1);
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Write(&data, 0, 0)));
   Bytes expected = data;
   expected.resize(1024, 0);
   EXPECT_EQ(Decrypt(sparsetest::ReadFile(path), 0), expected);
}

TEST_F(EncryptedIOTest, AFailedTailReadEndsTheWriteWithNothingWritten)
{
   Bytes before = Encrypt(Pattern(1024, 2), 0);
   sparsetest::WriteFile(path, before);
   failReadNumber = 1;
   Bytes data = Pattern(600, 50);
   // Both start at values that the failure must change, so a completion that never ran is noticed.
   uint64 reported = 99;
   AIOMgrError result = 0;
   Sink sink(&reported, &result);
   struct iovec entry = {data.data(), data.size()};
   EXPECT_EQ(AIOMGR_ERROR_CLASS(
                Encryption_RWv(sector, aio, &entry, 1, 1, 0, data.size(), Sink::Done, &sink, 0)),
             AIOMGR_ERROR_ASYNC);
   EXPECT_EQ(AIOMGR_ERROR_CLASS(result), AIOMGR_ERROR_ERRNO);
   EXPECT_EQ(reported, 0u);
   // The tail of 88 bytes lies in the sector at 512. Its read fails, and no write may follow, not
   // even of the complete first sector.
   EXPECT_EQ(Calls(), (std::vector<Call>{{false, 512, 512}}));
   EXPECT_EQ(sparsetest::ReadFile(path), before);

   /* Without a completion the same failure is the answer. */
   queued.clear();
   // failReadNumber is still 1, so this makes the next tail read fail as well.
   readsSeen = 0;
   EXPECT_EQ(AIOMGR_ERROR_CLASS(Write(&data, 0, 0)), AIOMGR_ERROR_ERRNO);
   EXPECT_EQ(sparsetest::ReadFile(path), before);
}

TEST_F(EncryptedIOTest, WithoutACipherTheCallersBuffersGoStraightThrough)
{
   Bytes a = Pattern(100, 1), b = Pattern(412, 2);
   struct iovec entries[] = {{a.data(), a.size()}, {b.data(), b.size()}};
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(
      Encryption_RWv(NULL, aio, entries, 2, 1, 0, 512, NULL, NULL, 0)));
   ASSERT_EQ(queued.size(), 1u);
   EXPECT_EQ(queued[0].count, 2u);
   // With no cipher there is nothing to protect the caller's data from, so no copy is made and
   // both entries are handed on as they are.
   EXPECT_EQ(queued[0].firstBase, a.data());
   Bytes joined = a;
   joined.insert(joined.end(), b.begin(), b.end());
   EXPECT_EQ(sparsetest::ReadFile(path), joined);
}

/* ---- data keys ---- */

class DataKeyTest : public testing::Test {
protected:
   void SetUp() override { list = Encryption_NewKeyList(); }
   void TearDown() override { Encryption_FreeKeys(list); }

   sparsetest::Library library;
   DataKeyList *list = NULL;
};

/* A data-key text with the given entries, each (number, ID text, key of sector, IV). */
struct Entry {
   // Becomes part of the names, as in "dataKey3.key". It is set by hand so that a test can leave a
   // gap in the numbering.
   int n;
   // Raw text rather than a number, so that malformed IDs can be written too.
   std::string id;
   CryptoSector *sector;
   // Written in place of the sector's own seed, which lets a test give it a wrong length.
   Bytes iv;
};

std::string
KeyText(const std::vector<Entry> &entries)
{
   CryptoDict *dict = NULL;
   EXPECT_EQ(CryptoDict_Create(&dict), 0);
   for (const Entry &e : entries) {
      std::string n = "dataKey" + std::to_string(e.n);
      EXPECT_EQ(CryptoDict_Set(dict, (n + ".keyID").c_str(), e.id.c_str()), 0);
      char *text = NULL;
      size_t length = 0;
      // The exported text belongs to the caller and is freed once the dictionary has taken it.
      EXPECT_EQ(CryptoKey_Export(CryptoSector_GetKey(e.sector), NULL, &text, &length), 0);
      EXPECT_EQ(CryptoDict_Set(dict, (n + ".key").c_str(), text), 0);
      free(text);
      EXPECT_EQ(CryptoDict_SetBase64(dict, (n + ".iv").c_str(), e.iv.data(), e.iv.size()), 0);
   }
   char *text = NULL;
   size_t length = 0;
   EXPECT_EQ(CryptoDict_Write(dict, 1, &text, &length), 0);
   std::string out(text, length);
   free(text);
   CryptoDict_Free(dict);
   return out;
}

Bytes
Seed(CryptoSector *s)
{
   // The pointer leads into the cipher, so the bytes are copied and stay valid after it is freed.
   const uint8 *p = CryptoSector_GetIVSeed(s);
   return Bytes(p, p + CryptoSector_GetIVSeedSize(s));
}

/* Whether two ciphers encrypt a sector alike. */
bool
SameCipher(CryptoSector *a, CryptoSector *b)
{
   // Both use sector number 9, because the number influences the result and would make even equal
   // ciphers differ.
   Bytes plain = Pattern(512, 4), x(512), y(512);
   EXPECT_EQ(CryptoSector_Crypt(1, a, 9, plain.data(), x.data()), 0);
   EXPECT_EQ(CryptoSector_Crypt(1, b, 9, plain.data(), y.data()), 0);
   return x == y;
}

TEST_F(DataKeyTest, FindKeyAnswersTheNewestOfAnIDAndNullForAnUnknownOne)
{
   CryptoSector *older = MakeSector(1, 1), *newer = MakeSector(2, 2);
   Encryption_AddKey(list, 7, older);
   Encryption_AddKey(list, 7, newer);
   CryptoSector_Free(older);
   CryptoSector_Free(newer);   /* the list keeps its own references */

   EXPECT_EQ(Encryption_FindKey(list, 8), nullptr);
   // The key found is a reference of the caller's own, to be freed apart from the list.
   CryptoSector *found = Encryption_FindKey(list, 7);
   ASSERT_NE(found, nullptr);
   CryptoSector *again = MakeSector(2, 2);
   EXPECT_TRUE(SameCipher(found, again));
   CryptoSector_Free(again);
   CryptoSector_Free(found);
}

TEST_F(DataKeyTest, KeysFromTextTakesWhatItCanUse)
{
   CryptoSector *k1 = MakeSector(1, 10), *k2 = MakeSector(2, 20), *k3 = MakeSector(3, 30);
   // The seed has to be 16 bytes long, so the one of 8 makes its key unusable.
   Bytes iv(16, 0x5A), shortIv(8, 0x5A);
   struct Case {
      const char *what;
      std::vector<Entry> entries;
      int added;
      // The ID text is hexadecimal: "00000011" is found as 0x11. Entries are read from number 1 up
      // to the first one missing or without a valid ID, so a good key after that point belongs in
      // missing. A key that is merely unusable is passed over.
      std::vector<uint32> found, missing;
   } cases[] = {
      {"entries 1 and 3 stop at 2", {{1, "00000011", k1, iv}, {3, "00000033", k3, iv}}, 1,
       {0x11}, {0x33}},
      {"a wrong IV length skips only that key",
       {{1, "00000011", k1, shortIv}, {2, "00000022", k2, iv}, {3, "00000033", k3, iv}}, 2,
       {0x22, 0x33}, {0x11}},
      {"an ID that is no number ends the list",
       {{1, "00000011", k1, iv}, {2, "zz", k2, iv}, {3, "00000033", k3, iv}}, 1, {0x11},
       {0x33}},
      {"an ID with trailing text ends the list", {{1, "00000011x", k1, iv}}, 0, {}, {0x11}},
      {"no entries", {}, 0, {}, {}},
   };
   for (const Case &c : cases) {
      // Each case gets a list of its own, since keys left from an earlier case would upset the
      // missing checks.
      DataKeyList *l = Encryption_NewKeyList();
      std::string text = KeyText(c.entries);
      EXPECT_EQ(Encryption_KeysFromText(l, text.data(), text.size()), c.added) << c.what;
      for (uint32 id : c.found) {
         CryptoSector *s = Encryption_FindKey(l, id);
         EXPECT_NE(s, nullptr) << c.what << " " << id;
         // EXPECT_NE lets the test go on after a failure, so the null has to be kept from the
         // calls below.
         if (s != NULL) {
            EXPECT_EQ(Seed(s), iv) << c.what;
            CryptoSector_Free(s);
         }
      }
      for (uint32 id : c.missing) {
         EXPECT_EQ(Encryption_FindKey(l, id), nullptr) << c.what << " " << id;
      }
      Encryption_FreeKeys(l);
   }
   CryptoSector_Free(k1);
   CryptoSector_Free(k2);
   CryptoSector_Free(k3);
}

TEST_F(DataKeyTest, KeysFromTextSkipsKeysThatDoNotImportAndTextsThatDoNotParse)
{
   // The ID is valid here, so it is the key text that fails. The answer is a count of 0, not an
   // error.
   std::string text = "dataKey1.keyID=00000001\ndataKey1.key=nonsense\ndataKey1.iv=AAAA\n";
   EXPECT_EQ(Encryption_KeysFromText(list, text.data(), text.size()), 0);
   // A line without "=" makes the whole text unreadable.
   std::string broken = "dataKey1.keyID";
   EXPECT_EQ(Encryption_KeysFromText(list, broken.data(), broken.size()), 0);
   EXPECT_EQ(Encryption_FindKey(list, 1), nullptr);
}

using disklibtest::PasswordRing;

TEST_F(DataKeyTest, AnEmptyRingSealsNothing)
{
   CryptoSector *k = MakeSector(1, 1);
   Encryption_AddKey(list, 1, k);
   CryptoSector_Free(k);
   PasswordRing empty(NULL);
   // A pointer that is not null on entry shows that the failing call itself sets it to null.
   KeySafe *safe = reinterpret_cast<KeySafe *>(1);
   EXPECT_EQ(Encryption_KeysToKeySafe(empty.get(), list, &safe),
             DiskLib_MakeError(DISKLIBERR_NOKEY, 0));
   EXPECT_EQ(safe, nullptr);
}

TEST_F(DataKeyTest, AKeyDictionaryOutOfMemoryMakesNoKeySafe)
{
   CryptoSector *a = MakeSector(1, 1), *b = MakeSector(2, 2);
   Encryption_AddKey(list, 1, a);
   Encryption_AddKey(list, 2, b);
   CryptoSector_Free(a);
   CryptoSector_Free(b);
   PasswordRing ring("pw");
   /* Each of the six stores (three per key) in turn runs out of memory. */
   for (int stores = 0; stores < 6; stores++) {
      Encryption_FailKeyDictionaryAfter(stores);
      KeySafe *safe = reinterpret_cast<KeySafe *>(1);
      EXPECT_EQ(Encryption_KeysToKeySafe(ring.get(), list, &safe),
                DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_NOMEM))
         << stores;
      EXPECT_EQ(safe, nullptr) << stores;
   }
   // The limit outlasts the calls above, so it is switched off for whatever seals a list next.
   Encryption_FailKeyDictionaryAfter(-1);
}

/* What a sealed list gives back after an export, an import and an unlock with the password. */
DataKeyList *
ThroughKeySafe(DataKeyList *list, const char *password)
{
   PasswordRing ring(password);
   KeySafe *safe = NULL;
   EXPECT_EQ(Encryption_KeysToKeySafe(ring.get(), list, &safe), DISKLIBERR_SUCCESS);
   char *text = NULL;
   size_t size = 0;
   EXPECT_EQ(KeySafe_Export(safe, &text, &size), 0);
   // From here on only the exported text carries the keys.
   KeySafe_Destroy(safe);
   KeySafe *imported = NULL;
   EXPECT_EQ(KeySafe_Import(text, strlen(text), &imported), 0);
   free(text);
   // A ring made afresh shows that the password alone is enough to unlock.
   PasswordRing again(password);
   EXPECT_EQ(KeySafe_Unlock(NULL, imported, again.get()), 0);
   const void *data = NULL;
   size_t length = 0;
   EXPECT_EQ(KeySafe_GetData(imported, &data, &length), 0);
   DataKeyList *back = Encryption_NewKeyList();
   // The data belongs to the key safe, so the keys are read out before it is destroyed.
   Encryption_KeysFromText(back, static_cast<const char *>(data), length);
   KeySafe_Destroy(imported);
   return back;
}

TEST_F(DataKeyTest, AListRoundTripsThroughAKeySafeInReverseOrder)
{
   CryptoSector *older = MakeSector(1, 10), *newer = MakeSector(2, 20), *other = MakeSector(3, 30);
   Encryption_AddKey(list, 7, older);
   Encryption_AddKey(list, 7, newer);
   // An ID with its top bit set checks that the text form keeps all 32 bits.
   Encryption_AddKey(list, 0xfedcba98, other);

   // Added as older, newer, other, the keys are written as other, newer, older. Reading adds them
   // in that order, so older is now the latest key with ID 7.
   DataKeyList *back = ThroughKeySafe(list, "pw");
   /* The newest key was written first and so is read back first: it is now the oldest. */
   CryptoSector *seven = Encryption_FindKey(back, 7);
   ASSERT_NE(seven, nullptr);
   EXPECT_TRUE(SameCipher(seven, older));
   EXPECT_EQ(Seed(seven), Seed(older));
   CryptoSector *high = Encryption_FindKey(back, 0xfedcba98);
   ASSERT_NE(high, nullptr);
   EXPECT_TRUE(SameCipher(high, other));
   EXPECT_EQ(Seed(high), Seed(other));
   EXPECT_EQ(Encryption_FindKey(back, 8), nullptr);

   CryptoSector_Free(seven);
   CryptoSector_Free(high);
   Encryption_FreeKeys(back);
   CryptoSector_Free(older);
   CryptoSector_Free(newer);
   CryptoSector_Free(other);
}

}  // namespace

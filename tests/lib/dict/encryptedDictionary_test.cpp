/*
 * Encrypted configuration files end to end: re-keyed with a password ring, written, and
 * opened again with a ring made anew from the same password.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base64.h"
#include "dictionary.h"
#include "keySafe/userRingOps.h"
#include "msg.h"
#include "support/logCapture.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Lets the ring be destroyed when its scope ends, also when a failed ASSERT leaves the test early.
struct RingFree {
   void operator()(UserRing *r) const { UserRing_Destroy(r); }
};
using Ring = std::unique_ptr<UserRing, RingFree>;

// Builds a new ring on each call, so two rings from one password share nothing but that password.
// It uses EXPECT because ASSERT cannot be used in a function that returns a value.
Ring
PasswordRing(const char *password)
{
   UserRing *r = NULL;
   EXPECT_EQ(UserRing_Create(&r), 0);
   EXPECT_EQ(UserRing_AddPassword(r, password), 0);
   return Ring(r);
}

// Reads in binary mode, so that comparisons with exported images are exact to the byte.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// The LF at the end of the text adds no empty line, so a file of five ended lines counts as 5.
std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::stringstream s(text);
   for (std::string line; std::getline(s, line);) {
      lines.push_back(line);
   }
   return lines;
}

// Answers the marker <unset> when the kind of read chosen by plain does not see the name. The
// returned string belongs to the caller and is freed after copying. A read like this also records
// its default in the dictionary, so it is not free of side effects.
std::string
String(Dictionary *dict, const char *name, bool plain = false)
{
   char *value = plain ? Dictionary_GetPlainString(dict, "<unset>", "%s", name)
                       : Dictionary_GetString(dict, "<unset>", "%s", name);
   std::string s = value != NULL ? value : "<null>";
   free(value);
   return s;
}

// The blank line in the middle does not survive sealing: two comments, one plaintext entry and the
// two encryption lines make the five lines that the tests expect.
const char kClearFile[] = "# settings of one machine\n"
                          "# values sealed below\n"
                          "shown = \"in the clear\"\n"
                          "\n"
                          "secret.a = \"alpha\"\n"
                          "secret.b = \"beta\"\n";

// Each test gets its own scratch folder and log capture, and works on one file whose path SetUp
// derives from that folder. Most tests begin with WriteEncrypted and then open the result with a
// new ring.
class EncryptedDictionaryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(FALSE);
      dir = scratch.Path();
      path = dir + "/machine.tvx";
   }

   void TearDown() override
   {
      Msg_Reset(FALSE);
   }

   /* The clear file, one entry made plaintext and one added, sealed for the password. */
   void WriteEncrypted(const char *password)
   {
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromString(dict, kClearFile, 0, FALSE));
      // Marks the entry as plaintext, which keeps it readable in the file while the other entries
      // go into the sealed data.
      Dictionary_SetPlainString(dict, "in the clear", "shown");
      Dictionary_SetLong(dict, 42, "secret.c");
      Ring ring = PasswordRing(password);
      // The new key must be in place before the write, which seals the entries under it. The ring
      // itself is dropped when this helper returns.
      ASSERT_TRUE(Dictionary_Rekey(dict, ring.get()));
      ASSERT_NE(Dictionary_GetKeySafe(dict), nullptr);
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Free(dict);
   }

   /* A fresh dictionary from the file; the unlock's verdict. */
   Bool Open(Dictionary *dict, UserRing *ring)
   {
      // Passes no locator state, so the ring is the sole key material.
      return Dictionary_LoadAndUnlock(dict, path.c_str(), NULL, ring, 0);
   }

   // While locked, the two encryption entries are visible like ordinary ones and the sealed names
   // are unknown. A successful unlock reverses both, so these checks also prove that a failed one
   // left nothing half decrypted.
   void ExpectLocked(Dictionary *dict)
   {
      EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
      EXPECT_TRUE(Dictionary_IsEncrypted(dict));
      EXPECT_FALSE(Dictionary_IsDefined(dict, "secret.a"));
      EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.keySafe"));
      EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.data"));
   }

   ombrel_test::ScratchFolder scratch{"dict-encrypted"};
   std::string dir, path;
   ombrel_test::LogCapture log;
};

// Fixes the layout of a sealed file: comments first, then plaintext entries, then the key safe and
// the data on one line each.
TEST_F(EncryptedDictionaryTest, TheFileHoldsCommentsPlaintextAndTwoEncryptionLines)
{
   WriteEncrypted("correct horse");
   std::string file = ReadFile(path);
   std::vector<std::string> lines = Lines(file);
   ASSERT_EQ(lines.size(), 5u) << file;
   EXPECT_EQ(lines[0], "# settings of one machine");
   EXPECT_EQ(lines[1], "# values sealed below");
   EXPECT_EQ(lines[2], "shown = \"in the clear\"");
   EXPECT_THAT(lines[3], ::testing::StartsWith("encryption.keySafe = \"torvan:key/list/("));
   EXPECT_THAT(lines[4], ::testing::StartsWith("encryption.data = \""));
   // Neither names nor values of the body show (a space cannot stand in either line).
   for (const char *secret : {"secret.a ", "secret.c ", " \"alpha\"", " \"42\""}) {
      EXPECT_THAT(file, Not(HasSubstr(secret)));
   }
   EXPECT_TRUE(Dictionary_IsFileEncrypted(path.c_str()));
}

TEST_F(EncryptedDictionaryTest, ARingFromTheSamePasswordRestoresEveryEntry)
{
   WriteEncrypted("correct horse");
   Dictionary *dict = Dictionary_Create();
   // This ring is not the one used for sealing, so success shows that the password and the file
   // alone are enough.
   Ring ring = PasswordRing("correct horse");
   ASSERT_TRUE(Open(dict, ring.get()));
   EXPECT_NE(Dictionary_GetKeySafe(dict), nullptr);
   EXPECT_EQ(String(dict, "secret.a"), "alpha");
   EXPECT_EQ(String(dict, "secret.b"), "beta");
   EXPECT_EQ(Dictionary_GetLong(dict, 0, "secret.c"), 42);
   // The clear part is plaintext now: hidden from ordinary reads, there for plain ones.
   EXPECT_EQ(String(dict, "shown"), "<unset>");
   EXPECT_EQ(String(dict, "shown", true), "in the clear");
   EXPECT_FALSE(Dictionary_IsDefined(dict, "encryption.keySafe"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "encryption.data"));

   // Written back, it is sealed again under the same key safe and opens the same way.
   Dictionary_SetString(dict, "gamma", "secret.a");
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
   std::string file = ReadFile(path);
   EXPECT_EQ(Lines(file).size(), 5u) << file;
   EXPECT_THAT(file, Not(HasSubstr(" \"gamma\"")));
   // Opening the rewritten file with a third ring proves that the change was saved and that the
   // untouched entry came through the second sealing.
   dict = Dictionary_Create();
   Ring again = PasswordRing("correct horse");
   ASSERT_TRUE(Open(dict, again.get()));
   EXPECT_EQ(String(dict, "secret.a"), "gamma");
   EXPECT_EQ(String(dict, "secret.b"), "beta");
   Dictionary_Free(dict);
}

/* A setting that is only read records its default, which no file ever holds. */
TEST_F(EncryptedDictionaryTest, DefaultsReadWhileUnlockedAreNotWritten)
{
   WriteEncrypted("correct horse");
   Dictionary *dict = Dictionary_Create();
   Ring ring = PasswordRing("correct horse");
   ASSERT_TRUE(Open(dict, ring.get()));
   // One default is recorded as plaintext and one as an ordinary entry, so that both the clear and
   // the sealed part of the next write are covered.
   EXPECT_EQ(String(dict, "only.read.plain", true), "<unset>");
   EXPECT_EQ(String(dict, "only.read", false), "<unset>");
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
   EXPECT_THAT(ReadFile(path), Not(HasSubstr("only.read")));
   // The file text can only show a leak into the clear part. A default leaked into the sealed data
   // would appear only after opening the file again.
   dict = Dictionary_Create();
   Ring again = PasswordRing("correct horse");
   ASSERT_TRUE(Open(dict, again.get()));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "only.read"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "only.read.plain"));
   EXPECT_EQ(String(dict, "secret.a"), "alpha");
   Dictionary_Free(dict);
}

// Tries a password that differs by one character, no key material, and a locator state without a
// ring. Each attempt must leave the dictionary locked and the file as written.
TEST_F(EncryptedDictionaryTest, WithoutTheRightKeyTheFileStaysLocked)
{
   WriteEncrypted("correct horse");
   const std::string written = ReadFile(path);
   Ring wrong = PasswordRing("correct horse!");
   KeyLocatorState *state = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(NULL, NULL, &state));
   struct Case {
      const char *what;
      UserRing *ring;
      KeyLocatorState *state;
   } cases[] = {
      {"a wrong password", wrong.get(), NULL},
      {"no key material", NULL, NULL},
      {"a state that answers nothing", NULL, state},
   };
   for (const Case &c : cases) {
      Dictionary *dict = Dictionary_Create();
      EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, path.c_str(), c.state, c.ring, 0)) << c.what;
      ExpectLocked(dict);
      // Still locked, the export is the file as it was read.
      char *image = NULL;
      size_t size = 0;
      ASSERT_TRUE(Dictionary_ExportToBuffer(dict, TRUE, &image, &size));
      // The reported size is one more than the length of the file text, so the last byte is left
      // out of the comparison.
      EXPECT_EQ(std::string(image, size - 1), written) << c.what;
      free(image);
      Dictionary_Free(dict);
   }
   KeyLocator_DestroyState(state);
   // None of the failed attempts may have rewritten the file.
   EXPECT_EQ(ReadFile(path), written);
}

/* The file with the value of its encryption.data line replaced. */
std::string
WithData(const std::string &file, const std::string &value)
{
   // The file must contain this line. The value ends at the next quote, which works because Base64
   // text contains none.
   const std::string head = "encryption.data = \"";
   size_t start = file.find(head) + head.size();
   size_t end = file.find('"', start);
   return file.substr(0, start) + value + file.substr(end);
}

// The counterpart of WithData: it cuts out the text that WithData replaces, under the same
// condition that the line is present.
std::string
DataValue(const std::string &file)
{
   const std::string head = "encryption.data = \"";
   size_t start = file.find(head) + head.size();
   return file.substr(start, file.find('"', start) - start);
}

/* The Base64 text with one byte of what it encodes changed. */
std::string
FlipByte(const std::string &encoded, size_t index)
{
   // Changes the decoded bytes rather than the text, so the result is still valid Base64 of the
   // same length and the damage is met by the decryption, not by the decoder. The index must lie
   // below the decoded length.
   uint8 *bytes = NULL;
   size_t length = 0;
   EXPECT_TRUE(Base64_EasyDecode(encoded.c_str(), &bytes, &length));
   EXPECT_LT(index, length);
   // Flipping one bit is certain to give a different byte.
   bytes[index] ^= 0x01;
   char *text = NULL;
   EXPECT_TRUE(Base64_EasyEncode(bytes, length, &text));
   std::string s = text;
   free(bytes);
   free(text);
   return s;
}

TEST_F(EncryptedDictionaryTest, DamagedDataIsRefusedWithItsWarning)
{
   WriteEncrypted("correct horse");
   const std::string file = ReadFile(path);
   const std::string data = DataValue(file);
   // Four Base64 characters encode three bytes, so size * 3 / 4 is the decoded length plus up to
   // two for padding. Subtracting 3 lands within the last three bytes: 100 characters give index
   // 72, valid for 73 to 75 decoded bytes.
   struct Case {
      const char *what;
      std::string value;
      const char *warning;
   } cases[] = {
      {"a changed IV byte", FlipByte(data, 0), "Dictionary_Unlock: CryptoKey_DecryptWithMAC failed"},
      {"a changed ciphertext byte", FlipByte(data, 20),
       "Dictionary_Unlock: CryptoKey_DecryptWithMAC failed"},
      {"a changed MAC byte", FlipByte(data, data.size() * 3 / 4 - 3),
       "Dictionary_Unlock: CryptoKey_DecryptWithMAC failed"},
      {"text that is no Base64", "!!not base64!!", "Dictionary_Unlock: base-64 decoding failed"},
   };
   for (const Case &c : cases) {
      // Without this, a warning left by the previous case could satisfy the check of this one.
      log.Clear();
      // The temporary stream closes at the end of the statement, so the whole damaged file is on
      // disk before it is opened.
      std::ofstream(path, std::ios::binary) << WithData(file, c.value);
      Dictionary *dict = Dictionary_Create();
      Ring ring = PasswordRing("correct horse");
      EXPECT_FALSE(Open(dict, ring.get())) << c.what;
      EXPECT_TRUE(log.Contains(c.warning)) << c.what;
      ExpectLocked(dict);
      Dictionary_Free(dict);
   }
}

// A NULL ring takes the encryption away: the next write puts sealed and plaintext entries alike
// into the file as readable lines.
TEST_F(EncryptedDictionaryTest, RekeyWithoutARingWritesTheFileInTheClear)
{
   WriteEncrypted("correct horse");
   Dictionary *dict = Dictionary_Create();
   Ring ring = PasswordRing("correct horse");
   ASSERT_TRUE(Open(dict, ring.get()));
   ASSERT_TRUE(Dictionary_Rekey(dict, NULL));
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
   std::string file = ReadFile(path);
   EXPECT_THAT(file, Not(HasSubstr("encryption.")));
   EXPECT_THAT(file, HasSubstr("secret.a = \"alpha\""));
   EXPECT_THAT(file, HasSubstr("shown = \"in the clear\""));
   EXPECT_FALSE(Dictionary_IsFileEncrypted(path.c_str()));
}

// The copy gets its key safe from the unlocked source and needs no ring of its own. Its file then
// opens with the source's password.
TEST_F(EncryptedDictionaryTest, CopyEncryptionSealsAnotherDictionaryTheSameWay)
{
   WriteEncrypted("correct horse");
   Dictionary *source = Dictionary_Create();
   Ring ring = PasswordRing("correct horse");
   ASSERT_TRUE(Open(source, ring.get()));
   Dictionary *copy = Dictionary_Create();
   ASSERT_TRUE(Dictionary_CopyEncryption(copy, source));
   ASSERT_NE(Dictionary_GetKeySafe(copy), nullptr);
   Dictionary_SetString(copy, "delta", "secret.d");
   std::string other = dir + "/other.tvx";
   ASSERT_TRUE(Dictionary_Write(copy, other.c_str()));
   Dictionary_Free(copy);
   Dictionary_Free(source);
   EXPECT_THAT(ReadFile(other), Not(HasSubstr(" \"delta\"")));

   Dictionary *back = Dictionary_Create();
   Ring again = PasswordRing("correct horse");
   // The source is already freed here, so the second file must carry what is needed to unlock it.
   ASSERT_TRUE(Dictionary_LoadAndUnlock(back, other.c_str(), NULL, again.get(), 0));
   EXPECT_EQ(String(back, "secret.d"), "delta");
   Dictionary_Free(back);
}

} // namespace

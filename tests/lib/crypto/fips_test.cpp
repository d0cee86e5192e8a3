/*
 * File digests and DSA file signatures, checked against the openssl command both ways.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base64.h"
#include "cryptoFips.h"
#include "cryptoRegistry.h"
#include "msg.h"
#include "preference.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"

namespace {

namespace fs = std::filesystem;
using ombrel_test::RunCapture;
using ombrel_test::ShellQuote;

// Parent directories are created first because Settings writes several levels below dir, where
// nothing else makes the folders. The stream is a temporary, so it is flushed and closed when the
// statement ends, before the code under test opens the file.
void
WriteFile(const fs::path &path, const std::string &bytes)
{
   fs::create_directories(path.parent_path());
   std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file yields an empty string rather than a failure, so callers find out through the
// checks they make on the contents.
std::string
ReadFile(const fs::path &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

std::string
B64(const std::string &bytes)
{
   char *text;
   EXPECT_TRUE(Base64_EasyEncode((const uint8 *)bytes.data(), bytes.size(), &text));
   std::string s = text;
   free(text);
   return s;
}

// The string is built with the decoded length because a DER signature may hold zero bytes, which
// would cut short a copy made from a C string.
std::string
Unb64(const std::string &text)
{
   uint8 *bytes;
   size_t n;
   EXPECT_TRUE(Base64_EasyDecode(text.c_str(), &bytes, &n));
   std::string s((const char *)bytes, n);
   free(bytes);
   return s;
}

// Returns the 20 raw bytes, not hex, so the result compares directly with the file digest and with
// "openssl dgst -binary", and can be written out as the digest file that pkeyutl signs and
// verifies.
std::string
Sha1(const std::string &data)
{
   const CryptoHash *sha1;
   EXPECT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   uint8 d[20];
   EXPECT_EQ(CryptoHash_Compute(sha1, data.data(), data.size(), d, 20), 0);
   return std::string((const char *)d, 20);
}

// The tests share one directory per process, named by process id so that parallel runs stay apart.
// MakeKey leaves the key pair there for later tests, while the preferences are loaded anew by each
// Settings call and shut down in TearDown.
class FipsTest : public ::testing::Test {
protected:
   // Must be set before a test object exists, because the initialisers of keyFile_ and sigFile_
   // read it. SetUpTestSuite runs before the first object is built, so that holds.
   static fs::path dir;

   static void SetUpTestSuite()
   {
      dir = fs::temp_directory_path() / ("fips-" + std::to_string(getpid()));
      fs::create_directories(dir);
      // Set before the first Preference_Init, and pointing at the tree where Settings writes its
      // config file, so the settings under test come from this directory.
      setenv("OMBREL_USER_LIBRARY", (dir / "userlib").c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", (dir / "machinelib").c_str(), 1);
   }
   static void TearDownTestSuite() { fs::remove_all(dir); }

   void TearDown() override
   {
      // Tests that never call Settings, such as DigestOfFiles, have no preferences to shut down,
      // and prefs_ records the difference.
      if (prefs_) {
         Preference_Exit();
      }
      Msg_Reset(FALSE);
   }

   /*
    * A DSA key pair from the openssl command: the private key file of the signing call
    * (entry dsaPrivKey, DER), PEM files for the command, and the verification key setting.
    */
   void MakeKey()
   {
      OMBREL_REQUIRE_OPENSSL();
      fs::path pem = dir / "key.pem";
      // Key generation is slow, so the pair is made once per run. The DER and public PEM files are
      // derived in the same branch and are therefore there whenever key.pem was completed by an
      // earlier test.
      if (!fs::exists(pem)) {
         int st;
         RunCapture("openssl dsaparam -genkey -out " + ShellQuote(pem) + " 1024", &st, true);
         ASSERT_EQ(st, 0);
         RunCapture("openssl dsa -in " + ShellQuote(pem) + " -outform DER -out " +
                       ShellQuote(dir / "key.der"), &st, true);
         ASSERT_EQ(st, 0);
         RunCapture("openssl dsa -in " + ShellQuote(pem) + " -pubout -out " +
                       ShellQuote(dir / "pub.pem"), &st, true);
         ASSERT_EQ(st, 0);
      }
      std::string der = ReadFile(dir / "key.der");
      WriteFile(keyFile_, "dsaPrivKey = \"" + B64(der) + "\"\n");

      // d2i_PrivateKey advances the pointer it is given, so it gets a separate variable.
      const unsigned char *p = (const unsigned char *)der.data();
      EVP_PKEY *key = d2i_PrivateKey(EVP_PKEY_DSA, NULL, &p, (long)der.size());
      ASSERT_NE(key, nullptr);
      unsigned char *pub = NULL;
      // With pub NULL, i2d_PublicKey allocates the buffer itself and returns its length. That
      // buffer is independent of the key, which can be freed at once, but it must outlive the B64
      // call below and go back through OPENSSL_free.
      int n = i2d_PublicKey(key, &pub);
      EVP_PKEY_free(key);
      ASSERT_GT(n, 0);
      Settings(std::string(CRYPTO_FIPS_VERIFY_KEY_SETTING) + " = \"" +
               B64(std::string((const char *)pub, n)) + "\"\n");
      OPENSSL_free(pub);
   }

   // Replaces the whole preference file, then restarts the preferences so that the new lines are
   // read. A call after MakeKey therefore drops the verification key that MakeKey set, and an
   // empty string leaves no settings at all.
   void Settings(const std::string &lines)
   {
      WriteFile(dir / "userlib" / "Preferences" / "Torvan Ombrel" / "config", lines);
      if (prefs_) {
         Preference_Exit();
      }
      Preference_DisablePolling();
      ASSERT_TRUE(Preference_Init());
      prefs_ = true;
   }

   fs::path keyFile_ = dir / "private.key";
   // The path is the same for each test in the run, so tests that sign and look at the result
   // remove the file first.
   fs::path sigFile_ = dir / "signatures";
   bool prefs_ = false;
};

fs::path FipsTest::dir;

TEST_F(FipsTest, PredicateIsOff)
{
   EXPECT_FALSE(CryptoFips_IsEnabled());
}

TEST_F(FipsTest, DigestOfFiles)
{
   uint8 *digest;
   size_t length;
   // An empty file is valid input and gives the SHA-1 of zero bytes, not an error.
   WriteFile(dir / "empty", "");
   ASSERT_EQ(CryptoGetSHA1HashOfFile((dir / "empty").c_str(), &digest, &length), 0);
   EXPECT_EQ(std::string((const char *)digest, length), Sha1(""));
   free(digest);

   /* Three reads: 10,000, 10,000 and 5,000 bytes. */
   std::string data(25000, '\0');
   // The pattern makes the reads differ, so a block that is repeated or taken out of order changes
   // the digest. Byte 0 is 0, byte 10,000 is 70,039 mod 256 = 151, and byte 20,000 is 140,079 mod
   // 256 = 47.
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (char)(i * 7 + i / 251);
   }
   WriteFile(dir / "big", data);
   ASSERT_EQ(CryptoGetSHA1HashOfFile((dir / "big").c_str(), &digest, &length), 0);
   ASSERT_EQ(length, 20u);
   std::string ours((const char *)digest, length);
   free(digest);
   EXPECT_EQ(ours, Sha1(data));
   // The command is an extra check here, so the test still runs in full against CryptoHash where
   // openssl is absent.
   if (ombrel_test::HaveOpenssl()) {
      std::string out = RunCapture("openssl dgst -sha1 -binary " + ShellQuote(dir / "big"));
      EXPECT_EQ(out, ours);
   }

   ombrel_test::LogCapture log;
   // digest and length still hold values from the previous call, so the null and zero checks below
   // show that a failing call overwrites its outputs.
   EXPECT_EQ(CryptoGetSHA1HashOfFile((dir / "missing").c_str(), &digest, &length), 8);
   EXPECT_EQ(digest, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_TRUE(log.Contains("CryptoGetSHA1HashOfFile: FileIO_Open failed: 0x"));
}

TEST_F(FipsTest, TwoFilesInOneSignatureFile)
{
   MakeKey();
   // Starting without a file makes the first signing call create it and the second add to it. Both
   // entries must then verify, so the second call may not drop the first entry.
   fs::remove(sigFile_);
   WriteFile(dir / "one.bin", "the first file");
   WriteFile(dir / "two.bin", std::string(30000, 'x'));
   ASSERT_EQ(CryptoFips_SignTorvanFile((dir / "one.bin").c_str(), sigFile_.c_str(),
                                       keyFile_.c_str()), 0);
   ASSERT_EQ(CryptoFips_SignTorvanFile((dir / "two.bin").c_str(), sigFile_.c_str(),
                                       keyFile_.c_str()), 0);
   std::string sigs = ReadFile(sigFile_);
   EXPECT_NE(sigs.find("one.bin"), std::string::npos);
   EXPECT_NE(sigs.find("two.bin"), std::string::npos);
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "one.bin").c_str(), sigFile_.c_str()), 0);
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "two.bin").c_str(), sigFile_.c_str()), 0);

   ombrel_test::LogCapture log;
   // The length stays 30,000 and just the last byte changes, so the refusal depends on hashing the
   // file to its end.
   WriteFile(dir / "two.bin", std::string(29999, 'x') + "y");
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "two.bin").c_str(), sigFile_.c_str()), 13);
   EXPECT_TRUE(log.Contains("CryptoFips_VerifyTorvanFile: Bad signature on file \"" +
                            (dir / "two.bin").string() + "\"\n"));

   // The signature file loads, but has no entry under this base name. That gives the same code 13
   // as a bad signature, and the log line tells the two apart.
   WriteFile(dir / "three.bin", "unsigned");
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "three.bin").c_str(), sigFile_.c_str()), 13);
   EXPECT_TRUE(log.Contains("CryptoFips_VerifyTorvanFile: No signature found for file "
                            "\"three.bin\" in file \"" + sigFile_.string() + "\"\n"));

   // gone.bin has no entry either, so getting 8 rather than 13 shows that the failure to read the
   // file is reported ahead of the missing signature.
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "gone.bin").c_str(), sigFile_.c_str()), 8);
   EXPECT_TRUE(log.Contains("CryptoFips_VerifyTorvanFile: CGSHOF failed: I/O error\n"));
}

TEST_F(FipsTest, SignaturesInteroperateWithOpensslBothWays)
{
   MakeKey();
   fs::remove(sigFile_);
   std::string data = "interoperable contents\n";
   WriteFile(dir / "ours.txt", data);
   // pkeyutl takes its input as already hashed, so it is given the 20-byte digest instead of the
   // data.
   WriteFile(dir / "digest.bin", Sha1(data));

   /* Ours, checked by the command. */
   ASSERT_EQ(CryptoFips_SignTorvanFile((dir / "ours.txt").c_str(), sigFile_.c_str(),
                                       keyFile_.c_str()), 0);
   std::string sigs = ReadFile(sigFile_);
   size_t q = sigs.find("ours.txt = \"");
   ASSERT_NE(q, std::string::npos) << sigs;
   // Skips the 12 characters of the searched text (8 for the name, 3 for the equals sign and its
   // spaces, 1 for the quote), leaving q on the first base64 character. The next quote ends the
   // value, since base64 contains none.
   q += 12;
   WriteFile(dir / "ours.sig", Unb64(sigs.substr(q, sigs.find('"', q) - q)));
   int st;
   std::string out = RunCapture("openssl pkeyutl -verify -pubin -inkey " +
                                   ShellQuote(dir / "pub.pem") + " -in " +
                                   ShellQuote(dir / "digest.bin") + " -sigfile " +
                                   ShellQuote(dir / "ours.sig"), &st, true);
   EXPECT_EQ(st, 0) << out;
   EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

   /* The command's, checked by us. */
   WriteFile(dir / "theirs.txt", data);
   // Signing the same digest.bin is right for theirs.txt because both text files have the same
   // contents.
   out = RunCapture("openssl pkeyutl -sign -inkey " + ShellQuote(dir / "key.pem") + " -in " +
                       ShellQuote(dir / "digest.bin") + " -out " +
                       ShellQuote(dir / "theirs.sig"), &st, true);
   ASSERT_EQ(st, 0) << out;
   WriteFile(dir / "theirs.sigs", "theirs.txt = \"" + B64(ReadFile(dir / "theirs.sig")) + "\"\n");
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "theirs.txt").c_str(),
                                         (dir / "theirs.sigs").c_str()), 0);
}

TEST_F(FipsTest, BadKeysAndSignaturesGiveTheirCodesAndLines)
{
   MakeKey();
   WriteFile(dir / "f.txt", "contents");
   std::string der = ReadFile(dir / "key.der");
   // The cases follow the stages of reading a key: loading the file, finding the entry, decoding
   // base64, parsing DER. The first two stages give 8, the last two give 1. The 40-byte prefix is
   // valid base64, but its DER header announces more bytes than follow.
   struct Case {
      std::string keyFile; /* empty: no file */
      CryptoError err;
      std::string line;
   } cases[] = {
      {"", 8, "Dictionary_Load failed for DSA private key file"},
      {"no equals sign here\n", 8, "Dictionary_Load failed for DSA private key file"},
      {"other = \"x\"\n", 8, "No private key found in file"},
      {"dsaPrivKey = \"***\"\n", 1, "CryptoFips_SignTorvanFile: Base64_EasyDecode failed\n"},
      {"dsaPrivKey = \"" + B64(der.substr(0, 40)) + "\"\n", 1,
       "CryptoFips_SignTorvanFile: d2i_DSAPrivateKey failed: "},
   };
   fs::path badKey = dir / "bad.key";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.keyFile);
      // Removes the file of the previous round, so that an empty keyFile really means a missing
      // file.
      fs::remove(badKey);
      if (!c.keyFile.empty()) {
         WriteFile(badKey, c.keyFile);
      }
      // A new capture per round matters because the first two cases expect the same line, and the
      // second must log it itself.
      ombrel_test::LogCapture log;
      EXPECT_EQ(CryptoFips_SignTorvanFile((dir / "f.txt").c_str(), sigFile_.c_str(),
                                          badKey.c_str()), c.err);
      EXPECT_TRUE(log.Contains(c.line));
      Msg_Reset(FALSE);
   }

   struct VerifyCase {
      std::string sigFile;
      std::string line;
   } verifyCases[] = {
      {"", "Dictionary_Load failed for signature file"},
      {"f.txt = \"%%%\"\n", "CryptoFips_VerifyTorvanFile: Base64_EasyDecode failed\n"},
      {"f.txt = \"" + B64("not a signature") + "\"\n", "CryptoFips_VerifyTorvanFile: "},
   };
   fs::path badSigs = dir / "bad.sigs";
   for (const VerifyCase &c : verifyCases) {
      SCOPED_TRACE(c.sigFile);
      fs::remove(badSigs);
      if (!c.sigFile.empty()) {
         WriteFile(badSigs, c.sigFile);
      }
      ombrel_test::LogCapture log;
      // A missing signature file gives 13 here, whereas the signing call gives 8 for a missing key
      // file.
      EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "f.txt").c_str(), badSigs.c_str()), 13);
      EXPECT_TRUE(log.Contains(c.line));
      Msg_Reset(FALSE);
   }
}

TEST_F(FipsTest, VerificationKeyComesFromTheSetting)
{
   MakeKey();
   fs::remove(sigFile_);
   WriteFile(dir / "g.txt", "signed with the test key");
   ASSERT_EQ(CryptoFips_SignTorvanFile((dir / "g.txt").c_str(), sigFile_.c_str(),
                                       keyFile_.c_str()), 0);
   ombrel_test::LogCapture log;
   /* The built-in key is the product's, not the test's. */
   Settings("");
   // File and signature are the ones just made and only the setting has changed, so the refusal
   // comes from the key in use.
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "g.txt").c_str(), sigFile_.c_str()), 13);
   EXPECT_TRUE(log.Contains("CryptoFips_VerifyTorvanFile: Bad signature on file"));

   // "junk" decodes as base64 but is no DER key. The parse error in the log shows that an unusable
   // setting is refused and not replaced by the built-in key.
   Settings(std::string(CRYPTO_FIPS_VERIFY_KEY_SETTING) + " = \"" + B64("junk") + "\"\n");
   EXPECT_EQ(CryptoFips_VerifyTorvanFile((dir / "g.txt").c_str(), sigFile_.c_str()), 13);
   EXPECT_TRUE(log.Contains("CryptoFips_VerifyTorvanFile: d2i_DSAPublicKey failed: "));
}

}  // namespace

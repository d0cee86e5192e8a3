/*
 * The run-time loader and its forwarders. Death tests run in fresh processes, so a
 * forwarder seen "before the load" really has an empty slot.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sslForwarders.h"
#include "ssl.h"
#include "ssl/sslWrapInt.h"
#include "preference.h"
#include "support/logCapture.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;

// Names the loader is expected not to find in a version 3 library. The 15 entries match the count
// of failure lines and the gap between 148 table entries and 133 filled slots, so the three must
// change together.
const char *const kGone[] = {
   "SSL_get_peer_certificate", "SSL_library_init", "SSLv2_method", "SSLv3_method",
   "SSLv23_method", "EVP_sha", "EVP_PKEY_size", "BUF_strlcpy", "SSL_get_ex_new_index",
   "FIPS_mode_set", "FIPS_mode", "SSL_load_error_strings", "CRYPTO_set_add_lock_callback",
   "sk_pop_free", "OpenSSL_add_all_ciphers",
};

class SSLLoaderTest : public ::testing::Test {
protected:
   // The threadsafe style starts the test program anew for each death test; a plain fork would
   // inherit the slots that an earlier test in this process had filled.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

   /* Settings for the loader, in a user configuration file of this test's own. */
   void Settings(const std::string &lines)
   {
      // Called inside death-test statements, so the environment and the loaded preferences end
      // with the child. Both library folders lie in the scratch folder, which keeps the settings
      // of the user running the tests out.
      fs::path dir = scratch.Path();
      fs::path file = dir / "userlib" / "Preferences" / "Torvan Ombrel" / "config";
      fs::create_directories(file.parent_path());
      std::ofstream(file) << lines;
      setenv("OMBREL_USER_LIBRARY", (dir / "userlib").c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", (dir / "machinelib").c_str(), 1);
      Preference_DisablePolling();
      (void)Preference_Init();
   }

   ombrel_test::ScratchFolder scratch{"sslLoader"};
};

TEST_F(SSLLoaderTest, ForwarderBeforeTheLoadPanicsWithItsName)
{
   EXPECT_DEATH(SSLWrap_ERR_get_error(),
                "SSL wrapper: invoked uninitialized function ERR_get_error!\n");
   EXPECT_DEATH(SSLWrap_SSL_CTX_new(NULL),
                "SSL wrapper: invoked uninitialized function SSL_CTX_new!\n");
}

TEST_F(SSLLoaderTest, LoadResolvesTodaysNamesAndLogsTheGoneOnes)
{
   // The capture has to exist before the load, or the lines logged by the loader would be missed.
   ombrel_test::LogCapture log;
   SSL_LoadLibraries(TRUE, TRUE);
   EXPECT_TRUE(log.Contains("Using system libcrypto, version 3"));
   int failed = 0;
   for (const std::string &l : log.Lines()) {
      // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or
      // 0.
      failed += l.rfind("DLSYM: Failed to resolve ", 0) == 0;
   }
   EXPECT_EQ(failed, 15);
   int resolved = 0;
   for (size_t i = 0; i < SSL_WRAP_FUNCTION_COUNT; i++) {
      resolved += SSLWrapTable[i].getSlot() != nullptr;
   }
   EXPECT_EQ(SSL_WRAP_FUNCTION_COUNT, 148);
   EXPECT_EQ(resolved, 133);
   for (const char *name : kGone) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(log.Contains(std::string("DLSYM: Failed to resolve ") + name + ": "));
      EXPECT_EQ(SSLWrap_Slot(name), nullptr);
   }
   EXPECT_NE(SSLWrap_Slot("TLSv1_method"), nullptr);
}

TEST_F(SSLLoaderTest, ResolvedForwardersReturnWhatTheFunctionReturns)
{
   SSL_LoadLibraries(TRUE, TRUE);
   // An empty queue makes the raised error the first one. The forwarder and the direct call see
   // the same error, which shows that both use one library; ERR_get_error then removes it, so the
   // last peek gives 0.
   ERR_clear_error();
   ERR_raise(ERR_LIB_USER, 42);
   EXPECT_NE(SSLWrap_ERR_peek_error(), 0u);
   EXPECT_EQ(SSLWrap_ERR_peek_error(), ERR_peek_error());
   unsigned long queued = ERR_peek_error();
   EXPECT_EQ(SSLWrap_ERR_get_error(), queued);
   EXPECT_EQ(SSLWrap_ERR_peek_error(), 0u);

   EVP_PKEY *pkey = EVP_RSA_gen(1024);
   ASSERT_NE(pkey, nullptr);
   // A 1024-bit modulus takes 1024 / 8 = 128 bytes. The RSA pointer is borrowed from pkey, so only
   // pkey is freed.
   EXPECT_EQ(SSLWrap_RSA_size(EVP_PKEY_get0_RSA(pkey)), 128);
   EVP_PKEY_free(pkey);

   BIO *junk = BIO_new_mem_buf("not a certificate", -1);
   EXPECT_EQ(SSLWrap_PEM_read_bio_X509(junk, NULL, NULL, NULL), nullptr);
   BIO_free(junk);
   BIO *empty = SSLWrap_BIO_new(SSLWrap_BIO_s_mem());
   char buf[4];
   // An empty memory BIO answers a read with a negative value, not with 0, and the forwarder must
   // pass that on unchanged.
   EXPECT_LT(SSLWrap_BIO_read(empty, buf, sizeof buf), 0);
   EXPECT_EQ(SSLWrap_BIO_read(empty, buf, sizeof buf), BIO_read(empty, buf, sizeof buf));
   SSLWrap_BIO_free(empty);
   // The failed certificate read left errors in this thread's queue; they are dropped before the
   // direct calls below.
   ERR_clear_error();

   /* The program's own calls go to the same library as before. */
   SSL_Init();
   SSL_CTX *ctx = SSL_CTX_new(TLS_method());
   EXPECT_NE(ctx, nullptr);
   SSL_CTX_free(ctx);
   SSL_Exit();
}

TEST_F(SSLLoaderTest, GoneNameStillPanicsAfterTheLoad)
{
   // The load happens in the child and succeeds, but this name's slot stays empty, so its
   // forwarder panics just as it does before a load.
   EXPECT_DEATH(
      {
         SSL_LoadLibraries(TRUE, TRUE);
         SSLWrap_SSLv3_method();
      },
      "SSL wrapper: invoked uninitialized function SSLv3_method!\n");
}

TEST_F(SSLLoaderTest, LoaderRefusals)
{
   EXPECT_DEATH(SSL_LoadLibraries(FALSE, TRUE), "NOT_IMPLEMENTED lib/ssl/ssl:");
   // The setting is the largest signed 32-bit number, which no library version reaches. With TRUE
   // as the second argument the load panics; the last case repeats it with FALSE and expects
   // filled slots and exit code 0.
   EXPECT_DEATH(
      {
         Settings("ssl.minVersion = \"2147483647\"\n");
         SSL_LoadLibraries(TRUE, TRUE);
      },
      "NOT_IMPLEMENTED lib/ssl/ssl:");
   // A configured library that cannot be found is fatal; the loader does not fall back to the
   // system one.
   EXPECT_DEATH(
      {
         Settings("ssl.libcrypto = \"libcrypto-that-is-not-there.so\"\n");
         SSL_LoadLibraries(TRUE, TRUE);
      },
      "NOT_IMPLEMENTED lib/ssl/ssl:");
   /* Without the check an old library would be kept. */
   EXPECT_EXIT(
      {
         Settings("ssl.minVersion = \"2147483647\"\n");
         SSL_LoadLibraries(TRUE, FALSE);
         exit(SSLWrap_Slot("ERR_get_error") != nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

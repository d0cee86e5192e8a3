/*
 * Checks the process-wide product state through its C interface: the defaults, their replacement
 * by ProductState_Set, and the text form that ProductState_Serialize writes and
 * ProductState_Deserialize reads back. The tests share that one state, so the fixture's TearDown
 * unsets it after each of them and their order does not matter. Strings the library allocates for
 * the caller go through Take, while the other getters' texts are compared in place.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "productState.h"

namespace {

/* A panic's support message waits for Enter on a terminal; the tests answer from no input. */
[[maybe_unused]] const bool inputClosed = freopen("/dev/null", "r", stdin) != nullptr;

using ::testing::ExitedWithCode;

// Copies a heap string and frees the original, so an expectation can use an allocating call inline
// without a leak. NULL becomes "(null)", which shows as a mismatch instead of a crash.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

/* The state is process-wide: every test that sets it runs in a child or restores it. */
class ProductState : public ::testing::Test {
protected:
   // Zero and NULL make the getters fall back to their defaults, but a build number of 0 is kept
   // as 0, so the default 70999 has to be passed explicitly.
   void TearDown() override { ProductState_Set(0, nullptr, nullptr, 70999, 0); }
};

TEST_F(ProductState, DefaultsWhileNothingIsSet)
{
   EXPECT_EQ(1u, ProductState_GetProduct());
   EXPECT_STREQ("Torvan Ombrel", ProductState_GetName());
   EXPECT_STREQ("e.x.p", ProductState_GetVersion());
   EXPECT_EQ(70999u, ProductState_GetBuildNumber());
   EXPECT_EQ(0u, ProductState_GetCapabilities());
   EXPECT_STREQ("build-70999", ProductState_GetBuildNumberString());
   EXPECT_STREQ("e.x.p build-70999", ProductState_GetFullVersion());
   EXPECT_STREQ("SOFTWARE\\Torvan, Inc.\\Torvan Ombrel", ProductState_GetRegistryPath());
   EXPECT_EQ("SOFTWARE\\Torvan, Inc.\\Other", Take(ProductState_GetRegistryPathForProduct("Other")));

   // The nines prove that the call writes the zeros. The default text "e.x.p" holds no numbers,
   // yet it gives 6.0.0 and does not panic.
   unsigned int major = 0, minor = 9, patch = 9;
   ProductState_GetVersionNumber(&major, &minor, &patch);
   EXPECT_EQ(6u, major);
   EXPECT_EQ(0u, minor);
   EXPECT_EQ(0u, patch);
   ProductState_GetVersionNumber(nullptr, nullptr, nullptr);
}

TEST_F(ProductState, SetReplacesEverythingAndDropsCachedTexts)
{
   // Building the full version here gives the library a text to cache; if ProductState_Set kept
   // it, the same getter below would still answer "e.x.p build-70999".
   EXPECT_STREQ("e.x.p build-70999", ProductState_GetFullVersion());
   // The capabilities value has bits only above the low 32, so a cut to 32 bits would read back as
   // 0.
   ProductState_Set(4, "Tool", "2.0.1", 1234, 0x300000000ULL);
   EXPECT_EQ(4u, ProductState_GetProduct());
   EXPECT_STREQ("Tool", ProductState_GetName());
   EXPECT_EQ(0x300000000ULL, ProductState_GetCapabilities());
   EXPECT_STREQ("build-01234", ProductState_GetBuildNumberString());
   EXPECT_STREQ("2.0.1 build-01234", ProductState_GetFullVersion());
   EXPECT_STREQ("SOFTWARE\\Torvan, Inc.\\Tool", ProductState_GetRegistryPath());
   unsigned int major, minor, patch;
   ProductState_GetVersionNumber(&major, &minor, &patch);
   EXPECT_EQ(2u, major);
   EXPECT_EQ(0u, minor);
   EXPECT_EQ(1u, patch);

   /* Product 0 and a NULL name count as unset; the build number given is kept. */
   ProductState_Set(0, nullptr, "3.1.4", 0, 0);
   EXPECT_EQ(1u, ProductState_GetProduct());
   EXPECT_STREQ("Torvan Ombrel", ProductState_GetName());
   EXPECT_EQ(0u, ProductState_GetBuildNumber());
   EXPECT_STREQ("3.1.4 build-00000", ProductState_GetFullVersion());
   ProductState_GetVersionNumber(&major, nullptr, nullptr);
   EXPECT_EQ(3u, major);
}

TEST_F(ProductState, VersionThatIsNotThreeNumbersIsFatal)
{
   // One version lacks its third number, one has a character after it, and one has no number at
   // all. The set runs in the child, so the parent's state stays as it was.
   for (const char *version : {"2.0", "2.0.1x", "abc"}) {
      EXPECT_EXIT(
         {
            ProductState_Set(1, "n", version, 1, 0);
            unsigned int major;
            ProductState_GetVersionNumber(&major, nullptr, nullptr);
         },
         ExitedWithCode(255), "ASSERT lib/productState/productState:")
         << version;
   }
}

TEST_F(ProductState, SerializeSelectsFieldsInFixedOrder)
{
   EXPECT_EQ("product=1;name=Torvan Ombrel;version=e.x.p;buildnumber=70999;capabilities=0;",
             Take(ProductState_Serialize(PRODUCTSTATE_FLAG_ALL)));
   EXPECT_EQ("", Take(ProductState_Serialize(0)));
   EXPECT_EQ("version=e.x.p;capabilities=0;",
             Take(ProductState_Serialize(PRODUCTSTATE_FLAG_CAPABILITIES |
                                         PRODUCTSTATE_FLAG_VERSION)));

   // The name's own separators are written as # and two hex digits: ';' is 0x3B and gives #3B, '#'
   // is 0x23 and gives #23.
   ProductState_Set(2, "a;b#c", "1.2.3", 5, UINT64_MAX);
   EXPECT_EQ("product=2;name=a#3Bb#23c;version=1.2.3;buildnumber=5;"
             "capabilities=18446744073709551615;",
             Take(ProductState_Serialize(PRODUCTSTATE_FLAG_ALL)));
}

TEST_F(ProductState, DeserializeTakesKnownWellFormedFields)
{
   // 0x10 is read as hexadecimal, 16. The unknown key and the empty version are skipped without a
   // flag, so the version keeps its default.
   uint32 found = ProductState_Deserialize("name=A#3BB;buildnumber=0x10;colour=red;version=;;");
   EXPECT_EQ(PRODUCTSTATE_FLAG_NAME | PRODUCTSTATE_FLAG_BUILDNUMBER, found);
   EXPECT_STREQ("A;B", ProductState_GetName());
   EXPECT_EQ(16u, ProductState_GetBuildNumber());
   EXPECT_STREQ("e.x.p", ProductState_GetVersion());

   struct {
      const char *text;
      uint32 found;
   } cases[] = {
      {"", 0},
      {";;;", 0},
      {"product", 0},
      {"product=x1;buildnumber=12 ;capabilities=1e", 0},
      {"Product=3;NAME=x", 0},
      {"product=3;product=4", PRODUCTSTATE_FLAG_PRODUCT},
      {"capabilities=4294967296", PRODUCTSTATE_FLAG_CAPABILITIES},
      {"version=1.2.3=4", PRODUCTSTATE_FLAG_VERSION},
   };
   // The cases run on one state without a reset, so the values checked after the loop are the sum
   // of them all.
   for (const auto &c : cases) {
      EXPECT_EQ(c.found, ProductState_Deserialize(c.text)) << c.text;
   }
   /* Fields not in a text keep their values; later tokens won. */
   EXPECT_EQ(4u, ProductState_GetProduct());
   EXPECT_EQ(4294967296ULL, ProductState_GetCapabilities());
   EXPECT_STREQ("1.2.3=4", ProductState_GetVersion());
   EXPECT_STREQ("A;B", ProductState_GetName());
}

TEST_F(ProductState, TextFormRoundTrips)
{
   ProductState_Set(7, "we;ird#name=", "9.8.7", 42, 0xABCDEF0123ULL);
   std::string text = Take(ProductState_Serialize(PRODUCTSTATE_FLAG_ALL));
   // Clears the state, so the values checked below can only come from the text.
   ProductState_Set(0, nullptr, nullptr, 0, 0);
   EXPECT_EQ(PRODUCTSTATE_FLAG_ALL, ProductState_Deserialize(text.c_str()));
   EXPECT_EQ(7u, ProductState_GetProduct());
   EXPECT_STREQ("we;ird#name=", ProductState_GetName());
   EXPECT_STREQ("9.8.7", ProductState_GetVersion());
   EXPECT_EQ(42u, ProductState_GetBuildNumber());
   EXPECT_EQ(0xABCDEF0123ULL, ProductState_GetCapabilities());
}

}  // namespace

/*
 * Checks how a page address is built from an id and how stored parameters are appended to it,
 * percent-encoded, when the caller asks and the page takes them. URL_SetAppendParam keeps its
 * values between calls, so URL_Exit ends each fixture test.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "url.h"

namespace {

// Turns the result into a string and frees it; "<null>" stands for an unknown id.
std::string
Get(uint32 id, Bool append)
{
   char *url = URL_Get(id, append);
   if (url == NULL) {
      return "<null>";
   }
   std::string s(url);
   free(url);
   return s;
}

class URLTest : public ::testing::Test {
protected:
   void TearDown() override { URL_Exit(); }
};

TEST_F(URLTest, KnownIdsOnlyAndTheAddressForm)
{
   const uint32 known[] = {1, 13, 127, 50, 496, 301};
   for (uint32 id : known) {
      EXPECT_EQ(Get(id, FALSE), "http://www.torvan.com/info?id=" + std::to_string(id));
   }
   const uint32 unknown[] = {0, 14, 302, 0xFFFFFFFF};
   for (uint32 id : unknown) {
      EXPECT_EQ(Get(id, TRUE), "<null>") << id;
   }
}

TEST_F(URLTest, AppendsOnlyThePageParametersThatAreSet)
{
   URL_SetAppendParam(URL_PARAM_SN, "serial");
   EXPECT_EQ(Get(8, TRUE), "http://www.torvan.com/info?id=8") << "sn is not a parameter of 8";
   URL_SetAppendParam(URL_PARAM_LOGFILE, "/tmp/a b.log");
   // '/', space and '.' become %2f, %20 and %2e, with lower-case hex digits.
   EXPECT_EQ(Get(8, TRUE), "http://www.torvan.com/info?id=8&logFile=%2ftmp%2fa%20b%2elog");
   URL_SetAppendParam(URL_PARAM_CORELOCATION, "/cores/c&d");
   EXPECT_EQ(Get(8, TRUE),
             "http://www.torvan.com/info?id=8&logFile=%2ftmp%2fa%20b%2elog"
             "&coreLocation=%2fcores%2fc%26d");
   EXPECT_EQ(Get(8, FALSE), "http://www.torvan.com/info?id=8");
   EXPECT_EQ(Get(1, TRUE), "http://www.torvan.com/info?id=1");
   // NULL removes the value, and the other parameter stays.
   URL_SetAppendParam(URL_PARAM_LOGFILE, NULL);
   EXPECT_EQ(Get(8, TRUE), "http://www.torvan.com/info?id=8&coreLocation=%2fcores%2fc%26d");
}

TEST_F(URLTest, LongValueIsCutAtItsBuffer)
{
   URL_SetAppendParam(URL_PARAM_LOGFILE, std::string(2000, '/').c_str());
   std::string url = Get(8, TRUE);
   // 9 is the length of "&logFile=".
   std::string tail = url.substr(url.find("&logFile=") + 9);
   // Each '/' takes 3 characters, and 341 * 3 = 1023, so the cut never splits an escape.
   EXPECT_EQ(tail.size(), 1023u) << "341 encoded bytes fit before fewer than 4 bytes remain";
   EXPECT_EQ(tail.substr(0, 6), "%2f%2f");
}

TEST(URLDeathTest, ParameterIndexAboveTwoIsFatal)
{
   EXPECT_DEATH(URL_SetAppendParam(3, "x"), "ASSERT lib/misc/url:[0-9]+");
}

} // namespace

/*
 * The maker's information pages as URLs.
 */
#include <gtest/gtest.h>

#include "appCore/vmUrl.h"
#include "url.h"

namespace {

class VMUrl : public ::testing::Test {
protected:
   void TearDown() override { URL_Exit(); }
};

TEST_F(VMUrl, KnownPagesAreFullAddressesAndOthersEmpty)
{
   for (unsigned id : {1u, 13u, 301u}) {
      QUrl url = VMUrl_URLWithID(id);
      ASSERT_TRUE(url.isValid()) << id;
      EXPECT_EQ(url.scheme(), "http");
      EXPECT_EQ(url.host(), "www.torvan.com");
      EXPECT_EQ(url.path(), "/info");
      EXPECT_EQ(url.query(), "id=" + QString::number(id));
      EXPECT_EQ(url.toString(), "http://www.torvan.com/info?id=" + QString::number(id));
   }
   for (unsigned id : {0u, 14u, 0xFFFFFFFFu}) {
      QUrl url = VMUrl_URLWithID(id);
      EXPECT_TRUE(url.isEmpty()) << id;
      EXPECT_FALSE(url.isValid()) << id;
   }
}

TEST_F(VMUrl, StoredParametersAreNotAppended)
{
   /* Page 8 takes the log file and core location; the URL is the bare page all the same. */
   URL_SetAppendParam(URL_PARAM_LOGFILE, "/tmp/import.log");
   URL_SetAppendParam(URL_PARAM_CORELOCATION, "/cores");
   EXPECT_EQ(VMUrl_URLWithID(8).toString(), "http://www.torvan.com/info?id=8");
}

}  // namespace

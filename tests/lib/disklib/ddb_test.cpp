/*
 * Tests a store of text values under keys through its set, get, integer-read and key-list calls.
 * The fixture makes a new store before each test and frees it afterwards, so no entry carries
 * over. The strings and key lists that the store hands out belong to the caller, and the tests
 * free them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/disk/fakeDisk.h"

namespace {

std::vector<std::string>
TakeKeys(char **keys)
{
   std::vector<std::string> out;
   // The list ends with NULL. An empty store must still give an array holding just that NULL,
   // since this loop reads it without a check.
   for (char **k = keys; *k != NULL; k++) {
      out.push_back(*k);
      free(*k);
   }
   free(keys);
   return out;
}

class DDBTest : public testing::Test {
protected:
   void SetUp() override { ddb = DDB_New(); }
   void TearDown() override { DDB_Free(ddb); }
   DDB ddb;
};

TEST_F(DDBTest, ListsKeysNewestFirstAndKeepsOneEntryPerKey)
{
   EXPECT_EQ(std::vector<std::string>{}, TakeKeys(DDB_GetKeys(ddb)));
   DDB_Set(ddb, "a", "%d", 1);
   DDB_Set(ddb, "b", "%s", "two");
   DDB_Set(ddb, "c", "x");
   DDB_Set(ddb, "a", "%d", 3);   /* a change keeps the entry's place */
   DDB_Set(ddb, "A", "case");    /* a different key */
   EXPECT_EQ((std::vector<std::string>{"A", "c", "b", "a"}), TakeKeys(DDB_GetKeys(ddb)));

   char *value = DDB_Get(ddb, "a");
   EXPECT_STREQ("3", value);
   free(value);
   value = DDB_Get(ddb, "A");
   EXPECT_STREQ("case", value);
   free(value);
   EXPECT_EQ(NULL, DDB_Get(ddb, "missing"));
}

TEST_F(DDBTest, LogsOnlyChangedValuesWithTheOldOne)
{
   fakedisk::LogCapture log;
   DDB_Set(ddb, "adapterType", "ide");
   DDB_Set(ddb, "adapterType", "ide");
   // Neither the first set nor a repeat of the same value logs a line.
   EXPECT_TRUE(log.Lines().empty());
   DDB_Set(ddb, "adapterType", "lsilogic");
   ASSERT_EQ(1u, log.Lines().size());
   EXPECT_EQ("DISKLIB-DDB   : \"adapterType\" = \"lsilogic\" (was \"ide\")\n", log.Lines()[0]);
}

TEST_F(DDBTest, GetIntReadsALeadingDecimal)
{
   const struct { const char *value; Bool ok; int want; } cases[] = {
      {"63", TRUE, 63}, {"16abc", TRUE, 16}, {" 7", TRUE, 7}, {"-4", TRUE, -4},
      {"abc", FALSE, 0}, {"", FALSE, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.value);
      DDB_Set(ddb, "k", "%s", c.value);
      // No case expects -99, so a successful call that stores nothing fails the comparison.
      int got = -99;
      EXPECT_EQ(c.ok, DDB_GetInt(ddb, "k", &got));
      if (c.ok) {
         EXPECT_EQ(c.want, got);
      }
   }
   int unused;
   EXPECT_FALSE(DDB_GetInt(ddb, "absent", &unused));
}

} // namespace

#include "uuid.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostinfo.h"
#include "log.h"
#include "misc/machineIDInt.h"
#include "support/scratchFolder.h"
#include "uuid/sha1.h"
#include "uuid/uuidInt.h"

namespace {

std::vector<std::string> gLines;

void
Capture(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLines.push_back(buf);
}

class LogCapture {
public:
   LogCapture() { gLines.clear(); Log_RegisterHandlers(Capture, Capture); }
   ~LogCapture() { Log_RegisterHandlers(NULL, NULL); }
};

std::string
Spaced(const uint8 *b)
{
   char *t = UUIDFormatBytes(b);
   std::string s = t;
   free(t);
   return s;
}

std::string
ExpectedDigestUUID(const std::string &data, uint8 mark0, int mark1 = -1)
{
   uint8 d[SHA_DIGEST_LENGTH];
   SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
   d[0] = mark0;
   if (mark1 >= 0) {
      d[1] = (uint8)mark1;
   }
   return Spaced(d);
}

/* One SMBIOS structure: header, formatted area and a string set. */
void
AddStructure(std::vector<uint8> *t, uint8 type, std::vector<uint8> formatted,
             const std::vector<std::string> &strings)
{
   formatted[0] = type;
   formatted[1] = (uint8)formatted.size();
   t->insert(t->end(), formatted.begin(), formatted.end());
   for (const std::string &s : strings) {
      t->insert(t->end(), s.begin(), s.end());
      t->push_back(0);
   }
   if (strings.empty()) {
      t->push_back(0);
   }
   t->push_back(0);
}

std::vector<uint8>
SystemInfo(uint8 fill, uint8 first)
{
   std::vector<uint8> f(27, 0);
   for (int i = 0; i < 16; i++) {
      f[8 + i] = (uint8)(fill + (i == 0 ? first : 0));
   }
   return f;
}

}  // namespace

TEST(UUIDText, CanonicalForm)
{
   char buf[64];
   EXPECT_STREQ(UUID_ToCanonical("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", buf, sizeof buf),
                "00112233-4455-6677-8899-aabbccddeeff");
   EXPECT_EQ(UUID_ToCanonical("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100", buf, sizeof buf),
             nullptr);
   EXPECT_EQ(UUID_ToCanonical("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", buf, sizeof buf),
             nullptr);
   EXPECT_EQ(UUID_ToCanonical(NULL, buf, sizeof buf), nullptr);
   char small[9];
   EXPECT_STREQ(UUID_ToCanonical("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", small,
                                 sizeof small),
                "00112233");

   uint8 bytes[16];
   for (int i = 0; i < 16; i++) {
      bytes[i] = (uint8)(i * 0x11);
   }
   std::string spaced = Spaced(bytes);
   EXPECT_EQ(spaced, "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
   uint8 back[16];
   ASSERT_TRUE(UUIDParseBytes(back, spaced.c_str()));
   EXPECT_EQ(memcmp(back, bytes, 16), 0);
}

TEST(UUIDSha1, MatchesTheStandardDigest)
{
   std::string million(1000000, 'a');
   for (const std::string &text : {std::string(), std::string("abc"), std::string(55, 'x'),
                                   std::string(64, 'y'), million}) {
      Sha1Context ctx;
      uint8 mine[20];
      Sha1_Init(&ctx);
      /* Uneven pieces cross the block boundaries. */
      for (size_t i = 0; i < text.size(); i += 37) {
         Sha1_Update(&ctx, text.data() + i, std::min<size_t>(37, text.size() - i));
      }
      Sha1_Final(mine, &ctx);
      uint8 ref[20];
      SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), ref);
      EXPECT_EQ(memcmp(mine, ref, 20), 0) << text.size();
   }
}

TEST(MachineID, Djb2HostNameHash)
{
   EXPECT_EQ(MachineIDHostNameHash("abc"), 193485963u);
   EXPECT_EQ(MachineIDHostNameHash(""), 5381u);

   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   char *host = Hostinfo_HostName();
   EXPECT_EQ(hash, host != NULL ? MachineIDHostNameHash(host) : 0u);
   free(host);
   EXPECT_EQ(hw >> 48, 0u);  /* six address bytes, two zero bytes */
}

TEST(HostUUID, FirmwareTableWalk)
{
   const struct {
      const char *name;
      std::vector<std::vector<uint8>> systemInfos;  /* type-1 areas, in table order */
      bool found;
      int expectedIndex;
   } cases[] = {
      {"one usable record", {SystemInfo(0x10, 1)}, true, 0},
      {"all 0xFF ignored", {SystemInfo(0xFF, 0)}, false, 0},
      {"all zero ignored", {SystemInfo(0x00, 0)}, false, 0},
      {"later record replaces earlier", {SystemInfo(0x10, 1), SystemInfo(0x20, 2)}, true, 1},
      {"unusable later record keeps earlier", {SystemInfo(0x10, 1), SystemInfo(0xFF, 0)}, true, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8> table;
      AddStructure(&table, 0, std::vector<uint8>(24, 0), {"Firmware Inc.", "1.0"});
      for (const auto &si : c.systemInfos) {
         AddStructure(&table, 1, si, {"Maker", "Model"});
      }
      AddStructure(&table, 127, std::vector<uint8>(4, 0), {});
      uint8 uuid[16] = {};
      ASSERT_EQ(UUIDFindSmbiosUUID(table.data(), table.size(), UINT32_MAX, uuid), c.found);
      if (c.found) {
         EXPECT_EQ(memcmp(uuid, c.systemInfos[c.expectedIndex].data() + 8, 16), 0);
      }
   }

   /* A short formatted area, a record cut by the end of the table, a structure limit. */
   std::vector<uint8> shortArea;
   std::vector<uint8> area = SystemInfo(0x10, 1);
   area.resize(23);
   AddStructure(&shortArea, 1, area, {});
   uint8 uuid[16];
   EXPECT_FALSE(UUIDFindSmbiosUUID(shortArea.data(), shortArea.size(), UINT32_MAX, uuid));
   std::vector<uint8> cut;
   AddStructure(&cut, 1, SystemInfo(0x10, 1), {});
   EXPECT_FALSE(UUIDFindSmbiosUUID(cut.data(), 20, UINT32_MAX, uuid));
   std::vector<uint8> two;
   AddStructure(&two, 0, std::vector<uint8>(24, 0), {"x"});
   AddStructure(&two, 1, SystemInfo(0x10, 1), {});
   EXPECT_FALSE(UUIDFindSmbiosUUID(two.data(), two.size(), 1, uuid));
   EXPECT_TRUE(UUIDFindSmbiosUUID(two.data(), two.size(), 2, uuid));
   /* A zero formatted length must not loop or read past the end. */
   std::vector<uint8> zero = {1, 0, 0, 0, 0, 0};
   EXPECT_FALSE(UUIDFindSmbiosUUID(zero.data(), zero.size(), UINT32_MAX, uuid));
}

TEST(HostUUID, TableFileOrMachineIDFallback)
{
   ombrel_test::ScratchFolder scratch("uuidTest");
   std::string tmpl = scratch / "tableXXXXXX";
   int fd = mkstemp(tmpl.data());
   ASSERT_GE(fd, 0);
   std::vector<uint8> table;
   std::vector<uint8> si = SystemInfo(0x30, 5);
   AddStructure(&table, 1, si, {"Maker"});
   ASSERT_EQ(write(fd, table.data(), table.size()), (ssize_t)table.size());
   close(fd);

   LogCapture capture;
   std::string fromTable = UUIDComputeHostUUIDFrom(0, tmpl.c_str());
   EXPECT_EQ(fromTable, Spaced(si.data() + 8));
   EXPECT_EQ(gLines.back(), "UUID: SMBIOS UUID is reported as '" + fromTable + "'.\n");

   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   std::string material;
   if (hw != 0) {
      for (int i = 0; i < 8; i++) {
         material.push_back((char)(hw >> (8 * i)));
      }
   } else {
      for (int i = 0; i < 4; i++) {
         material.push_back((char)(hash >> (8 * i)));
      }
   }
   EXPECT_EQ(std::string(UUIDComputeHostUUIDFrom(2, "/nonexistent/DMI")),
             ExpectedDigestUUID(material, 0x52));
   EXPECT_STREQ(UUIDComputeHostUUIDFrom(0, "/nonexistent/DMI"), "00000000");
   EXPECT_STREQ(UUIDComputeHostUUIDFrom(1, "/nonexistent/DMI"), "00000000");
}

TEST(UUIDCreate, LocationRandomAndTagged)
{
   LogCapture capture;
   EXPECT_EQ(UUID_Create("a/b", 3), nullptr);
   EXPECT_EQ(gLines.back(), "UUID_Create unknown scheme control value 3\n");

   /* Scheme 0 hashes the path as given. */
   char *loc = UUID_Create("relative/path", 0);
   ASSERT_NE(loc, nullptr);
   std::string host0 = UUIDComputeHostUUID(0);
   EXPECT_EQ(std::string(loc), ExpectedDigestUUID(host0 + "relative/path", 0x56, 0x4D));
   free(loc);

   /* Scheme 2 hashes the canonical path. */
   char *viaDots = UUID_Create("/tmp/../tmp", 2);
   char *plain = UUID_Create("/tmp", 2);
   ASSERT_NE(viaDots, nullptr);
   EXPECT_STREQ(viaDots, plain);
   free(viaDots);
   free(plain);

   char *r1 = UUID_CreateRandom();
   char *r2 = UUID_CreateRandom();
   ASSERT_NE(r1, nullptr);
   EXPECT_STRNE(r1, r2);
   uint8 b[16];
   ASSERT_TRUE(UUIDParseBytes(b, r1));
   EXPECT_EQ(b[0], 0x52);
   EXPECT_FALSE(UUID_HasTag(b, b[1]));
   free(r1);
   free(r2);

   char *t = UUID_CreateTagged(0x7A);
   ASSERT_NE(t, nullptr);
   ASSERT_TRUE(UUIDParseBytes(b, t));
   EXPECT_TRUE(UUID_HasTag(b, 0x7A));
   EXPECT_FALSE(UUID_HasTag(b, 0x7B));
   free(t);

   char *host = UUID_GetHostUUID();
   EXPECT_EQ(strlen(host), 47u);
   free(host);
}

TEST(RandomCrypto, FillsTheBuffer)
{
   EXPECT_TRUE(Random_Crypto(0, NULL));
   uint8 a[64] = {}, b[64] = {};
   ASSERT_TRUE(Random_Crypto(sizeof a, a));
   ASSERT_TRUE(Random_Crypto(sizeof b, b));
   EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST(UUIDStamp, UnknownKindIsFatal)
{
   uint8 d[20] = {};
   EXPECT_DEATH(UUIDStamp(d, static_cast<UUIDStampType>(4), 0), "NOT_REACHED lib/uuid/uuid");
   EXPECT_DEATH((void)UUIDRandomDigest(d, 19), "ASSERT lib/uuid/uuid");
}

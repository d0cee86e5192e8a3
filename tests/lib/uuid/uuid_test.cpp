/*
 * Checks the UUID text form, SHA-1, the host UUID and the creation of new UUIDs, largely by
 * rebuilding expected values with OpenSSL's SHA1. The host tests feed machine ID files to
 * UUIDComputeHostUUIDFrom and compare with FromMachineID, which hashes the raw ID through the
 * library, or with HardwareFallback, which recomputes the other route here. Log output passes
 * through Capture into gLines, shared by the tests, so a test reads it while its LogCapture is in
 * scope.
 */
#include "uuid.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// Global because the log handler receives no data pointer through which a test could pass its own
// list.
std::vector<std::string> gLines;

void
Capture(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLines.push_back(buf);
}

// Starts with an empty gLines, so gLines.back() is valid only after something was logged. Both
// handlers are the same function; the destructor removes them, and the lines stay until the next
// capture begins.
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

// Hashes data and overwrites the first byte with mark0, and the second with mark1 unless that is
// negative. The digest has 20 bytes; the text shows the first 16.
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

/* A file in folder holding text; answers its path. */
std::string
WriteText(const ombrel_test::ScratchFolder &folder, const std::string &name,
          const std::string &text)
{
   std::string path = folder / name;
   FILE *f = fopen(path.c_str(), "wb");
   if (f != NULL) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
   }
   return path;
}

/* The host UUID of a machine ID given in hexadecimal. */
std::string
FromMachineID(const std::string &hex)
{
   uint8 id[16];
   for (int i = 0; i < 16; i++) {
      // Two digits make one byte: for kMachineID, i = 2 reads "45" and stores 0x45. The argument
      // must hold 32 digits.
      id[i] = (uint8)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
   }
   char *text = UUIDFromSystemMachineID(id);
   std::string out = text != NULL ? text : "";
   free(text);
   return out;
}

/* The scheme-2 host UUID of a host without a machine ID. */
std::string
HardwareFallback()
{
   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   std::string material;
   // The hardware ID is hashed as 8 bytes when there is one, otherwise the host name hash as 4.
   // Shifting puts the low byte first on any machine: a hash of 0x0B885C8B gives 8B 5C 88 0B.
   if (hw != 0) {
      for (int i = 0; i < 8; i++) {
         material.push_back((char)(hw >> (8 * i)));
      }
   } else {
      for (int i = 0; i < 4; i++) {
         material.push_back((char)(hash >> (8 * i)));
      }
   }
   return ExpectedDigestUUID(material, 0x52);
}

// The two IDs differ, so a resulting UUID shows which of two files was used.
const char kMachineID[] = "4c4c4544003510388052b4c04f4e3232";
const char kOtherMachineID[] = "9a0f3e6d2b7c48e1a5d6f0c3b2e1d4a7";

}  // namespace

TEST(UUIDText, CanonicalForm)
{
   char buf[64];
   EXPECT_STREQ(UUID_ToCanonical("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", buf, sizeof buf),
                "00112233-4455-6677-8899-aabbccddeeff");
   // A group of three digits is refused, and so is a space where the middle dash belongs.
   EXPECT_EQ(UUID_ToCanonical("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100", buf, sizeof buf),
             nullptr);
   EXPECT_EQ(UUID_ToCanonical("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", buf, sizeof buf),
             nullptr);
   EXPECT_EQ(UUID_ToCanonical(NULL, buf, sizeof buf), nullptr);
   // A short buffer gets as much as fits: 8 characters and the terminator, and the call still
   // succeeds.
   char small[9];
   EXPECT_STREQ(UUID_ToCanonical("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", small,
                                 sizeof small),
                "00112233");

   uint8 bytes[16];
   for (int i = 0; i < 16; i++) {
      // Yields 00, 11, 22 up to ff, so a swapped or lost byte would show in the text.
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
   // 55 bytes are the most that share one 64-byte block with the padding byte and the 8-byte
   // length. 64 bytes fill a block and push the padding into another.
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
   // Starts at 5381 and takes hash * 33 + character: 177670 after "a", 5863208 after "b",
   // 193485963 after "c".
   EXPECT_EQ(MachineIDHostNameHash("abc"), 193485963u);
   EXPECT_EQ(MachineIDHostNameHash(""), 5381u);

   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   char *host = Hostinfo_HostName();
   // A host without a name must give hash 0, not the 5381 of an empty name.
   EXPECT_EQ(hash, host != NULL ? MachineIDHostNameHash(host) : 0u);
   free(host);
   EXPECT_EQ(hw >> 48, 0u);  /* six address bytes, two zero bytes */
}

/* The host UUID is a keyed hash of the machine ID: stable, one per ID, and never the ID. */
TEST(HostUUID, KeyedHashOfTheMachineID)
{
   const std::string mine = FromMachineID(kMachineID);
   // 32 digits and 15 separators.
   ASSERT_EQ(47u, mine.size());
   uint8 bytes[16];
   EXPECT_TRUE(UUIDParseBytes(bytes, mine.c_str())) << "the spaced text form";
   EXPECT_EQ(mine, FromMachineID(kMachineID));
   EXPECT_NE(mine, FromMachineID(kOtherMachineID));

   std::string digits;
   // Drops the separators so that the UUID can be compared with the ID digit by digit.
   for (char c : mine) {
      if (c != ' ' && c != '-') {
         digits.push_back(c);
      }
   }
   EXPECT_NE(digits, kMachineID);
   /* No piece of the ID shows through. */
   EXPECT_EQ(std::string::npos, digits.find(std::string(kMachineID).substr(0, 8)));
}

TEST(HostUUID, FirstUsableMachineIDFileElseTheHardwareID)
{
   ombrel_test::ScratchFolder scratch("uuidTest");
   // The second file is good in every case, so a refused first file must lead to the other ID.
   const std::string second = WriteText(scratch, "dbus-machine-id", std::string(kOtherMachineID) + "\n");
   std::string upper = kMachineID;
   for (char &c : upper) {
      c = (char)toupper((unsigned char)c);
   }
   const std::string id = kMachineID;
   // Accepted are exactly 32 hexadecimal digits, not all zero, with at most one line end. The "zz"
   // case keeps 32 characters, so only its digits can be the reason for refusal.
   const struct {
      const char *what;
      std::optional<std::string> text;   /* none: no file */
      bool usable;
   } cases[] = {
      {"with its line end", id + "\n", true},
      {"without a line end", id, true},
      {"in capitals", upper + "\n", true},
      {"no file", std::nullopt, false},
      {"empty (an image not yet started)", "", false},
      {"not yet committed", "uninitialized\n", false},
      {"all zero", std::string(32, '0') + "\n", false},
      {"a digit short", id.substr(1) + "\n", false},
      {"a digit too many", id + "1\n", false},
      {"two line ends", id + "\n\n", false},
      {"not hexadecimal", id.substr(2) + "zz\n", false},
      {"spaced", id.substr(0, 8) + " " + id.substr(8), false},
   };
   const std::string first = scratch / "machine-id";
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Removes the file of the previous case, which the "no file" case would otherwise still
      // find.
      unlink(first.c_str());
      if (c.text) {
         WriteText(scratch, "machine-id", *c.text);
      }
      const std::string want = c.usable ? FromMachineID(kMachineID) : FromMachineID(kOtherMachineID);
      // With a machine ID the three schemes give the same UUID; they differ only in the fallback.
      for (int scheme = 0; scheme <= 2; scheme++) {
         LogCapture capture;
         // NULL ends the list, and the files are tried in order.
         const char *const both[] = {first.c_str(), second.c_str(), NULL};
         EXPECT_EQ(want, std::string(UUIDComputeHostUUIDFrom(scheme, both))) << scheme;
         EXPECT_EQ(gLines.back(), "UUID: host UUID derived from the machine ID of " +
                                     (c.usable ? first : second) + ".\n");
         // The log may name the file that was used but must not reveal the ID in it.
         for (const std::string &line : gLines) {
            EXPECT_EQ(std::string::npos, line.find(kMachineID)) << line;
            EXPECT_EQ(std::string::npos, line.find(kOtherMachineID)) << line;
         }
         // With the first file alone, a refused ID leaves no other file and forces the fallback.
         const char *const alone[] = {first.c_str(), NULL};
         const std::string only = UUIDComputeHostUUIDFrom(scheme, alone);
         if (c.usable) {
            EXPECT_EQ(want, only);
         } else {
            uint32 hash;
            uint64 hw;
            Hostinfo_MachineID(&hash, &hw);
            // Only scheme 2 derives a fallback, from the hardware ID or, when that is 0, the host
            // name. Schemes 0 and 1 answer a fixed 00000000.
            const char *line =
               scheme != 2 ? "UUID: no machine ID; the host UUID is the host id 00000000.\n"
               : hw != 0   ? "UUID: no machine ID; the host UUID comes from the hardware ID.\n"
                           : "UUID: no machine ID; the host UUID comes from the host name.\n";
            EXPECT_EQ(gLines.back(), line);
            EXPECT_EQ(scheme == 2 ? HardwareFallback() : std::string("00000000"), only);
         }
      }
   }

   /* A file larger than a machine ID is not read whole. */
   WriteText(scratch, "machine-id", id + std::string(1 << 20, 'a'));
   const char *const alone[] = {first.c_str(), NULL};
   EXPECT_EQ(HardwareFallback(), std::string(UUIDComputeHostUUIDFrom(2, alone)));
}

/* Without a list the system's own files are asked, the first one first. */
TEST(HostUUID, ThisHostUsesTheSystemsMachineID)
{
   const struct {
      const char *path;
   } files[] = {{UUID_MACHINE_ID_PATH}, {UUID_DBUS_MACHINE_ID_PATH}};
   std::string want;
   for (const auto &f : files) {
      FILE *in = fopen(f.path, "r");
      // Up to 63 characters are read, enough to tell a longer file from a 32-digit ID.
      char text[64] = {};
      if (in == NULL) {
         continue;
      }
      size_t n = fread(text, 1, sizeof text - 1, in);
      fclose(in);
      std::string id(text, n);
      if (!id.empty() && id.back() == '\n') {
         id.pop_back();
      }
      if (id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
          id != std::string(32, '0')) {
         want = FromMachineID(id);
         // The first usable file decides; the second matters only if the first is missing or
         // unusable.
         break;
      }
   }
   if (want.empty()) {
      want = HardwareFallback();
   }
   EXPECT_EQ(want, std::string(UUIDComputeHostUUID(2)));
   // A NULL list must mean the same as the call without a list.
   EXPECT_EQ(want, std::string(UUIDComputeHostUUIDFrom(2, NULL)));
}

TEST(UUIDCreate, LocationRandomAndTagged)
{
   LogCapture capture;
   // An unknown scheme is refused with NULL and a log line, not treated as one of the others.
   EXPECT_EQ(UUID_Create("a/b", 3), nullptr);
   EXPECT_EQ(gLines.back(), "UUID_Create unknown scheme control value 3\n");

   /* Scheme 0 hashes the path as given. */
   char *loc = UUID_Create("relative/path", 0);
   ASSERT_NE(loc, nullptr);
   // The hashed text is the host UUID directly followed by the path, with no separator; the first
   // two bytes of the digest then become 0x56 and 0x4D.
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
   // Even its own second byte does not pass as a tag here, so the tag test must depend on more
   // than that byte.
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
   // Asking for zero bytes succeeds and needs no buffer.
   EXPECT_TRUE(Random_Crypto(0, NULL));
   uint8 a[64] = {}, b[64] = {};
   ASSERT_TRUE(Random_Crypto(sizeof a, a));
   ASSERT_TRUE(Random_Crypto(sizeof b, b));
   // Two equal draws of 64 random bytes are practically impossible, while buffers left at zero
   // would match and fail.
   EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST(UUIDStamp, UnknownKindIsFatal)
{
   uint8 d[20] = {};
   // The value 4 lies outside the known kinds and must end the process instead of leaving the
   // digest unstamped.
   EXPECT_DEATH(UUIDStamp(d, static_cast<UUIDStampType>(4), 0), "NOT_REACHED lib/uuid/uuid");
   // The digest size must be the full 20 bytes; 19 trips the assertion.
   EXPECT_DEATH((void)UUIDRandomDigest(d, 19), "ASSERT lib/uuid/uuid");
}

/*
 * UUIDs: the host UUID from the system's machine ID (without one, from the host's hardware
 * ID), location, random and tagged UUIDs, and their text forms.
 *
 * The host UUID names this host in the lock files of every process that runs on it, so
 * every process must compute the same one, whoever runs it. The firmware's own UUID is not
 * it: Linux lets the super user alone read the firmware tables, and a user's process would
 * name the host otherwise than a root process, leaving the members of a dead root process
 * to look like another host's, never cleaned. The system's machine ID is readable by all.
 */

#include "uuidInt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "escape.h"
#include "file.h"
#include "hostinfo.h"
#include "log.h"
#include "sha1.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/* The text of the last host-UUID computation. */
char gHostUUID[UUID_MAXLEN];

/* Where the system keeps its machine ID, in the order they are asked. */
const char *const kMachineIDFiles[] = {UUID_MACHINE_ID_PATH, UUID_DBUS_MACHINE_ID_PATH, NULL};

/*
 * The key this program hashes the machine ID with. The machine ID is the system's own and
 * must not be shown; a keyed hash gives this program an identity of the host that no one
 * can turn back into the machine ID, nor match with what another program derives from it.
 */
const uint8 kHostUUIDKey[] = {0x4f, 0x6d, 0x62, 0x72, 0xd3, 0x1e, 0x8a, 0x57,
                              0xc2, 0x09, 0x6b, 0xf4, 0x3a, 0x95, 0x20, 0xe7};

const size_t kMachineIDHexDigits = 2 * UUID_SIZE;

/*
 * The 16 bytes of a machine-ID file: 32 hexadecimal digits and at most a line end. An empty
 * file, "uninitialized" (the system has not yet committed one) and the all-zero ID answer
 * FALSE, as does a file that cannot be read.
 */
Bool
ReadMachineIDFile(const char *path, uint8 id[UUID_SIZE])
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return FALSE;
   }
   char text[kMachineIDHexDigits + 2];
   size_t have = 0;
   while (have < sizeof text) {
      ssize_t n = read(fd, text + have, sizeof text - have);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      have += (size_t)n;
   }
   close(fd);

   Bool ok = have == kMachineIDHexDigits ||
             (have == kMachineIDHexDigits + 1 && text[kMachineIDHexDigits] == '\n');
   uint8 any = 0;
   for (size_t i = 0; ok && i < UUID_SIZE; i++) {
      int hi = Escape_HexDigitValue((unsigned char)text[2 * i]);
      int lo = Escape_HexDigitValue((unsigned char)text[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      id[i] = ok ? (uint8)(hi << 4 | lo) : 0;
      any |= id[i];
   }
   OPENSSL_cleanse(text, sizeof text);
   if (!ok || any == 0) {
      OPENSSL_cleanse(id, UUID_SIZE);
      return FALSE;
   }
   return TRUE;
}

void
PutLE(uint8 *out, uint64 value, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      out[i] = (uint8)(value >> (8 * i));
   }
}

void
FallbackUUID(char *out, size_t size)
{
   uint32 hash;
   uint64 hardwareId;
   Hostinfo_MachineID(&hash, &hardwareId);
   char *text = UUIDFromMachineID(hash, hardwareId);
   Str_Strcpy(out, text, size);
   free(text);
}

char *
StampAndFormat(uint8 *digest, UUIDStampType kind, uint8 tag)
{
   UUIDStamp(digest, kind, tag);
   return UUIDFormatBytes(digest);
}

}  // namespace

char *
UUIDFromMachineID(uint32 hostNameHash, uint64 hardwareId)
{
   uint8 material[8];
   size_t used;
   if (hardwareId != 0) {
      PutLE(material, hardwareId, 8);
      used = 8;
   } else {
      PutLE(material, hostNameHash, 4);
      used = 4;
   }
   Sha1Context ctx;
   uint8 digest[SHA1_DIGEST_SIZE];
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, material, used);
   Sha1_Final(digest, &ctx);
   return StampAndFormat(digest, UUID_STAMP_RANDOM, 0);
}

char *
UUIDFromSystemMachineID(const uint8 machineID[UUID_SIZE])
{
   uint8 mac[EVP_MAX_MD_SIZE];
   size_t macLength = 0;
   if (EVP_Q_mac(NULL, "HMAC", NULL, "SHA256", NULL, kHostUUIDKey, sizeof kHostUUIDKey,
                 machineID, UUID_SIZE, mac, sizeof mac, &macLength) == NULL ||
       macLength < UUID_SIZE) {
      OPENSSL_cleanse(mac, sizeof mac);
      return NULL;
   }
   char *text = UUIDFormatBytes(mac);
   OPENSSL_cleanse(mac, sizeof mac);
   return text;
}

const char *
UUIDComputeHostUUIDFrom(int scheme, const char *const *machineIDFiles)
{
   for (const char *const *file = machineIDFiles != NULL ? machineIDFiles : kMachineIDFiles;
        *file != NULL; file++) {
      uint8 id[UUID_SIZE];
      if (!ReadMachineIDFile(*file, id)) {
         continue;
      }
      char *text = UUIDFromSystemMachineID(id);
      OPENSSL_cleanse(id, sizeof id);
      if (text == NULL) {
         Log("UUID: the machine ID of %s could not be hashed.\n", *file);
         break;
      }
      Log("UUID: host UUID derived from the machine ID of %s.\n", *file);
      Str_Strcpy(gHostUUID, text, sizeof gHostUUID);
      free(text);
      return gHostUUID;
   }
   if (scheme == 2) {
      uint32 hash;
      uint64 hardwareId;
      Hostinfo_MachineID(&hash, &hardwareId);
      Log(hardwareId != 0 ? "UUID: no machine ID; the host UUID comes from the hardware ID.\n"
                          : "UUID: no machine ID; the host UUID comes from the host name.\n");
      FallbackUUID(gHostUUID, sizeof gHostUUID);
   } else {
      /* This platform has no numeric host identifier. */
      char *text = UUIDFormatHostId(0);
      Log("UUID: no machine ID; the host UUID is the host id %s.\n", text);
      Str_Strcpy(gHostUUID, text, sizeof gHostUUID);
      free(text);
   }
   return gHostUUID;
}

const char *
UUIDComputeHostUUID(int scheme)
{
   return UUIDComputeHostUUIDFrom(scheme, NULL);
}

char *
UUID_GetHostUUID(void)
{
   return Util_SafeStrdup(UUIDComputeHostUUID(2));
}

char *
UUID_Create(const char *path, int scheme)
{
   if (scheme < 0 || scheme > 2) {
      Warning("%s unknown scheme control value %d\n", "UUID_Create", scheme);
      return NULL;
   }
   ASSERT(path != NULL);
   std::string host = UUIDComputeHostUUID(scheme);

   char *canonical = NULL;
   const char *hashed = path;
   if (scheme != 0) {
      canonical = Posix_RealPath(path);
      if (canonical == NULL) {
         Log("UUID: couldn't get canonical path\n");
      } else {
         Log("UUID: canonical path is %s\n", canonical);
         hashed = canonical;
      }
   }

   Sha1Context ctx;
   uint8 digest[SHA1_DIGEST_SIZE];
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, host.data(), host.size());
   Sha1_Update(&ctx, hashed, strlen(hashed));
   Sha1_Final(digest, &ctx);
   free(canonical);

   char *text = StampAndFormat(digest, UUID_STAMP_LOCATION, 0);
   Log("UUID: location-UUID is %s\n", text);
   return text;
}

Bool
UUIDRandomDigest(uint8 *buffer, size_t size)
{
   ASSERT(size >= SHA1_DIGEST_SIZE);
   uint8 random[16];
   if (!Random_Crypto(sizeof random, random)) {
      return FALSE;
   }
   std::string host = UUIDComputeHostUUID(2);
   VmTimeType now = 0;
   Hostinfo_GetTimeOfDay(&now);
   uint8 time[8];
   PutLE(time, (uint64)now, 8);

   Sha1Context ctx;
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, host.data(), host.size());
   Sha1_Update(&ctx, time, sizeof time);
   Sha1_Update(&ctx, random, sizeof random);
   Sha1_Final(buffer, &ctx);
   return TRUE;
}

char *
UUID_CreateRandom(void)
{
   uint8 digest[SHA1_DIGEST_SIZE];
   if (!UUIDRandomDigest(digest, sizeof digest)) {
      return NULL;
   }
   return StampAndFormat(digest, UUID_STAMP_RANDOM, 0);
}

char *
UUID_CreateTagged(uint8 tag)
{
   uint8 digest[SHA1_DIGEST_SIZE];
   if (!UUIDRandomDigest(digest, sizeof digest)) {
      return NULL;
   }
   return StampAndFormat(digest, UUID_STAMP_TAGGED, tag);
}

Bool
UUID_HasTag(const uint8 *bytes, uint8 tag)
{
   ASSERT(bytes != NULL);
   return bytes[0] == 0x50 && bytes[1] == tag;
}

void
UUIDStamp(uint8 *digest, UUIDStampType kind, uint8 tag)
{
   switch (kind) {
   case UUID_STAMP_LOCATION:
      digest[0] = 0x56;
      digest[1] = 0x4D;
      break;
   case UUID_STAMP_RANDOM:
      digest[0] = 0x52;
      break;
   case UUID_STAMP_TAGGED:
      digest[0] = 0x50;
      digest[1] = tag;
      break;
   default:
      NOT_REACHED();
   }
}

Bool
UUIDParseBytes(uint8 bytes[UUID_SIZE], const char *text)
{
   if (text == NULL) {
      return FALSE;
   }
   unsigned int v[UUID_SIZE];
   int n = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x", &v[0], &v[1],
                  &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                  &v[12], &v[13], &v[14], &v[15]);
   if (n != UUID_SIZE) {
      return FALSE;
   }
   for (int i = 0; i < UUID_SIZE; i++) {
      if (v[i] > 255) {
         return FALSE;
      }
      bytes[i] = (uint8)v[i];
   }
   return TRUE;
}

char *
UUIDFormatBytes(const uint8 b[UUID_SIZE])
{
   char text[UUID_MAXLEN];
   Str_Sprintf(text, sizeof text,
               "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
               b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
               b[13], b[14], b[15]);
   return Util_SafeStrdup(text);
}

char *
UUIDFormatHostId(unsigned long id)
{
   char text[32];
   Str_Sprintf(text, sizeof text, "%08lx", id);
   return Util_SafeStrdup(text);
}

char *
UUID_ToCanonical(const char *spacedText, char *buf, size_t size)
{
   uint8 b[UUID_SIZE];
   if (!UUIDParseBytes(b, spacedText)) {
      return NULL;
   }
   (void)Str_Snprintf(buf, size,
                      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                      b[12], b[13], b[14], b[15]);
   return buf;
}

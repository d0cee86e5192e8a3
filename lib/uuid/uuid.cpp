/*
 * UUIDs: the host UUID from the firmware's system-information record (or the machine ID),
 * location, random and tagged UUIDs, and their text forms.
 */

#include "uuidInt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "sha1.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/* The text of the last host-UUID computation. */
char gHostUUID[UUID_MAXLEN];

/* The SMBIOS structure tables of real machines are a few KiB; this bounds a hostile one. */
const size_t kMaxTableSize = 1024 * 1024;

const uint8 kSystemInformation = 1;
const size_t kSystemInfoMinLength = 24;
const size_t kSystemInfoUUIDOffset = 8;

Bool
ReadTable(const char *path, std::vector<uint8> *table)
{
   Bool wasSuper = geteuid() == 0;
   Id_SetSuperUser(TRUE);
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   int err = errno;
   Id_SetSuperUser(wasSuper);
   if (fd < 0) {
      Log("UUID: Unable to open %s: %s\n", path, strerror(err));
      return FALSE;
   }
   uint8 chunk[4096];
   Bool ok = TRUE;
   for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         Log("UUID: read of %s failed: %s\n", path, strerror(errno));
         ok = FALSE;
         break;
      }
      if (n == 0) {
         break;
      }
      if (table->size() + (size_t)n > kMaxTableSize) {
         Log("UUID: %s is larger than %zu bytes\n", path, kMaxTableSize);
         ok = FALSE;
         break;
      }
      table->insert(table->end(), chunk, chunk + n);
   }
   close(fd);
   return ok;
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

Bool
UUIDFindSmbiosUUID(const uint8 *table, size_t len, uint32 maxStructures, uint8 uuid[UUID_SIZE])
{
   Bool found = FALSE;
   size_t pos = 0;
   for (uint32 n = 0; n < maxStructures && pos + 4 <= len; n++) {
      uint8 type = table[pos];
      size_t formatted = table[pos + 1];
      if (formatted < 4) {
         break;  /* a header shorter than its own fields: the rest cannot be trusted */
      }
      if (type == kSystemInformation && formatted >= kSystemInfoMinLength &&
          pos + kSystemInfoMinLength <= len) {
         const uint8 *candidate = table + pos + kSystemInfoUUIDOffset;
         Bool allSame = TRUE;
         for (int i = 1; i < UUID_SIZE; i++) {
            if (candidate[i] != candidate[0]) {
               allSame = FALSE;
               break;
            }
         }
         if (!allSame) {
            memcpy(uuid, candidate, UUID_SIZE);
            found = TRUE;
         }
      }
      /* The string set after the formatted area ends at the first pair of zero bytes. */
      size_t s = pos + formatted;
      while (s + 1 < len && !(table[s] == 0 && table[s + 1] == 0)) {
         s++;
      }
      if (s + 1 >= len) {
         break;
      }
      pos = s + 2;
   }
   return found;
}

const char *
UUIDComputeHostUUIDFrom(int scheme, const char *tablePath)
{
   const char *path = tablePath != NULL ? tablePath : UUID_DMI_TABLE_PATH;
   std::vector<uint8> table;
   uint8 uuid[UUID_SIZE];

   if (ReadTable(path, &table) && !table.empty() &&
       UUIDFindSmbiosUUID(table.data(), table.size(), UINT32_MAX, uuid)) {
      char *text = UUIDFormatBytes(uuid);
      Log("UUID: SMBIOS UUID is reported as '%s'.\n", text);
      Str_Strcpy(gHostUUID, text, sizeof gHostUUID);
      free(text);
      return gHostUUID;
   }
   if (!table.empty()) {
      Log("UUID: SMBIOS UUID could not be located.\n");
   }

   if (scheme == 2) {
      FallbackUUID(gHostUUID, sizeof gHostUUID);
   } else {
      /* This platform has no numeric host identifier. */
      char *text = UUIDFormatHostId(0);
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

/*
 * Base64 (RFC 4648, standard alphabet, "=" padding).
 */

#include "base64.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "checks.h"

namespace {

// Serves both directions: the encoder indexes it with 6-bit groups, and the decode table is built
// by inverting it.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const signed char B64_END = -1;
// Whitespace is passed over, so line-wrapped text decodes like unbroken text.
const signed char B64_SKIP = -2;
const signed char B64_INVALID = -3;

/* Decoding classes: 0-63 alphabet values, or one of the three markers above. */
struct DecodeTable {
   signed char value[256];
   DecodeTable()
   {
      // Later assignments override earlier ones: every byte starts as skipped or invalid, then the
      // alphabet and finally the two end markers replace their entries.
      for (int c = 0; c < 256; c++) {
         value[c] = isspace(c) ? B64_SKIP : B64_INVALID;
      }
      for (int i = 0; i < 64; i++) {
         value[(unsigned char)alphabet[i]] = (signed char)i;
      }
      // The terminating NUL shares the marker of "=", so the decoding loop needs no separate
      // length check.
      value[0] = B64_END;
      value[(unsigned char)'='] = B64_END;
   }
};

const DecodeTable &
GetDecodeTable()
{
   // Built on the first call and shared read-only afterwards.
   static const DecodeTable table;
   return table;
}

} // namespace

Bool
Base64_Encode(const uint8 *src, size_t srcLength, char *dst, size_t dstSize,
              size_t *dstLength)
{
   ASSERT(src != NULL || srcLength == 0);
   ASSERT(dst != NULL || dstSize == 0);
   if (dstLength != NULL) {
      *dstLength = 0;
   }
   // The first test must come before the length calculation: above that bound, the rounded-up size
   // plus terminator would not fit in size_t.
   if (srcLength > (SIZE_MAX - 1) / 4 * 3 - 2 || dstSize < Base64_EncodedLength(srcLength)) {
      return FALSE;
   }
   char *out = dst;
   size_t i = 0;
   for (; i + 3 <= srcLength; i += 3) {
      uint32 bits = (uint32)src[i] << 16 | (uint32)src[i + 1] << 8 | src[i + 2];
      *out++ = alphabet[bits >> 18];
      *out++ = alphabet[(bits >> 12) & 0x3F];
      *out++ = alphabet[(bits >> 6) & 0x3F];
      *out++ = alphabet[bits & 0x3F];
   }
   // One leftover byte gives 8 bits, padded with zeros to two characters: 0x4D becomes "TQ==".
   if (srcLength - i == 1) {
      uint32 bits = (uint32)src[i] << 16;
      *out++ = alphabet[bits >> 18];
      *out++ = alphabet[(bits >> 12) & 0x3F];
      *out++ = '=';
      *out++ = '=';
   } else if (srcLength - i == 2) {
      uint32 bits = (uint32)src[i] << 16 | (uint32)src[i + 1] << 8;
      *out++ = alphabet[bits >> 18];
      *out++ = alphabet[(bits >> 12) & 0x3F];
      *out++ = alphabet[(bits >> 6) & 0x3F];
      *out++ = '=';
   }
   *out = '\0';
   if (dstLength != NULL) {
      *dstLength = out - dst;
   }
   return TRUE;
}

// Collects 6 bits per character and emits a byte whenever 8 are available. On failure *dstLength
// stays 0, although dst may already hold some decoded bytes.
Bool
Base64_Decode(const char *src, uint8 *dst, size_t dstSize, size_t *dstLength)
{
   ASSERT(src != NULL);
   ASSERT(dstLength != NULL);
   ASSERT(dst != NULL || dstSize == 0);
   *dstLength = 0;
   const DecodeTable &table = GetDecodeTable();
   uint32 pending = 0;
   int pendingBits = 0;
   size_t written = 0;
   for (const unsigned char *p = (const unsigned char *)src;; p++) {
      signed char v = table.value[*p];
      if (v == B64_END) {
         break;
      }
      if (v == B64_SKIP) {
         continue;
      }
      // A full buffer fails only when another alphabet character arrives; trailing whitespace, "="
      // or the NUL is still accepted.
      if (v == B64_INVALID || written >= dstSize) {
         return FALSE;
      }
      pending = (pending << 6) | (uint32)v;
      pendingBits += 6;
      // For "TQ==", T (19) and Q (16) give 12 bits, 1232; shifting right by 4 yields 0x4D. The 4
      // bits left over are dropped when "=" ends the loop.
      if (pendingBits >= 8) {
         pendingBits -= 8;
         dst[written++] = (uint8)(pending >> pendingBits);
         // Keeps just the bits not yet written, so pending never grows beyond 12 bits.
         pending &= (1u << pendingBits) - 1;
      }
   }
   *dstLength = written;
   return TRUE;
}

// Checks characters alone, not length or the position of "=". Whitespace is refused here, though
// Base64_Decode skips it.
Bool
Base64_ValidEncoding(const char *src, size_t srcLength)
{
   ASSERT(src != NULL || srcLength == 0);
   for (size_t i = 0; i < srcLength; i++) {
      unsigned char c = (unsigned char)src[i];
      if (!isalpha(c) && !isdigit(c) && c != '+' && c != '/' && c != '=') {
         return FALSE;
      }
   }
   return TRUE;
}

size_t
Base64_EncodedLength(size_t srcLength)
{
   // Rounds up to whole groups of three and adds the terminator: 4 bytes need 6 / 3 * 4 + 1 = 9.
   return (srcLength + 2) / 3 * 4 + 1;
}

size_t
Base64_DecodedLength(const char *src, size_t srcLength)
{
   size_t length = srcLength / 4 * 3;
   // Only the last two characters can be padding: "TQ==" gives 3 - 2 = 1.
   for (size_t i = srcLength >= 2 ? srcLength - 2 : 0; i < srcLength; i++) {
      /* A text of "=" alone would otherwise wrap below zero. */
      if (src[i] == '=' && length > 0) {
         length--;
      }
   }
   return length;
}

// On success the caller owns *target and releases it with free; on failure it is NULL.
Bool
Base64_EasyEncode(const uint8 *src, size_t srcLength, char **target)
{
   ASSERT(src != NULL);
   ASSERT(target != NULL);
   *target = NULL;
   size_t size = Base64_EncodedLength(srcLength);
   char *text = (char *)malloc(size);
   if (text == NULL) {
      return FALSE;
   }
   if (!Base64_Encode(src, srcLength, text, size, NULL)) {
      free(text);
      return FALSE;
   }
   *target = text;
   return TRUE;
}

Bool
Base64_EasyDecode(const char *src, uint8 **target, size_t *targetLength)
{
   ASSERT(src != NULL);
   ASSERT(target != NULL);
   ASSERT(targetLength != NULL);
   *target = NULL;
   *targetLength = 0;
   // Embedded whitespace counts towards this size, so the real length comes from Base64_Decode.
   size_t size = Base64_DecodedLength(src, strlen(src));
   /* One spare byte keeps an empty result from looking like a failed allocation. */
   uint8 *bytes = (uint8 *)malloc(size + 1);
   if (bytes == NULL) {
      return FALSE;
   }
   size_t length = 0;
   if (!Base64_Decode(src, bytes, size, &length)) {
      free(bytes);
      return FALSE;
   }
   *target = bytes;
   *targetLength = length;
   return TRUE;
}

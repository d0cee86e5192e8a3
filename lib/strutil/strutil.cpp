/*
 * Token scanning, strict number parsing and size texts.
 *
 * The parsers keep the 32-bit results of the original platform, where long was 32 bits: on
 * 64-bit Linux strtol and strtoul reach further, so the 32-bit ranges are checked here and
 * out-of-range values are clamped the way a 32-bit strtol/strtoul would clamp them.
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "str.h"
#include "strutil.h"
#include "checks.h"

// Splits strings into heap-allocated tokens, parses strings as integers and writes byte counts as
// short texts. The tokenizer skips leading delimiters, returns a copy that the caller frees and
// moves the caller's index to the token's end, so repeated calls with one index walk the string
// until NULL says that only delimiters were left. The number-token functions share one template
// that fetches a token, parses it and frees it. The parsers refuse trailing text and store a value
// even when they return FALSE, so the result must be tested before the value is used.
char *
StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters)
{
   ASSERT(index != NULL);
   ASSERT(str != NULL);
   ASSERT(delimiters != NULL);
   size_t len = strlen(str);
   ASSERT(*index <= len);

   size_t pos = *index;
   pos += strspn(str + pos, delimiters);
   if (str[pos] == '\0') {
      *index = (unsigned int)pos;
      return NULL;
   }
   size_t tokenLen = strcspn(str + pos, delimiters);
   char *token = (char *)malloc(tokenLen + 1);
   ASSERT_MEM_ALLOC(token);
   memcpy(token, str + pos, tokenLen);
   token[tokenLen] = '\0';
   *index = (unsigned int)(pos + tokenLen);
   return token;
}

Bool
StrUtil_StrToInt(int32 *out, const char *str)
{
   ASSERT(out != NULL);
   ASSERT(str != NULL);

   char *end = NULL;
   // strtol sets errno on overflow but never clears it, so an older ERANGE would otherwise be
   // taken for this call's.
   errno = 0;
   long value = strtol(str, &end, 0);
   Bool inRange = errno != ERANGE;
   // "2147483648" fits a 64-bit long, so strtol reports no error; it is stored as 2147483647 and
   // the call returns FALSE.
   if (value > INT32_MAX) {
      value = INT32_MAX;
      inRange = FALSE;
   } else if (value < INT32_MIN) {
      value = INT32_MIN;
      inRange = FALSE;
   }
   *out = (int32)value;
   return *end == '\0' && inRange;
}

Bool
StrUtil_StrToUint(uint32 *out, const char *str)
{
   ASSERT(out != NULL);
   ASSERT(str != NULL);

   char *end = NULL;
   errno = 0;
   unsigned long long value = strtoull(str, &end, 0);
   Bool inRange = errno != ERANGE;

   /*
    * strtoull negates a leading "-" in 64 bits; a 32-bit strtoul checks the magnitude against
    * 32 bits and negates in 32 bits ("-1" is 4294967295, "-4294967296" is out of range).
    */
   const char *p = str;
   // Skips the blanks that strtoull itself skipped, to find the sign it saw.
   while (isspace((unsigned char)*p)) {
      p++;
   }
   Bool negative = *p == '-';
   // For "-1" strtoull returns 2^64 - 1; subtracting that from 0 gives back the magnitude 1, and
   // the 32-bit negation below then yields 4294967295.
   unsigned long long magnitude = negative ? 0ULL - value : value;
   uint32 result;
   // The inRange test is needed beside the magnitude: on overflow strtoull returns its maximum,
   // which for a negative input would negate to a harmless-looking 1.
   if (!inRange || magnitude > UINT32_MAX) {
      result = UINT32_MAX;
      inRange = FALSE;
   } else {
      result = negative ? (uint32)(0U - (uint32)magnitude) : (uint32)magnitude;
   }
   *out = result;
   return *end == '\0' && inRange;
}

Bool
StrUtil_StrToInt64(int64 *out, const char *str)
{
   ASSERT(out != NULL);
   ASSERT(str != NULL);

   char *end = NULL;
   errno = 0;
   // long long already has the width of the result, so strtoll's own clamping and ERANGE are
   // enough here.
   long long value = strtoll(str, &end, 0);
   *out = (int64)value;
   return *end == '\0' && errno != ERANGE;
}

namespace {

// When no token is left, *out stays untouched. When a token does not parse, the index has already
// moved past it, so the caller can go on with the next one.
template <typename T>
Bool
ParseNextToken(Bool (*parse)(T *, const char *), T *out, unsigned int *index,
               const char *str, const char *delimiters)
{
   ASSERT(out != NULL);

   char *token = StrUtil_GetNextToken(index, str, delimiters);
   if (token == NULL) {
      return FALSE;
   }
   Bool ok = parse(out, token);
   free(token);
   return ok;
}

}  // namespace

Bool
StrUtil_GetNextIntToken(int32 *out, unsigned int *index, const char *str,
                        const char *delimiters)
{
   return ParseNextToken(StrUtil_StrToInt, out, index, str, delimiters);
}

Bool
StrUtil_GetNextUintToken(uint32 *out, unsigned int *index, const char *str,
                         const char *delimiters)
{
   return ParseNextToken(StrUtil_StrToUint, out, index, str, delimiters);
}

Bool
StrUtil_GetNextInt64Token(int64 *out, unsigned int *index, const char *str,
                          const char *delimiters)
{
   return ParseNextToken(StrUtil_StrToInt64, out, index, str, delimiters);
}

char *
StrUtil_FormatSizeInBytes(uint64 size)
{
   struct Unit {
      uint64 from;
      double scale;
      const char *suffix;
      unsigned decimals;
   };
   // Ordered from large to small because the first match wins. The entry from 0 matches every
   // size, and the separate entry for 1 gives "1 byte" beside "0 bytes" and "2 bytes".
   static const Unit units[] = {
      {1ULL << 40, (double)(1ULL << 40), "TB", 1},
      {1ULL << 30, (double)(1ULL << 30), "GB", 1},
      {1ULL << 20, (double)(1ULL << 20), "MB", 1},
      {1024, 1024.0, "KB", 1},
      {2, 1.0, "bytes", 0},
      {1, 1.0, "byte", 0},
      {0, 1.0, "bytes", 0},
   };

   const Unit *unit = &units[ARRAYSIZE(units) - 1];
   for (const Unit &u : units) {
      if (size >= u.from) {
         unit = &u;
         break;
      }
   }

   double value = (double)size / unit->scale;
   double rounded = value + 0.5;
   // Converting a double outside the range of uint32 is undefined, hence the clamp before the
   // cast.
   uint32 nearest = rounded >= 4294967295.0 ? UINT32_MAX : (uint32)rounded;
   unsigned decimals = unit->decimals;
   double shown = value;
   double distance = (double)nearest - value;
   if (distance < 0) {
      distance = -distance;
   }
   // A value within 0.01 of a whole number loses its decimal: 2050 bytes are 2.002 KB and show as
   // "2 KB", while 1536 bytes show as "1.5 KB".
   if (distance <= 0.01) {
      shown = (double)nearest;
      decimals = 0;
   }

   return Str_Asprintf(NULL, "%.*f %s", (int)decimals, shown, unit->suffix);
}

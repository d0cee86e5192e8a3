/*
 * Bounded formatting and copying. A buffer that is too small is a broken invariant of the
 * caller: the fatal message carries the caller's code address so that the call site can be
 * found without a backtrace.
 */
#include <cstdarg>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "str.h"
#include "checks.h"

namespace {

// Formats, copies and searches C strings within a size given by the caller. Formatting runs
// through one vsnprintf wrapper that turns truncation or failure into -1; Str_Snprintf hands that
// on, while Str_Sprintf and the copying functions end in a panic instead. The allocating
// formatters return heap strings that the caller frees. Case conversion works in place and changes
// ASCII letters only, whatever the locale.
constexpr const char *kModule = "lib/string/str";

NORETURN void
BufferTooSmall(int line, const void *caller)
{
   Panic("%s:%d Buffer too small 0x%" PRIxPTR "\n", kModule, line, (uintptr_t)caller);
}

}  // namespace

int
Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
   // With size 8, a result of 7 characters fits beside its terminator and returns 7; one of 8
   // characters has been cut and returns -1.
   int n = vsnprintf(buf, size, fmt, args);
   /* Unsigned on purpose: a negative count from the formatter must also answer -1. */
   if ((size_t)(unsigned)n >= size) {
      return -1;
   }
   return n;
}

int
Str_Snprintf(char *buf, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = Str_Vsnprintf(buf, size, fmt, args);
   va_end(args);
   return n;
}

int
Str_Sprintf(char *buf, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = Str_Vsnprintf(buf, size, fmt, args);
   va_end(args);
   if (n < 0) {
      // The return address has to be taken here: inside BufferTooSmall it would point into this
      // function instead of at its caller.
      BufferTooSmall(__LINE__, __builtin_return_address(0));
   }
   return n;
}

char *
Str_Strcpy(char *dst, const char *src, size_t size)
{
   ASSERT(dst != NULL && src != NULL);
   size_t len = strlen(src);
   if (len >= size) {
      BufferTooSmall(__LINE__, __builtin_return_address(0));
   }
   memcpy(dst, src, len + 1);
   return dst;
}

char *
Str_Strcat(char *dst, const char *src, size_t size)
{
   ASSERT(dst != NULL && src != NULL);
   size_t dstLen = strlen(dst);
   size_t srcLen = strlen(src);
   // The first test catches a sum that wraps around size_t. The second keeps a byte for the
   // terminator: 3 + 4 characters need a size of at least 8.
   if (dstLen + srcLen < dstLen || dstLen + srcLen >= size) {
      BufferTooSmall(__LINE__, __builtin_return_address(0));
   }
   memcpy(dst + dstLen, src, srcLen + 1);
   return dst;
}

char *
Str_Strncat(char *dst, size_t size, const char *src, size_t n)
{
   ASSERT(dst != NULL && src != NULL);
   size_t dstLen = strlen(dst);
   // Reads at most n bytes, so src needs no terminator within them; that is why the terminator is
   // written separately below.
   size_t srcLen = strnlen(src, n);
   if (dstLen + srcLen < dstLen || dstLen + srcLen >= size) {
      BufferTooSmall(__LINE__, __builtin_return_address(0));
   }
   memcpy(dst + dstLen, src, srcLen);
   dst[dstLen + srcLen] = '\0';
   return dst;
}

char *
Str_Strnstr(const char *text, const char *pattern, size_t limit)
{
   ASSERT(text != NULL);
   ASSERT(pattern != NULL);

   size_t patLen = strlen(pattern);
   if (patLen == 0) {
      return const_cast<char *>(text);
   }
   size_t textLen = strnlen(text, limit);
   // A match must lie wholly within the first limit bytes: "cd" in "abcd" with limit 3 gives NULL.
   // Adding to i, not subtracting from textLen, avoids an unsigned wrap when the pattern is longer
   // than the text.
   for (size_t i = 0; i + patLen <= textLen; i++) {
      if (text[i] == pattern[0] && memcmp(text + i, pattern, patLen) == 0) {
         return const_cast<char *>(text + i);
      }
   }
   return NULL;
}

char *
Str_Vasprintf(size_t *length, const char *fmt, va_list args)
{
   char *out = NULL;
   int n = vasprintf(&out, fmt, args);
   if (n < 0) {
      return NULL;
   }
   if (length != NULL) {
      *length = (size_t)n;
   }
   return out;
}

char *
Str_Asprintf(size_t *length, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *out = Str_Vasprintf(length, fmt, args);
   va_end(args);
   return out;
}

char *
Str_ToLower(char *s)
{
   ASSERT(s != NULL);
   for (char *p = s; *p != '\0'; p++) {
      if (*p >= 'A' && *p <= 'Z') {
         *p = (char)(*p - 'A' + 'a');
      }
   }
   return s;
}

char *
Str_ToUpper(char *s)
{
   ASSERT(s != NULL);
   for (char *p = s; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p = (char)(*p - 'a' + 'A');
      }
   }
   return s;
}

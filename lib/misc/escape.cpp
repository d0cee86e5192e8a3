/*
 * Byte escaping as an escape byte plus two hexadecimal digits, and small rewrites.
 */

#include "escape.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "checks.h"

// Returns 0 to 15 for a digit in either case and -1 for any other byte. Escape_Undo relies on the
// negative value to spot a broken escape.
int
Escape_HexDigitValue(unsigned char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

namespace {

/* Hands the bytes out as a new NUL-terminated heap buffer. */
char *
HandOut(const std::string &out, size_t *sizeOut)
{
   // The extra byte holds the NUL, so even an empty result is a real allocation and NULL can only
   // mean failure.
   char *result = (char *)malloc(out.size() + 1);
   if (result == NULL) {
      return NULL;
   }
   memcpy(result, out.data(), out.size());
   result[out.size()] = '\0';
   // The size excludes the NUL. Callers need it when the data may itself contain zero bytes.
   if (sizeOut != NULL) {
      *sizeOut = out.size();
   }
   return result;
}

} // namespace

// bytesToEsc is indexed by byte value and so needs 256 entries. The escape byte must be marked
// too, or Escape_Undo would read a literal one as the start of an escape. With '%' as escape byte,
// "a%b" becomes "a%25b".
char *
Escape_Do(char escByte, const Bool *bytesToEsc, const void *bufIn, size_t sizeIn,
          size_t *sizeOut)
{
   ASSERT(bytesToEsc != NULL);
   ASSERT(bytesToEsc[(unsigned char)escByte]);
   ASSERT(bufIn != NULL);
   static const char hex[] = "0123456789ABCDEF";
   const unsigned char *in = (const unsigned char *)bufIn;
   try {
      std::string out;
      out.reserve(sizeIn + 16);
      size_t runStart = 0;
      for (size_t i = 0; i < sizeIn; i++) {
         if (!bytesToEsc[in[i]]) {
            continue;
         }
         // Unmarked bytes are copied as a whole run, from the end of the last escape up to this
         // byte.
         out.append((const char *)in + runStart, i - runStart);
         char esc[3] = {escByte, hex[in[i] >> 4], hex[in[i] & 0xF]};
         out.append(esc, 3);
         runStart = i + 1;
      }
      // Copies the run after the last escape, which is the entire input when nothing was marked.
      out.append((const char *)in + runStart, sizeIn - runStart);
      return HandOut(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return NULL;
   }
}

char *
Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bufIn != NULL);
   const unsigned char *in = (const unsigned char *)bufIn;
   try {
      std::string out;
      out.reserve(sizeIn);
      /*
       * A byte that breaks an escape is kept together with what came before it and is
       * not looked at again, so "||23" stays as it is.
       */
      size_t i = 0;
      while (i < sizeIn) {
         if (in[i] != (unsigned char)escByte) {
            out.push_back((char)in[i++]);
            continue;
         }
         size_t left = sizeIn - i;
         // A digit that would lie past the end counts as invalid, so an escape cut short is kept
         // as text and nothing is read out of bounds.
         int hi = left >= 2 ? Escape_HexDigitValue(in[i + 1]) : -1;
         int lo = left >= 3 ? Escape_HexDigitValue(in[i + 2]) : -1;
         if (hi >= 0 && lo >= 0) {
            out.push_back((char)(hi * 16 + lo));
            i += 3;
         } else {
            // Keeps everything up to and including the byte that broke the escape: "%4G" keeps
            // three bytes, "%G" two, and a lone "%" at the end one.
            size_t keep = hi >= 0 ? MIN(left, (size_t)3) : MIN(left, (size_t)2);
            out.append((const char *)in + i, keep);
            i += keep;
         }
      }
      return HandOut(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return NULL;
   }
}

// Drops only a CR directly before an LF, so "\r\r\n" becomes "\r\n" and a CR at the very end
// stays.
char *
Escape_StripCRBeforeLF(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bufIn != NULL);
   const char *in = (const char *)bufIn;
   try {
      std::string out;
      out.reserve(sizeIn);
      for (size_t i = 0; i < sizeIn; i++) {
         if (in[i] == '\r' && i + 1 < sizeIn && in[i + 1] == '\n') {
            continue;
         }
         out.push_back(in[i]);
      }
      return HandOut(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return NULL;
   }
}

// Builds one single-quoted word for a POSIX shell, where everything except the single quote is
// literal. Empty input gives '', which is still an argument.
char *
Escape_ShellQuote(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bufIn != NULL);
   const char *in = (const char *)bufIn;
   try {
      std::string out = "'";
      for (size_t i = 0; i < sizeIn; i++) {
         if (in[i] == '\'') {
            // A single quote cannot appear inside single quotes, so this closes the string, adds
            // the quote in double quotes and opens a new string.
            out += "'\"'\"'";
         } else {
            out.push_back(in[i]);
         }
      }
      out.push_back('\'');
      return HandOut(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return NULL;
   }
}

// Rewrites the string in place. This works because w never passes r: each escape is longer than
// the one byte it yields. Use the returned length, since \000 puts a NUL in the middle.
size_t
Escape_UndoBackslash(char *str)
{
   ASSERT(str != NULL);
   size_t r = 0;
   size_t w = 0;
   auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
   while (str[r] != '\0') {
      if (str[r] == '\\' && str[r + 1] == 'n') {
         str[w++] = '\n';
         r += 2;
      } else if (str[r] == '\\' && str[r + 1] == '\\') {
         str[w++] = '\\';
         r += 2;
      } else if (str[r] == '\\' && isOctal(str[r + 1]) && isOctal(str[r + 2]) &&
                 isOctal(str[r + 3])) {
         /* Fewer than three digits is no escape: the backslash stays, as any other. */
         int value = (str[r + 1] - '0') * 64 + (str[r + 2] - '0') * 8 + (str[r + 3] - '0');
         // \101 gives 64 + 0 + 1 = 65, the letter A. Values above 255 keep their low eight bits,
         // so \777 becomes 255.
         str[w++] = (char)(value & 0xFF);
         r += 4;
      } else {
         str[w++] = str[r++];
      }
   }
   str[w] = '\0';
   return w;
}

/*
 * Code-set conversion: a strict UTF-8 decoder of our own for UTF-8 to UTF-16LE (iconv
 * accepts forms, such as surrogates, that must not reach a UTF-16 file), iconv for the
 * other directions and ICU for normalisation.
 */

#include "codeset.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <new>
#include <string>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "checks.h"

namespace {

/* Heap copy of buf with four NULs, so the result ends a string of any unit width. */
Bool
CodeSetHandOut(const char *buf, size_t size, char **bufOut, size_t *sizeOut)
{
   char *out = (char *)malloc(size + 4);
   if (out == NULL) {
      *bufOut = NULL;
      return FALSE;
   }
   // A NULL bufIn with size 0 is allowed by CodeSetDuplicate, so memcpy must not run for an empty
   // input.
   if (size > 0) {
      memcpy(out, buf, size);
   }
   memset(out + size, 0, 4);
   *bufOut = out;
   // The reported size leaves out the four NULs. On failure sizeOut is not written at all, so
   // callers must test the return value first.
   if (sizeOut != NULL) {
      *sizeOut = size;
   }
   return TRUE;
}

// Copies the bytes unchanged and does not check that they are well-formed in any code set.
Bool
CodeSetDuplicate(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   ASSERT(bufOut != NULL);
   ASSERT(bufIn != NULL || sizeIn == 0);
   return CodeSetHandOut(bufIn, sizeIn, bufOut, sizeOut);
}

// Shared last step of the converting functions. On failure it drops whatever partial output buf
// holds and sets *bufOut to NULL, so a caller never receives half a conversion.
Bool
CodeSetFinish(Bool ok, const std::string &buf, char **bufOut, size_t *sizeOut)
{
   if (!ok) {
      *bufOut = NULL;
      return FALSE;
   }
   return CodeSetHandOut(buf.data(), buf.size(), bufOut, sizeOut);
}

// Appends one 16-bit unit low byte first, whatever the byte order of the host: 0x20AC becomes AC
// 20. The unit must not exceed 0xFFFF, since higher bits would be lost in the cast.
void
PutUnit(std::string &out, uint32 unit)
{
   out.push_back((char)(unit & 0xFF));
   out.push_back((char)(unit >> 8));
}

// Decodes one sequence per pass: the lead byte gives the number of continuation bytes, and the
// assembled value is checked before anything is written. On FALSE, out may hold the characters
// before the bad one; CodeSetFinish discards them.
Bool
CodeSetUtf8ToUtf16le(const char *bufIn, size_t sizeIn, std::string &out)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + sizeIn;
   try {
      while (p < end) {
         uint32 c = *p++;
         if (c < 0x80) {
            PutUnit(out, c);
            continue;
         }
         int more;
         // C0 and C1 could only start overlong forms of ASCII, so they fall through to the final
         // else, together with stray continuation bytes and FE or FF.
         if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            c &= 0x1F;
         } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            c &= 0x0F;
         } else if (c >= 0xF0 && c <= 0xF7) {
            more = 3;
            c &= 0x07;
         } else if (c >= 0xF8 && c <= 0xFB) {
            // Leads for five- and six-byte forms are parsed like the others, but no such sequence
            // passes the check after the loop: its value is either below the minimum for its
            // length or above 0x10FFFF.
            more = 4;
            c &= 0x03;
         } else if (c >= 0xFC && c <= 0xFD) {
            more = 5;
            c &= 0x01;
         } else {
            return FALSE;
         }
         // Checked before the loop reads ahead, so a sequence cut off by the end of the input
         // fails instead of running past it.
         if (end - p < more) {
            return FALSE;
         }
         for (int i = 0; i < more; i++) {
            uint8 b = *p++;
            if (b < 0x80 || b > 0xBF) {
               return FALSE;
            }
            /* Five continuations could carry 31 bits; the range check below needs them. */
            c = (c << 6) | (b & 0x3F);
         }
         // The first test rejects overlong forms: the minimum is 0x800 for two continuations and
         // 0x10000 for three. E0 80 AF decodes to 0x2F, which is below 0x800. For one continuation
         // the bound is only 0x40, but the lead range starting at C2 already ensures at least
         // 0x80.
         if (c < (1u << (5 * more + 1)) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            return FALSE;
         }
         if (c <= 0xFFFF) {
            PutUnit(out, c);
         } else {
            // Values above 0xFFFF become a surrogate pair. For 0x1F600 the high unit is 0xD800 +
            // (0xF600 >> 10) = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00. The low half
            // needs no subtraction because 0x10000 has its lower ten bits clear.
            PutUnit(out, 0xD800 + ((c - 0x10000) >> 10));
            PutUnit(out, 0xDC00 + (c & 0x3FF));
         }
      }
   } catch (const std::bad_alloc &) {
      return FALSE;
   }
   return TRUE;
}

/* Flag: an illegal sequence ends the conversion with the output so far. */
const int CSGTG_IGNORE_TAIL = 2;

// Appends the converted text to out, growing it as iconv asks for room. An unknown code set name
// makes iconv_open fail and returns FALSE.
Bool
CodeSetGenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                        const char *codeOut, std::string &out, int flags)
{
   ASSERT(codeIn != NULL);
   ASSERT(bufIn != NULL || sizeIn == 0);
   ASSERT(codeOut != NULL);

   iconv_t cd = iconv_open(codeOut, codeIn);
   if (cd == (iconv_t)-1) {
      return FALSE;
   }
   Bool ok = TRUE;
   char *in = const_cast<char *>(bufIn);
   size_t inLeft = sizeIn;
   size_t used = out.size();
   try {
      while (inLeft > 0) {
         // Guarantees room for at least one UTF-8 or UTF-16 character before each call. With 10
         // input bytes left and an empty out, the string grows to 36 bytes.
         if (out.size() - used < 4) {
            out.resize(used + MAX((size_t)4, 2 * inLeft + 16));
         }
         // Taken afresh on each pass, because a resize may have moved the string's storage.
         char *outPtr = &out[used];
         size_t outLeft = out.size() - used;
         size_t before = outLeft;
         size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
         // Saved at once, before another library call can overwrite errno.
         int err = errno;
         used += before - outLeft;
         // iconv can return -1 after converting part of the input. Any output counts as progress,
         // so the loop goes on from the advanced pointers; a real error then comes back without
         // output and is handled below.
         if (rc != (size_t)-1 || before != outLeft) {
            continue;
         }
         if ((flags & CSGTG_IGNORE_TAIL) && err == EILSEQ) {
            break;
         }
         if (err == E2BIG) {
            out.resize(out.size() * 2);
            continue;
         }
         // Ends here for an illegal sequence and also for an incomplete one at the end of the
         // input, such as an odd trailing byte in UTF-16.
         ok = FALSE;
         break;
      }
      // Cuts off the spare room, so that out.size() is the number of bytes really written.
      out.resize(used);
   } catch (const std::bad_alloc &) {
      // Does not return here, because the descriptor must still be closed below.
      ok = FALSE;
   }
   if (iconv_close(cd) != 0) {
      ok = FALSE;
   }
   return ok;
}

// Goes from UTF-8 to UTF-16, normalises there and goes back to UTF-8. Each of the three steps
// calls ICU twice: first without a buffer to learn the length, then with one of that size.
Bool
CodeSetNormalize(const char *bufIn, size_t sizeIn, Bool formC, std::string &out)
{
   UErrorCode status = U_ZERO_ERROR;
   const UNormalizer2 *norm =
      formC ? unorm2_getNFCInstance(&status) : unorm2_getNFDInstance(&status);
   if (U_FAILURE(status)) {
      return FALSE;
   }
   int32_t len16 = 0;
   // ICU takes lengths as int32_t, so a larger size would not survive the casts below.
   if (sizeIn > INT32_MAX) {
      return FALSE;
   }
   // With no buffer, the overflow status is the expected answer and only other failures count.
   // Empty input needs no room and so gives no overflow.
   u_strFromUTF8(NULL, 0, &len16, bufIn, (int32_t)sizeIn, &status);
   if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      return FALSE;
   }
   try {
      std::u16string src(len16, u'\0');
      // ICU functions do nothing when handed a failure status, so the overflow from the measuring
      // call has to be cleared first.
      status = U_ZERO_ERROR;
      u_strFromUTF8(src.data(), len16, NULL, bufIn, (int32_t)sizeIn, &status);
      if (U_FAILURE(status)) {
         return FALSE;
      }
      // Normalising can change the length, so it is measured again: U+00E9 is one unit in form C
      // and two in form D.
      int32_t lenNorm = unorm2_normalize(norm, src.data(), len16, NULL, 0, &status);
      if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
         return FALSE;
      }
      std::u16string normed(lenNorm, u'\0');
      status = U_ZERO_ERROR;
      unorm2_normalize(norm, src.data(), len16, normed.data(), lenNorm, &status);
      if (U_FAILURE(status)) {
         return FALSE;
      }
      int32_t len8 = 0;
      u_strToUTF8(NULL, 0, &len8, normed.data(), lenNorm, &status);
      if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
         return FALSE;
      }
      // One extra byte leaves room for the NUL that ICU writes; the resize below removes it from
      // the length again.
      out.assign(len8 + 1, '\0');
      status = U_ZERO_ERROR;
      u_strToUTF8(out.data(), len8 + 1, NULL, normed.data(), lenNorm, &status);
      if (U_FAILURE(status)) {
         return FALSE;
      }
      out.resize(len8);
   } catch (const std::bad_alloc &) {
      return FALSE;
   }
   return TRUE;
}

Bool
CodeSetConvert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
               char **bufOut, size_t *sizeOut)
{
   ASSERT(bufOut != NULL);
   std::string out;
   Bool ok = CodeSetGenericToGeneric(codeIn, bufIn, sizeIn, codeOut, out, 0);
   return CodeSetFinish(ok, out, bufOut, sizeOut);
}

// Unlike the other conversions, this one needs a non-NULL bufIn even when sizeIn is 0.
Bool
CodeSetNormalizeOut(const char *bufIn, size_t sizeIn, Bool formC, char **bufOut,
                    size_t *sizeOut)
{
   ASSERT(bufOut != NULL);
   ASSERT(bufIn != NULL);
   std::string out;
   Bool ok = CodeSetNormalize(bufIn, sizeIn, formC, out);
   return CodeSetFinish(ok, out, bufOut, sizeOut);
}

} // namespace

// The current code set is taken to be UTF-8, so this is a plain copy and malformed input passes
// through unchanged.
Bool
CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetDuplicate(bufIn, sizeIn, bufOut, sizeOut);
}

Bool
CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetDuplicate(bufIn, sizeIn, bufOut, sizeOut);
}

Bool
CodeSet_DupCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetDuplicate(bufIn, sizeIn, bufOut, sizeOut);
}

// Malformed input fails the whole call; nothing is replaced or skipped. The size returned counts
// bytes, not units.
Bool
CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   ASSERT(bufOut != NULL);
   ASSERT(bufIn != NULL || sizeIn == 0);
   std::string out;
   Bool ok = CodeSetUtf8ToUtf16le(bufIn, sizeIn, out);
   return CodeSetFinish(ok, out, bufOut, sizeOut);
}

// Follows from treating the current code set as UTF-8, but unlike the plain copies it does
// validate the input.
Bool
CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_Utf8ToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
}

// The explicit byte order in the name means that iconv does not have to infer it from the data.
Bool
CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert("UTF-16LE", bufIn, sizeIn, "UTF-8", bufOut, sizeOut);
}

Bool
CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_Utf16leToUtf8(bufIn, sizeIn, bufOut, sizeOut);
}

Bool
CodeSet_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert("UTF-16BE", bufIn, sizeIn, "UTF-8", bufOut, sizeOut);
}

// Form C composes: "e" followed by U+0301 becomes the single character U+00E9.
Bool
CodeSet_Utf8ToFormC(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetNormalizeOut(bufIn, sizeIn, TRUE, bufOut, sizeOut);
}

// Form D decomposes, so U+00E9 grows from two UTF-8 bytes to three.
Bool
CodeSet_Utf8ToFormD(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetNormalizeOut(bufIn, sizeIn, FALSE, bufOut, sizeOut);
}

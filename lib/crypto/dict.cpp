/*
 * Crypto dictionaries and their text form (cryptoDict.h).
 *
 * Invariants:
 *  1. Entries keep insertion order; a name appears once.
 *  2. Every name and value is a heap text owned by its entry, zeroed over its length
 *     before it is freed.
 *  3. CryptoDict_Get answers kAbsent, one constant empty text, for a missing name, so the
 *     typed getters tell "missing" (10) from "present and empty" by identity.
 */

#include "escape.h"
#include "cryptoDict.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "base64.h"
#include "log.h"
#include "checks.h"

// One name and value in a singly linked list. Setting a name again swaps the two text pointers
// inside the entry, so an entry keeps its address and its place in the list until CryptoDict_Free.
struct CryptoDictEntry {
   struct CryptoDictEntry *next;
   char *name;
   char *value;
};

// The tail pointer lets a new entry be appended without walking the list. In an empty dictionary
// first and last are both NULL, which is how calloc leaves them in CryptoDict_Create.
struct CryptoDict {
   // Set when memory runs out while an entry is being stored, and never cleared. A caller can make
   // several sets in a row and ask CryptoDict_HadError once at the end.
   Bool hadError;
   struct CryptoDictEntry *first;
   struct CryptoDictEntry *last;
};

// The cursor holds the entry to be given next, so NULL means the walk is over. It borrows from the
// dictionary and must not outlive it.
struct CryptoDictIter {
   const struct CryptoDictEntry *next;
};

namespace {

const char kAbsent[] = "";

// Wipes up to the terminator, so the text must be NUL-terminated. OPENSSL_cleanse is used because
// a compiler may drop a plain memset on memory that is about to be freed.
void
ZeroFreeText(char *text)
{
   if (text != NULL) {
      OPENSSL_cleanse(text, strlen(text));
      free(text);
   }
}

// The search is linear and case-sensitive. The entry comes back writable even from a const
// dictionary, because SetOwned changes what it finds.
struct CryptoDictEntry *
Find(const struct CryptoDict *dict, const char *name)
{
   for (struct CryptoDictEntry *e = dict->first; e != NULL; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         return e;
      }
   }
   return NULL;
}

/* Sets the entry from texts the dictionary takes over. */
CryptoError
SetOwned(struct CryptoDict *dict, char *name, char *value)
{
   // The entry takes over both new texts, so the old name is released along with the old value.
   // Setting "a" to 1, "b" to 2 and "a" to 3 leaves a=3 in front of b=2.
   struct CryptoDictEntry *e = Find(dict, name);
   if (e != NULL) {
      ZeroFreeText(e->name);
      ZeroFreeText(e->value);
   } else {
      e = (struct CryptoDictEntry *)calloc(1, sizeof *e);
      if (e == NULL) {
         // The texts belong to this function from the moment it is called, so a failure has to
         // release them here; the callers do not touch them again.
         ZeroFreeText(name);
         ZeroFreeText(value);
         dict->hadError = TRUE;
         return CRYPTO_ERROR_NOMEM;
      }
      if (dict->last != NULL) {
         dict->last->next = e;
      } else {
         dict->first = e;
      }
      dict->last = e;
   }
   e->name = name;
   e->value = value;
   return CRYPTO_ERROR_SUCCESS;
}

// Both copies are made before an old entry is released. A caller may thus pass a text it got from
// CryptoDict_Get on the same dictionary, which SetOwned is about to free.
CryptoError
SetCopies(struct CryptoDict *dict, const char *name, size_t nameLength, const char *value,
          size_t valueLength)
{
   char *n = strndup(name, nameLength);
   char *v = strndup(value, valueLength);
   if (n == NULL || v == NULL) {
      ZeroFreeText(n);
      ZeroFreeText(v);
      dict->hadError = TRUE;
      return CRYPTO_ERROR_NOMEM;
   }
   return SetOwned(dict, n, v);
}

// Picks the bytes that would be misread in the text form or are not printable ASCII. The parameter
// is unsigned, so bytes from 0x80 up compare as large values and not as negative ones.
inline Bool
NeedsEscape(uint8 c)
{
   return c < 0x20 || c == '%' || c == ':' || c == '=' || c >= 0x7f;
}

// Counts exactly what AppendEscaped writes, without a terminator. CryptoDict_Write sizes its
// buffer from this, so the two must change together. "a=b" counts 1 + 3 + 1 = 5.
size_t
EscapedLength(const char *text)
{
   size_t n = 0;
   for (const uint8 *p = (const uint8 *)text; *p != '\0'; p++) {
      n += NeedsEscape(*p) ? 3 : 1;
   }
   return n;
}

// Checks no room and writes no terminator; the result is the position behind the last byte, from
// which the next piece continues. '=' (0x3d) comes out as "%3d".
char *
AppendEscaped(char *out, const char *text)
{
   static const char hex[] = "0123456789abcdef";
   for (const uint8 *p = (const uint8 *)text; *p != '\0'; p++) {
      if (NeedsEscape(*p)) {
         *out++ = '%';
         *out++ = hex[*p >> 4];
         *out++ = hex[*p & 15];
      } else {
         *out++ = (char)*p;
      }
   }
   return out;
}

/*
 * Unescapes [begin, end) in place into out (at most end - begin bytes) and answers the
 * length. The texts are NUL-terminated, so an escaped NUL cuts the text there.
 */
size_t
Unescape(const char *begin, const char *end, char *out)
{
   char *start = out;
   for (const char *p = begin; p < end; p++) {
      // The length test keeps p[1] and p[2] inside the range: with three bytes left, p[2] is the
      // last of them. A '%' without two hex digits behind it is kept as an ordinary character.
      int hi = *p == '%' && end - p >= 3 ? Escape_HexDigitValue(p[1]) : -1;
      int lo = hi >= 0 ? Escape_HexDigitValue(p[2]) : -1;
      if (hi >= 0 && lo >= 0) {
         char c = (char)(hi * 16 + lo);
         if (c == '\0') {
            break;
         }
         *out++ = c;
         p += 2;
      } else {
         *out++ = *p;
      }
   }
   return (size_t)(out - start);
}

// Makes an entry from the text between two separators. The first '=' splits it, so "a=b=c" gives
// name "a" and value "b=c"; without '=' the whole piece is a name with an empty value.
CryptoError
ReadPiece(struct CryptoDict *dict, const char *begin, const char *end)
{
   const char *eq = (const char *)memchr(begin, '=', (size_t)(end - begin));
   const char *nameEnd = eq != NULL ? eq : end;
   const char *valueBegin = eq != NULL ? eq + 1 : end;

   // Unescaping never lengthens a text, so the raw length plus a terminator is enough.
   char *name = (char *)malloc((size_t)(nameEnd - begin) + 1);
   char *value = (char *)malloc((size_t)(end - valueBegin) + 1);
   if (name == NULL || value == NULL) {
      free(name);
      free(value);
      dict->hadError = TRUE;
      return CRYPTO_ERROR_NOMEM;
   }
   name[Unescape(begin, nameEnd, name)] = '\0';
   value[Unescape(valueBegin, end, value)] = '\0';
   return SetOwned(dict, name, value);
}

inline Bool
IsSeparator(char c)
{
   return c == '\n' || c == '\r' || c == ':';
}

} // namespace

CryptoError
CryptoDict_Create(struct CryptoDict **dict)
{
   ASSERT(dict != NULL);
   *dict = (struct CryptoDict *)calloc(1, sizeof **dict);
   return *dict != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

void
CryptoDict_Free(struct CryptoDict *dict)
{
   if (dict == NULL) {
      return;
   }
   struct CryptoDictEntry *e = dict->first;
   while (e != NULL) {
      // Read before the entry is freed, because the link lives inside it.
      struct CryptoDictEntry *next = e->next;
      ZeroFreeText(e->name);
      ZeroFreeText(e->value);
      free(e);
      e = next;
   }
   free(dict);
}

CryptoError
CryptoDict_Set(struct CryptoDict *dict, const char *name, const char *value)
{
   ASSERT(dict != NULL && name != NULL && value != NULL);
   return SetCopies(dict, name, strlen(name), value, strlen(value));
}

CryptoError
CryptoDict_SetUnsignedLong(struct CryptoDict *dict, const char *name, uint32 value)
{
   // The largest value, 4294967295, needs ten digits and a terminator, so the text is never cut.
   char text[16];
   snprintf(text, sizeof text, "%lu", (unsigned long)value);
   return CryptoDict_Set(dict, name, text);
}

// CryptoDict_Set copies the encoded text, so the working buffer is wiped and freed on both
// outcomes; the bytes can be key material, as in ExportPlainKey.
CryptoError
CryptoDict_SetBase64(struct CryptoDict *dict, const char *name, const uint8 *bytes,
                     size_t length)
{
   ASSERT(dict != NULL && name != NULL && (bytes != NULL || length == 0));
   size_t size = Base64_EncodedLength(length);
   char *text = (char *)malloc(size);
   if (text == NULL) {
      dict->hadError = TRUE;
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err;
   if (!Base64_Encode(bytes, length, text, size, NULL)) {
      Log("base-64 encoding failed\n");
      OPENSSL_cleanse(text, size);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = CryptoDict_Set(dict, name, text);
   }
   OPENSSL_cleanse(text, size);
   free(text);
   return err;
}

Bool
CryptoDict_HadError(const struct CryptoDict *dict)
{
   ASSERT(dict != NULL);
   return dict->hadError;
}

// The text belongs to the dictionary and lasts until the name is set again or the dictionary is
// freed.
const char *
CryptoDict_Get(const struct CryptoDict *dict, const char *name)
{
   ASSERT(dict != NULL && name != NULL);
   const struct CryptoDictEntry *e = Find(dict, name);
   return e != NULL ? e->value : kAbsent;
}

// A present but empty value reads as 0 with success. Failures leave 0 as well, so only the return
// code tells them apart.
CryptoError
CryptoDict_GetUnsignedLong(const struct CryptoDict *dict, const char *name, uint32 *value)
{
   ASSERT(value != NULL);
   *value = 0;
   const char *text = CryptoDict_Get(dict, name);
   if (text == kAbsent) {
      return CRYPTO_ERROR_NO_SUCH_ENTRY;
   }
   if (*text == '\0') {
      return CRYPTO_ERROR_SUCCESS;
   }
   /*
    * strtoul skips blanks and accepts a sign ("-1" reads as the largest value), so both
    * are refused before it runs; the value is written as 32 bits and must fit them.
    */
   if (*text == '-' || *text == '+' || *text == ' ' || (*text >= '\t' && *text <= '\r')) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   char *end;
   // strtoull signals overflow through errno and does not reset it on success, so an old ERANGE
   // would look like a failure of this call.
   errno = 0;
   // Base 0 takes the radix from the prefix: "16", "0x10" and "020" all give 16. Text without
   // digits leaves end at its first character and is refused below.
   unsigned long long v = strtoull(text, &end, 0);
   if (*end != '\0' || errno == ERANGE || v > 0xffffffffULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = (uint32)v;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_GetBase64(const struct CryptoDict *dict, const char *name, uint8 **bytes,
                     size_t *length)
{
   ASSERT(bytes != NULL && length != NULL);
   *bytes = NULL;
   *length = 0;
   const char *text = CryptoDict_Get(dict, name);
   if (text == kAbsent) {
      return CRYPTO_ERROR_NO_SUCH_ENTRY;
   }
   size_t size = Base64_DecodedLength(text, strlen(text));
   /* One spare byte, so an empty value still gets a buffer of its own. */
   uint8 *buffer = (uint8 *)malloc(size + 1);
   if (buffer == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t decoded;
   if (!Base64_Decode(text, buffer, size, &decoded)) {
      Log("base-64 decoding failed\n");
      OPENSSL_cleanse(buffer, size + 1);
      free(buffer);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *bytes = buffer;
   *length = decoded;
   return CRYPTO_ERROR_SUCCESS;
}

// Measures the escaped texts first, then fills one buffer that the caller must free. Entries
// a="b:c" and d="e" give "a=b%3ac:d=e" in the single-line form. The terminator is not counted in
// *length.
CryptoError
CryptoDict_Write(const struct CryptoDict *dict, int multiLine, char **text, size_t *length)
{
   ASSERT(dict != NULL && text != NULL && length != NULL);
   ASSERT(multiLine == 0 || multiLine == 1);
   *text = NULL;
   *length = 0;

   size_t size = 0;
   for (const struct CryptoDictEntry *e = dict->first; e != NULL; e = e->next) {
      // The 2 stands for the '=' and the separator or line end of the entry.
      size += EscapedLength(e->name) + EscapedLength(e->value) + 2;
   }
   char *buffer = (char *)malloc(size + 1);
   if (buffer == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   char *p = buffer;
   for (const struct CryptoDictEntry *e = dict->first; e != NULL; e = e->next) {
      p = AppendEscaped(p, e->name);
      *p++ = '=';
      p = AppendEscaped(p, e->value);
      if (multiLine) {
         *p++ = '\n';
      } else if (e->next != NULL) {
         *p++ = ':';
      }
   }
   *p = '\0';
   size_t written = (size_t)(p - buffer);
   /* The single-line form has no separator after its last entry. */
   ASSERT(written == (multiLine || size == 0 ? size : size - 1));
   *text = buffer;
   *length = written;
   return CRYPTO_ERROR_SUCCESS;
}

// Line breaks and ':' both separate, so either form of CryptoDict_Write can be read. Runs of
// separators are skipped, and empty text gives an empty dictionary. A repeated name keeps its
// first position and takes its last value.
CryptoError
CryptoDict_Read(const char *text, size_t length, struct CryptoDict **dict)
{
   ASSERT(dict != NULL && (text != NULL || length == 0));
   *dict = NULL;
   struct CryptoDict *d;
   CryptoError err = CryptoDict_Create(&d);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *end = text + length;
   const char *p = text;
   while (p < end) {
      while (p < end && IsSeparator(*p)) {
         p++;
      }
      const char *begin = p;
      while (p < end && !IsSeparator(*p)) {
         p++;
      }
      if (p > begin) {
         err = ReadPiece(d, begin, p);
         if (err != CRYPTO_ERROR_SUCCESS) {
            CryptoDict_Free(d);
            return err;
         }
      }
   }
   *dict = d;
   return CRYPTO_ERROR_SUCCESS;
}

// NULL means that memory ran out, not that the dictionary is empty.
struct CryptoDictIter *
CryptoDict_IterStart(const struct CryptoDict *dict)
{
   ASSERT(dict != NULL);
   struct CryptoDictIter *iter = (struct CryptoDictIter *)malloc(sizeof *iter);
   if (iter != NULL) {
      iter->next = dict->first;
   }
   return iter;
}

Bool
CryptoDict_IterHasMore(const struct CryptoDictIter *iter)
{
   ASSERT(iter != NULL);
   return iter->next != NULL;
}

// The texts are borrowed from the entry. The cursor moves on as soon as an entry is given, so once
// the last one is out, entries added later are not seen.
Bool
CryptoDict_IterNext(struct CryptoDictIter *iter, const char **name, const char **value)
{
   ASSERT(iter != NULL && name != NULL && value != NULL);
   if (iter->next == NULL) {
      *name = NULL;
      *value = NULL;
      return FALSE;
   }
   *name = iter->next->name;
   *value = iter->next->value;
   iter->next = iter->next->next;
   return TRUE;
}

void
CryptoDict_IterFree(struct CryptoDictIter *iter)
{
   free(iter);
}

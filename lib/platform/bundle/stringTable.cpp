/*
 * String tables: '"key" = "value";' entries with C escapes and comments.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform_bundle.h"
#include "util_alloc.h"

// Parses string tables into a map from key to value and answers lookups from it. Loading reads the
// file into memory with a size limit and passes it to the same parser that takes text directly.
// The parser moves one cursor through the text, skipping blanks and comments between tokens, and
// stops at the first error with a message that carries the line number. A table is handed out only
// when the whole text was read without error.
struct PlatformStringTable {
   std::map<std::string, std::string> entries;
};

namespace {

// 4 shifted left by 20 is 4194304 bytes, that is 4 MiB.
const size_t maxTableBytes = 4u << 20;

// Works on the caller's buffer without copying it, so the buffer must outlive the parser. The text
// need not end in a NUL: reads are bounded by end. A method that returns false has set error, and
// p is then of no further use.
class TableParser {
public:
   TableParser(const char *text, size_t length) : p(text), end(text + length) {}

   bool Parse(PlatformStringTable *table);
   std::string error;

private:
   bool Fail(const std::string &what)
   {
      error = "line " + std::to_string(line) + ": " + what;
      return false;
   }
   bool SkipSpace();
   bool Token(std::string *out);
   bool Quoted(std::string *out);
   bool Hex4(unsigned *out);

   const char *p;
   const char *end;
   int line = 1;
};

// Example: U+20AC takes the three-byte branch and becomes E2 82 AC. Quoted lets no surrogate
// through, and the highest value a pair can give is 0x10FFFF, so four bytes are enough.
void
AppendUtf8(unsigned cp, std::string *out)
{
   if (cp < 0x80) {
      *out += (char)cp;
   } else if (cp < 0x800) {
      *out += (char)(0xC0 | (cp >> 6));
      *out += (char)(0x80 | (cp & 0x3F));
   } else if (cp < 0x10000) {
      *out += (char)(0xE0 | (cp >> 12));
      *out += (char)(0x80 | ((cp >> 6) & 0x3F));
      *out += (char)(0x80 | (cp & 0x3F));
   } else {
      *out += (char)(0xF0 | (cp >> 18));
      *out += (char)(0x80 | ((cp >> 12) & 0x3F));
      *out += (char)(0x80 | ((cp >> 6) & 0x3F));
      *out += (char)(0x80 | (cp & 0x3F));
   }
}

/* Blanks and comments; FALSE for a comment that never ends. */
bool
TableParser::SkipSpace()
{
   while (p < end) {
      if (*p == '\n') {
         line++;
         p++;
      } else if (*p == ' ' || *p == '\t' || *p == '\r') {
         p++;
      } else if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
         while (p < end && *p != '\n') {
            p++;
         }
      } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
         p += 2;
         while (end - p >= 2 && !(p[0] == '*' && p[1] == '/')) {
            line += *p == '\n';
            p++;
         }
         // With a closing mark found, at least two bytes are left; fewer mean that the text ran
         // out.
         if (end - p < 2) {
            return Fail("a comment is not closed");
         }
         p += 2;
      } else {
         break;
      }
   }
   return true;
}

bool
TableParser::Hex4(unsigned *out)
{
   if (end - p < 4) {
      return Fail("\\u needs four hexadecimal digits");
   }
   unsigned value = 0;
   for (int i = 0; i < 4; i++) {
      char c = p[i];
      int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) {
         return Fail("\\u needs four hexadecimal digits");
      }
      value = value * 16 + (unsigned)digit;
   }
   // The cursor moves only once all four digits are known to be good.
   p += 4;
   *out = value;
   return true;
}

bool
TableParser::Quoted(std::string *out)
{
   p++;   /* the opening quote */
   while (p < end && *p != '"') {
      char c = *p++;
      // Quoted texts may span lines, and their newlines count for the line number in later errors.
      if (c == '\n') {
         line++;
      }
      if (c != '\\') {
         *out += c;
         continue;
      }
      // A backslash as the last byte leaves the loop and ends in the error for an unclosed text.
      if (p >= end) {
         break;
      }
      char e = *p++;
      switch (e) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'v': *out += '\v'; break;
      case '0': *out += '\0'; break;
      case 'u':
      case 'U': {
         unsigned cp;
         if (!Hex4(&cp)) {
            return false;
         }
         // Characters above U+FFFF are written as two escapes, a high surrogate and then a low
         // one; either half alone is an error.
         if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned low;
            if (end - p < 2 || p[0] != '\\' || (p[1] != 'u' && p[1] != 'U')) {
               return Fail("a surrogate escape lacks its second half");
            }
            p += 2;
            if (!Hex4(&low)) {
               return false;
            }
            if (low < 0xDC00 || low >= 0xE000) {
               return Fail("a surrogate escape lacks its second half");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
         } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Fail("a lone surrogate escape");
         }
         AppendUtf8(cp, out);
         break;
      }
      default:
         /* \" \\ \' and any other character stand for themselves. */
         if (e == '\n') {
            line++;
         }
         *out += e;
         break;
      }
   }
   // The loop ends at the closing quote or at the end of the text; only the former leaves p before
   // end.
   if (p >= end) {
      return Fail("a quoted text is not closed");
   }
   p++;
   return true;
}

bool
TableParser::Token(std::string *out)
{
   out->clear();
   if (!SkipSpace()) {
      return false;
   }
   if (p >= end) {
      return Fail("a key or value is missing at the end");
   }
   if (*p == '"') {
      return Quoted(out);
   }
   const char *start = p;
   // An unquoted word may contain slashes, so "a//b" is one word: comments are recognized only
   // between tokens.
   while (p < end && (isalnum((unsigned char)*p) || strchr("_.$:/-", *p) != NULL)) {
      p++;
   }
   // A word of no characters is an error; accepting it would give an empty key or value without
   // moving the cursor.
   if (p == start) {
      return Fail(std::string("unexpected '") + *p + "'");
   }
   out->assign(start, p);
   return true;
}

bool
TableParser::Parse(PlatformStringTable *table)
{
   // A UTF-8 byte order mark is allowed and skipped.
   if (end - p >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
      p += 3;
   }
   // FF FE and FE FF are the UTF-16 byte order marks, and neither byte occurs in UTF-8.
   if (end - p >= 2 && ((unsigned char)p[0] == 0xFF || (unsigned char)p[0] == 0xFE)) {
      return Fail("only UTF-8 tables are read");
   }
   for (;;) {
      if (!SkipSpace()) {
         return false;
      }
      // The end of the text is a success only here, between entries.
      if (p >= end) {
         return true;
      }
      std::string key;
      std::string value;
      if (!Token(&key) || !SkipSpace()) {
         return false;
      }
      if (p < end && *p == '=') {
         p++;
         if (!Token(&value) || !SkipSpace()) {
            return false;
         }
      } else {
         // An entry without "=" stands for itself: "Cancel"; maps Cancel to Cancel.
         value = key;
      }
      if (p >= end || *p != ';') {
         return Fail("';' expected after the entry \"" + key + "\"");
      }
      p++;
      // When a key is repeated, the last entry wins.
      table->entries[key] = value;
   }
}

}  // namespace


PlatformStringTable *
PlatformStringTable_Parse(const char *text, size_t length, char **detail)
{
   if (detail != NULL) {
      *detail = NULL;
   }
   auto *table = new PlatformStringTable;
   TableParser parser(text, length);
   // The size is checked before any parsing, so an oversized text costs no work here.
   if (length > maxTableBytes) {
      parser.error = "the table is larger than " + std::to_string(maxTableBytes) + " bytes";
   } else if (parser.Parse(table)) {
      return table;
   }
   if (detail != NULL) {
      *detail = Util_SafeStrdup(parser.error.c_str());
   }
   // Entries read before the error go with the table; the caller gets no partial result.
   delete table;
   return NULL;
}


PlatformStringTable *
PlatformStringTable_Load(const char *path, char **detail)
{
   if (detail != NULL) {
      *detail = NULL;
   }
   FILE *f = fopen(path, "rbe");
   std::string text;
   bool ok = f != NULL;
   if (ok) {
      char buffer[65536];
      size_t got;
      // Reading stops once the limit is passed, so a huge file takes at most one buffer more than
      // the limit. The text is then too long, and PlatformStringTable_Parse reports that.
      while ((got = fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() <= maxTableBytes) {
         text.append(buffer, got);
      }
      ok = !ferror(f);
      fclose(f);
   }
   if (!ok) {
      if (detail != NULL) {
         *detail = Util_SafeStrdup((std::string(path) + ": " + strerror(errno)).c_str());
      }
      return NULL;
   }
   char *why = NULL;
   PlatformStringTable *table = PlatformStringTable_Parse(text.data(), text.size(), &why);
   // The path is put in front of the parser's message, which knows only the line.
   if (table == NULL && detail != NULL) {
      *detail = Util_SafeStrdup((std::string(path) + ": " + why).c_str());
   }
   free(why);
   return table;
}


void
PlatformStringTable_Free(PlatformStringTable *table)
{
   delete table;
}


const char *
PlatformStringTable_Lookup(const PlatformStringTable *table, const char *key)
{
   // The key is turned into a std::string, so it must not be NULL. The returned text belongs to
   // the table and is valid until the table is freed.
   auto it = table->entries.find(key);
   return it != table->entries.end() ? it->second.c_str() : NULL;
}


size_t
PlatformStringTable_Count(const PlatformStringTable *table)
{
   return table->entries.size();
}

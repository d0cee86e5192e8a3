/*
 * The configuration-line syntax: parsing one line into a name and a value, and writing
 * one entry so that it reads back unchanged.
 */

#include "dictll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "escape.h"
#include "util_alloc.h"
#include "checks.h"
#include "vmstdio.h"

// Converts between the text of a configuration line and a name with its value. Reading runs from
// DictLL_ReadEntry through DictLL_ParseLine to DictLLParseEntry, writing from DictLL_FormatLine or
// DictLL_WriteEntry through DictLLFormat. Both directions use '|' as the escape character, and the
// byte classes they consult are 256-entry tables built from the predicates below. The strings that
// parsing hands out are separate heap blocks which the caller frees. A line that is no entry still
// yields its text, with name and value left NULL.
#define DICTLL_ROW(f, b)                                                                  \
   f((b) + 0), f((b) + 1), f((b) + 2), f((b) + 3), f((b) + 4), f((b) + 5), f((b) + 6),    \
      f((b) + 7), f((b) + 8), f((b) + 9), f((b) + 10), f((b) + 11), f((b) + 12),          \
      f((b) + 13), f((b) + 14), f((b) + 15)
// The rows run in ascending order, so element i holds the predicate's answer for byte i: 0x41 is
// the second item of the 0x40 row.
#define DICTLL_TABLE(f)                                                                   \
   {                                                                                      \
      DICTLL_ROW(f, 0x00), DICTLL_ROW(f, 0x10), DICTLL_ROW(f, 0x20), DICTLL_ROW(f, 0x30), \
         DICTLL_ROW(f, 0x40), DICTLL_ROW(f, 0x50), DICTLL_ROW(f, 0x60),                   \
         DICTLL_ROW(f, 0x70), DICTLL_ROW(f, 0x80), DICTLL_ROW(f, 0x90),                   \
         DICTLL_ROW(f, 0xA0), DICTLL_ROW(f, 0xB0), DICTLL_ROW(f, 0xC0),                   \
         DICTLL_ROW(f, 0xD0), DICTLL_ROW(f, 0xE0), DICTLL_ROW(f, 0xF0)                    \
   }

#define IS_BLANK(c) ((c) == 0x09 || (c) == 0x20)
#define IS_NAME(c) ((c) != 0x00 && !IS_BLANK(c) && (c) != '#' && (c) != '=')
#define IS_QUOTED(c) ((c) != 0x00 && (c) != '"')
#define IS_BARE(c) ((c) != 0x00 && !IS_BLANK(c) && (c) != '#')
// A line feed would end the line early, '"' would end the quoted value, and '|' would be taken for
// an escape, so all three must be in this class. Tab (0x09) is left out and written as it is,
// which the quotes allow. Bytes from 0x80 up are not escaped either.
#define IS_ESCAPED(c) \
   ((c) <= 0x08 || ((c) >= 0x0A && (c) <= 0x1F) || (c) == '"' || (c) == '#' || (c) == '|' || \
    (c) == 0x7F)

const Bool DictLL_BlankClass[256] = DICTLL_TABLE(IS_BLANK);
const Bool DictLL_NameClass[256] = DICTLL_TABLE(IS_NAME);
const Bool DictLL_QuotedValueClass[256] = DICTLL_TABLE(IS_QUOTED);
const Bool DictLL_BareValueClass[256] = DICTLL_TABLE(IS_BARE);
const Bool DictLL_EscapeClass[256] = DICTLL_TABLE(IS_ESCAPED);

namespace {

/* Splits a NUL-terminated line; FALSE (outs untouched) when it is not an entry. */
Bool
DictLLParseEntry(const char *text, char **name, char **value)
{
   const char *nameStart = DictLL_SkipClass(text, DictLL_BlankClass);
   const char *nameEnd = DictLL_SkipClass(nameStart, DictLL_NameClass);
   // Blank lines, comment lines and lines starting with '=' all stop here, because none of them
   // has a name byte after the leading blanks.
   if (nameEnd == nameStart) {
      return FALSE;
   }
   const char *p = DictLL_SkipClass(nameEnd, DictLL_BlankClass);
   // A name holds no blanks: for "a b = c" the name ends after "a", the next byte is 'b', and the
   // line is refused.
   if (*p != '=') {
      return FALSE;
   }
   p = DictLL_SkipClass(p + 1, DictLL_BlankClass);

   const char *valueStart;
   const char *valueEnd;
   if (*p == '"') {
      valueStart = p + 1;
      valueEnd = DictLL_SkipClass(valueStart, DictLL_QuotedValueClass);
      // The scan also stops at the terminating NUL, so this catches a value whose closing quote is
      // missing.
      if (*valueEnd != '"') {
         return FALSE;
      }
      p = valueEnd + 1;
   } else {
      // An unquoted value ends at a blank or '#', and may be empty: "a =" gives the value "".
      valueStart = p;
      valueEnd = DictLL_SkipClass(valueStart, DictLL_BareValueClass);
      p = valueEnd;
   }
   p = DictLL_SkipClass(p, DictLL_BlankClass);
   // Only a comment may follow the value. 'a = "x#y" # note' gives x#y, while "a = b c" is refused
   // because of the c.
   if (*p != '\0' && *p != '#') {
      return FALSE;
   }

   *name = DictLL_CopyBytes(nameStart, nameEnd - nameStart);
   *value = Escape_Undo('|', valueStart, valueEnd - valueStart, NULL);
   ASSERT_MEM_ALLOC(*value);
   return TRUE;
}

/* Appends the formatted line to out; FALSE when memory runs out. */
Bool
DictLLFormat(std::string &out, const char *name, const char *value)
{
   ASSERT(value != NULL);
   // Without a name, value is the text of a whole line and goes out unescaped and unquoted, so
   // comments and malformed lines keep their bytes.
   if (name == NULL) {
      try {
         out += value;
         out += '\n';
      } catch (const std::bad_alloc &) {
         return FALSE;
      }
      return TRUE;
   }
   size_t escapedLen = 0;
   char *escaped = Escape_Do('|', DictLL_EscapeClass, value, strlen(value), &escapedLen);
   if (escaped == NULL) {
      return FALSE;
   }
   Bool ok = TRUE;
   try {
      out += name;
      out += " = \"";
      out.append(escaped, escapedLen);
      out += "\"\n";
   } catch (const std::bad_alloc &) {
      // The failure is only noted here, so that the escaped copy is still freed below.
      ok = FALSE;
   }
   free(escaped);
   return ok;
}

} // namespace

// The NUL test comes before the table lookup because DictLL_EscapeClass includes byte 0 and would
// otherwise let the scan run past the end. The cast keeps bytes above 0x7F from becoming negative
// indexes.
const char *
DictLL_SkipClass(const char *text, const Bool cls[256])
{
   ASSERT(text != NULL);
   while (*text != '\0' && cls[(unsigned char)*text]) {
      text++;
   }
   return text;
}

char *
DictLL_CopyBytes(const char *bytes, size_t count)
{
   ASSERT(bytes != NULL);
   char *copy = (char *)Util_SafeMalloc(count + 1);
   memcpy(copy, bytes, count);
   copy[count] = '\0';
   return copy;
}

// Returns where the next line starts, or NULL once length is 0, so a caller can loop while
// reducing length. For "a=1\nb=2" (7 bytes) the first call returns text + 4, and the second, given
// the remaining 3 bytes, returns the end of the text.
const char *
DictLL_ParseLine(const char *text, size_t length, char **line, char **name, char **value)
{
   ASSERT(text != NULL);
   ASSERT(line != NULL);
   ASSERT(name != NULL);
   ASSERT(value != NULL);
   *line = NULL;
   *name = NULL;
   *value = NULL;
   if (length == 0) {
      return NULL;
   }
   const char *lf = (const char *)memchr(text, '\n', length);
   size_t lineLen = lf != NULL ? (size_t)(lf - text) : length;
   *line = DictLL_CopyBytes(text, lineLen);
   // The result can be ignored, since a refused line leaves name and value at the NULL set above.
   // Parsing works on the copy because the class scans need a terminating NUL.
   DictLLParseEntry(*line, name, value);
   return lf != NULL ? lf + 1 : text + length;
}

int
DictLL_ReadEntry(FILE *file, char **line, char **name, char **value)
{
   ASSERT(file != NULL);
   ASSERT(line != NULL);
   ASSERT(name != NULL);
   ASSERT(value != NULL);
   *line = NULL;
   *name = NULL;
   *value = NULL;

   char *text = NULL;
   size_t length = 0;
   switch (StdIO_ReadNextLine(file, &text, 0, &length)) {
   case STDIO_READ_ERROR:
      return DICTLL_READ_ERROR;
   case STDIO_READ_EOF:
      return DICTLL_READ_EOF;
   case STDIO_READ_LINE:
      break;
   default:
      NOT_IMPLEMENTED();
   }
   // DictLL_ParseLine would leave line NULL for length 0, so an empty line hands its own buffer to
   // the caller instead.
   if (length == 0) {
      *line = text;
      return DICTLL_READ_LINE;
   }
   DictLL_ParseLine(text, length, line, name, value);
   free(text);
   return DICTLL_READ_LINE;
}

Bool
DictLL_FormatLine(DynBuf *output, const char *name, const char *value)
{
   ASSERT(output != NULL);
   std::string line;
   // Formatting into a local string first means that a failure here leaves output as it was.
   if (!DictLLFormat(line, name, value)) {
      return FALSE;
   }
   return DynBuf_Append(output, line.data(), line.size());
}

Bool
DictLL_WriteEntry(FILE *file, const char *name, const char *value)
{
   ASSERT(file != NULL);
   std::string line;
   if (!DictLLFormat(line, name, value)) {
      // Setting errno lets the caller report this failure in the same way as a failed write.
      errno = ENOMEM;
      return FALSE;
   }
   return fwrite(line.data(), 1, line.size(), file) == line.size();
}

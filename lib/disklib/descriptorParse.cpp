/*
 * The text of a descriptor: its record, the line readers and the line parser. Nothing here
 * touches a file beyond the stream a reader is handed, so the parser can be fed any text.
 *
 * Rule 3 of descriptor.h: a line over DESCRIPTOR_MAX_LINE or a read error fails the parse
 * with a message; the text never ends early without one, so no extent line can be lost.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "descriptor.h"
#include "descriptorPeers.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

// Turns descriptor text into a Descriptor record. DescriptorParseLines pulls lines from a reader
// function, so one loop serves an open file and a buffer in memory; it drops ignorable lines,
// tries the rest as extent lines and hands what is left to ParseKeyLine, which splits it for
// ApplyKey. ParseState carries the duplicate flags and the failure message through these calls.
// The record must come fresh from Descriptor_New, and after a failed parse it keeps what was read
// so far until Descriptor_Free releases it.
#define LGPFX "DISKLIB-DSCPTR: "

namespace {

Bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

} // namespace

// The "#" counts only in the first column: a line with a blank before it is not ignored and goes
// on to the extent and key parsers.
Bool
DescriptorIsIgnoredLine(const char *line)
{
   if (line[0] == '\0' || line[0] == '#') {
      return TRUE;
   }
   for (const char *p = line; *p != '\0'; p++) {
      if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
         return FALSE;
      }
   }
   return TRUE;
}

namespace {

const char *
SkipBlanks(const char *p)
{
   while (IsBlank(*p)) {
      p++;
   }
   return p;
}

Bool
IsTokenEnd(char c)
{
   return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct KeywordType {
   const char *keyword;
   ExtentType type;
};

/* The keywords an extent line may carry; the made-up types (VPC, NBD, block list) are never
 * read from text. */
const KeywordType parsedKeywords[] = {
   {"SPARSE", EXTENT_SPARSE},
   {"FLAT", EXTENT_FLAT},
   {"ZERO", EXTENT_ZERO},
   {"ARFS", EXTENT_ARFS},
   {"LEGACYARFS", EXTENT_LEGACYARFS},
   {"ARFSSPARSE", EXTENT_ARFSSPARSE},
   {"ARFSRDM", EXTENT_ARFSRDM},
   {"ARFSRAW", EXTENT_ARFSRAW},
   {"ARFSFLATDELTA", EXTENT_ARFSFLATDELTA},
   {"LEGACYARFSSPARSE", EXTENT_LEGACYARFSSPARSE},
   {"LEGACYARFSRDM", EXTENT_LEGACYARFSRDM},
   {"V2I", EXTENT_UNSUPPORTED},
   {"SPF", EXTENT_UNSUPPORTED},
};

// The token is a slice of the line without a NUL of its own, so the lengths are compared too; this
// also keeps "ARFS" from matching the start of "ARFSSPARSE".
Bool
TokenIs(const char *token, size_t length, const char *word)
{
   return strlen(word) == length && strncasecmp(token, word, length) == 0;
}

Bool
ParseAccess(const char *token, size_t length, ExtentAccess *access)
{
   if (TokenIs(token, length, "RDONLY")) {
      *access = EXTENT_ACCESS_RDONLY;
   } else if (TokenIs(token, length, "RW")) {
      *access = EXTENT_ACCESS_RW;
   } else if (TokenIs(token, length, "NOACCESS")) {
      *access = EXTENT_ACCESS_NOACCESS;
   } else {
      return FALSE;
   }
   return TRUE;
}

void
AppendExtent(Descriptor *d, const DescriptorExtent &extent)
{
   /* Grown by doubling: a long hostile list must not cost quadratic time. */
   int count = d->extentCount;
   // No capacity is stored: the array counts as full when the count is zero or a power of two. At
   // count 4 it grows to 8 entries, and counts 5 to 7 find room without a call. An array allocated
   // elsewhere with less room would break this rule.
   if ((count & (count - 1)) == 0) {
      size_t room = count == 0 ? 1 : (size_t)count * 2;
      d->extents = (DescriptorExtent *)Util_SafeRealloc(d->extents, room * sizeof *d->extents);
   }
   d->extents[count] = extent;
   d->extentCount = count + 1;
}

/* An extent line: access word, sector count, type keyword, optional file information. */
Bool
ParseExtentLine(Descriptor *d, const char *line)
{
   // FALSE means only that this is no extent line: nothing has been added to the descriptor and no
   // message is set, because DescriptorParseLines then tries the line as a key line. So RW -5 FLAT
   // ends with the key parser's "Wrong line format."
   const char *p = SkipBlanks(line);
   const char *token = p;
   while (!IsTokenEnd(*p)) {
      p++;
   }
   if (!IsBlank(*p)) {
      return FALSE;
   }
   ExtentAccess access;
   if (!ParseAccess(token, p - token, &access)) {
      return FALSE;
   }

   p = SkipBlanks(p);
   if (*p < '0' || *p > '9') {
      return FALSE;   /* a sign would wrap into a huge unsigned count */
   }
   errno = 0;
   char *end;
   long long count = strtoll(p, &end, 10);
   if (errno == ERANGE) {
      return FALSE;
   }
   p = end;
   while (!IsTokenEnd(*p)) {
      p++;
   }
   p = SkipBlanks(p);

   token = p;
   while (!IsTokenEnd(*p)) {
      p++;
   }
   const KeywordType *keyword = NULL;
   for (const KeywordType &k : parsedKeywords) {
      if (TokenIs(token, p - token, k.keyword)) {
         keyword = &k;
         break;
      }
   }
   if (keyword == NULL) {
      return FALSE;
   }

   DescriptorExtent extent = {keyword->type, access, (uint64)count, NULL};
   // The rest of the line is kept as written, quotes and trailing numbers included: RW 100 FLAT
   // "a.img" 0 gives the information "a.img" 0. A keyword that ends the line leaves fileInfo NULL,
   // while one followed only by blanks gives an empty string.
   if (*p != '\0' && *p != '\n') {
      p = SkipBlanks(p);
      const char *lf = strchr(p, '\n');
      extent.fileInfo = lf != NULL ? Util_SafeStrndup(p, lf - p) : Util_SafeStrdup(p);
   }
   AppendExtent(d, extent);
   return TRUE;
}

/* What one parse has seen beyond the descriptor's own fields. */
struct ParseState {
   // A CID, parent CID or key ID may be zero, so the field itself cannot tell that its key was
   // seen already. createType, the parent hint and UUID need no flag, since their unset value
   // shows it.
   Bool sawCID = FALSE;
   Bool sawParentCID = FALSE;
   Bool sawKeyID = FALSE;
   Bool sawEncryptionKeys = FALSE;
   const char *message = NULL;
};

DiskLibError
Fail(ParseState *state, uint32 code, const char *message)
{
   state->message = message;
   return DiskLib_MakeError(code, 0);
}

// createType and ddb.createType both end here, so one of each in the same text counts as a
// duplicate.
DiskLibError
SetCreateType(Descriptor *d, ParseState *state, const char *value)
{
   if (d->createType != DISKLIB_CREATETYPE_NONE) {
      return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple create types specified.");
   }
   DiskLibCreateType type = DiskLib_CreateTypeFromString(value);
   if (type == DISKLIB_CREATETYPE_NONE) {
      return Fail(state, DISKLIBERR_INVALIDDISK, NULL);
   }
   d->createType = type;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
SetParentHint(Descriptor *d, ParseState *state, const char *value)
{
   if (d->parentFileNameHint != NULL) {
      return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple parents specified.");
   }
   d->parentFileNameHint = Util_SafeStrdup(value);
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

Bool
ParseHex(const char *value, uint32 *out)
{
   unsigned int v;
   if (sscanf(value, "%8x", &v) != 1) {
      return FALSE;
   }
   *out = v;
   return TRUE;
}

DiskLibError
ApplyKey(Descriptor *d, ParseState *state, const char *key, const char *value)
{
   const DiskLibError ok = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);

   if (strcasecmp(key, "version") == 0) {
      if (d->version != 0) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple descriptor versions specified.");
      }
      int version;
      if (sscanf(value, "%d", &version) != 1) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Invalid version string.");
      }
      if (version > 2) {
         return Fail(state, DISKLIBERR_UNSUPPORTEDDISKVERSION, "Descriptor version too new.");
      }
      d->version = version;
   } else if (strcasecmp(key, "CID") == 0) {
      if (state->sawCID) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple CIDs specified.");
      }
      if (!ParseHex(value, &d->CID)) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "CID invalid");
      }
      state->sawCID = TRUE;
   } else if (strcasecmp(key, "parentCID") == 0) {
      if (state->sawParentCID) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple parentCIDs specified.");
      }
      if (!ParseHex(value, &d->parentCID)) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "parent CID invalid");
      }
      state->sawParentCID = TRUE;
   } else if (strcasecmp(key, "createType") == 0) {
      return SetCreateType(d, state, value);
   } else if (strcasecmp(key, "parentFileNameHint") == 0) {
      return SetParentHint(d, state, value);
   } else if (strcasecmp(key, "keyID") == 0) {
      if (state->sawKeyID) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple key IDs specified.");
      }
      // The result of the conversion is dropped: a key ID that is not hex leaves keyID as it was
      // and the parse goes on.
      state->sawKeyID = TRUE;
      (void)ParseHex(value, &d->keyID);
   } else if (strcasecmp(key, "encryptionKeys") == 0) {
      if (state->sawEncryptionKeys) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple encryption keys specified.");
      }
      state->sawEncryptionKeys = TRUE;
      KeySafeError err = KeySafe_Import(value, strlen(value), &d->encryptionKeys);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         // Descriptor_Free hands this field to KeySafe_Destroy, so nothing from a failed import
         // may stay in it. The shift below puts the KeySafe code above the low eight bits of the
         // error: code 3 adds 0x300.
         d->encryptionKeys = NULL;
         return Fail(state, DISKLIBERR_KEYSAFE, "Error parsing encryption keys.") |
                (uint32)err << 8;
      }
   } else if (strcasecmp(key, "genFilePath") == 0) {
      free(d->genFilePath);
      d->genFilePath = Util_SafeStrdup(value);
   } else if (strcasecmp(key, "UUID") == 0) {
      if (d->UUID[0] != '\0') {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple UUIDs specified.");
      }
      size_t length = strlen(value);
      if (length < DESCRIPTOR_UUID_MIN) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "The specified UUID is too short.");
      }
      if (length > DESCRIPTOR_UUID_MAX) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "The specified UUID is too long.");
      }
      Str_Strcpy(d->UUID, value, sizeof d->UUID);
   } else if (strncasecmp(key, "ddb.", 4) == 0) {
      // The data base holds names without the prefix: ddb.adapterType is stored as adapterType,
      // and Descriptor_Compose puts "ddb." back.
      const char *name = key + 4;
      if (strcasecmp(name, "createType") == 0) {
         DiskLibError err = SetCreateType(d, state, value);
         d->dirty = TRUE;
         return err;
      }
      if (strcasecmp(name, "parentFileName") == 0) {
         DiskLibError err = SetParentHint(d, state, value);
         d->dirty = TRUE;
         return err;
      }
      DDB_Set(d->ddb, name, "%s", value);
   } else {
      // An unknown key does not fail the parse, but it is not kept either, so a rewritten
      // descriptor no longer has it.
      Log(LGPFX "Unrecognized ddb entry. ID='%s' Val='%s'\n", key, value);
   }
   return ok;
}

/* A key line: name, "=", value (quoted or not). */
DiskLibError
ParseKeyLine(Descriptor *d, ParseState *state, const char *line)
{
   const char *equals = strchr(line, '=');
   if (equals == NULL) {
      return Fail(state, DISKLIBERR_INVALIDDISK, "Wrong line format.");
   }
   const char *keyStart = SkipBlanks(line);
   const char *keyEnd = equals;
   while (keyEnd > keyStart && IsBlank(keyEnd[-1])) {
      keyEnd--;
   }
   if (keyEnd < keyStart) {
      keyEnd = keyStart;   /* the "=" came before any non-blank character */
   }

   const char *valueStart = SkipBlanks(equals + 1);
   const char *valueEnd = valueStart + strlen(valueStart);
   if (*valueStart == '"' || *valueStart == '\'') {
      // The search runs from the end, so quotes inside the value survive and text after the last
      // quote is dropped: "a"b" x gives a"b. It begins after the opening quote, so a lone quote
      // fails instead of closing itself.
      const char *close = strrchr(valueStart + 1, *valueStart);
      if (close == NULL) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Wrong line format.");
      }
      valueStart++;
      valueEnd = close;
   }
   while (valueEnd > valueStart && IsBlank(valueEnd[-1])) {
      valueEnd--;
   }

   std::string key(keyStart, keyEnd - keyStart);
   std::string value(valueStart, valueEnd - valueStart);
   return ApplyKey(d, state, key.c_str(), value.c_str());
}

char *
BaseName(const char *path)
{
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   return base;
}

} // namespace

int
DescriptorReadFileLine(void *state, char **line)
{
   DescriptorFileLineState *s = (DescriptorFileLineState *)state;
   *line = NULL;
   int result = StdIO_ReadNextLine(s->file, line, DESCRIPTOR_MAX_LINE, NULL);
   if (result != STDIO_READ_LINE) {
      free(*line);
      *line = NULL;
   }
   return result;
}

// Splits after a single CR or LF and keeps that character in the line. The text a=1 CR LF b=2
// therefore comes out as three lines; the middle one, a lone LF, is empty once stripped and is
// ignored. The text ends at s->end or at the first NUL, whichever comes first.
int
DescriptorReadBufferLine(void *state, char **line)
{
   DescriptorBufferLineState *s = (DescriptorBufferLineState *)state;
   *line = NULL;
   if (s->pos >= s->end || *s->pos == '\0') {
      return STDIO_READ_EOF;
   }
   const char *p = s->pos;
   while (p < s->end && *p != '\r' && *p != '\n' && *p != '\0') {
      p++;
   }
   Bool terminated = p < s->end && *p != '\0';
   // With dropUnterminated a last piece cut off by the end of the buffer counts as end of text; a
   // piece ended by a NUL is still returned.
   if (!terminated && p == s->end && s->dropUnterminated) {
      s->pos = s->end;
      return STDIO_READ_EOF;
   }
   size_t length = p - s->pos + (terminated ? 1 : 0);
   if (length > DESCRIPTOR_MAX_LINE) {
      errno = E2BIG;
      return STDIO_READ_ERROR;
   }
   *line = Util_SafeStrndup(s->pos, length);
   s->pos += length;
   return STDIO_READ_LINE;
}

// Values are printed between double quotes with no escaping, so a quote could end the value early
// and a line break would start a new line. A key must also hold no "=", where ParseKeyLine splits.
// NULL is refused as well.
DiskLibError
Descriptor_CheckValue(const char *text, Bool isKey)
{
   if (text == NULL || strpbrk(text, isKey ? "\"\r\n=" : "\"\r\n") != NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// The zero fill already means no version, no extents and not dirty; only fields with another
// starting value are set below. A text without a parentCID key thus describes a disk with no
// parent.
Descriptor *
Descriptor_New(const char *path)
{
   ASSERT(path != NULL);
   Descriptor *d = (Descriptor *)Util_SafeCalloc(1, sizeof *d);
   d->fileName = Util_SafeStrdup(path);
   d->ddb = DDB_New();
   d->parentCID = DISKLIB_CID_NOPARENT;
   FileIO_Invalidate(&d->lock);
   return d;
}

// Accepts NULL and a record left half filled by a failed parse. The lock is released before its
// name is cleared.
void
Descriptor_Free(Descriptor *d)
{
   if (d == NULL) {
      return;
   }
   if (d->lock.locked) {
      (void)FileIO_Unlock(&d->lock);
   }
   FileIO_ClearName(&d->lock);
   for (int i = 0; i < d->extentCount; i++) {
      free(d->extents[i].fileInfo);
   }
   free(d->extents);
   KeySafe_Destroy(d->encryptionKeys);
   KeySafe_Destroy(d->descriptorKeySafe);
   free(d->fileName);
   free(d->parentFileNameHint);
   free(d->genFilePath);
   if (d->ddb != NULL) {
      DDB_Free(d->ddb);
   }
   free(d);
}

// The first error ends the loop, and the record stays the caller's to free. The message pointer
// may be NULL; otherwise it is set on success too, to NULL, and some failures also leave it NULL.
DiskLibError
DescriptorParseLines(DescriptorReadLineFunc readLine, void *readerState, Descriptor *d,
                     const char **message)
{
   ASSERT(d != NULL && d->fileName != NULL && d->ddb != NULL && d->version == 0);
   ParseState state;
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);

   for (;;) {
      char *raw = NULL;
      // The error branch below picks its message by errno, so an E2BIG left from an earlier call
      // must not be there.
      errno = 0;
      int result = readLine(readerState, &raw);
      if (result == STDIO_READ_EOF) {
         break;
      }
      if (result != STDIO_READ_LINE) {
         free(raw);
         err = Fail(&state, DISKLIBERR_INVALIDDISK,
                    errno == E2BIG ? "Descriptor line too long." :
                                     "Couldn't read descriptor line.");
         break;
      }
      /* One line end (LF, CR or CR LF) belongs to the reader, not to the line's text. */
      std::string line(raw);
      free(raw);
      // LF goes before CR so that a CR LF pair is removed whole; the other order would leave the
      // CR.
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      // The extent parser goes first because a file name may hold "=": RW 100 FLAT "a=b.img" 0
      // must not be split as a key line.
      if (DescriptorIsIgnoredLine(line.c_str()) || ParseExtentLine(d, line.c_str())) {
         continue;
      }
      err = ParseKeyLine(d, &state, line.c_str());
      if (DISKLIB_FAILED(err)) {
         break;
      }
   }

   if (!DISKLIB_FAILED(err) && d->extentCount == 0) {
      err = Fail(&state, DISKLIBERR_INVALIDDISK, "Descriptor file contains no extents.");
   }
   if (!DISKLIB_FAILED(err)) {
      // A text without a create type gets one from where it was found, embedded or in a file of
      // its own, and the dirty mark lets the next write record that choice.
      if (d->createType == DISKLIB_CREATETYPE_NONE) {
         d->createType = d->embeddedOffset != 0 ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE
                                                : DISKLIB_CREATETYPE_TWOGBMAX_SPARSE;
         d->dirty = TRUE;
      }
      if (d->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
         /* The one extent is the file that holds the descriptor, whatever the line says. */
         char *base = BaseName(d->fileName);
         // Entry 0 exists because an empty extent list has failed above. For /d/new.img the
         // information becomes "new.img", quotes included, so a renamed file still refers to
         // itself.
         free(d->extents[0].fileInfo);
         d->extents[0].fileInfo = Str_Asprintf(NULL, "\"%s\"", base);
         ASSERT_MEM_ALLOC(d->extents[0].fileInfo);
         free(base);
      }
   }
   if (message != NULL) {
      *message = state.message;
   }
   return err;
}

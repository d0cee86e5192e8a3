/*
 * Reading descriptors: the probe, the open, the line readers, the parse of a text
 * descriptor and the opening of its extents. Writing is in descriptorWrite.cpp.
 *
 * Invariants:
 *  1. A parse never ends early without an error: a line over DESCRIPTOR_MAX_LINE or a read
 *     error fails it with a message, so an extent line cannot be dropped silently.
 *  2. An embedded area is read whole into memory (bounded by DESCRIPTOR_MAX_EMBEDDED) and
 *     parsed there; its zero padding ends the text, a line running past the area is dropped.
 *  3. Every failure of Descriptor_Open frees the partly built descriptor; every failure of
 *     Descriptor_OpenExtents closes the extents it opened.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "descriptor.h"
#include "descriptorPeers.h"
#include "blklstExtent.h"
#include "nbd.h"
#include "arfsStub.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "vm_assert.h"
#include "vmstdio.h"

#define LGPFX "DISKLIB-DSCPTR: "

/* The largest embedded area read: a hostile header must not size the allocation. */
#define DESCRIPTOR_MAX_EMBEDDED (16u * 1024 * 1024)

#define DESCRIPTOR_BUSY_TRIES 5

namespace {

FILE *
DefaultOpen(const char *path, const char *mode)
{
   ASSERT(strcmp(mode, "r") == 0);
   (void)mode;
   FileIOHandle handle;
   FileIO_Invalidate(&handle);
   FileIOResult result = FileIO_Open(&handle, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      if (errno == 0) {
         errno = result == FILEIO_FILE_NOT_FOUND ? ENOENT : EIO;
      }
      return NULL;
   }
   /* The stream gets its own descriptor so the handle closes the way it was opened. */
   int fd = dup(handle.fd);
   int savedErrno = errno;
   FileIO_Close(&handle);
   if (fd < 0) {
      errno = savedErrno;
      return NULL;
   }
   FILE *file = fdopen(fd, "r");
   if (file == NULL) {
      savedErrno = errno;
      close(fd);
      errno = savedErrno;
   }
   return file;
}

void
DefaultSleep(unsigned int seconds)
{
   sleep(seconds);
}

DescriptorOpenFunc openSeam = DefaultOpen;
DescriptorSleepFunc sleepSeam = DefaultSleep;

Bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

/* A line that carries nothing: empty, a comment, or only blanks and line ends. */
Bool
IsIgnoredLine(const char *line)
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
      state->sawKeyID = TRUE;
      (void)ParseHex(value, &d->keyID);
   } else if (strcasecmp(key, "encryptionKeys") == 0) {
      if (state->sawEncryptionKeys) {
         return Fail(state, DISKLIBERR_INVALIDDISK, "Multiple encryption keys specified.");
      }
      state->sawEncryptionKeys = TRUE;
      if (KeySafe_Import == NULL) {
         return Fail(state, DISKLIBERR_NOTSUPPORTED, "Error parsing encryption keys.");
      }
      KeySafeError err = KeySafe_Import(value, strlen(value), &d->encryptionKeys);
      if (err != KEYSAFE_ERROR_SUCCESS) {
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

Bool
IsEmbedded(const Descriptor *d)
{
   return d->embeddedOffset != 0 && d->embeddedSize != 0;
}

void
LogParseFailure(const Descriptor *d, const char *message)
{
   Log(LGPFX "Failed to parse %sdescriptor file in normal mode: %s\n",
       IsEmbedded(d) ? "embedded " : "",
       message != NULL ? message : "Possible invalid line in descriptor");
}

/* Unlocks the data keys and finds the one the disk's data uses. */
DiskLibError
ImportKeys(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
           struct DataKeyList *dataKeys, struct CryptoSector **dataKey, const char **message)
{
   *dataKey = NULL;
   if (d->encryptionKeys == NULL) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   if (KeySafe_Unlock == NULL || KeySafe_GetData == NULL || KeySafe_Clear == NULL ||
       Encryption_KeysFromText == NULL || Encryption_FindKey == NULL) {
      *message = " Failed to interpret encryption keys.";
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   KeySafeError err = keyRing == NULL ? KEYSAFE_ERROR_NEEDKEY
                                      : KeySafe_Unlock(NULL, d->encryptionKeys, keyRing);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      const void *data = NULL;
      size_t length = 0;
      if (KeySafe_GetData(d->encryptionKeys, &data, &length) == KEYSAFE_ERROR_SUCCESS &&
          dataKeys != NULL &&
          Encryption_KeysFromText(dataKeys, (const char *)data, length) == 0) {
         Log(LGPFX "no keys successfully imported\n");
      }
      KeySafe_Clear(d->encryptionKeys);
   } else if (err != KEYSAFE_ERROR_NEEDKEY) {
      *message = " Failed to interpret encryption keys.";
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)err);
   }
   if (dataKeys != NULL) {
      *dataKey = Encryption_FindKey(dataKeys, d->keyID);
   }
   if (*dataKey == NULL && !(openFlags & DISKLIB_FLAG_DESCRIBE_ONLY)) {
      *message = " Encryption key not available.";
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void
ReleaseKey(struct CryptoSector *key)
{
   if (key != NULL && CryptoSector_Free != NULL) {
      CryptoSector_Free(key);
   }
}

/* Reads an embedded area into memory and parses it there. */
DiskLibError
ParseEmbedded(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
              struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
              struct CryptoSector **dataKey)
{
   if (d->embeddedSize > DESCRIPTOR_MAX_EMBEDDED) {
      Log(LGPFX "Embedded descriptor area of %llu bytes is too large.\n",
          (unsigned long long)d->embeddedSize);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   FileIOHandle file;
   FileIO_Invalidate(&file);
   FileIOResult result = FileIO_Open(&file, d->fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      return DiskLib_MakeErrorFromFileIO(result);
   }
   std::string area(d->embeddedSize, '\0');
   result = FileIO_Pread(&file, area.data(), area.size(), d->embeddedOffset);
   FileIO_Close(&file);
   if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
      return DiskLib_MakeErrorFromFileIO(result);
   }
   /* A short read leaves zeros behind the data, which end the text like the padding. */
   DescriptorBufferLineState state = {area.data(), area.data() + area.size(), TRUE};
   return Descriptor_Parse(DescriptorReadBufferLine, &state, d, openFlags, keyRing, dataKeys,
                           firstExtent, dataKey);
}

DiskLibError
OpenTextDescriptor(Descriptor *d, DiskLibOpenFlags openFlags, struct UserRing *keyRing,
                   struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
                   struct CryptoSector **dataKey)
{
   if (d->embeddedOffset != 0) {
      return ParseEmbedded(d, openFlags, keyRing, dataKeys, firstExtent, dataKey);
   }
   FILE *file = DescriptorOpenFile(d->fileName, "r");
   if (file == NULL) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   DescriptorFileLineState state = {file, d};
   DiskLibError err = Descriptor_Parse(DescriptorReadFileLine, &state, d, openFlags, keyRing,
                                       dataKeys, firstExtent, dataKey);
   fclose(file);
   return err;
}

/* Probe steps 4 to 10: what the binary content of the file says. */
DiskLibError
ProbeBinary(const char *path, DiskLibOpenFlags openFlags, DescriptorKind *kind,
            uint64 *embeddedOffset, uint64 *embeddedSize)
{
   AIOMgrHandle *handle = NULL;
   FileIOAccess access = DiskLib_OpenFlagsToFileIO(openFlags & ~DISKLIB_FLAG_UNCACHED) |
                         FILEIO_OPEN_ACCESS_READ;
   AIOMgrError aioErr = AIOMgr_Open(&handle, path, access, FILEIO_OPEN, "Simple");
   if (!AIOMGR_ERROR_IS_SUCCESS(aioErr)) {
      if (AIOMGR_ERROR_CLASS(aioErr) == AIOMGR_ERROR_FILEIO &&
          AIOMGR_ERROR_CODE(aioErr) == FILEIO_FILE_NOT_FOUND) {
         return DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
      }
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   }

   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   uint64 offset = 0;
   uint64 size = 0;
   uint64 fileSize = 0;
   if (ArfsStub_Probe1(handle)) {
      *kind = DESCRIPTOR_LEGACY_ARFS_FLAT;
   } else if (ArfsStub_Probe2(handle)) {
      *kind = DESCRIPTOR_LEGACY_ARFS_SPARSE;
   } else if (ArfsStub_Probe3(path)) {
      *kind = DESCRIPTOR_LEGACY_ARFS_RDM;
   } else if (Sparse_ProbeLegacyHeader != NULL &&
              Sparse_ProbeLegacyHeader(handle, NULL, NULL)) {
      *kind = DESCRIPTOR_LEGACY_COW;
   } else if (Sparse_GetEmbeddedDescriptorInfo != NULL &&
              Sparse_GetEmbeddedDescriptorInfo(handle, 0, &offset, &size, NULL)) {
      /* A sparse extent without a descriptor (a member of a split disk) is no disk. */
      *kind = DESCRIPTOR_NOT_A_DISK;
      if (offset != 0) {
         *kind = DescriptorIsEncryptedAt != NULL && DescriptorIsEncryptedAt(handle, offset, size)
                    ? DESCRIPTOR_ENCRYPTED
                    : DESCRIPTOR_TEXT;
         *embeddedOffset = offset;
         *embeddedSize = size;
      }
   } else if (VpcSparse_Probe != NULL && VpcSparse_Probe(handle, NULL, NULL)) {
      *kind = DESCRIPTOR_VPC_SPARSE;
   } else if (VpcFlat_Probe != NULL && VpcFlat_Probe(handle, NULL, NULL)) {
      *kind = DESCRIPTOR_VPC_FLAT;
   } else if (!AIOMGR_ERROR_IS_SUCCESS(aioErr = AIOMgr_GetSize(handle, &fileSize))) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
   } else if (DescriptorIsEncryptedAt != NULL && DescriptorIsEncryptedAt(handle, 0, fileSize)) {
      *kind = DESCRIPTOR_ENCRYPTED;
      *embeddedOffset = 0;
      *embeddedSize = fileSize;
   } else {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   AIOMgr_Close(handle);
   return err;
}

} // namespace

void
DescriptorSetOpenSeam(DescriptorOpenFunc openFn, DescriptorSleepFunc sleepFn)
{
   openSeam = openFn != NULL ? openFn : DefaultOpen;
   sleepSeam = sleepFn != NULL ? sleepFn : DefaultSleep;
}

FILE *
DescriptorOpenFile(const char *path, const char *mode)
{
   for (unsigned int attempt = 0; attempt < DESCRIPTOR_BUSY_TRIES; attempt++) {
      errno = 0;
      FILE *file = openSeam(path, mode);
      if (file != NULL || errno != EBUSY) {
         return file;
      }
      Log(LGPFX "Descriptor file %s locked by other host (try %u)\n", path, attempt);
      sleepSeam(1);
   }
   errno = EBUSY;
   return NULL;
}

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

DiskLibError
Descriptor_CheckValue(const char *text, Bool isKey)
{
   if (text == NULL || strpbrk(text, isKey ? "\"\r\n=" : "\"\r\n") != NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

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

DiskLibError
DescriptorParseLines(DescriptorReadLineFunc readLine, void *readerState, Descriptor *d,
                     const char **message)
{
   ASSERT(d != NULL && d->fileName != NULL && d->ddb != NULL && d->version == 0);
   ParseState state;
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);

   for (;;) {
      char *raw = NULL;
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
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      if (IsIgnoredLine(line.c_str()) || ParseExtentLine(d, line.c_str())) {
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
      if (d->createType == DISKLIB_CREATETYPE_NONE) {
         d->createType = d->embeddedOffset != 0 ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE
                                                : DISKLIB_CREATETYPE_TWOGBMAX_SPARSE;
         d->dirty = TRUE;
      }
      if (d->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
         /* The one extent is the file that holds the descriptor, whatever the line says. */
         char *base = BaseName(d->fileName);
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

DiskLibError
Descriptor_Parse(DescriptorReadLineFunc readLine, void *readerState, Descriptor *d,
                 DiskLibOpenFlags openFlags, struct UserRing *keyRing,
                 struct DataKeyList *dataKeys, DiskLibObject **firstExtent,
                 struct CryptoSector **dataKey)
{
   ASSERT(firstExtent != NULL);
   const char *message = NULL;
   DiskLibError err = DescriptorParseLines(readLine, readerState, d, &message);
   struct CryptoSector *key = NULL;
   if (!DISKLIB_FAILED(err)) {
      err = ImportKeys(d, openFlags, keyRing, dataKeys, &key, &message);
   }
   if (DISKLIB_FAILED(err)) {
      LogParseFailure(d, message);
      return err;
   }
   err = Descriptor_OpenExtents(d, openFlags, key, firstExtent);
   if (DISKLIB_FAILED(err) || dataKey == NULL) {
      ReleaseKey(key);
   } else {
      *dataKey = key;
   }
   return err;
}

DiskLibError
Descriptor_Lock(Descriptor *d, DiskLibOpenFlags openFlags)
{
   if (d->lock.locked) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   FileIO_SetName(&d->lock, d->fileName);
   int access = (int)(DiskLib_OpenFlagsToFileIO(openFlags) | FILEIO_OPEN_ACCESS_READ);
   FileIOResult result = FileIO_Lock(&d->lock, access);
   if (result != FILEIO_SUCCESS) {
      FileIO_ClearName(&d->lock);
      Log(LGPFX "Couldn't lock descriptor file %s: %d.\n", d->fileName, (int)result);
      return DiskLib_MakeErrorFromFileIO(result);
   }
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
Descriptor_OpenExtents(Descriptor *d, DiskLibOpenFlags openFlags, struct CryptoSector *dataKey,
                       DiskLibObject **firstExtent)
{
   ASSERT(d != NULL && firstExtent != NULL && d->extentCount > 0);
   DiskLibError err = Descriptor_Lock(d, openFlags);
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   char *directory = NULL;
   File_GetPathName(d->fileName, &directory, NULL);
   if (directory[0] == '\0') {
      free(directory);
      directory = Util_SafeStrdup(".");
   }

   DiskLibObject *first = NULL;
   DiskLinkExtentNode *previous = NULL;
   uint64 start = 0;
   for (int i = 0; i < d->extentCount; i++) {
      const DescriptorExtent &e = d->extents[i];
      if (e.sectors > UINT64_MAX - start) {
         Log(LGPFX "Extent %d ends beyond the largest disk.\n", i);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         break;
      }
      const ExtentOps *ops = NULL;
      if (e.type != EXTENT_UNSUPPORTED && DiskLink_ExtentOpsForType != NULL) {
         ops = DiskLink_ExtentOpsForType(e.type);
      }
      if (ops == NULL) {
         Log(LGPFX "Extent %d is of a type this product cannot open.\n", i);
         err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
         break;
      }
      DiskLibObject *extent = NULL;
      err = ops->Open(openFlags & ~DISKLIB_FLAG_LOCK, e.access,
                      e.fileInfo != NULL ? e.fileInfo : "", directory,
                      sizeof(DiskLinkExtentNode), start, e.sectors, dataKey, &extent);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      ASSERT(extent != NULL);
      DiskLinkExtentNode *node = ExtentNode(extent);
      node->access = e.access;
      node->length = e.sectors;
      node->start = start;
      node->next = NULL;
      if (previous != NULL) {
         previous->next = node;
      } else {
         first = extent;
      }
      previous = node;
      start += e.sectors;
      if (!(openFlags & DISKLIB_FLAG_DESCRIBE_ONLY)) {
         Log(LGPFX "Opened [%d]: %s (%#x)\n", i, e.fileInfo != NULL ? e.fileInfo : "",
             openFlags);
      }
   }
   free(directory);

   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to open extents for %sdescriptor file in normal mode\n",
          IsEmbedded(d) ? "embedded " : "");
      for (DiskLibObject *extent = first; extent != NULL;) {
         DiskLinkExtentNode *next = ExtentNode(extent)->next;
         (void)((const ExtentOps *)extent->ops)->Close(extent);
         extent = next != NULL ? next->extent : NULL;
      }
      return err;
   }
   *firstExtent = first;
   return err;
}

DiskLibError
Descriptor_GetKind(const char *path, DiskLibOpenFlags openFlags, DescriptorKind *kind,
                   uint64 *embeddedOffset, uint64 *embeddedSize)
{
   ASSERT(path != NULL && kind != NULL && embeddedOffset != NULL && embeddedSize != NULL);
   *embeddedOffset = 0;
   *embeddedSize = 0;

   if (Blklst_IsBlklstName(path)) {
      *kind = DESCRIPTOR_BLOCK_LIST;
      Log(LGPFX "The block list protocol is not supported on this platform.\n");
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   if (Nbd_IsNbdName(path)) {
      *kind = DESCRIPTOR_NBD;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }

   FILE *file = DescriptorOpenFile(path, "r");
   if (file == NULL) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   Bool isText = FALSE;
   for (;;) {
      char *line = NULL;
      if (StdIO_ReadNextLine(file, &line, DESCRIPTOR_MAX_LINE, NULL) != STDIO_READ_LINE) {
         free(line);
         break;
      }
      Bool ignored = IsIgnoredLine(line);
      int version;
      isText = !ignored && strncmp(line, "version=", 8) == 0 &&
               sscanf(line + 8, "%d", &version) == 1;
      free(line);
      if (!ignored) {
         break;
      }
   }
   Bool legacy = FALSE;
   if (!isText) {
      Bool plainDisk;
      rewind(file);
      legacy = DescriptorGetLegacyType != NULL && DescriptorGetLegacyType(file, &plainDisk);
   }
   fclose(file);

   if (isText) {
      *kind = DESCRIPTOR_TEXT;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   if (legacy) {
      *kind = DESCRIPTOR_LEGACY_TEXT;
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   *kind = DESCRIPTOR_NOT_A_DISK;
   return ProbeBinary(path, openFlags, kind, embeddedOffset, embeddedSize);
}

DiskLibError
Descriptor_Open(const char *path, Descriptor **descriptor, DiskLibOpenFlags openFlags,
                struct UserRing *keyRing, struct DataKeyList *dataKeys,
                DiskLibObject **firstExtent, struct CryptoSector **dataKey)
{
   ASSERT(path != NULL && descriptor != NULL && firstExtent != NULL);
   Descriptor *d = Descriptor_New(path);
   DescriptorKind kind = DESCRIPTOR_NOT_A_DISK;
   DiskLibError err = Descriptor_GetKind(path, openFlags, &kind, &d->embeddedOffset,
                                         &d->embeddedSize);
   d->kind = kind;
   DiskLibObject *first = NULL;
   struct CryptoSector *key = NULL;
   const DiskLibError unsupported = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);

   if (!DISKLIB_FAILED(err)) {
      switch (kind) {
      case DESCRIPTOR_TEXT:
         err = OpenTextDescriptor(d, openFlags, keyRing, dataKeys, &first, &key);
         break;
      case DESCRIPTOR_LEGACY_TEXT:
         err = DescriptorOpenLegacyText != NULL
                  ? DescriptorOpenLegacyText(d, openFlags, &first) : unsupported;
         break;
      case DESCRIPTOR_LEGACY_COW:
         err = DescriptorOpenLegacyCOW != NULL
                  ? DescriptorOpenLegacyCOW(d, openFlags, &first) : unsupported;
         break;
      case DESCRIPTOR_LEGACY_ARFS_FLAT:
      case DESCRIPTOR_LEGACY_ARFS_SPARSE:
      case DESCRIPTOR_LEGACY_ARFS_RDM: {
         static const ExtentType types[] = {EXTENT_LEGACYARFS, EXTENT_LEGACYARFSSPARSE,
                                            EXTENT_LEGACYARFSRDM};
         static const DiskLibCreateType createTypes[] = {
            DISKLIB_CREATETYPE_ARFS_LEGACY, DISKLIB_CREATETYPE_ARFS_LEGACY_SPARSE,
            DISKLIB_CREATETYPE_UNNAMED_15};
         int i = kind - DESCRIPTOR_LEGACY_ARFS_FLAT;
         err = OpenLegacyARFS != NULL
                  ? OpenLegacyARFS(d, openFlags, types[i], createTypes[i], &first)
                  : unsupported;
         break;
      }
      case DESCRIPTOR_ENCRYPTED:
         err = DescriptorOpenEncrypted != NULL
                  ? DescriptorOpenEncrypted(d, openFlags, keyRing, dataKeys, &first, &key)
                  : unsupported;
         break;
      case DESCRIPTOR_VPC_SPARSE:
         err = DescriptorOpenVPCSparse != NULL
                  ? DescriptorOpenVPCSparse(d, openFlags, &first) : unsupported;
         break;
      case DESCRIPTOR_VPC_FLAT:
         err = DescriptorOpenVPCFlat != NULL
                  ? DescriptorOpenVPCFlat(d, openFlags, &first) : unsupported;
         break;
      case DESCRIPTOR_NBD:
         err = DescriptorOpenNBD != NULL ? DescriptorOpenNBD(d, openFlags, &first)
                                         : unsupported;
         break;
      case DESCRIPTOR_BLOCK_LIST:
         err = DescriptorOpenBlockList != NULL
                  ? DescriptorOpenBlockList(d, openFlags, &first) : unsupported;
         break;
      case DESCRIPTOR_NOT_A_DISK:
      default:
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         break;
      }
   }

   if (DISKLIB_FAILED(err)) {
      ReleaseKey(key);
      Descriptor_Free(d);
      return err;
   }
   *descriptor = d;
   *firstExtent = first;
   if (dataKey != NULL) {
      *dataKey = key;
   } else {
      ReleaseKey(key);
   }
   return err;
}

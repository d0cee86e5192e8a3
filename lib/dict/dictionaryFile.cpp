/*
 * Writing a dictionary back to its file, header and interpreter lines, and the encrypted
 * form with its unlocking and re-keying.
 *
 * Invariants of the file image:
 *  1. Lines that were loaded come back byte for byte unless the program changed their
 *     entry (modified at level 0); only those are formatted anew.
 *  2. New entries follow the loaded lines after exactly one empty line.
 *  3. A written file replaces the old one only once it is complete (temporary file in the
 *     same folder, then rename), so a failed write never costs the old contents.
 */

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base64.h"
#include "cryptoError.h"
#include "cryptoKey.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "dynbuf.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// Large enough for both number formats below: "%i" of a 32-bit int needs at most 11 characters, as
// in -2147483648, and "%g" at most 13, as in -1.79769e+308, each plus the terminator.
constexpr size_t kNumberSize = 32;
// Upper bound on the temporary names tried for one write, with suffixes from 0 to 99. Only a name
// that already exists leads to another try.
constexpr int kTempAttempts = 100;

// Export writes these two names and the unlocking code looks them up, so changing either one makes
// existing encrypted files unreadable.
const char kKeySafeName[] = "encryption.keySafe";
const char kDataName[] = "encryption.data";

/* RAII for the two export buffers and other DynBufs. */
struct ScopedDynBuf {
   DynBuf buf;
   ScopedDynBuf() { DynBuf_Init(&buf); }
   ~ScopedDynBuf() { DynBuf_Destroy(&buf); }
   // A copy would share the same memory, and both destructors would then free it.
   ScopedDynBuf(const ScopedDynBuf &) = delete;
   ScopedDynBuf &operator=(const ScopedDynBuf &) = delete;
};

/* Key material and clear text are zeroed before they go back to the heap. */
struct ZeroedBytes {
   // The crypto and base-64 calls fill data and length through their addresses. The length must
   // stay the real size of the block, because it decides how many bytes are zeroed. NULL means
   // there is nothing to release.
   uint8 *data = NULL;
   size_t length = 0;
   ~ZeroedBytes()
   {
      if (data != NULL) {
         Util_ZeroFree(data, length);
      }
   }
};

/* A read of a missing setting records its default at level 1; no file ever holds it. */
Bool
IsRecordedDefault(const DictionaryEntry *entry)
{
   return entry->level == 1;
}

// A name that was merely read before, and so has only a recorded default, counts as not set.
Bool
IsSet(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFind(dict, name);
   return entry != NULL && !IsRecordedDefault(entry);
}

/* The value text of an entry as a file line shows it. */
Bool
FormatEntry(DynBuf *out, const DictionaryEntry *entry)
{
   char number[kNumberSize];
   const char *text;
   switch (entry->type) {
   case DICTIONARY_PARAM_UNTYPED:
   case DICTIONARY_PARAM_STRING:
      // A missing text is written as an empty value, so the entry still gets its line.
      text = entry->value.text == NULL ? "" : entry->value.text;
      break;
   case DICTIONARY_PARAM_BOOL:
      text = entry->value.boolValue ? "TRUE" : "FALSE";
      break;
   case DICTIONARY_PARAM_LONG:
      Str_Sprintf(number, sizeof number, "%i", entry->value.longValue);
      text = number;
      break;
   case DICTIONARY_PARAM_DOUBLE:
      // "%g" keeps up to six significant digits: 0.5 is written as 0.5, and 1234567 as
      // 1.23457e+06.
      Str_Sprintf(number, sizeof number, "%g", entry->value.doubleValue);
      text = number;
      break;
   case DICTIONARY_PARAM_TRISTATE:
      // The value sits in longValue: -1 is DEFAULT, 1 is TRUE, and whatever else is there is
      // written as FALSE.
      text = entry->value.longValue == -1 ? "DEFAULT"
             : entry->value.longValue == 1 ? "TRUE"
                                           : "FALSE";
      break;
   default:
      Panic("Dictionary internal error - unknown parameter type\n");
   }
   return DictLL_FormatLine(out, entry->name, text);
}

// Line texts are kept without their line break, so it is added here.
Bool
AppendLine(DynBuf *out, const char *text)
{
   return DynBuf_Append(out, text, strlen(text)) && DynBuf_Append(out, "\n", 1);
}

/* Replaces the clear body by its encryption.keySafe and encryption.data lines. */
Bool
EncryptBody(Dictionary *dict, DynBuf *body)
{
   // The caller must have checked for a key safe and must pass a body that is not empty. Export
   // meets the second condition by putting a line break into an empty body.
   ASSERT(dict->keySafe != NULL && dict->key != NULL);
   ASSERT(DynBuf_GetSize(body) > 0);

   const CryptoKeyedHash *keyedHash = NULL;
   // Dictionary_Unlock names the same keyed hash. The two must change together, or the integrity
   // check on reading fails.
   CryptoError cryptoErr = CryptoKeyedHash_FromString("HMAC-SHA-1", &keyedHash);
   if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      Warning("DictionaryEncryptData: CryptoKeyedHash_FromString failed: %s.\n",
              CryptoError_ToString(cryptoErr));
      return FALSE;
   }

   ZeroedBytes sealed;
   cryptoErr = CryptoKey_EncryptWithMAC(dict->key, keyedHash,
                                        static_cast<const uint8 *>(DynBuf_Get(body)),
                                        DynBuf_GetSize(body), &sealed.data, &sealed.length);
   if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      Warning("DictionaryEncryptData: error encrypting data: %s.\n",
              CryptoError_ToString(cryptoErr));
      return FALSE;
   }

   // Sealing gives arbitrary bytes, while the file consists of text lines, hence the base-64 form.
   char *encoded = NULL;
   if (!Base64_EasyEncode(sealed.data, sealed.length, &encoded)) {
      NOT_REACHED();
   }

   char *keySafeText = NULL;
   size_t keySafeSize = 0;
   // The key safe is exported before the body is touched, so a failure up to this point leaves the
   // clear body as it was.
   KeySafeError ksErr = KeySafe_Export(dict->keySafe, &keySafeText, &keySafeSize);
   if (ksErr != KEYSAFE_ERROR_SUCCESS) {
      Warning("DictionaryEncryptData: error exporting key safe: %s.\n",
              KeySafeError_ToString(ksErr));
      free(encoded);
      return FALSE;
   }

   /* The clear body must not survive in the heap either. */
   memset(DynBuf_Get(body), 0, DynBuf_GetSize(body));
   // The same buffer is used again from its start, so the caller finds the two sealed lines where
   // the clear text was.
   DynBuf_SetSize(body, 0);
   Bool ok = DictLL_FormatLine(body, kKeySafeName, keySafeText) &&
             DictLL_FormatLine(body, kDataName, encoded);
   // The exported key safe is zeroed before it is freed. The encoded data is only ciphertext and
   // gets a plain free.
   Util_ZeroFree(keySafeText, keySafeSize);
   free(encoded);
   return ok;
}

// Builds the file text in two buffers: head takes what stays readable in an encrypted file, body
// takes what gets sealed. Without encryption head stays empty until the end and body holds
// everything. The order is leading comment lines, header entries, plaintext entries, remaining
// loaded lines, then new entries. A failure returns FALSE and leaves the output arguments alone,
// and the scoped buffers free themselves.
Bool
Export(Dictionary *dict, Bool encrypt, char **image, size_t *imageSize)
{
   ScopedDynBuf head;
   ScopedDynBuf body;
   // Asking for encryption has an effect only if the dictionary has a key safe; otherwise the
   // image is clear and the call still succeeds.
   Bool encrypting = encrypt && dict->keySafe != NULL;

   DictionaryLine *line = dict->firstLine;
   // The unbroken run of '#' lines at the top stays outside the sealed part, because a "#!" line
   // works only as the very first bytes of a file. The pointer stops at the first other line, and
   // a later comment belongs to the body and is sealed with it.
   for (; line != NULL && line->text[0] == '#'; line = line->next) {
      if (!AppendLine(&body.buf, line->text)) {
         return FALSE;
      }
   }

   if (dict->keySafe != NULL || line == NULL) {
      for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
         if (entry->header && !FormatEntry(&body.buf, entry)) {
            return FALSE;
         }
      }
   }

   if (encrypting) {
      // Plaintext entries are gathered here from the entry list, ahead of the sealed part. Both
      // loops further down skip them when encrypting, so that they are neither written twice nor
      // sealed.
      for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
         if (entry->plaintext && !IsRecordedDefault(entry) && !FormatEntry(&body.buf, entry)) {
            return FALSE;
         }
      }
      // All text gathered so far moves to head, and body becomes the empty buffer, so only what
      // follows is encrypted. Exchanging the structs by value also exchanges ownership, so each
      // destructor still frees one buffer.
      DynBuf swap = head.buf;
      head.buf = body.buf;
      body.buf = swap;
   }

   // These two flags decide about the empty line before new entries. They cover only lines written
   // by this loop, not the comment lines or entries placed above.
   Bool wroteLines = FALSE;
   Bool lastLineEmpty = FALSE;
   for (; line != NULL; line = line->next) {
      DictionaryEntry *entry = line->entry;
      Bool ok;
      if (entry != NULL && encrypting && entry->plaintext) {
         continue;
      }
      // A change made at another level does not reach the file: such a line falls to the other
      // branch and is written with its loaded text.
      if (entry != NULL && entry->modified && entry->level == 0) {
         ok = FormatEntry(&body.buf, entry);
         lastLineEmpty = FALSE;
      } else {
         ok = AppendLine(&body.buf, line->text);
         lastLineEmpty = line->text[0] == '\0';
      }
      if (!ok) {
         return FALSE;
      }
      wroteLines = TRUE;
   }

   Bool first = TRUE;
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      // An entry with a line was dealt with in the loop above, and one at a level other than 0
      // does not belong in the file.
      if (entry->level != 0 || entry->line != NULL || entry->header ||
          (encrypting && entry->plaintext)) {
         continue;
      }
      // The separator comes once, before the first new entry. Loaded lines a and b plus a new
      // entry c give a, b, an empty line, c. If b is followed by an empty line already, or no line
      // was written, nothing is added.
      if (first && wroteLines && !lastLineEmpty && !DynBuf_Append(&body.buf, "\n", 1)) {
         return FALSE;
      }
      first = FALSE;
      if (!FormatEntry(&body.buf, entry)) {
         return FALSE;
      }
   }

   // An empty dictionary still yields one line break, which also gives EncryptBody something to
   // seal.
   if (DynBuf_GetSize(&body.buf) == 0 && !DynBuf_Append(&body.buf, "\n", 1)) {
      return FALSE;
   }
   if (encrypting && !EncryptBody(dict, &body.buf)) {
      return FALSE;
   }
   // The terminating NUL makes the image usable as a C string and is counted in the size, so a
   // writer must leave off the last byte.
   if (!DynBuf_Append(&head.buf, DynBuf_Get(&body.buf), DynBuf_GetSize(&body.buf)) ||
       !DynBuf_Append(&head.buf, "", 1)) {
      return FALSE;
   }
   *imageSize = DynBuf_GetSize(&head.buf);
   *image = static_cast<char *>(DynBuf_Detach(&head.buf));
   return TRUE;
}

/*
 * Where the image really goes: a symbolic link keeps pointing at its file, which the
 * rename would otherwise replace by a plain file.
 */
char *
WriteTarget(const char *path)
{
   struct stat st;
   // lstat looks at the link itself, where stat would follow it and never report one. If the link
   // cannot be resolved, the path is used as given.
   if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      char *resolved = Posix_RealPath(path);
      if (resolved != NULL) {
         return resolved;
      }
   }
   return Util_SafeStrdup(path);
}

/* A fresh, unused name beside target. */
char *
TempName(const char *target, int attempt)
{
   // Keeping the target's folder lets the final rename stay within one file system. For target
   // a.cfg, process 123 and attempt 0 the name is a.cfg.tmp123-0.
   return Str_Asprintf(NULL, "%s.tmp%d-%d", target, (int)getpid(), attempt);
}

/* The replaced file keeps its permissions; a new one gets those of a plain create. */
void
CopyMode(int fd, const char *target)
{
   struct stat st;
   // If stat fails, as for a file that does not exist yet, the mode from creation stays.
   if (stat(target, &st) == 0) {
      (void)fchmod(fd, st.st_mode & 07777);
   }
}

/* The writer's steps, so that the stdio and the file I/O roads share one sequence. */
struct ImageSink {
   virtual ~ImageSink() = default;
   /* FALSE with errno when temp exists (EEXIST) or cannot be made. */
   virtual Bool Create(const char *temp) = 0;
   // Create is repeated until it succeeds, then come Descriptor, Write and Finish. Write must also
   // sync, so that the contents are on their way to disk before the rename makes them the real
   // file.
   virtual Bool Write(const char *data, size_t length) = 0;
   virtual Bool Finish() = 0; /* flush, sync and close */
   // Both destructors call this too, so it must do nothing when no file is open.
   virtual void Abandon() = 0;
   virtual int Descriptor() = 0;
};

struct StdioSink : ImageSink {
   FILE *file = NULL;

   Bool Create(const char *temp) override
   {
      // O_EXCL makes the open fail with EEXIST instead of reusing a file, which is what the
      // caller's retry depends on.
      int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
         return FALSE;
      }
      file = fdopen(fd, "w");
      if (file == NULL) {
         // close and unlink may change errno, and the caller uses it both to choose between retry
         // and error and for its message.
         int saved = errno;
         close(fd);
         unlink(temp);
         errno = saved;
         return FALSE;
      }
      return TRUE;
   }
   Bool Write(const char *data, size_t length) override
   {
      // The order matters: fflush hands the stdio buffer to the kernel, and only then can fsync
      // bring it to the disk.
      return fwrite(data, 1, length, file) == length && fflush(file) == 0 &&
             fsync(fileno(file)) == 0;
   }
   Bool Finish() override
   {
      FILE *f = file;
      // fclose ends the stream even when it reports an error, so the pointer is cleared first to
      // keep Abandon from closing it again.
      file = NULL;
      return fclose(f) == 0;
   }
   void Abandon() override
   {
      if (file != NULL) {
         fclose(file);
         file = NULL;
      }
   }
   int Descriptor() override { return fileno(file); }
   ~StdioSink() override { Abandon(); }
};

struct FileIOSink : ImageSink {
   FileIOHandle handle;
   // Marks the handle as not open, so that Abandon can tell whether there is something to close.
   FileIOSink() { FileIO_Invalidate(&handle); }

   Bool Report(FileIOResult result)
   {
      if (result == FILEIO_SUCCESS) {
         return TRUE;
      }
      // The warning may change errno, which the caller still needs for its own message.
      int saved = errno;
      Warning("File I/O error: %s\n", FileIO_ErrorEnglish(result));
      errno = saved;
      return FALSE;
   }
   Bool Create(const char *temp) override
   {
      FileIOResult result = FileIO_Open(&handle, temp,
                                        FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNCACHED,
                                        FILEIO_OPEN_CREATE_SAFE);
      // An existing file is expected here and gives no warning. It is turned into EEXIST so that
      // the shared retry loop works as it does with StdioSink.
      if (result == FILEIO_OPEN_ERROR_EXIST) {
         errno = EEXIST;
         return FALSE;
      }
      return Report(result);
   }
   Bool Write(const char *data, size_t length) override
   {
      if (!Report(FileIO_Write(&handle, data, length, NULL))) {
         return FALSE;
      }
      return FileIO_Sync(&handle) == 0;
   }
   Bool Finish() override { return FileIO_Close(&handle) == 0; }
   void Abandon() override
   {
      if (FileIO_IsValid(&handle)) {
         int saved = errno;
         FileIO_Close(&handle);
         errno = saved;
      }
   }
   int Descriptor() override { return handle.fd; }
   ~FileIOSink() override { Abandon(); }
};

// Exports the dictionary, writes the image to a temporary file and renames that over the target.
// The sink supplies only the file calls, while retries, messages and cleanup are here. Messages
// show the path the caller gave, not the resolved target or the temporary name.
Bool
WriteDictionary(Dictionary *dict, const char *path, ImageSink *sink)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(path != NULL);

   char *image = NULL;
   size_t imageSize = 0;
   if (!Dictionary_ExportToBuffer(dict, TRUE, &image, &imageSize)) {
      Msg_Append(MSGID(dictionary.export) "Error exporting dictionary to buffer.\n");
      return FALSE;
   }
   /* An encrypted image holds no secrets in the clear, but a clear one may: zero it. */
   struct ImageGuard {
      char *data;
      size_t size;
      ~ImageGuard() { Util_ZeroFree(data, size); }
   } guard{image, imageSize};

   char *target = WriteTarget(path);
   char *temp = NULL;
   Bool created = FALSE;
   for (int attempt = 0; attempt < kTempAttempts && !created; attempt++) {
      free(temp);
      temp = TempName(target, attempt);
      created = sink->Create(temp);
      // Errors such as a missing folder or denied access would recur with every name, so only
      // EEXIST goes on to the next attempt.
      if (!created && errno != EEXIST) {
         break;
      }
   }
   Bool ok = FALSE;
   if (!created) {
      Msg_Append(MSGID(dictionary.open) "Cannot open configuration file \"%s\": %s.\n", path,
                 Err_ErrString());
   } else {
      // The mode is copied before the first byte is written, so the contents of a restricted file
      // do not sit under wider permissions in the meantime.
      CopyMode(sink->Descriptor(), target);
      // The last byte of the image is the terminating NUL, which does not belong in the file.
      if (!sink->Write(image, imageSize - 1)) {
         Msg_Append(MSGID(dictionary.write) "Error writing to configuration file \"%s\": %s.\n",
                    path, Err_ErrString());
         sink->Abandon();
      } else if (!sink->Finish()) {
         Msg_Append(MSGID(dictionary.close) "Error closing configuration file \"%s\": %s.\n",
                    path, Err_ErrString());
      } else if (rename(temp, target) != 0) {
         Msg_Append(MSGID(dictionary.write) "Error writing to configuration file \"%s\": %s.\n",
                    path, Err_ErrString());
      } else {
         // Reached only after write, close and rename have all succeeded; until the rename the old
         // file is untouched.
         ok = TRUE;
      }
      if (!ok) {
         // Runs only if this call created the temporary file. A name that could not be created may
         // belong to someone else and is left alone.
         unlink(temp);
      }
   }
   free(temp);
   free(target);
   return ok;
}

} // namespace

Bool
Dictionary_ExportToBuffer(Dictionary *dict, Bool encrypt, char **buf, size_t *size)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(buf != NULL && size != NULL);
   *buf = NULL;
   *size = 0;
   return Export(dict, encrypt, buf, size);
}

Bool
Dictionary_Write(Dictionary *dict, const char *path)
{
   StdioSink sink;
   return WriteDictionary(dict, path, &sink);
}

Bool
Dictionary_WriteFileIO(Dictionary *dict, const char *path)
{
   FileIOSink sink;
   return WriteDictionary(dict, path, &sink);
}

// Compares the first lines with the NULL-terminated header and changes nothing if all of them
// agree. A partial match counts as none: the complete header is then inserted above the existing
// lines. An empty header always matches.
void
Dictionary_EnsureHeader(const char *const *header, Dictionary *dict)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(header != NULL);

   size_t count = 0;
   Bool matches = TRUE;
   const DictionaryLine *line = dict->firstLine;
   // The loop goes on after a mismatch because the full count is needed for the insertion.
   for (; header[count] != NULL; count++) {
      if (line == NULL || strcmp(line->text, header[count]) != 0) {
         matches = FALSE;
      }
      line = line == NULL ? NULL : line->next;
   }
   if (matches) {
      return;
   }
   // Each line goes in at the front, so inserting from last to first leaves header[0] on top.
   for (size_t i = count; i > 0; i--) {
      DictionaryNewLine(dict, header[i - 1], TRUE);
   }
}

// FALSE means that the file already starts with an interpreter line, whichever one it names; that
// line is kept.
Bool
Dictionary_AddInterpreterLine(Dictionary *dict, const char *interpreter)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   ASSERT(interpreter != NULL);
   if (dict->firstLine != NULL && strncmp(dict->firstLine->text, "#!", 2) == 0) {
      return FALSE;
   }
   char *text = Str_Asprintf(NULL, "#!%s", interpreter);
   ASSERT_MEM_ALLOC(text);
   DictionaryNewLine(dict, text, TRUE);
   free(text);
   return TRUE;
}

// True for an unlocked dictionary, which holds a key safe, and for a locked one, which still has
// both sealed settings.
Bool
Dictionary_IsEncrypted(Dictionary *dict)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   return dict->keySafe != NULL ||
          (Dictionary_IsDefined(dict, kDataName) && Dictionary_IsDefined(dict, kKeySafeName));
}

// Needs no keys, since it looks only at which settings are present. FALSE also covers a file that
// could not be loaded.
Bool
Dictionary_IsFileEncrypted(const char *path)
{
   Dictionary *scratch = Dictionary_Create();
   Bool encrypted = Dictionary_Load(scratch, path, 0) && Dictionary_IsEncrypted(scratch);
   Dictionary_Free(scratch);
   return encrypted;
}

// Opens the key safe, decrypts the sealed body and adds its lines to the dictionary. A dictionary
// that is already unlocked or was never encrypted returns TRUE at once. The sealed settings are
// removed only after decryption succeeds, so a failed call drops the keys but leaves the
// dictionary locked, and it can be tried again.
Bool
Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, UserRing *ring, int level)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   if (dict->keySafe != NULL || !IsSet(dict, kKeySafeName)) {
      return TRUE;
   }
   if (state == NULL && ring == NULL) {
      return FALSE;
   }

   char *keySafeText = Dictionary_GetString(dict, NULL, "%s", kKeySafeName);
   KeySafeError ksErr = KeySafe_ImportUnlockKey(
      state, keySafeText == NULL ? "" : keySafeText,
      keySafeText == NULL ? 0 : strlen(keySafeText), ring, &dict->keySafe, &dict->key);
   Util_ZeroFreeString(keySafeText);
   if (ksErr != KEYSAFE_ERROR_SUCCESS) {
      DictionaryDropKeys(dict);
      return FALSE;
   }

   // A key safe without data means there is no body to decrypt. The keys stay, so the next
   // encrypted export seals the contents with them.
   if (!IsSet(dict, kDataName)) {
      DictionaryRemove(dict, kKeySafeName);
      return TRUE;
   }

   char *encoded = Dictionary_GetString(dict, NULL, "%s", kDataName);
   ZeroedBytes sealed;
   Bool decoded = encoded != NULL && Base64_EasyDecode(encoded, &sealed.data, &sealed.length);
   free(encoded);
   if (!decoded) {
      Warning("Dictionary_Unlock: base-64 decoding failed");
      DictionaryDropKeys(dict);
      return FALSE;
   }

   const CryptoKeyedHash *keyedHash = NULL;
   CryptoError cryptoErr = CryptoKeyedHash_FromString("HMAC-SHA-1", &keyedHash);
   if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      Warning("Dictionary_Unlock: CryptoKeyedHash_FromString failed: %s.\n",
              CryptoError_ToString(cryptoErr));
      DictionaryDropKeys(dict);
      return FALSE;
   }

   ZeroedBytes clear;
   // The MAC is checked along with decryption, so altered data or a wrong key ends here instead of
   // giving garbage lines.
   cryptoErr = CryptoKey_DecryptWithMAC(dict->key, keyedHash, sealed.data, sealed.length,
                                        &clear.data, &clear.length);
   if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      Warning("Dictionary_Unlock: CryptoKey_DecryptWithMAC failed: %s.\n",
              CryptoError_ToString(cryptoErr));
      DictionaryDropKeys(dict);
      return FALSE;
   }

   DictionaryRemove(dict, kKeySafeName);
   DictionaryRemove(dict, kDataName);
   // What is present now stood outside the sealed body, so it is marked to be written in the clear
   // again. This must come before the decrypted lines are added, or they would be marked too and
   // lose their encryption at the next write.
   for (DictionaryEntry *entry = dict->firstEntry; entry != NULL; entry = entry->next) {
      if (!entry->header) {
         entry->plaintext = TRUE;
      }
   }

   const char *pos = reinterpret_cast<const char *>(clear.data);
   size_t left = clear.length;
   // The text is walked by length, not up to a terminator. With 20 bytes left and a first line of
   // 8 including its break, pos moves on by 8 and left becomes 12.
   while (left > 0) {
      char *line = NULL;
      char *name = NULL;
      char *value = NULL;
      const char *next = DictLL_ParseLine(pos, left, &line, &name, &value);
      left -= (size_t)(next - pos);
      pos = next;
      DictionaryAddLine(dict, line, name, value, level, FALSE, TRUE);
   }
   return TRUE;
}

// FALSE does not tell which step failed. If it was the unlocking, the clear entries of the file
// are already loaded.
Bool
Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                         UserRing *ring, int level)
{
   return Dictionary_Load(dict, path, level) && Dictionary_Unlock(dict, state, ring, level);
}

/*
 * A dictionary still locked holds its body only as sealed text; dropping that text to
 * re-key would lose every entry in it, so the call refuses and keeps it.
 */
Bool
Dictionary_Rekey(Dictionary *dict, UserRing *ring)
{
   ASSERT_BUG(kDictionaryBug, dict != NULL);
   // Unlocking removes this setting, so its presence shows that the body is still sealed.
   if (IsSet(dict, kKeySafeName)) {
      Warning("Dictionary_Rekey called on a locked, encrypted dictionary.");
      return FALSE;
   }
   DictionaryDropKeys(dict);
   // Without a key ring the dictionary simply ends up with no keys, and later writes are in the
   // clear.
   if (ring == NULL) {
      return TRUE;
   }
   KeySafeError ksErr = KeySafe_CreateForKey(ring, &dict->key, &dict->keySafe, NULL, NULL);
   if (ksErr != KEYSAFE_ERROR_SUCCESS) {
      DictionaryDropKeys(dict);
      return FALSE;
   }
   return TRUE;
}

// Gives dst the same encryption state as src: dst's own keys are dropped first, and if src has
// none, dst ends up unencrypted. The key safe is cloned, while the key itself is shared through a
// further reference. Entries are not touched.
Bool
Dictionary_CopyEncryption(Dictionary *dst, Dictionary *src)
{
   ASSERT_BUG(kDictionaryBug, dst != NULL && src != NULL);
   DictionaryDropKeys(dst);
   if (src->keySafe != NULL &&
       KeySafe_Clone(src->keySafe, &dst->keySafe) != KEYSAFE_ERROR_SUCCESS) {
      DictionaryDropKeys(dst);
      return FALSE;
   }
   if (src->key != NULL) {
      dst->key = CryptoKey_Ref(src->key);
   }
   return TRUE;
}

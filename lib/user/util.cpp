/*
 * General utilities: checksums, backtraces, string expansion, derived names, versions and
 * packed string lists.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "escape.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "util.h"
#include "checks.h"

namespace {

// Holds, for each byte value, the result of running that byte through the eight shift steps in
// CrcFillTable, so Util_Crc32 needs one lookup per input byte instead of eight steps.
uint32 crcTable[256];
// Set after the last entry is written; Util_Crc32 tests it and fills the table on first use.
Bool crcTableFilled = FALSE;

void
CrcFillTable()
{
   for (uint32 i = 0; i < 256; i++) {
      uint32 c = i;
      for (int k = 0; k < 8; k++) {
         // One bit per step: shift right, and fold in the constant when a 1 falls out. For i = 128
         // the lone bit reaches the bottom after seven shifts, so the eighth makes crcTable[128]
         // exactly 0xEDB88320.
         c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      crcTable[i] = c;
   }
   crcTableFilled = TRUE;
}

// Builds the word byte by byte, so the result doesn't depend on host byte order and p needs no
// alignment. Bytes 01 02 03 04 give 0x04030201.
uint32
ReadLE32(const uint8 *p)
{
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

constexpr int kMaxChunks = 100;

// One piece of the string being expanded. Until it is replaced, start points into the working copy
// in Util_ExpandString and is not NUL-terminated, so len must be used.
struct ExpandChunk {
   const char *start;
   size_t len;
   Bool owned;   /* start is a heap copy made by the expansion */
};

Bool
IsNameChar(char c)
{
   // The cast matters because isalnum is undefined for negative values, which a plain char above
   // 127 can be.
   return isalnum((unsigned char)c) || c == '_';
}

/*
 * The home folder that a leading "~" or "~name" stands for, as a heap copy, or NULL when
 * there is none (the chunk then stays as written).
 */
char *
ExpandHome(const char *name, size_t nameLen)
{
   const char *home = NULL;
   char *userName = NULL;
   // An empty name means a bare "~", which follows HOME and not the password database.
   if (nameLen == 0) {
      home = getenv("HOME");
      if (home == NULL) {
         Log("Could not expand environment variable HOME.\n");
      }
   } else {
      userName = strndup(name, nameLen);
      if (userName == NULL) {
         return NULL;
      }
      struct passwd *pw = getpwnam(userName);
      if (pw != NULL) {
         home = pw->pw_dir;
      } else {
         Log("Could not get information for user '%s'.\n", userName);
      }
   }
   char *copy = NULL;
   if (home != NULL) {
      // Copied before endpwent, since pw_dir points into storage owned by the password routines.
      copy = strdup(home);
      if (copy == NULL) {
         Msg_Post(MSG_ERROR, MSGID(msg.noMem) "Cannot allocate memory.\n");
      }
   }
   if (userName != NULL) {
      endpwent();
   }
   free(userName);
   return copy;
}

/*
 * The value a "$NAME" chunk stands for, as a heap copy; NULL only when memory runs out.
 * A set variable wins over the PID and USER fall-backs.
 */
char *
ExpandVariable(const char *name, const char *whole)
{
   const char *value = getenv(name);
   if (value != NULL) {
      return strdup(value);
   }
   // These fall-back names match in any case, so "$pid" works too, while the getenv lookup above
   // uses the name exactly as written.
   if (strcasecmp(name, "PID") == 0) {
      char pid[100];
      Str_Sprintf(pid, sizeof pid, "%d", (int)getpid());
      return strdup(pid);
   }
   if (strcasecmp(name, "USER") == 0) {
      struct passwd *pw = getpwuid(getuid());
      char *copy = strdup(pw != NULL ? pw->pw_name : "unknown");
      endpwent();
      return copy;
   }
   Warning("Environment variable '%s' not defined in '%s'.\n", name, whole);
   // An unknown variable expands to nothing and is not an error: "a$NOPE/b" becomes "a/b".
   return strdup("");
}

void
FreeChunks(ExpandChunk *chunks, int count)
{
   for (int i = 0; i < count; i++) {
      // Chunks that still point into the working copy are skipped; that memory is released once,
      // by the caller.
      if (chunks[i].owned) {
         free((void *)chunks[i].start);
      }
   }
}

/* Versions that cannot be read at all count as 1 so that garbage never sorts first. */
void
ReadDotted(const char *s, int v[5])
{
   memset(v, 0, 5 * sizeof v[0]);
   // Scanning stops at the first part that doesn't fit and the zeros from memset remain, so
   // "1.2-beta" reads as 1.2.0.0.0 and a sixth part is ignored.
   if (sscanf(s, "%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4]) < 1) {
      v[0] = 1;
   }
}

}  // namespace


// The required step grows with n: every value below 100 passes, then multiples of 100, of 10000
// and finally of 1000000. So 2500 passes, 25000 does not and 30000 does.
Bool
Util_IsRoundCount(uint32 n)
{
   if (n < 100) {
      return TRUE;
   }
   if (n < 10000) {
      return n % 100 == 0;
   }
   if (n < 1000000) {
      return n % 10000 == 0;
   }
   return n % 1000000 == 0;
}


uint32
Util_Crc32(const uint8 *buf, int len)
{
   if (!crcTableFilled) {
      CrcFillTable();
   }
   // Matches what the loop would yield for no input, as the complement of the all-ones start value
   // is 0.
   if (len <= 0) {
      return 0;
   }
   uint32 crc = 0xFFFFFFFFu;
   for (int i = 0; i < len; i++) {
      crc = (crc >> 8) ^ crcTable[(crc ^ buf[i]) & 0xFF];
   }
   return ~crc;
}


Bool
Util_AlwaysTrue(void)
{
   return TRUE;
}


// XORs the buffer as little-endian words. The length must be a multiple of 4; Util_Checksum strips
// the tail before calling this.
uint32
Util_Checksum32(const uint8 *buf, int len)
{
   ASSERT(len % 4 == 0);
   uint32 sum = 0;
   for (int i = 0; i + 4 <= len; i += 4) {
      sum ^= ReadLE32(buf + i);
   }
   return sum;
}


uint32
Util_Checksum(const uint8 *buf, int len)
{
   if (len <= 0) {
      return 0;
   }
   int rem = len % 4;
   int body = len - rem;
   uint32 sum = Util_Checksum32(buf, body);
   const uint8 *tail = buf + body;
   // The tail positions are irregular on purpose: existing traces hold these values.
   switch (rem) {
   case 1:
      sum ^= (uint32)tail[0] << 24;
      break;
   case 2:
      sum ^= ((uint32)tail[0] | (uint32)tail[1] << 8) << 16;
      break;
   case 3:
      // Bytes 01 02 03 as the whole input give 0x01030200: the first lands on top, the second in
      // bits 8 to 15, the third in bits 16 to 23.
      sum ^= (uint32)tail[0] << 24 | ((uint32)tail[1] | (uint32)tail[2] << 8) << 8;
      break;
   default:
      break;
   }
   return sum;
}


uint32
Util_ChecksumIov(const struct iovec *iov, int count)
{
   ASSERT(count >= 1);
   uint32 sum = 0;
   for (int i = 0; i < count; i++) {
      // Each segment is padded on its own, so the result equals that of the joined buffer only if
      // every segment but the last has a length divisible by 4.
      sum ^= Util_Checksum((const uint8 *)iov[i].iov_base, (int)iov[i].iov_len);
   }
   return sum;
}


// Keeps the end of a long path, where the file name is. With size 10, "/home/u/a.vm" becomes
// "...u/a.vm": three dots, the last six characters and the NUL fill the buffer exactly.
void
Util_ShortenPath(char *dst, const char *src, size_t size)
{
   ASSERT(size >= 4);
   size_t len = strlen(src);
   if (len < size - 4) {
      Str_Strcpy(dst, src, size);
      return;
   }
   Str_Strcpy(dst, "...", size);
   Str_Strcat(dst, src + len - (size - 4), size);
}


Bool
Util_FormatHexBytes(char *buf, size_t size, const uint8 *bytes, size_t count)
{
   if (size == 0) {
      return count == 0;
   }
   // Each byte takes three characters, a space and two digits, and one more is kept for the NUL. A
   // size of 10 therefore holds three bytes, and sizes 1 to 3 hold none.
   size_t k = MIN(count, (size - 1) / 3);
   buf[0] = '\0';
   for (size_t i = 0; i < k; i++) {
      // The limit of 4 covers three characters plus a NUL, which the next round overwrites.
      Str_Sprintf(buf + 3 * i, 4, " %02X", bytes[i]);
   }
   return size >= count;
}


void
UtilBacktraceToLog(void *data, const char *fmt, ...)
{
   (void)data;
   char line[255];
   va_list args;
   va_start(args, fmt);
   // A cut line is fine: a backtrace must never fail on its own output.
   (void)Str_Vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   // The text goes through "%s" so that a percent sign in it is not taken as a format.
   Log("%s", line);
}


/*
 * The walk reads raw stack words; the bounds against the first frame keep it inside the
 * thread's own stack even when a frame pointer is garbage.
 */
__attribute__((no_sanitize("address")))
void
Util_BacktraceFromFrame(uintptr_t *frame, Util_OutputFunc out, void *data)
{
   // Kept as the lower bound for the whole walk. The first frame is read before any check, so the
   // caller must pass a real frame address.
   uintptr_t *first = frame;
   uintptr_t *cur = frame;
   for (int i = 0; i < 256; i++) {
      // Word 0 of a frame is the saved frame pointer of its caller, and word 1 is the return
      // address.
      out(data, "Backtrace[%d] %#08" PRIxPTR " eip %#08" PRIxPTR " \n", i, cur[0], cur[1]);
      uintptr_t *next = (uintptr_t *)cur[0];
      // A NULL link ends the walk here too, being below the first frame. A loop among frames
      // within the bounds is stopped only by the 256 limit.
      if (next < first || (uintptr_t)next > (uintptr_t)first + 0x8000) {
         break;
      }
      cur = next;
   }
}


void
Util_BacktraceFromFrameToLog(uintptr_t *frame)
{
   Util_BacktraceFromFrame(frame, UtilBacktraceToLog, NULL);
}


// Inlining would make frame address 0 belong to the caller, and the trace would then start one
// level too high.
__attribute__((noinline))
void
Util_BacktraceWithFunc(int bugNr, Util_OutputFunc out, void *data)
{
   if (bugNr != 0) {
      out(data, "Backtrace for bugNr=%d\n", bugNr);
   } else {
      out(data, "Backtrace:\n");
   }
   Util_BacktraceFromFrame((uintptr_t *)__builtin_frame_address(0), out, data);
}


void
Util_Backtrace(int bugNr)
{
   Util_BacktraceWithFunc(bugNr, UtilBacktraceToLog, NULL);
}


pthread_t
Util_CurrentThread(void)
{
   return pthread_self();
}


// Cuts a working copy into chunks, replaces "~" and "$NAME" chunks with heap values, then joins
// them. "~bob/$X.vm" splits into "~bob", "/", "$X" and ".vm". The caller frees the result; NULL
// comes with an appended message.
char *
Util_ExpandString(const char *str)
{
   ASSERT(str != NULL);
   char *copy = strdup(str);
   if (copy == NULL) {
      Msg_Append(MSGID(util.ExpandStringNoMemForCopy) "Cannot allocate memory to expand \"%s\".\n",
                 str);
      return NULL;
   }
   // This also returns the empty string early, which is why at least one chunk exists after the
   // split.
   if (copy[0] != '~' && strchr(copy, '$') == NULL) {
      return copy;
   }

   ExpandChunk chunks[kMaxChunks];
   int n = 0;
   for (const char *p = copy; *p != '\0';) {
      if (n == kMaxChunks) {
         Msg_Append(MSGID(util.expandStringTooManyChunks) "Filename \"%s\" has too many chunks.\n",
                    str);
         free(copy);
         return NULL;
      }
      const char *end;
      if (*p == '$') {
         end = p + 1;
         while (IsNameChar(*end)) {
            end++;
         }
      } else if (p == copy && *p == '~') {
         // A home chunk runs to the first slash, so a "$" inside it is part of the user name and
         // is not expanded.
         end = strchrnul(p, '/');
      } else {
         end = strchrnul(p, '$');
      }
      chunks[n++] = ExpandChunk{p, (size_t)(end - p), FALSE};
      p = end;
   }
   ASSERT(n > 0);

   if (chunks[0].start[0] == '~') {
      char *home = ExpandHome(chunks[0].start + 1, chunks[0].len - 1);
      if (home != NULL) {
         chunks[0] = ExpandChunk{home, strlen(home), TRUE};
      }
   }

   for (int i = 0; i < n; i++) {
      ExpandChunk *c = &chunks[i];
      // Owned chunks are skipped so that a home folder starting with "$" isn't expanded again. A
      // "$" with no name after it has length 1 and stays as written.
      if (c->owned || c->start[0] != '$' || c->len < 2) {
         continue;
      }
      char *name = strndup(c->start + 1, c->len - 1);
      char *value = name != NULL ? ExpandVariable(name, str) : NULL;
      free(name);
      if (value == NULL) {
         // The working copy is dropped below, so the chunk may be cut in place for the text.
         copy[c->start - copy + c->len] = '\0';
         Msg_Append(MSGID(util.ExpandStringNoMemForChunk)
                    "Cannot allocate memory to expand \"%s\" in \"%s\".\n", c->start, str);
         FreeChunks(chunks, n);
         free(copy);
         return NULL;
      }
      *c = ExpandChunk{value, strlen(value), TRUE};
   }

   // Starts at 1 for the terminating NUL.
   size_t total = 1;
   for (int i = 0; i < n; i++) {
      total += chunks[i].len;
   }
   char *result = (char *)malloc(total);
   if (result == NULL) {
      Msg_Append(MSGID(util.expandStringNoMemForResult)
                 "Cannot allocate memory for the expansion of \"%s\".\n", str);
   } else {
      char *w = result;
      for (int i = 0; i < n; i++) {
         memcpy(w, chunks[i].start, chunks[i].len);
         w += chunks[i].len;
      }
      *w = '\0';
      ASSERT((size_t)(w - result) + 1 == total);
   }
   // Reached with or without a result, and only after the join, because plain chunks still read
   // from the copy.
   FreeChunks(chunks, n);
   free(copy);
   return result;
}


// Succeeds if the expanded path is, or becomes, a directory this process can read, write and
// enter. Failures append a message.
Bool
Util_EnsureDirectory(const char *path, mode_t mode)
{
   char *expanded = Util_ExpandString(path);
   if (expanded == NULL) {
      return FALSE;
   }
   Bool ok = FALSE;
   struct stat st;
   if (stat(expanded, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
         Msg_Append(MSGID(util.msde.notDir) "The path \"%s\" exists, but it is not a directory.\n",
                    expanded);
         free(expanded);
         return FALSE;
      }
   } else if (mkdir(expanded, mode) != 0) {
      // Only the last component is created, so a missing parent ends up here.
      Msg_Append(MSGID(util.msde.mkdir) "Cannot create directory \"%s\": %s.\n", expanded,
                 Err_ErrString());
      free(expanded);
      return FALSE;
   }
   // A new directory is checked as well: a mode that denies the needed access makes the call fail
   // although the directory now exists.
   if (FileIO_Access(expanded, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXEC |
                                  FILEIO_ACCESS_EXISTS) != FILEIO_SUCCESS) {
      Msg_Append(MSGID(util.msde.noAccess) "Directory \"%s\" is not accessible: %s.\n", expanded,
                 Err_ErrString());
   } else {
      ok = TRUE;
   }
   free(expanded);
   return ok;
}


void
Util_ExitProcess(int status)
{
   exit(status);
}


void
Util_Exit(int status)
{
   exit(status);
}


// Compares part by part as numbers, so "1.10" is above "1.9", and missing parts count as 0, so
// "1.2" equals "1.2.0".
int
Util_CompareDotted(const char *a, const char *b)
{
   int va[5];
   int vb[5];
   ReadDotted(a, va);
   ReadDotted(b, vb);
   for (int i = 0; i < 5; i++) {
      if (va[i] < vb[i]) {
         return -1;
      }
      if (va[i] > vb[i]) {
         return 1;
      }
   }
   return 0;
}


Bool
Util_IsSuperUser(void)
{
   // Tests the effective user, so a set-uid root program counts as superuser.
   return geteuid() == 0;
}


// Builds a name beside path. With folder "/vm" and base "a.vmx", ext "log" alone gives
// "/vm/a.log", name "b" alone gives "/vm/b", and both give "/vm/b.log". The caller frees the
// result.
char *
Util_DeriveFileName(const char *path, const char *name, const char *ext)
{
   if (path == NULL || (name == NULL && ext == NULL)) {
      Warning("invalid use of function\n");
      return NULL;
   }
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(path, &dir, &base);
   if (dir == NULL || base == NULL) {
      Warning("Util_DeriveFileName couldn't get path/base\n");
      free(dir);
      free(base);
      return NULL;
   }
   // A folder of "." is dropped, so a plain file name doesn't gain a "./" in front.
   Bool prefix = dir[0] != '\0' && strcmp(dir, ".") != 0;
   char *result;
   if (name != NULL) {
      // An absolute name replaces the folder of path altogether.
      Bool absolute = Util_IsAbsolutePath(name);
      if (!absolute && prefix) {
         result = ext != NULL ? Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", name, ext)
                              : Str_Asprintf(NULL, "%s%s%s", dir, "/", name);
      } else {
         result = ext != NULL ? Str_Asprintf(NULL, "%s.%s", name, ext)
                              : Str_Asprintf(NULL, "%s", name);
      }
   } else {
      // Only the last extension goes: "a.b.vmx" keeps "a.b".
      char *dot = strrchr(base, '.');
      if (dot != NULL) {
         *dot = '\0';
      }
      result = prefix ? Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", base, ext)
                      : Str_Asprintf(NULL, "%s.%s", base, ext);
   }
   free(dir);
   free(base);
   return result;
}


// Packs each string with its NUL, then escapes the block into one printable-safe C string that
// Util_SplitNulList can take apart. {"a", "b"} packs into 4 bytes, and an empty string still
// counts as one.
char *
Util_JoinNulList(char *const *list, int count)
{
   ASSERT(list != NULL);
   size_t total = 0;
   for (int i = 0; i < count; i++) {
      total += strlen(list[i]) + 1;
   }
   // The extra byte keeps the request above zero for an empty list; it is not part of the escaped
   // data.
   char *buf = (char *)Util_SafeMalloc(total + 1);
   char *w = buf;
   for (int i = 0; i < count; i++) {
      size_t len = strlen(list[i]) + 1;
      memcpy(w, list[i], len);
      w += len;
   }
   Bool toEscape[256] = {};
   toEscape[0] = TRUE;
   // The escape character must be escaped itself, or a "#" in the data would be read as an escape
   // when splitting.
   toEscape[(unsigned char)'#'] = TRUE;
   char *text = Escape_Do('#', toEscape, buf, total, NULL);
   ASSERT_MEM_ALLOC(text);
   free(buf);
   return text;
}


char **
Util_SplitNulList(const char *text, int *count)
{
   ASSERT(count != NULL);
   *count = 0;
   size_t len = 0;
   char *bytes = Escape_Undo('#', text, strlen(text), &len);
   ASSERT_MEM_ALLOC(bytes);
   int n = 0;
   // Each step jumps over a string and its NUL, and the same walk below makes the copies. len
   // bounds it, since NULs inside the block are separators.
   for (size_t off = 0; off < len; off += strlen(bytes + off) + 1) {
      n++;
   }
   // Room for one pointer even when nothing was found, so the caller gets a block to free in that
   // case too. The strings are separate copies the caller also frees.
   char **list = (char **)Util_SafeMalloc((n > 0 ? n : 1) * sizeof *list);
   size_t off = 0;
   for (int i = 0; i < n; i++) {
      list[i] = Util_SafeStrdup(bytes + off);
      off += strlen(bytes + off) + 1;
   }
   free(bytes);
   *count = n;
   return list;
}

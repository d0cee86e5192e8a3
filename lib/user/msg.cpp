/*
 * User messages: the pending list, posts, questions, hints, progress and the console
 * callbacks that show them.
 *
 * Invariants:
 *  1. localized and english hold the pending texts run together; localized is empty
 *     whenever english is (both grow in one append and are cleared together).
 *  2. "used" turns TRUE with the first append and stays so until Msg_Exit; only then does
 *     Msg_Reset skip its log block.
 *  3. Every post, question, hint and logged reset writes exactly one log block.
 */

#include "msg.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "codeset.h"
#include "config.h"
#include "dictionary.h"
#include "log.h"
#include "preference.h"
#include "productState.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

// Turns marked message formats into texts, logs them and shows them through replaceable callbacks.
// A format carries an identifier in parentheses, which selects a translation from the loaded
// catalog, and the English text after it serves as fallback. Appended messages gather in two
// pending buffers; a post or question adds its own, logs the whole, clears the buffers and hands a
// copy to a callback, while hints, notifications and progress bypass them. All of it shares one
// heap object that is built on first use with console callbacks and torn down by Msg_Exit.
#define MSG_DASHES "----------------------------------------"

namespace {

struct MsgState {
   MsgCallbacks callbacks;
   std::string localized;
   std::string english;
   Bool used;
   char *locale;
   Dictionary *catalog;
   // Stored inverted so that a zeroed state is interactive.
   Bool nonInteractive;
   Bool titlesFilled;
   // English titles for the log heads, filled by the first Msg_Post. They are looked up without
   // the catalog, so a change of locale does not make them stale.
   const char *titles[9];
   // The string last returned by Msg_TakePending, owned here until the next such call or Msg_Exit.
   char *taken;
   // Title from the last ConsoleProgress call with a negative percent; later calls repeat it.
   char progressTitle[80];
};

MsgState *msgState;

/* Type titles by type value; NULL where the type does not exist. */
const char *const typeTitleIds[9] = {
   MSGID(msg.info) "Information",
   MSGID(msg.info) "Information",
   MSGID(msg.warning) "Warning",
   MSGID(msg.error) "Error",
   MSGID(msg.configEditor) "Configuration editor",
   NULL,
   NULL,
   NULL,
   MSGID(msg.homePageInfo) "Home page info",
};

// Declared ahead because MsgGetState installs these functions, and they call MsgGetState in turn.
void ConsolePost(MsgType type, const char *msgID, const char *text);
int ConsoleQuestion(const char *const *labels, int defaultAnswer, const char *msgID,
                    const char *text);
int ConsoleProgress(const char *msgID, const char *text, int percent, Bool cancelButton);
HintResult ConsoleHint(HintOptions options, const char *msgID, const char *text);

MsgState *
MsgGetState()
{
   if (msgState == NULL) {
      void *mem = Util_SafeMalloc(sizeof(MsgState));
      // The parentheses zero the plain members before the strings are constructed, so callbacks
      // not set below start as NULL. Since the memory comes from malloc, Msg_Exit must run the
      // destructor by hand and then call free.
      msgState = new (mem) MsgState();
      msgState->callbacks.post = ConsolePost;
      msgState->callbacks.question = ConsoleQuestion;
      msgState->callbacks.progress = ConsoleProgress;
      msgState->callbacks.hint = ConsoleHint;
   }
   return msgState;
}

/* std::string reports exhaustion by throwing; no exception may leave this module. */
void
AppendOrDie(std::string &buf, const char *bytes, size_t len)
{
   try {
      buf.append(bytes, len);
   } catch (const std::bad_alloc &) {
      ASSERT_MEM_ALLOC((void *)NULL);
   }
}

Bool
ConfigBool(const char *name)
{
   // The name is passed as an argument, not as the format, so a percent sign in it has no effect.
   return Config_GetBool(FALSE, "%s", name);
}

/*
 * Checks the marker and returns the text to show: the catalog's translation when
 * useCatalog and a catalog has one, else the English text. idBuf (MSG_MAX_ID bytes, may
 * be NULL) receives the identifier.
 */
const char *
MsgLookupId(const char *idString, Bool useCatalog, char *idBuf)
{
   ASSERT(idString != NULL);
   ASSERT(strncmp(idString, MSG_MAGIC, MSG_MAGIC_LEN) == 0);
   ASSERT(idString[MSG_MAGIC_LEN] == '(');
   const char *idStart = idString + MSG_MAGIC_LEN + 1;
   const char *close = strchr(idStart, ')');
   ASSERT(close != NULL);
   // Points into idString itself, so the result of this function is not for the caller to free.
   const char *english = close + 1;

   MsgState *state = MsgGetState();
   Bool catalogUsable = useCatalog && state->catalog != NULL;
   // Without a buffer to fill or a catalog to search nobody needs the identifier, so the copy and
   // its length check are skipped.
   if (idBuf == NULL && !catalogUsable) {
      return english;
   }
   char localId[MSG_MAX_ID];
   char *id = idBuf != NULL ? idBuf : localId;
   size_t idLen = close - idStart;
   // An identifier may have at most MSG_MAX_ID - 1 bytes, which leaves room for the terminator.
   if (idLen >= MSG_MAX_ID) {
      NOT_IMPLEMENTED();
   }
   memcpy(id, idStart, idLen);
   id[idLen] = '\0';

   if (catalogUsable) {
      const char *none = NULL;
      char **found =
         (char **)Dictionary_Get(state->catalog, &none, DICTIONARY_PARAM_STRING, id);
      // A missing or empty entry falls through to the English text, so a catalog need not be
      // complete.
      if (found != NULL && *found != NULL) {
         return *found;
      }
   }
   return english;
}

/* The format in the current code set, formatted into a new heap string. */
char *
MsgVasprintfLocal(const char *fmt, va_list args, size_t *length)
{
   // Only the format is converted; string arguments go into the result as they are. A translated
   // format must take the same arguments in the same order and types as the English one, since
   // both are fed from one list.
   char *converted = NULL;
   if (!CodeSet_CurrentToUtf8(fmt, strlen(fmt), &converted, NULL)) {
      NOT_IMPLEMENTED();
   }
   char *result = Str_Vasprintf(length, converted, args);
   free(converted);
   ASSERT_MEM_ALLOC(result);
   return result;
}

char *
MsgFormatShown(const char *idFmt, va_list args)
{
   const char *shown = MsgLookupId(idFmt, TRUE, NULL);
   return MsgVasprintfLocal(shown, args, NULL);
}

/* Appends one message to both pending buffers; idBuf receives the identifier. */
void
MsgAppendV(const char *idFmt, va_list args, char *idBuf)
{
   MsgState *state = MsgGetState();
   ASSERT(state->localized.empty() || !state->english.empty());

   const char *shown = MsgLookupId(idFmt, TRUE, idBuf);
   // The search cannot fail: MsgLookupId above has already asserted the closing parenthesis. These
   // two lines must keep their order.
   const char *english = strchr(idFmt + MSG_MAGIC_LEN, ')') + 1;

   va_list copy;
   // Formatting uses up a va_list, so the shown and the English text each work on a copy of their
   // own.
   va_copy(copy, args);
   size_t shownLen = 0;
   char *shownText = MsgVasprintfLocal(shown, copy, &shownLen);
   va_end(copy);

   va_copy(copy, args);
   size_t englishLen = 0;
   char *englishText = MsgVasprintfLocal(english, copy, &englishLen);
   va_end(copy);

   // Both texts are complete before either buffer changes, so an argument may point into the
   // pending text itself, as the result of Msg_GetPending does.
   AppendOrDie(state->localized, shownText, shownLen);
   // The identifier goes into the English buffer only: id msg.full with the text "Disk full" adds
   // "[msg.full] Disk full". No separator follows, so line ends must come from the messages.
   AppendOrDie(state->english, "[", 1);
   AppendOrDie(state->english, idBuf, strlen(idBuf));
   AppendOrDie(state->english, "] ", 2);
   AppendOrDie(state->english, englishText, englishLen);
   state->used = TRUE;
   free(shownText);
   free(englishText);
}

/* One log block: head, the English entries, the shown texts when translated, dashes. */
void
MsgLogPending(const char *head)
{
   MsgState *state = MsgGetState();
   // Decided by whether a catalog is loaded, not by whether these messages had a translation; with
   // a catalog that lacks them the block holds the English text twice.
   Bool translated = state->catalog != NULL;
   Log("%s%s%s%s" MSG_DASHES "\n", head, state->english.c_str(),
       translated ? "[localized] " : "", translated ? state->localized.c_str() : "");
}

void
MsgClearPending()
{
   MsgState *state = MsgGetState();
   state->localized.clear();
   state->english.clear();
}

char *
MsgCopyPending()
{
   return Util_SafeStrdup(MsgGetState()->localized.c_str());
}

/* The shown label, converted to the current code set; a failure is fatal. */
char *
MsgLocalLabel(const char *idString)
{
   const char *shown = MsgLookupId(idString, TRUE, NULL);
   char *label = NULL;
   if (!CodeSet_Utf8ToCurrent(shown, strlen(shown), &label, NULL)) {
      NOT_IMPLEMENTED();
   }
   return label;
}

/*
 * Reads one line of at most size - 1 bytes from standard input. FALSE when input has
 * ended or cannot be read; an interrupted read is tried again.
 */
Bool
ConsoleReadLine(char *buf, int size)
{
   for (;;) {
      // Reset so that an EINTR left by an earlier call cannot be taken for this read's.
      errno = 0;
      if (fgets(buf, size, stdin) != NULL) {
         return TRUE;
      }
      if (feof(stdin) || errno != EINTR) {
         return FALSE;
      }
      // Drops the stream's error flag so that it is not carried into the next attempt.
      clearerr(stdin);
   }
}

/* Optional blanks, digits, optional blanks, then the newline or the end of input. */
Bool
ConsoleParseChoice(const char *line, Bool atEnd, int count, int *choice)
{
   const char *skip = " \t\r";
   const char *p = line + strspn(line, skip);
   const char *digits = p;
   long value = 0;
   while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Testing after each digit refuses a number that is too large and also keeps value from
      // overflowing on a long run of digits. With count 3, "2" passes, while "3" and "10" are
      // refused.
      if (value >= count) {
         return FALSE;
      }
      p++;
   }
   if (p == digits) {
      return FALSE;
   }
   p += strspn(p, skip);
   // Nothing may follow the number, so "1 x" is refused. A line without a newline passes only at
   // the end of input; one cut short by the buffer size is refused.
   if (!(p[0] == '\n' && p[1] == '\0') && !(atEnd && p[0] == '\0')) {
      return FALSE;
   }
   *choice = (int)value;
   return TRUE;
}

void
ConsolePrintPrompt(int last)
{
   char *prompt = Msg_Format(MSGID(msg.chooseNumber) "Please choose a number [0-%d]: ",
                             last);
   fputs(prompt, stdout);
   free(prompt);
   // The prompt ends without a newline, so a line-buffered stdout would hold it back while the
   // program already waits for input.
   fflush(stdout);
}

void
ConsolePost(MsgType type, const char *msgID, const char *text)
{
   (void)msgID;
   MsgState *state = MsgGetState();
   // The type must have a title, as MsgLookupId asserts a non-NULL string; Msg_Post checks this
   // before it calls here.
   const char *title = MsgLookupId(typeTitleIds[type], TRUE, NULL);
   const char *prompt = state->nonInteractive
                           ? ""
                           : MsgLookupId(MSGID(msg.pressEnter) "Press \"Enter\" to continue...",
                                         TRUE, NULL);
   fprintf(stderr, "\n\n%s %s:\n%s\n%s\n", ProductState_GetName(), title, text, prompt);
   // Waits for the rest of one line. The end of input also ends the loop, so a closed standard
   // input does not hang the program.
   if (!state->nonInteractive) {
      int c;
      do {
         c = getchar();
      } while (c != '\n' && c != EOF);
   }
}

int
ConsoleQuestion(const char *const *labels, int defaultAnswer, const char *msgID,
                const char *text)
{
   (void)msgID;
   printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
          MsgLookupId(MSGID(msg.question) "Question", TRUE, NULL), text);
   int count = 0;
   for (; labels[count] != NULL; count++) {
      printf("%d) %s\n", count, labels[count]);
   }
   printf("\n");

   char line[1024];
   for (;;) {
      // The choices count from 0, so three labels prompt with [0-2], and the number typed is the
      // index that is returned.
      ConsolePrintPrompt(count - 1);
      if (!ConsoleReadLine(line, sizeof line)) {
         /* Asking again could never be answered: take the default. */
         printf("\n");
         return defaultAnswer;
      }
      int choice;
      if (ConsoleParseChoice(line, feof(stdin), count, &choice)) {
         return choice;
      }
   }
}

HintResult
ConsoleHint(HintOptions options, const char *msgID, const char *text)
{
   (void)msgID;
   printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
          MsgLookupId(MSGID(msg.hint) "Hint", TRUE, NULL), text);
   printf("%d) %s\n", 0, MsgLookupId(BUTTONID(ok) "OK", TRUE, NULL));
   if (options == HINT_OKCANCEL) {
      printf("%d) %s\n", 1, MsgLookupId(BUTTONID(cancel) "Cancel", TRUE, NULL));
   }
   printf("\n");

   int last = options == HINT_OKCANCEL ? 1 : 0;
   for (;;) {
      ConsolePrintPrompt(last);
      int choice = -1;
      int got = scanf("%d", &choice);
      int c;
      // scanf stops at the first character that does not fit and leaves it in the stream. Without
      // discarding the rest of the line, input such as "abc" would fail again on every round.
      do {
         c = getchar();
      } while (c != '\n' && c != EOF);
      // Tested before the end of input, so a valid number on a last line without a newline still
      // counts.
      if (got == 1 && choice >= 0 && choice <= last) {
         return choice == 0 ? HINT_CONTINUE : HINT_CANCEL;
      }
      if (got == EOF || c == EOF) {
         /* Input has ended: OK is the hint's default. */
         printf("\n");
         return HINT_CONTINUE;
      }
   }
}

int
ConsoleProgress(const char *msgID, const char *text, int percent, Bool cancelButton)
{
   (void)msgID;
   (void)cancelButton;
   MsgState *state = MsgGetState();
   if (percent < 0) {
      // A title that does not fit is cut at 79 characters; the -1 that reports this is ignored on
      // purpose.
      Str_Snprintf(state->progressTitle, sizeof state->progressTitle, "%s", text);
   }
   char line[80];
   // At most 64 characters of title leave 15 for the percentage, enough for every int value, so
   // the number is never cut off.
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, state->progressTitle, percent);
   // The carriage return goes back to the start of the line, and padding to 79 columns wipes what
   // a longer earlier text left there.
   printf("\r%-*.*s", 79, 79, line);
   fflush(stdout);
   if (percent > 100) {
      printf("\n");
   }
   return 0;
}

} // namespace

// In these tables the position of a label is the reply that Msg_Question returns, so for Msg_YesNo
// 0 means yes. The closing NULL ends the count.
const char *const Msg_RetryAbort[] = {BUTTONID(retry) "Retry", BUTTONID(abort) "Abort", NULL};
const char *const Msg_OKCancel[] = {BUTTONID(ok) "OK", BUTTONID(cancel) "Cancel", NULL};
const char *const Msg_RetryCancel[] = {BUTTONID(retry) "Retry", BUTTONID(cancel) "Cancel",
                                       NULL};
const char *const Msg_OKOnly[] = {BUTTONID(ok) "OK", NULL};
const char *const Msg_YesNo[] = {BUTTONID(yes) "Yes", BUTTONID(no) "No", NULL};

void
Msg_Append(const char *idFmt, ...)
{
   // MsgAppendV needs this buffer for the English entry even though the identifier is not used
   // here afterwards.
   char id[MSG_MAX_ID];
   va_list args;
   va_start(args, idFmt);
   MsgAppendV(idFmt, args, id);
   va_end(args);
}

// Shows everything that Msg_Append has gathered, with this message at the end, as one text. The
// log block and the copy are both taken from the pending buffers, so they must come before the
// clearing.
void
Msg_Post(MsgType type, const char *idFmt, ...)
{
   ASSERT(idFmt != NULL);
   ASSERT(type >= 0 && (size_t)type < ARRAYSIZE(typeTitleIds) && typeTitleIds[type] != NULL);
   MsgState *state = MsgGetState();

   char id[MSG_MAX_ID];
   va_list args;
   va_start(args, idFmt);
   MsgAppendV(idFmt, args, id);
   va_end(args);

   // Done once per state; types that do not exist keep a NULL title, and the assertion above keeps
   // them from reaching the log head.
   if (!state->titlesFilled) {
      for (size_t i = 0; i < ARRAYSIZE(typeTitleIds); i++) {
         state->titles[i] =
            typeTitleIds[i] != NULL ? MsgLookupId(typeTitleIds[i], FALSE, NULL) : NULL;
      }
      state->titlesFilled = TRUE;
   }

   char *head = Str_Asprintf(NULL, "Msg_Post: %s\n", state->titles[type]);
   ASSERT_MEM_ALLOC(head);
   MsgLogPending(head);
   free(head);

   char *text = MsgCopyPending();
   // Cleared before the callback runs, so a callback that appends or posts a message itself starts
   // with empty buffers and cannot repeat this text.
   MsgClearPending();

   // msg.autoAnswer silences every type, errors included. msg.noOK spares errors, which still
   // reach the callback, and turns the other types into a warning unless msg.noOKnoWarning is set
   // too.
   if (ConfigBool("msg.autoAnswer")) {
      /* Shown to nobody; the log block above is the record. */
   } else if (type != MSG_ERROR && ConfigBool("msg.noOK")) {
      if (!ConfigBool("msg.noOKnoWarning")) {
         Warning("MSG: %s\n", text);
      }
   } else {
      ASSERT(state->callbacks.post != NULL);
      state->callbacks.post(type, id, text);
   }
   free(text);
}

// Three sources can answer, in this order: a configured answer for this identifier, the default
// when msg.autoAnswer is set, and then the callback. Whichever answers, the question has been
// logged and the pending text cleared by the time this returns the label's index.
int
Msg_Question(const char *const *labels, int defaultAnswer, const char *idFmt, ...)
{
   ASSERT(idFmt != NULL);
   ASSERT(labels != NULL);
   ASSERT(defaultAnswer >= 0);
   int count = 0;
   while (labels[count] != NULL) {
      count++;
   }
   // The default must be the index of an existing label: default 1 needs at least two labels.
   ASSERT(count >= defaultAnswer + 1);
   MsgState *state = MsgGetState();

   char id[MSG_MAX_ID];
   va_list args;
   va_start(args, idFmt);
   MsgAppendV(idFmt, args, id);
   va_end(args);
   MsgLogPending("Msg_Question:\n");

   char *configured = Config_GetString(NULL, "answer.%s", id);
   if (configured != NULL) {
      for (int i = 0; i < count; i++) {
         // Compared with the English label and without regard to case, so one configuration works
         // under every locale. For Msg_YesNo, "no" gives 1. A value that matches no label is
         // dropped, and the next source decides.
         if (strcasecmp(configured, MsgLookupId(labels[i], FALSE, NULL)) == 0) {
            Log("MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n",
                configured, id);
            free(configured);
            MsgClearPending();
            Log("Msg_Question: %s reply=%d\n", id, i);
            return i;
         }
      }
      free(configured);
   }

   int reply;
   if (ConfigBool("msg.autoAnswer")) {
      reply = defaultAnswer;
      Log("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n",
          MsgLookupId(labels[defaultAnswer], TRUE, NULL), id);
      MsgClearPending();
   } else {
      // All ten slots start as NULL and at most nine are filled, so the callback finds a closing
      // NULL, and the loop that frees them may pass over unused slots.
      char *shown[10] = {};
      for (int i = 0; i < count && i < 9; i++) {
         shown[i] = MsgLocalLabel(labels[i]);
      }
      char *text = MsgCopyPending();
      MsgClearPending();
      ASSERT(state->callbacks.question != NULL);
      reply = state->callbacks.question(shown, defaultAnswer, id, text);
      free(text);
      for (int i = 0; i < 9; i++) {
         free(shown[i]);
      }
   }
   Log("Msg_Question: %s reply=%d\n", id, reply);
   return reply;
}

// Leaves the pending buffers alone and formats its message directly. The hint is logged whether or
// not it is shown; when a setting suppresses it, the result is HINT_NOT_SHOWN and no callback
// runs.
HintResult
Msg_Hint(HintOptions options, const char *idFmt, ...)
{
   ASSERT(options == HINT_OK || options == HINT_OKCANCEL);
   char id[MSG_MAX_ID];
   // Called for the identifier and for its checks: the search for the closing parenthesis below
   // relies on them.
   MsgLookupId(idFmt, FALSE, id);
   ASSERT(strncasecmp(id, "msg.", 4) == 0);
   MsgState *state = MsgGetState();

   Bool sent = !ConfigBool("msg.autoAnswer") && !ConfigBool("msg.noOK");

   va_list args;
   va_start(args, idFmt);
   va_list copy;
   // The English text for the log uses up this copy, which keeps args intact for the shown text
   // further down.
   va_copy(copy, args);
   char *english = MsgVasprintfLocal(strchr(idFmt + MSG_MAGIC_LEN, ')') + 1, copy, NULL);
   va_end(copy);
   Log("Msg_Hint: %s (%ssent)\n%s\n---------------------------------------\n", id,
       sent ? "" : "not ", english);
   free(english);

   HintResult result = HINT_NOT_SHOWN;
   if (sent) {
      char *text = MsgFormatShown(idFmt, args);
      ASSERT(state->callbacks.hint != NULL);
      result = state->callbacks.hint(options, id, text);
      free(text);
   }
   va_end(args);
   return result;
}

int
Msg_Notify(const char *idFmt, ...)
{
   ASSERT(idFmt != NULL);
   MsgState *state = MsgGetState();
   // This callback is optional, unlike those for posts, questions, hints and progress. Without it
   // the message is neither checked nor formatted.
   if (state->callbacks.notify == NULL) {
      return 0;
   }
   char id[MSG_MAX_ID];
   MsgLookupId(idFmt, FALSE, id);
   va_list args;
   va_start(args, idFmt);
   char *text = MsgFormatShown(idFmt, args);
   va_end(args);
   int result = state->callbacks.notify(id, text);
   free(text);
   return result;
}

int
Msg_Progress(int percent, Bool cancelButton, const char *idFmt, ...)
{
   MsgState *state = MsgGetState();
   ASSERT(state->callbacks.progress != NULL);
   // Without a message only the percentage moves on; the callback gets a NULL identifier and an
   // empty text.
   if (idFmt == NULL) {
      return state->callbacks.progress(NULL, "", percent, cancelButton);
   }
   char id[MSG_MAX_ID];
   MsgLookupId(idFmt, FALSE, id);
   va_list args;
   va_start(args, idFmt);
   char *text = MsgFormatShown(idFmt, args);
   va_end(args);
   int result = state->callbacks.progress(id, text, percent, cancelButton);
   free(text);
   return result;
}

// Maps the percentage of one step onto the whole task. Step 1 of 4 covers 25 to 50, so 50 percent
// of it reports 25 + 25 * 50 / 100 = 37. With steps 0 the percentage passes through unscaled.
int
Msg_ProgressScaled(int percent, int step, int steps, Bool cancelButton)
{
   ASSERT(steps >= 0);
   if (steps == 0) {
      return Msg_Progress(percent, cancelButton, NULL);
   }
   ASSERT(step >= 0);
   ASSERT(step < steps);
   // These values lie just outside 0 to 100 and belong to a whole progress run; forwarded from a
   // single step, 101 would be scaled into the middle of the range.
   if (percent == -1 || percent == 101) {
      return 0;
   }
   int base = step * 100 / steps;
   // Computed from the following step, not by adding a fixed width, so that neighbouring steps
   // meet: three steps have the bounds 0, 33, 66 and 100.
   int next = (step * 100 + 100) / steps;
   return Msg_Progress(base + (next - base) * percent / 100, cancelButton, NULL);
}

void
Msg_Reset(Bool log)
{
   MsgState *state = MsgGetState();
   if (!state->used) {
      return;
   }
   if (log) {
      MsgLogPending("Msg_Reset:\n");
   }
   MsgClearPending();
}

// Looks at the shown text alone, so a message that formats to an empty string does not count as
// pending.
Bool
Msg_HasPending(void)
{
   MsgState *state = MsgGetState();
   return !state->localized.empty();
}

// Points into the live buffer: the next append, post, question or reset can change or invalidate
// it. Msg_TakePending gives a string that outlasts those.
const char *
Msg_GetPending(void)
{
   return MsgGetState()->localized.c_str();
}

const char *
Msg_TakePending(void)
{
   MsgState *state = MsgGetState();
   // Ends the life of the string returned by the previous call; callers must neither keep it
   // longer nor free it.
   free(state->taken);
   state->taken = MsgCopyPending();
   MsgClearPending();
   return state->taken;
}

char *
Msg_FormatV(const char *idFmt, va_list args)
{
   return MsgFormatShown(idFmt, args);
}

char *
Msg_Format(const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   char *result = MsgFormatShown(idFmt, args);
   va_end(args);
   return result;
}

char *
Msg_GetString(const char *idString)
{
   return Util_SafeStrdup(MsgLookupId(idString, TRUE, NULL));
}

char *
Msg_GetLocalString(const char *idString)
{
   const char *shown = MsgLookupId(idString, TRUE, NULL);
   char *local = NULL;
   // A failed conversion gives the caller NULL here, while MsgLocalLabel treats the same failure
   // as fatal.
   if (!CodeSet_Utf8ToCurrent(shown, strlen(shown), &local, NULL)) {
      return NULL;
   }
   return local;
}

char *
Msg_LocalizeIfId(const char *string)
{
   if (string == NULL) {
      return NULL;
   }
   // Includes the opening parenthesis, because MsgLookupId asserts it. Text without the marker is
   // copied unchanged, so a non-NULL result is a heap string in both cases.
   if (strncmp(string, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0) {
      return Msg_GetLocalString(string);
   }
   return Util_SafeStrdup(string);
}

char *
Msg_FormatFloat(double value, unsigned int decimals)
{
   char fmt[32];
   // Builds the format first: 2 decimals give "%'.2f", where the apostrophe asks for the locale's
   // digit grouping. Even a ten-digit count fits into 32 bytes.
   Str_Sprintf(fmt, sizeof fmt, "%%'.%uf", decimals);
   char *result = Str_Asprintf(NULL, fmt, value);
   ASSERT_MEM_ALLOC(result);
   return result;
}

char *
Msg_FormatSizeInBytes(uint64 size)
{
   const char *idFmt;
   double value;
   Bool bytes = FALSE;
   if (size >= (1ULL << 40)) {
      idFmt = MSGID(msg.terabyte.abbreviation) "%s TB";
      value = (double)size / (double)(1ULL << 40);
   } else if (size >= (1ULL << 30)) {
      idFmt = MSGID(msg.gigabyte.abbreviation) "%s GB";
      value = (double)size / (double)(1ULL << 30);
   } else if (size >= (1ULL << 20)) {
      idFmt = MSGID(msg.megabyte.abbreviation) "%s MB";
      value = (double)size / (double)(1ULL << 20);
   } else if (size >= 1024) {
      idFmt = MSGID(msg.kilobyte.abbreviation) "%s KB";
      value = (double)size / 1024.0;
   } else {
      // One, zero and several have identifiers of their own, so a translation can use a different
      // word form for each.
      idFmt = size == 1   ? MSGID(msg.byte.one) "%s byte"
              : size == 0 ? MSGID(msg.byte.zero) "%s bytes"
                          : MSGID(msg.byte.twoOrMore) "%s bytes";
      value = (double)size;
      bytes = TRUE;
   }
   unsigned int decimals = 1;
   // Drops a decimal that would say nothing: 2050 bytes are 2.002 KB and show as 2 KB, while 1536
   // bytes show as 1.5 KB.
   if (bytes || fabs(value - nearbyint(value)) < 0.01) {
      decimals = 0;
      value = nearbyint(value);
   }
   // The number is formatted on its own and inserted as a string, so a translation can move it but
   // does not set its precision.
   char *number = Msg_FormatFloat(value, decimals);
   char *result = Msg_Format(idFmt, number);
   free(number);
   return result;
}

namespace {

char *
MsgCatalogPath(const char *locale, const char *programName)
{
   char *libdir =
      Preference_GetPathName("/Library/Application Support/Torvan Ombrel", "libdir");
   if (libdir == NULL) {
      NOT_IMPLEMENTED();
   }
   // Locale "de" and program "app" give messages/de/app.tmsg below the library directory.
   char *path = Str_Asprintf(NULL, "%s%smessages%s%s%s%s.%s", libdir, "/", "/", locale, "/",
                             programName, "tmsg");
   free(libdir);
   ASSERT_MEM_ALLOC(path);
   return path;
}

void
MsgCatalogFailed(const char *path)
{
   // Logs and drops whatever is pending, so that messages from the failed load do not turn up in
   // the next post. Messages appended earlier go with them.
   Msg_Reset(TRUE);
   Warning("Cannot load message dictionary \"%s\".\n", path);
}

} // namespace

void
Msg_SetLocale(const char *locale, const char *programName)
{
   MsgState *state = MsgGetState();
   // A NULL locale removes the catalog, and lookups return to the English texts.
   if (locale == NULL) {
      Dictionary_Free(state->catalog);
      state->catalog = NULL;
      free(state->locale);
      state->locale = NULL;
      return;
   }
   char *path = MsgCatalogPath(locale, programName);
   // Loaded into a separate dictionary, so that a failure leaves the current catalog and locale in
   // use. The old catalog is freed only once the new one is complete.
   Dictionary *catalog = Dictionary_Create();
   if (Dictionary_Load(catalog, path, 0)) {
      Dictionary_Free(state->catalog);
      state->catalog = catalog;
      free(state->locale);
      state->locale = Util_SafeStrdup(locale);
   } else {
      Dictionary_Free(catalog);
      MsgCatalogFailed(path);
   }
   free(path);
}

Bool
Msg_LoadCatalog(const char *locale, const char *path)
{
   if (path == NULL) {
      return FALSE;
   }
   MsgState *state = MsgGetState();
   // Remembers whether this call created the catalog. Entries are added to an existing one, which
   // then survives a failed load; only a dictionary made here is thrown away again.
   Bool made = state->catalog == NULL;
   if (made) {
      state->catalog = Dictionary_Create();
   }
   if (!Dictionary_Append(state->catalog, path, 0)) {
      MsgCatalogFailed(path);
      if (made) {
         Dictionary_Free(state->catalog);
         state->catalog = NULL;
      }
      return FALSE;
   }
   // A file added to an existing catalog does not change the recorded locale.
   if (made) {
      free(state->locale);
      state->locale = Util_SafeStrdup(locale);
   }
   return TRUE;
}

// NULL until a catalog has been loaded. The string belongs to this module and lasts until the
// locale changes or Msg_Exit runs.
const char *
Msg_GetLocale(void)
{
   return MsgGetState()->locale;
}

void
Msg_SetCallbacks(const MsgCallbacks *callbacks)
{
   // These four are called without a fallback and so must be set. The notify and extra callbacks
   // may be NULL, because their callers test them.
   ASSERT(callbacks->post != NULL);
   ASSERT(callbacks->question != NULL);
   ASSERT(callbacks->progress != NULL);
   ASSERT(callbacks->hint != NULL);
   MsgGetState()->callbacks = *callbacks;
}

void
Msg_GetCallbacks(MsgCallbacks *callbacks)
{
   *callbacks = MsgGetState()->callbacks;
}

void
Msg_SetInteractive(Bool interactive)
{
   MsgGetState()->nonInteractive = !interactive;
}

void
Msg_CallExtraCallback1(void *data, int value)
{
   MsgState *state = MsgGetState();
   if (state->callbacks.extra1 != NULL) {
      state->callbacks.extra1(data, value);
   }
}

void
Msg_CallExtraCallback2(void *data)
{
   MsgState *state = MsgGetState();
   if (state->callbacks.extra2 != NULL) {
      state->callbacks.extra2(data);
   }
}

// Strings handed out by Msg_GetPending, Msg_TakePending and Msg_GetLocale end here. Calling it
// twice does no harm, and a later call to another function builds a new state with the console
// callbacks, without the catalog or callbacks set before.
void
Msg_Exit(void)
{
   if (msgState == NULL) {
      return;
   }
   Dictionary_Free(msgState->catalog);
   free(msgState->locale);
   free(msgState->taken);
   msgState->~MsgState();
   free(msgState);
   msgState = NULL;
}

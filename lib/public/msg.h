/*
 * User messages.
 *
 * Every text that may reach a user is a message-identifier string:
 *
 *    "@&!*@*@(" identifier ")" English-text
 *
 * where the identifier (at most 127 characters, by convention "msg.xxx" for messages and
 * "button.xxx" for choice labels) names the message and the English text is a printf
 * format whose arguments follow the string in the call. MSGID() builds the head:
 *
 *    Msg_Append(MSGID(log.openFailed) "Cannot open \"%s\": %s\n", path, err);
 *
 * Modules that fail append a message to the process-wide pending list (Msg_Append) and
 * answer their error; the caller then shows the pending text (Msg_Post) or drops it
 * (Msg_Reset). Every post, question and hint, and every logged reset, is written to the
 * log as a block ending with a line of dashes.
 *
 * No callbacks other than the console ones are installed in this system: posts go to
 * standard error, questions and hints are answered from the settings "msg.autoAnswer" and
 * "answer.<identifier>" or from standard input. When standard input has ended, a console
 * question or hint takes its default choice (a hint: OK).
 *
 * Misuse (a string without the marker, an identifier over 127 characters, an unknown
 * type, an empty callback slot) is fatal through Panic. The state is one process-wide
 * record without a lock: use it from one thread at a time.
 *
 * Unless a call says otherwise, returned strings are new heap blocks the caller frees.
 */
#pragma once

#include <cstdarg>

#include "basicTypes.h"

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
#define MSG_MAX_ID 128 /* identifier buffer size: at most 127 characters */

/* The head of a message-identifier string; the English text follows as a literal. */
#define MSGID(id) MSG_MAGIC "(msg." #id ")"
#define BUTTONID(id) MSG_MAGIC "(button." #id ")"

/* The type of a post; the value selects the title shown with it. */
typedef enum MsgType {
   MSG_INFO = 0,          /* "Information" */
   MSG_INFO_ALT = 1,      /* "Information" */
   MSG_WARNING = 2,       /* "Warning" */
   MSG_ERROR = 3,         /* "Error" */
   MSG_CONFIG_EDITOR = 4, /* "Configuration editor" */
   MSG_HOMEPAGE_INFO = 8, /* "Home page info" */
} MsgType;

typedef enum HintOptions {
   HINT_OK = 0,       /* OK only */
   HINT_OKCANCEL = 1, /* OK and Cancel */
} HintOptions;

typedef enum HintResult {
   HINT_CONTINUE = 0, /* OK */
   HINT_CANCEL = 1,
   HINT_NOT_SHOWN = 2, /* the hint was not sent (msg.autoAnswer or msg.noOK) */
} HintResult;

/*
 * The callbacks that show messages. Texts are in the shown language; labels is the
 * NULL-ended list of the shown choice labels (at most nine).
 */
typedef void (*MsgPostFunc)(MsgType type, const char *msgID, const char *text);
typedef int (*MsgQuestionFunc)(const char *const *labels, int defaultAnswer,
                               const char *msgID, const char *text);
typedef int (*MsgProgressFunc)(const char *msgID, const char *text, int percent,
                               Bool cancelButton);
typedef HintResult (*MsgHintFunc)(HintOptions options, const char *msgID, const char *text);
typedef int (*MsgNotifyFunc)(const char *msgID, const char *text);
typedef void (*MsgExtraFunc1)(void *data, int value);
typedef void (*MsgExtraFunc2)(void *data);

/* Seven slots in this order; initially the first four hold the console callbacks. */
typedef struct MsgCallbacks {
   MsgPostFunc post;
   MsgQuestionFunc question;
   MsgProgressFunc progress;
   MsgHintFunc hint;
   MsgNotifyFunc notify;
   MsgExtraFunc1 extra1;
   MsgExtraFunc2 extra2;
} MsgCallbacks;

/* Standard choice lists for Msg_Question, each ended by NULL. */
extern const char *const Msg_RetryAbort[];  /* Retry, Abort */
extern const char *const Msg_OKCancel[];    /* OK, Cancel */
extern const char *const Msg_RetryCancel[]; /* Retry, Cancel */
extern const char *const Msg_OKOnly[];      /* OK */
extern const char *const Msg_YesNo[];       /* Yes, No */

/* Appends one pending message (formatted with the arguments); shows nothing. */
void Msg_Append(const char *idFmt, ...) PRINTF_DECL(1, 2);

/*
 * Appends the message, logs the block "Msg_Post: <title>" with every pending message,
 * shows all pending texts as one post and clears the pending list. With "msg.autoAnswer"
 * nothing is shown; with "msg.noOK" a post other than MSG_ERROR becomes the warning
 * line "MSG: <text>" (none at all with "msg.noOKnoWarning").
 */
void Msg_Post(MsgType type, const char *idFmt, ...) PRINTF_DECL(2, 3);

/*
 * Asks a question. labels is a NULL-ended list of label identifier strings holding at
 * least defaultAnswer + 1 entries. Answers, in order of precedence: the setting
 * "answer.<identifier>" matched without regard to case against the English labels; the
 * default when "msg.autoAnswer" is set; the question callback. Returns the chosen index;
 * the pending messages are part of the question and are cleared.
 */
int Msg_Question(const char *const *labels, int defaultAnswer, const char *idFmt, ...)
   PRINTF_DECL(3, 4);

/* A hint (identifier must begin with "msg."); HINT_NOT_SHOWN when not sent. */
HintResult Msg_Hint(HintOptions options, const char *idFmt, ...) PRINTF_DECL(2, 3);

/* The notify callback's result; 0 when none is installed. */
int Msg_Notify(const char *idFmt, ...) PRINTF_DECL(1, 2);

/* Progress of percent (negative: idFmt becomes the title); idFmt may be NULL. */
int Msg_Progress(int percent, Bool cancelButton, const char *idFmt, ...) PRINTF_DECL(3, 4);

/* Progress of step out of steps, scaled to the whole; -1 and 101 are ignored (0). */
int Msg_ProgressScaled(int percent, int step, int steps, Bool cancelButton);

/* Drops the pending messages, logging them first (block "Msg_Reset:") when log is TRUE. */
void Msg_Reset(Bool log);

/* TRUE when pending text is present. */
Bool Msg_HasPending(void);

/* The pending text in the shown language, or "" (owned by the library, not a copy). */
const char *Msg_GetPending(void);

/*
 * A copy of the pending text, owned by the library and valid until the next call of
 * Msg_TakePending; the pending messages are dropped without logging.
 */
const char *Msg_TakePending(void);

/* The shown text of idFmt formatted with the arguments. */
char *Msg_Format(const char *idFmt, ...) PRINTF_DECL(1, 2);
char *Msg_FormatV(const char *idFmt, va_list args) PRINTF_DECL(1, 0);

/* A copy of the shown text of a message-identifier string, not formatted. */
char *Msg_GetString(const char *idString);

/* As Msg_GetString, passed through the code-set conversion to the current code set. */
char *Msg_GetLocalString(const char *idString);

/* Msg_GetLocalString for a message-identifier string, else a plain copy; NULL stays NULL. */
char *Msg_LocalizeIfId(const char *string);

/* The size in the largest fitting unit: "0 bytes", "1 byte", "1.5 KB", "1 MB" ... */
char *Msg_FormatSizeInBytes(uint64 size);

/* The number with thousands grouping (as the locale gives it) and that many decimals. */
char *Msg_FormatFloat(double value, unsigned int decimals);

/*
 * Loads the catalog "<libdir>/messages/<locale>/<programName>.tmsg" (replacing the current
 * one), or with a NULL locale drops catalog and locale. A catalog that cannot be loaded
 * is reported with Warning and the old one stays.
 */
void Msg_SetLocale(const char *locale, const char *programName);

/* Merges a catalog file into the catalog; FALSE (with a warning) when it cannot be read. */
Bool Msg_LoadCatalog(const char *locale, const char *path);

/* The current locale or NULL (owned by the library). */
const char *Msg_GetLocale(void);

/* Installs callbacks; post, question, progress and hint must be set. */
void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);

/* Non-interactive (FALSE) stops the console post from prompting and waiting. */
void Msg_SetInteractive(Bool interactive);

/* Call the extra slots when they are set. */
void Msg_CallExtraCallback1(void *data, int value);
void Msg_CallExtraCallback2(void *data);

/* Frees the whole state; the next call starts afresh with the console callbacks. */
void Msg_Exit(void);

/*
 * The typed configuration getters: a printf-style front over the preferences.
 */

#include <cstdarg>

#include "config.h"
#include "preference.h"
#include "str.h"
#include "checks.h"

namespace {

/* Names are formatted into 1024 bytes; a longer one is cut rather than fatal. */
constexpr size_t kNameSize = 1024;

// Each getter holds one of these on its own stack, so calls share no buffer.
struct ConfigName {
   char text[kNameSize];
};

// The 0 in the declaration says that the arguments come as a va_list, so only the format string
// itself can be checked.
PRINTF_DECL(2, 0) void
FormatName(ConfigName *name, const char *fmt, va_list args)
{
   ASSERT(fmt != NULL);
   if (Str_Vsnprintf(name->text, sizeof name->text, fmt, args) < 0) {
      // A negative result means the name did not fit; the terminator in the last byte then leaves
      // at most 1023 characters to look up.
      name->text[sizeof name->text - 1] = '\0';
   }
}

} // namespace

// A macro rather than a function, because va_start must run in the variadic function itself, with
// fmt as its last named parameter. The name is declared outside the do block so that it stays in
// scope for the lookup that follows.
#define CONFIG_NAME(name, fmt)            \
   ConfigName name;                       \
   do {                                   \
      va_list configArgs;                 \
      va_start(configArgs, fmt);          \
      FormatName(&name, fmt, configArgs); \
      va_end(configArgs);                 \
   } while (0)

// All the getters work alike: the name is built from the format and its arguments, then looked up
// with the default. Config_GetString(NULL, "disk%d.name", 3) asks the preferences for
// "disk3.name".
char *
Config_GetString(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_GetString(defaultValue, name.text);
}

Bool
Config_GetBool(Bool defaultValue, const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_GetBool(defaultValue, name.text);
}

int32
Config_GetLong(int32 defaultValue, const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_GetLong(defaultValue, name.text);
}

int32
Config_GetTriState(int32 defaultValue, const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_GetTriState(defaultValue, name.text);
}

double
Config_GetDouble(double defaultValue, const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_GetDouble(defaultValue, name.text);
}

char *
Config_GetPathName(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_GetPathName(defaultValue, name.text);
}

// Takes no default, since it asks only about the setting's presence and not its value.
Bool
Config_NotSet(const char *fmt, ...)
{
   CONFIG_NAME(name, fmt);
   return Preference_NotSet(name.text);
}

/* Nothing in this product writes preferences; a caller that tries is a bug. */

void
Config_SetString(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void
Config_SetBool(Bool, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void
Config_SetLong(int32, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void
Config_SetTriState(int32, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void
Config_SetDouble(double, const char *, ...)
{
   NOT_IMPLEMENTED();
}

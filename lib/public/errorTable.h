/*
 * The texts of a library's result codes, kept as a table of message-identifier strings.
 *
 * Each row carries its own code, so a row that slipped out of order is caught on first use
 * (a broken invariant) instead of naming the wrong failure.
 */
#pragma once

#include <cstring>

#include "checks.h"
#include "msg.h"

struct ErrorTableRow {
   int code;
   const char *msg;
};

/* The row's string of the code; codes past the table and negative ones give unknown. */
template <size_t N>
const char *
ErrorTable_MsgString(const ErrorTableRow (&rows)[N], int code, const char *unknown)
{
   unsigned int index = (unsigned int)code;
   if (index >= N) {
      return unknown;
   }
   ASSERT(rows[index].code == code);
   return rows[index].msg;
}

/* The English text of a message-identifier string: what follows the identifier's ")". */
inline const char *
ErrorTable_EnglishText(const char *msg)
{
   if (strncmp(msg, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
      const char *close = strchr(msg + MSG_MAGIC_LEN + 1, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return msg;
}

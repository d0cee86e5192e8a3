/*
 * Addresses of the maker's help pages.
 */

#include "url.h"

#include <cstdlib>
#include <cstring>

#include "str.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

struct HelpPage {
   uint32 id;
   uint32 params; /* bit i: URLAppendParam i is appended */
};

// Only page 8 takes parameters: 6 is binary 110, so bits 1 and 2 select logFile and coreLocation.
const HelpPage helpPages[] = {
   {1, 0},   {2, 0},   {3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},   {8, 6},
   {9, 0},   {10, 0},  {11, 0},  {12, 0},  {13, 0},  {127, 0}, {17, 0},  {18, 0},
   {19, 0},  {50, 0},  {128, 0}, {26, 0},  {27, 0},  {28, 0},  {33, 0},  {34, 0},
   {35, 0},  {39, 0},  {40, 0},  {176, 0}, {177, 0}, {154, 0}, {43, 0},  {47, 0},
   {46, 0},  {0, 0},   {272, 0}, {274, 0}, {210, 0}, {276, 0}, {495, 0}, {273, 0},
   {275, 0}, {211, 0}, {277, 0}, {496, 0}, {97, 0},  {98, 0},  {99, 0},  {100, 0},
   {151, 0}, {152, 0}, {153, 0}, {161, 0}, {178, 0}, {195, 0}, {215, 0}, {216, 0},
   {217, 0}, {238, 0}, {249, 0}, {290, 0}, {291, 0}, {253, 0}, {292, 0}, {301, 0},
};
static_assert(ARRAYSIZE(helpPages) == 64, "help page table");

// The position here is both the bit number in HelpPage.params and the param argument of
// URL_SetAppendParam.
const char *const paramNames[3] = {"sn", "logFile", "coreLocation"};
// Heap copies owned by this table; a NULL value is left out of the address.
char *paramValues[3];

/* Letters and digits stay; every other byte is "%xx". Stops quietly when out of room. */
void
URLEncodeComponent(const char *text, char *buf, size_t size)
{
   static const char hex[] = "0123456789abcdef";
   size_t w = 0;
   // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 as an index into hex.
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      // Four bytes are the longest escape plus the final NUL, so an escape is never cut in half
      // and the terminator always fits.
      if (size - w < 4) {
         break;
      }
      unsigned char c = *p;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
         buf[w++] = (char)c;
      } else {
         buf[w++] = '%';
         // A slash, 0x2F, becomes %2f.
         buf[w++] = hex[c >> 4];
         buf[w++] = hex[c & 0xF];
      }
   }
   buf[w] = '\0';
}

} // namespace

// The caller frees the returned string. NULL means id 0, an id not in the table, or a failed
// allocation.
char *
URL_Get(uint32 id, Bool append)
{
   if (id == 0) {
      return NULL;
   }
   const HelpPage *page = NULL;
   for (const HelpPage &p : helpPages) {
      if (p.id == id) {
         page = &p;
         break;
      }
   }
   if (page == NULL) {
      return NULL;
   }
   char *url = Str_Asprintf(NULL, "http://www.torvan.com/info?id=%u", id);
   if (url == NULL || !append) {
      return url;
   }
   for (unsigned int i = 0; i < ARRAYSIZE(paramNames); i++) {
      if ((page->params & (1u << i)) == 0 || paramValues[i] == NULL) {
         continue;
      }
      char name[1024];
      char value[1024];
      URLEncodeComponent(paramNames[i], name, sizeof name);
      URLEncodeComponent(paramValues[i], value, sizeof value);
      // The longer text is built from the old one, so url can be freed only afterwards.
      char *longer = Str_Asprintf(NULL, "%1$s&%2$s=%3$s", url, name, value);
      free(url);
      if (longer == NULL) {
         return NULL;
      }
      url = longer;
   }
   return url;
}

void
URL_SetAppendParam(unsigned int param, const char *value)
{
   ASSERT(param < ARRAYSIZE(paramNames));
   // The previous value is released here, so a parameter can be set again without leaking.
   free(paramValues[param]);
   paramValues[param] = Util_SafeStrdup(value);
}

void
URL_Exit(void)
{
   // Iterating by reference lets the NULL reach the array itself; a later URL_Get then skips the
   // value and a repeated URL_Exit frees nothing twice.
   for (char *&value : paramValues) {
      free(value);
      value = NULL;
   }
}

/*
 * Information-page URLs.
 */
#include <cstdlib>

#include "url.h"
#include "vmUrl.h"

// Turns the C string from URL_Get into a QUrl and frees it.
QUrl
VMUrl_URLWithID(unsigned id)
{
   char *text = URL_Get(id, FALSE);
   if (text == nullptr) {
      return QUrl();
   }
   QUrl url(QString::fromUtf8(text));
   free(text);
   return url;
}

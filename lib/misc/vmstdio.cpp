/*
 * Whole lines of any length from a stream.
 *
 * fgets gives no byte count, so the free part of the buffer is filled with 0xFF first:
 * the last NUL in it is the one fgets wrote, which also counts NUL bytes inside the line.
 */

#include "vmstdio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "checks.h"

int
StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *length)
{
   ASSERT(stream != NULL);
   ASSERT(line != NULL);
   *line = NULL;
   if (length != NULL) {
      *length = 0;
   }

   size_t allocated = 1024;
   char *buf = (char *)malloc(allocated);
   if (buf == NULL) {
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }
   size_t size = 0;
   int result = STDIO_READ_ERROR;
   for (;;) {
      if (maxLength != 0 && size > maxLength) {
         errno = E2BIG;
         break;
      }
      size_t room = MIN(allocated - size, (size_t)INT_MAX);
      memset(buf + size, 0xFF, room);
      errno = 0;
      if (fgets(buf + size, (int)room, stream) == NULL) {
         if (errno != 0 || ferror(stream)) {
            if (errno == 0) {
               errno = EIO;
            }
            break;
         }
         if (size == 0) {
            result = STDIO_READ_EOF;
            break;
         }
         result = STDIO_READ_LINE;
         break;
      }
      char *nul = (char *)memrchr(buf + size, '\0', room);
      ASSERT(nul != NULL);
      size = nul - buf;
      if (size > 0 && buf[size - 1] == '\n') {
         size--;
         if (size > 0 && buf[size - 1] == '\r') {
            size--;
         }
         result = STDIO_READ_LINE;
         break;
      }
      if (size + 1 < allocated) {
         /* A short read without LF: the stream has ended; the next call sees EOF. */
         continue;
      }
      char *bigger = allocated <= SIZE_MAX / 2 ? (char *)realloc(buf, 2 * allocated) : NULL;
      if (bigger == NULL) {
         errno = ENOMEM;
         break;
      }
      buf = bigger;
      allocated *= 2;
   }

   /* The size check above runs between reads only; a line read in one go is checked here. */
   if (result == STDIO_READ_LINE && maxLength != 0 && size > maxLength) {
      errno = E2BIG;
      result = STDIO_READ_ERROR;
   }
   if (result != STDIO_READ_LINE) {
      free(buf);
      return result;
   }
   char *trimmed = (char *)realloc(buf, size + 1);
   if (trimmed == NULL) {
      free(buf);
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }
   trimmed[size] = '\0';
   *line = trimmed;
   if (length != NULL) {
      *length = size;
   }
   return STDIO_READ_LINE;
}

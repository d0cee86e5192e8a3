/*
 * Bodies of the check macros of checks.h and of the allocate-or-fail calls of util_alloc.h.
 */
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/*
 * __FILE__ arrives as "lib/log/log.cpp" (the build maps the source root away); messages carry
 * the module path without the extension. A compiler launcher that hands the compiler paths
 * relative to the build tree leaves "../../lib/log/log.cpp" instead, so leading "./" and "../"
 * steps are dropped too. A buffer of the path's size is plenty.
 */
struct ModulePath {
   char text[1024];

   explicit ModulePath(const char *file)
   {
      if (file == NULL) {
         file = "(unknown)";
      }
      for (;;) {
         if (strncmp(file, "../", 3) == 0) {
            file += 3;
         } else if (strncmp(file, "./", 2) == 0) {
            file += 2;
         } else {
            break;
         }
      }
      size_t len = strnlen(file, sizeof text - 1);
      memcpy(text, file, len);
      text[len] = '\0';
      char *slash = strrchr(text, '/');
      char *dot = strrchr(slash != NULL ? slash : text, '.');
      if (dot != NULL && dot != text && dot[-1] != '/') {
         *dot = '\0';
      }
   }
};

}  // namespace

void
_AssertPanic(const char *kind, const char *file, int line)
{
   ModulePath path(file);
   Panic("%s %s:%d\n", kind, path.text, line);
}

void
_AssertPanicBug(const char *kind, const char *file, int line, int bug)
{
   ModulePath path(file);
   Panic("%s %s:%d bugNr=%d\n", kind, path.text, line, bug);
}

void
_AssertMemAlloc(const char *file, int line)
{
   ModulePath path(file);
   Panic("MEM_ALLOC %s:%d\n", path.text, line);
}

void
_AssertAllocFailure(const char *file, int line)
{
   ModulePath path(file);
   Panic("Unrecoverable memory allocation failure at %s:%d\n", path.text, line);
}

void
_AssertNotTested(const char *file, int line)
{
   ModulePath path(file);
   Log("NOT_TESTED %s:%d\n", path.text, line);
}

/* A zero-byte request may legitimately answer NULL; only a real request can fail. */
void *
UtilSafeMalloc0(size_t size, const char *file, int line)
{
   void *p = malloc(size);
   if (p == NULL && size != 0) {
      _AssertAllocFailure(file, line);
   }
   return p;
}

void *
UtilSafeCalloc0(size_t count, size_t size, const char *file, int line)
{
   void *p = calloc(count, size);
   if (p == NULL && count != 0 && size != 0) {
      _AssertAllocFailure(file, line);
   }
   return p;
}

void *
UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line)
{
   void *p = realloc(ptr, size);
   if (p == NULL && size != 0) {
      _AssertAllocFailure(file, line);
   }
   return p;
}

char *
UtilSafeStrdup0(const char *s, const char *file, int line)
{
   if (s == NULL) {
      return NULL;
   }
   char *p = strdup(s);
   if (p == NULL) {
      _AssertAllocFailure(file, line);
   }
   return p;
}

char *
UtilSafeStrndup0(const char *s, size_t n, const char *file, int line)
{
   if (s == NULL) {
      return NULL;
   }
   char *p = strndup(s, n);
   if (p == NULL) {
      _AssertAllocFailure(file, line);
   }
   return p;
}

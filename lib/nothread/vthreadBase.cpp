/*
 * The thread-name table. The library runs as if there were one thread: every thread shares
 * the current id, so no per-thread storage is needed and no lock guards the table.
 */
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "checks.h"
#include "vthread.h"

namespace {

constexpr VThreadID kDefaultId = 3;

struct ThreadTable {
   char names[VTHREAD_MAX_THREADS][VTHREAD_MAX_NAME];
   VThreadID current;
};

/* Built at compile time so that the name is there before any constructor runs. */
constinit ThreadTable threadTable = [] {
   ThreadTable t{};
   t.names[kDefaultId][0] = 'a';
   t.names[kDefaultId][1] = 'p';
   t.names[kDefaultId][2] = 'p';
   t.current = kDefaultId;
   return t;
}();

}  // namespace

void
VThread_Init(VThreadID id, const char *name)
{
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS);
   ASSERT(name != NULL);
   char *slot = threadTable.names[id];
   ASSERT(slot[VTHREAD_MAX_NAME - 1] == '\0');

   threadTable.current = id;
   strncpy(slot, name, VTHREAD_MAX_NAME - 1);
   slot[VTHREAD_MAX_NAME - 1] = '\0';
}

VThreadID
VThread_CurID(void)
{
   VThreadID id = threadTable.current;
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS);
   return id;
}

const char *
VThread_CurName(void)
{
   return threadTable.names[VThread_CurID()];
}

void
VThread_ExitProcess(Bool success)
{
   fflush(NULL);
   _exit(success ? 0 : 1);
}

/*
 * Thread names. The library keeps no per-thread state: one process-wide current id names
 * every thread, and at start it is 3 with the name "app". No lock guards the table.
 */
#pragma once

#include "basicTypes.h"

typedef int VThreadID;

#define VTHREAD_MAX_THREADS 64
#define VTHREAD_MAX_NAME    32   /* bytes of a slot, the terminating NUL included */

/*
 * Makes id (0 to 63) the current id and names its slot with at most 31 characters of name.
 * A NULL name, an id outside the table or a slot whose last byte is not NUL is fatal.
 */
void VThread_Init(VThreadID id, const char *name);

/* The current id; fatal when it lies outside the table. */
VThreadID VThread_CurID(void);

/* The name of the current id's slot; owned by the table, not a copy. */
const char *VThread_CurName(void);

/*
 * Ends the process with status 0 (success) or 1. Standard streams are flushed, but no
 * exit handler or static destructor runs, since other threads may still use those objects.
 */
NORETURN void VThread_ExitProcess(Bool success);

/*
 * The panic settings and the steps of a panic. Panic() itself is declared in checks.h.
 *
 * The settings live for the whole process and take no lock. Core dump on panic, break on
 * panic and the core dump flags are only stored and reported: this build never writes a
 * core file and never stops in a debugger.
 */
#pragma once

#include "basicTypes.h"
#include "checks.h"

/* Reads "coreDumpOnPanic", "panic.loopOnPanic", "panic.breakOnPanic" and "coreDumpFlags". */
void Panic_ReadConfig(void);

/* Whether a panic posts the support message (default TRUE). */
void Panic_SetPostMessage(Bool post);
Bool Panic_GetPostMessage(void);

void Panic_SetCoreDumpOnPanic(Bool coreDump);   /* default TRUE */
Bool Panic_GetCoreDumpOnPanic(void);
int Panic_GetCoreDumpFlags(void);              /* default 0 */

/* TRUE stores 2, FALSE 0; the getter answers TRUE only for a stored value above 1. */
void Panic_SetBreakOnPanic(Bool breakOnPanic);
Bool Panic_GetBreakOnPanic(void);
void Panic_BreakIntoDebugger(void);            /* nothing on this platform */

/*
 * The core file named in the support message. The setter stores a copy (NULL clears it);
 * the getter's answer stays owned by the panic module and is NULL when none is stored.
 */
void Panic_SetCoreFileName(const char *fileName);
const char *Panic_GetCoreFileName(void);

/*
 * With loop on panic ("panic.loopOnPanic") set, writes "Looping pid=%d\n" to standard error
 * and sleeps one second at a time until the flag is cleared (from a debugger). Returns at
 * once otherwise.
 */
void Panic_LoopIfRequested(void);

/*
 * Appends the support texts (unrecoverable error, log file, core file, how to ask for
 * support) to the pending user messages and posts them as one error. Does nothing when
 * posting is switched off. msg is used as text, never as a format.
 */
void Panic_PostSupportMessage(const char *msg);

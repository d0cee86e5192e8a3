/*
 * Seams and internals of the SSL module for its tests.
 */
#pragma once

#include <openssl/ssl.h>

#include "basicTypes.h"

/* The shared context, or NULL before SSL_Init. */
SSL_CTX *SSLGetContext(void);

/*
 * The clock of SSL_Connect's retry limit: now() in milliseconds, pause(ms) between two
 * attempts. NULL restores the monotonic clock and nanosleep.
 */
typedef int64 (*SSLClockFunc)(void);
typedef void (*SSLPauseFunc)(unsigned int milliseconds);
void SSLSetClock(SSLClockFunc now, SSLPauseFunc pause);

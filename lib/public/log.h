/*
 * The process log. Log() writes one printf-style message to the log file; Warning() also
 * copies it to standard error. A message is formatted into 4096 bytes.
 */
#pragma once

#include <cstdarg>

#include "vm_basic_types.h"

void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);
void LogV(const char *fmt, va_list args) PRINTF_DECL(1, 0);
void WarningV(const char *fmt, va_list args) PRINTF_DECL(1, 0);

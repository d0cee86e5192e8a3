/*
 * Addresses of the maker's help pages, by help identifier.
 */
#pragma once

#include "basicTypes.h"

/* Parameters some help pages take, by index for URL_SetAppendParam. */
typedef enum URLAppendParam {
   URL_PARAM_SN = 0,            /* "sn" */
   URL_PARAM_LOGFILE = 1,       /* "logFile" */
   URL_PARAM_CORELOCATION = 2,  /* "coreLocation" */
} URLAppendParam;

/*
 * A new heap string (free()) with the help page's address for id; with append, the stored
 * parameters that page takes are added. NULL for id 0, an unknown id or out of memory.
 */
char *URL_Get(uint32 id, Bool append);

/* Replaces the stored value of a parameter with a copy of value (NULL clears it). */
void URL_SetAppendParam(unsigned int param, const char *value);

/* Frees the stored parameter values. */
void URL_Exit(void);

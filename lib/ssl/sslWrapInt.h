/*
 * Between the forwarders and the loader: the loader walks the table and fills the slots.
 */
#pragma once

#include "basicTypes.h"

typedef struct SSLWrapEntry {
   const char *name;
   void (*setSlot)(void *function); /* stores dlsym's result (NULL when unresolved) */
   void *(*getSlot)(void);
} SSLWrapEntry;

/* The table in resolve order; SSL_WRAP_FUNCTION_COUNT entries. */
extern const SSLWrapEntry SSLWrapTable[];

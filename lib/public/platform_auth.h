/*
 * Authorization rights on Linux.
 *
 * A reference stands for "this process asks for rights". Rights are granted only when the
 * process already runs as the super user (real, effective or saved user id 0); nothing
 * here raises privileges, and the program is never installed set-user-id.
 *
 * The external form is an opaque token of PLATFORM_AUTH_EXTERNAL_SIZE bytes that can be
 * handed to another process; it carries no rights of its own, so a process that takes one
 * in is still judged by its own identity.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

#define PLATFORM_AUTH_EXTERNAL_SIZE 32

typedef struct PlatformAuthRecord *PlatformAuthRef;

typedef struct PlatformAuthExternalForm {
   uint8 bytes[PLATFORM_AUTH_EXTERNAL_SIZE];
} PlatformAuthExternalForm;

/* Results; 0 is success. */
typedef enum PlatformAuthStatus {
   PLATFORM_AUTH_OK = 0,
   PLATFORM_AUTH_DENIED = -60005,         /* the right is not granted */
   PLATFORM_AUTH_INVALID_REF = -60002,    /* NULL reference or a form that is none */
   PLATFORM_AUTH_INTERNAL = -60008,       /* out of memory or no random source */
} PlatformAuthStatus;

/* A new reference in *ref (free with PlatformAuth_Free). */
[[nodiscard]] PlatformAuthStatus PlatformAuth_Create(PlatformAuthRef *ref);
void PlatformAuth_Free(PlatformAuthRef ref);

/* The token of ref. */
[[nodiscard]] PlatformAuthStatus PlatformAuth_MakeExternalForm(PlatformAuthRef ref,
                                                               PlatformAuthExternalForm *out);

/*
 * A new reference from a token made by PlatformAuth_MakeExternalForm (in any process;
 * free with PlatformAuth_Free); PLATFORM_AUTH_INVALID_REF for bytes that are no token.
 */
[[nodiscard]] PlatformAuthStatus PlatformAuth_CreateFromExternalForm(
   const PlatformAuthExternalForm *form, PlatformAuthRef *ref);

/*
 * Asks for one right; prompt (may be NULL) is the text a person would be shown, unused
 * here since nobody is asked. PLATFORM_AUTH_OK when granted, PLATFORM_AUTH_DENIED
 * otherwise, PLATFORM_AUTH_INVALID_REF for a NULL reference or right.
 */
[[nodiscard]] PlatformAuthStatus PlatformAuth_CopyRight(PlatformAuthRef ref, const char *right,
                                                        const char *prompt);

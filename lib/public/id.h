/*
 * The identity of the calling thread and administrator rights.
 *
 * Super-user switching is per thread: code that needs the super user for one system call
 * does
 *
 *    Bool wasSuper = geteuid() == 0;
 *    Id_SetSuperUser(TRUE);
 *    rc = theCall(...); err = errno;
 *    Id_SetSuperUser(wasSuper);
 *    errno = err;
 *
 * In a process that holds no super-user rights (the program is never installed
 * set-user-id) the switch has no effect.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform_auth.h"
#include "basicTypes.h"

/*
 * TRUE: the calling thread takes the process's super-user rights back; FALSE: it works as
 * the real user and group. Nothing happens when the effective user already matches. A
 * failure to release logs "Failed to release super user privileges.\n".
 */
void Id_SetSuperUser(Bool on);

/* Not available on this platform: warn and answer -1. */
int Id_SetGid(gid_t egid);
int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid);
int Id_SetREUid(uid_t uid, uid_t euid);

/* The process's authorization reference, made on first use; owned here, never freed. */
PlatformAuthRef Id_AuthGet(void);

/* A heap copy (caller frees) of the reference's external form; *size becomes its length
 * (PLATFORM_AUTH_EXTERNAL_SIZE). NULL on failure (warned). */
void *Id_AuthGetExternal(size_t *size);

/*
 * Installs the process's reference from an external form of PLATFORM_AUTH_EXTERNAL_SIZE
 * bytes. FALSE (warned) for a NULL form, a wrong size or a form that is not one. Fatal
 * when a reference is already installed.
 */
Bool Id_AuthSet(const void *externalForm, size_t size);

/*
 * TRUE when the named right (e.g. "system.privilege.admin") is granted. Rights are
 * granted only to a process that can become the super user (its real, effective or saved
 * user is 0), so that Id_SetSuperUser(TRUE) gives the rights asked for; prompt may be
 * NULL.
 */
Bool Id_AuthCheck(const char *right, const char *prompt);

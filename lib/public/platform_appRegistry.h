/*
 * The application registry on Linux: finds an installed application bundle by its
 * CFBundleIdentifier and opens documents with it.
 *
 * Applications are the bundles (platform_bundle.h) directly inside the applications
 * folders, searched in order:
 *    $OMBREL_APPLICATIONS_PATH when set and not empty (folders separated by ':'), else
 *    <home>/Applications, then /usr/local/share/torvan/Applications.
 * Entries of one folder are searched in name order; identifiers compare without case.
 */
#pragma once

#include <sys/types.h>

#include "basicTypes.h"

#define PLATFORM_APP_REGISTRY_PATH_ENV "OMBREL_APPLICATIONS_PATH"
#define PLATFORM_APP_REGISTRY_MACHINE_DIR "/usr/local/share/torvan/Applications"

/* The path of the first bundle with that identifier (free()), or NULL. */
char *PlatformAppRegistry_FindBundle(const char *identifier);

/*
 * Starts the bundle's executable (CFBundleExecutable) with documentPath as its one
 * argument, directly (no shell), with this process's environment. FALSE with errno set when
 * the bundle has no executable or it cannot be started. The child is not waited for; when
 * child is not NULL it receives its pid, so the caller may reap it.
 */
[[nodiscard]] Bool PlatformAppRegistry_OpenDocument(const char *bundlePath,
                                                    const char *documentPath, pid_t *child);

/*
 * The descriptor kinds other than text (the open and write entries are declared in
 * descriptor.h; Descriptor_Open and Descriptor_Write call them by kind):
 *  - kind 1, legacy text descriptors: DRIVETYPE (plain disk of flat files) or DEVICE (raw
 *    device) lines; read here, and rewritten by moving the two "#vm|" version lines;
 *  - kind 2, legacy copy-on-write disks: the members' headers carry the description;
 *    kinds 3 to 5, legacy server-file-system disks; writing pushes the description back
 *    into the extent headers;
 *  - kinds 8 to 11, disks without a descriptor (Virtual PC dynamic and fixed, network block
 *    device, block list): a one-extent descriptor is made up at open and never written.
 * Encrypted descriptors (kind 7) are not here.
 *
 * A made-up descriptor names exactly the file it was made for: a path holding a double
 * quote, CR or LF (which would make its quoted extent name another file) is refused with
 * INVAL before anything is opened.
 *
 * Log lines start with "DISKLIB-DSCPTR: ". Failures close every extent opened so far.
 */
#pragma once

#include "basicTypes.h"
#include "descriptor.h"

/* Longest line of a legacy text descriptor and of a legacy extent file name. */
#define DESCRIPTOR_LEGACY_MAX_LINE 1024
#define DESCRIPTOR_LEGACY_MAX_NAME 1024
/* A legacy text is judged by its first 22 lines. */
#define DESCRIPTOR_LEGACY_PROBE_LINES 22
/* At most this many extents in a plain-disk legacy text. */
#define DESCRIPTOR_LEGACY_MAX_EXTENTS 10000

/*
 * Splits one legacy extent line: permission word, then with wantName a file name (quoted
 * when it holds blanks, at most 1024 characters) into *fileName (new, the caller's), then
 * two decimal numbers. FALSE (logged "Failed to parse descriptor line in legacy ...",
 * nothing returned) with the reasons "Perm Line Error", "FileName error", "MaxPath error",
 * "FirstSecond error". *permission is a new copy of the permission word.
 */
Bool DescriptorParseLegacyExtentLine(const char *line, Bool wantName, char **permission,
                                     char **fileName, int64 *first, int64 *second);

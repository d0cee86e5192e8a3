/*
 * A call of the I/O manager for the disk library alone, kept out of the public header: the
 * open file behind a handle.
 */
#pragma once

#include "aioMgr.h"

/*
 * The descriptor of the file a handle of a built-in back end has open, for queries that
 * neither read nor write (where the file's holes lie): the file open, whatever its path
 * names now. The handle keeps it; every transfer sets the position it needs, so a query may
 * move it. -1 for other back ends.
 */
int AIOMgr_FileDescriptor(AIOMgrHandle *handle);

/*
 * Network block device extents: present as a name rule, an operations table and error
 * texts. The client is absent on this product, so every open fails with the NBD error
 * NBD_ERR_NOT_IMPLEMENTED and nothing stays allocated.
 */
#pragma once

#include "extentOps.h"

typedef uint32 NbdError;
enum {
   NBD_ERR_SUCCESS = 0,
   NBD_ERR_GENERIC = 1,
   NBD_ERR_INVALID_INPUT = 2,
   NBD_ERR_INSUFFICIENT_RESOURCES = 3,
   NBD_ERR_SYSTEM_CALL = 4,
   NBD_ERR_MALFORMED_NAME = 5,
   NBD_ERR_HANDSHAKE = 6,
   NBD_ERR_SOCKET_CREATION = 7,
   NBD_ERR_HOSTNAME_LOOKUP = 8,
   NBD_ERR_NETWORK_CONNECT = 9,
   NBD_ERR_SOCKET_IO = 10,
   NBD_ERR_DEVICE_SERVER = 11,
   NBD_ERR_LOST_CONNECTION = 12,
   NBD_ERR_HASHFILE_VOLUME = 13,
   NBD_ERR_HASHFILE_CREATION = 14,
   NBD_ERR_HASHFILE_INIT = 15,
   NBD_ERR_HASHFILE_IO = 16,
   NBD_ERR_WRITE_FAILED = 17,
   NBD_ERR_NOT_IMPLEMENTED = 18,
   NBD_ERR_DISKLIB = 19,
   NBD_ERR_NUM_CODES = 20,
};

/* The "nbd" table. */
extern const ExtentOps NbdExtentOps;

/* TRUE when name holds an "@" with a ":" somewhere after it. */
Bool Nbd_IsNbdName(const char *name);
/* The text of Nbd_ErrorMsgId (extentOps.h) after its message identifier. Static. */
const char *Nbd_ErrorText(NbdError code);

/* Open: fails with DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED); *extent
 * stays NULL. A data key, start or length (hand-written lines only) is refused with INVAL. */
DiskLibError NbdExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                            const char *baseDirectory, uint32 privSize, uint64 startSector,
                            uint64 numSectors, struct CryptoSector *dataKey,
                            DiskLibObject **extent);

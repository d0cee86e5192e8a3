/*
 * Internal calls of the UUID module, shared with the advisory locks.
 */
#pragma once

#include "uuid.h"
#include "basicTypes.h"

#define UUID_SIZE 16

/* Where the system keeps its machine ID: the first file, else the second. */
#define UUID_MACHINE_ID_PATH "/etc/machine-id"
#define UUID_DBUS_MACHINE_ID_PATH "/var/lib/dbus/machine-id"

/* What the kind marks of a digest say about the UUID made from it. */
enum UUIDStampType {
   UUID_STAMP_LOCATION = 1,
   UUID_STAMP_RANDOM = 2,
   UUID_STAMP_TAGGED = 3,
};

/*
 * The host UUID text for a scheme (0..2), in one process-wide buffer that the next call
 * overwrites: from the first usable machine-ID file of the NULL-terminated list
 * machineIDFiles (NULL: UUID_MACHINE_ID_PATH, then UUID_DBUS_MACHINE_ID_PATH), else the
 * fallback of the scheme. Every user of the host computes the same.
 */
const char *UUIDComputeHostUUIDFrom(int scheme, const char *const *machineIDFiles);
const char *UUIDComputeHostUUID(int scheme);

/*
 * The host UUID of a system machine ID (heap spaced text; NULL when the hash fails): the
 * first 16 bytes of HMAC-SHA-256 of its 16 bytes under this program's key, so the machine
 * ID itself is never shown.
 */
char *UUIDFromSystemMachineID(const uint8 machineID[UUID_SIZE]);

/*
 * The host UUID of a host without a machine ID (heap spaced text): SHA-1 over the
 * 8-byte hardware ID when it is not 0, else over the 4-byte host-name hash (both
 * little-endian), with the random kind mark.
 */
char *UUIDFromMachineID(uint32 hostNameHash, uint64 hardwareId);

/* SHA-1 over the host UUID, the time of day and 16 random bytes; buffer >= 20 bytes. */
Bool UUIDRandomDigest(uint8 *buffer, size_t size);

/* Writes the kind marks into a digest; any other kind is fatal. */
void UUIDStamp(uint8 *digest, UUIDStampType kind, uint8 tag);

Bool UUIDParseBytes(uint8 bytes[UUID_SIZE], const char *text);
char *UUIDFormatBytes(const uint8 bytes[UUID_SIZE]);  /* spaced text, heap */
char *UUIDFormatHostId(unsigned long id);              /* "%08lx", heap */

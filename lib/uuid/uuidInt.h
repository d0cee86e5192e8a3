/*
 * Internal calls of the UUID module, shared with the advisory locks.
 */
#pragma once

#include "uuid.h"
#include "basicTypes.h"

#define UUID_SIZE 16

/* Where the firmware's SMBIOS structure table is published. */
#define UUID_DMI_TABLE_PATH "/sys/firmware/dmi/tables/DMI"

/* What the kind marks of a digest say about the UUID made from it. */
enum UUIDStampType {
   UUID_STAMP_LOCATION = 1,
   UUID_STAMP_RANDOM = 2,
   UUID_STAMP_TAGGED = 3,
};

/*
 * The host UUID text for a scheme (0..2), in one process-wide buffer that the next call
 * overwrites. tablePath is the SMBIOS table to read (NULL: UUID_DMI_TABLE_PATH).
 */
const char *UUIDComputeHostUUIDFrom(int scheme, const char *tablePath);
const char *UUIDComputeHostUUID(int scheme);

/*
 * The host UUID of a host whose firmware gives none (heap spaced text): SHA-1 over the
 * 8-byte hardware ID when it is not 0, else over the 4-byte host-name hash (both
 * little-endian), with the random kind mark.
 */
char *UUIDFromMachineID(uint32 hostNameHash, uint64 hardwareId);

/*
 * Walks an SMBIOS structure table (at most maxStructures structures, never past len) and
 * answers the last usable system-information UUID: FALSE when none is found or every
 * candidate has 16 equal bytes.
 */
Bool UUIDFindSmbiosUUID(const uint8 *table, size_t len, uint32 maxStructures,
                        uint8 uuid[UUID_SIZE]);

/* SHA-1 over the host UUID, the time of day and 16 random bytes; buffer >= 20 bytes. */
Bool UUIDRandomDigest(uint8 *buffer, size_t size);

/* Writes the kind marks into a digest; any other kind is fatal. */
void UUIDStamp(uint8 *digest, UUIDStampType kind, uint8 tag);

Bool UUIDParseBytes(uint8 bytes[UUID_SIZE], const char *text);
char *UUIDFormatBytes(const uint8 bytes[UUID_SIZE]);  /* spaced text, heap */
char *UUIDFormatHostId(unsigned long id);              /* "%08lx", heap */

/*
 * UUIDs and machine identity. UUIDs are 16 bytes; every UUID this module creates is given
 * as spaced text ("%02x %02x ... %02x-%02x ... %02x", a dash between bytes 8 and 9), a
 * heap string the caller frees. The host UUID is a keyed hash of the system's machine ID
 * (/etc/machine-id, else /var/lib/dbus/machine-id), which every user may read, so every
 * process of the host computes the same; without one it comes from this host's hardware ID.
 *
 * The machine-ID cache and the host-UUID buffer are process-wide and unguarded: compute
 * the host UUID from one thread at a time.
 */
#pragma once

#include "basicTypes.h"

#define UUID_MAXLEN 48

/* The scheme-2 host UUID as a heap spaced text. */
[[nodiscard]] char *UUID_GetHostUUID(void);

/*
 * A location UUID of path on this host (spaced text, heap). Schemes 1 and 2 make the path
 * canonical first, scheme 0 hashes it unchanged; a scheme above 2 gives NULL (warned).
 */
[[nodiscard]] char *UUID_Create(const char *path, int scheme);

/* A random UUID, or one carrying tag in its second byte; NULL without random bytes. */
[[nodiscard]] char *UUID_CreateRandom(void);
[[nodiscard]] char *UUID_CreateTagged(uint8 tag);

/* TRUE when the 16 bytes are a tagged UUID carrying tag. */
Bool UUID_HasTag(const uint8 *bytes, uint8 tag);

/*
 * Writes the canonical 8-4-4-4-12 form of a spaced text into buf (cut to size as a
 * bounded print) and answers buf, or NULL when the text does not parse.
 */
char *UUID_ToCanonical(const char *spacedText, char *buf, size_t size);

/*
 * The 32-bit djb2 hash of the host name and the 8-byte hardware ID (the 6-byte link-level
 * address of the first built-in network interface, then two zero bytes; 0 when the host
 * has none: see machineID.cpp for which interfaces count). Computed on the first call,
 * cached for the process. Both outputs required.
 */
void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareId);

/* Fills buffer with size bytes from "/dev/urandom"; FALSE (logged) when that fails. */
[[nodiscard]] Bool Random_Crypto(size_t size, void *buffer);

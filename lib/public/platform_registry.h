/*
 * A device registry on Linux, built from /sys/class/block and the sysfs device tree.
 *
 * Every block device (whole disk or partition) is an entry of class "IOMedia" with the
 * properties
 *    "BSD Name"      string   kernel name, e.g. "sda1"
 *    "Whole"         boolean  TRUE for a whole disk
 *    "Leaf"          boolean  TRUE when no partition lies inside it
 *    "BSD Unit"      number   the kernel's minor number of the whole disk
 *    "Partition ID"  number   the partition number (partitions only)
 *    "Size"          number   bytes (SINT64; the others are SINT32)
 *    "IOObjectClass" string   "IOMedia" (the devices above carry "IOService")
 * Its parents are, in order, the whole disk (for a partition), then the sysfs devices
 * above the disk; a device on a bus that the kernel names carries the string property
 * "Physical Interconnect" ("USB", "SATA", "ATA", "SCSI", "PCI-Express", "Virtual", ...).
 *
 * Entries, iterators and match records are reference-free handles: each one handed out
 * is released by its own release call. The root of the sysfs tree can be moved for tests
 * with $OMBREL_SYSFS_ROOT (default "/sys").
 */
#pragma once

#include "basicTypes.h"

typedef struct PlatformRegistryEntry PlatformRegistryEntry;
typedef struct PlatformRegistryIterator PlatformRegistryIterator;
typedef struct PlatformRegistryMatch PlatformRegistryMatch;

typedef enum PlatformRegistryNumberType {
   PLATFORM_REGISTRY_SINT32 = 3,
   PLATFORM_REGISTRY_SINT64 = 4,
} PlatformRegistryNumberType;

typedef enum PlatformRegistryKind {
   PLATFORM_REGISTRY_STRING = 0,
   PLATFORM_REGISTRY_NUMBER = 1,
   PLATFORM_REGISTRY_BOOLEAN = 2,
} PlatformRegistryKind;

/* A property value; a string is owned by the entry it was read from. */
typedef struct PlatformRegistryValue {
   PlatformRegistryKind kind;
   const char *string;
   PlatformRegistryNumberType numberType;
   int64 number;
   Bool boolean;
} PlatformRegistryValue;

/* Match records: every property added must be present with an equal value. */
PlatformRegistryMatch *PlatformRegistry_NewMatch(void);
void PlatformRegistry_MatchAdd(PlatformRegistryMatch *match, const char *name,
                               const PlatformRegistryValue *value);
void PlatformRegistry_ReleaseMatch(PlatformRegistryMatch *match);

/* The entries that fit match, in kernel-name order; match is consumed in every case.
 * NULL (errno set) when the registry cannot be read. */
PlatformRegistryIterator *PlatformRegistry_FindMatching(PlatformRegistryMatch *match);
/* The next entry (release it), or NULL at the end. */
PlatformRegistryEntry *PlatformRegistry_Next(PlatformRegistryIterator *it);
void PlatformRegistry_ReleaseIterator(PlatformRegistryIterator *it);

/* FALSE when the entry lacks the property; *value stays valid while entry lives. */
Bool PlatformRegistry_GetProperty(const PlatformRegistryEntry *entry, const char *name,
                                  PlatformRegistryValue *value);

/* The entries directly below entry (a whole disk's partitions in kernel-name order);
 * an empty iterator for others. */
PlatformRegistryIterator *PlatformRegistry_Children(const PlatformRegistryEntry *entry);

/* The entry's parent (release it), or NULL at the top. */
PlatformRegistryEntry *PlatformRegistry_Parent(const PlatformRegistryEntry *entry);
void PlatformRegistry_ReleaseEntry(PlatformRegistryEntry *entry);

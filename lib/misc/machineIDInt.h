/*
 * Internal calls of the machine ID: the host-name hash and the choice of the interface
 * whose link-level address is the hardware ID. Not for use outside lib/misc, lib/uuid,
 * lib/file and their tests.
 */
#pragma once

#include <string>
#include <vector>

#include "basicTypes.h"

/* The host-name hash of the machine ID (djb2 over the name's bytes; "" gives 5381). */
uint32 MachineIDHostNameHash(const char *name);

/* One network interface as the hardware-ID choice sees it. */
struct MachineIDInterface {
   std::string name;
   unsigned index = 0;          /* the kernel's interface index */
   unsigned flags = 0;          /* IFF_* flags */
   std::vector<uint8> address;  /* the link-level address, as long as the kernel gives it */
   Bool hasDevice = FALSE;      /* backed by a bus device (not made by software) */
   Bool permanentAddress = FALSE; /* the address the device was made with */
};

/*
 * The hardware ID of a list of interfaces: the 6-byte address of the first qualifying
 * interface, byte 0 in the low byte, the top two bytes zero; 0 when none qualifies.
 * Qualifying: not loopback, a 6-byte address that is not all zero, backed by a device.
 * Order: interfaces with their permanent address first, then by address (bytes in order),
 * then by name, so the answer depends neither on the order of the list nor on the names and
 * interface indexes (both follow the order in which the kernel found the devices).
 */
uint64 MachineIDChooseHardwareID(const std::vector<MachineIDInterface> &interfaces);

/*
 * The interfaces of this host: getifaddrs for names, indexes, flags and addresses, and
 * sysNetRoot (NULL: "/sys/class/net") for "<name>/device" and "<name>/addr_assign_type".
 * FALSE with errno when the interfaces cannot be listed.
 */
Bool MachineIDListInterfaces(const char *sysNetRoot, std::vector<MachineIDInterface> *out);

/*
 * The machine ID: a hash of the host name and the hardware address of the first built-in
 * network interface. On a host without a system machine ID the host UUID made from it names
 * this host in lock files, so it must be both stable across restarts of this host and
 * different from other hosts.
 *
 * Which interface is "built in" on Linux (names say nothing here: eth0, enp3s0, wlan0 and
 * eno1 are all usual):
 *  1. Loopback, addresses other than 6 bytes and the all-zero address never count.
 *  2. Only interfaces backed by a device ("<name>/device" in sysfs: PCI, USB, a virtual
 *     machine's virtio or emulated card) count. Interfaces that software makes (bridges,
 *     veth pairs, tun/tap, bonds, VLANs, container networks) are left out, not merely put
 *     last: their addresses are random at creation or copied from a device that already
 *     counts. An identity that changes at a restart is worse than none, because the
 *     member files that this host's dead processes left behind would then look like
 *     another host's and never be cleaned up; without any device the hardware ID is 0 and
 *     the host name alone identifies the host.
 *  3. Devices that still carry the address they were made with (addr_assign_type 0) come
 *     before devices whose address was set or randomised since, so a changed address on
 *     one card does not move the identity while another card keeps its own.
 *  4. Then the address itself, and the name only between equal addresses. A device's own
 *     address travels with the card, so the choice depends neither on the order of the
 *     list nor on the order in which the kernel found the devices. Names do not: eth0,
 *     eth1 and the interface index are handed out in probe order, which may change from
 *     one start to the next when several cards are probed in parallel.
 */

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hostinfo.h"
#include "log.h"
#include "machineIDInt.h"
#include "uuid.h"
#include "checks.h"

namespace {

/* Computed on the first call; unguarded like the rest of the host identity. */
Bool gComputed = FALSE;
uint32 gHostNameHash = 0;
uint64 gHardwareId = 0;

const size_t kLinkAddressBytes = 6;
const char kSysNetRoot[] = "/sys/class/net";

/* addr_assign_type 0 (NET_ADDR_PERM): the address the device was made with. */
Bool
HasPermanentAddress(const std::string &dir)
{
   std::ifstream in(dir + "/addr_assign_type");
   int type = -1;
   return (in >> type) && type == 0;
}

Bool
Qualifies(const MachineIDInterface &ifc)
{
   if ((ifc.flags & IFF_LOOPBACK) != 0 || !ifc.hasDevice ||
       ifc.address.size() != kLinkAddressBytes) {
      return FALSE;
   }
   return std::any_of(ifc.address.begin(), ifc.address.end(), [](uint8 b) { return b != 0; });
}

/* TRUE when a is the better choice of the two. */
Bool
Precedes(const MachineIDInterface &a, const MachineIDInterface &b)
{
   if (a.permanentAddress != b.permanentAddress) {
      return a.permanentAddress;
   }
   if (a.address != b.address) {
      return a.address < b.address;
   }
   return a.name < b.name;
}

/* The hardware ID of this host's interfaces; FALSE with errno when they cannot be listed. */
Bool
ObtainHardwareID(uint64 *hardwareId)
{
   std::vector<MachineIDInterface> interfaces;
   if (!MachineIDListInterfaces(NULL, &interfaces)) {
      int err = errno;
      Warning("%s getifaddrs failure: %s.\n", "ObtainHardwareID", strerror(err));
      errno = err;
      return FALSE;
   }
   *hardwareId = MachineIDChooseHardwareID(interfaces);
   return TRUE;
}

}  // namespace

uint64
MachineIDChooseHardwareID(const std::vector<MachineIDInterface> &interfaces)
{
   const MachineIDInterface *best = NULL;
   for (const MachineIDInterface &ifc : interfaces) {
      if (Qualifies(ifc) && (best == NULL || Precedes(ifc, *best))) {
         best = &ifc;
      }
   }
   uint64 id = 0;
   if (best != NULL) {
      for (size_t k = 0; k < kLinkAddressBytes; k++) {
         id |= (uint64)best->address[k] << (8 * k);
      }
   }
   return id;
}

Bool
MachineIDListInterfaces(const char *sysNetRoot, std::vector<MachineIDInterface> *out)
{
   ASSERT(out != NULL);
   out->clear();
   struct ifaddrs *list = NULL;
   if (getifaddrs(&list) != 0) {
      return FALSE;
   }
   const std::string root = sysNetRoot != NULL ? sysNetRoot : kSysNetRoot;
   for (struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
      /* One AF_PACKET entry per interface carries its link-level address. */
      if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_PACKET ||
          ifa->ifa_name == NULL) {
         continue;
      }
      const struct sockaddr_ll *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
      MachineIDInterface ifc;
      ifc.name = ifa->ifa_name;
      ifc.index = (unsigned)ll->sll_ifindex;
      ifc.flags = ifa->ifa_flags;
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      ifc.address.assign(ll->sll_addr, ll->sll_addr + len);
      /* Interface names never hold "/" and are never "." or "..": a plain sysfs entry. */
      std::string dir = root + "/" + ifc.name;
      struct stat st;
      ifc.hasDevice = stat((dir + "/device").c_str(), &st) == 0;
      ifc.permanentAddress = HasPermanentAddress(dir);
      out->push_back(std::move(ifc));
   }
   freeifaddrs(list);
   return TRUE;
}

uint32
MachineIDHostNameHash(const char *name)
{
   uint32 hash = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      hash = hash * 33 + *p;
   }
   return hash;
}

void
Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareId)
{
   ASSERT(hostNameHash != NULL);
   ASSERT(hardwareId != NULL);

   if (!gComputed) {
      char *host = Hostinfo_HostName();
      if (host == NULL) {
         Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
         gHostNameHash = 0;
      } else {
         gHostNameHash = MachineIDHostNameHash(host);
         free(host);
      }
      uint64 id = 0;
      if (!ObtainHardwareID(&id)) {
         if (errno != 0) {
            Warning("%s ObtainHardwareID failure (%s); providing default.\n",
                    "Hostinfo_MachineID", strerror(errno));
         }
         id = 0;
      }
      gHardwareId = id;
      gComputed = TRUE;
   }
   *hostNameHash = gHostNameHash;
   *hardwareId = gHardwareId;
}

/*
 * The machine ID: a hash of the host name and the hardware address of the first built-in
 * network interface. It names this host in lock files of hosts without a firmware UUID.
 */

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

const unsigned kBuiltInInterfaces = 8;
const size_t kLinkAddressBytes = 6;

/* The first of en0..en7 with a link-level address, as 6 bytes then two zero bytes. */
Bool
ObtainHardwareID(uint64 *hardwareId)
{
   struct ifaddrs *list = NULL;
   if (getifaddrs(&list) != 0) {
      Warning("%s getifaddrs failure: %s.\n", "ObtainHardwareID", strerror(errno));
      return FALSE;
   }
   *hardwareId = 0;
   for (unsigned i = 0; i < kBuiltInInterfaces; i++) {
      char name[IFNAMSIZ];
      snprintf(name, sizeof name, "en%u", i);
      for (struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
         if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_PACKET ||
             strcmp(ifa->ifa_name, name) != 0) {
            continue;
         }
         const struct sockaddr_ll *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
         if (ll->sll_halen < kLinkAddressBytes) {
            continue;
         }
         uint64 id = 0;
         for (size_t k = 0; k < kLinkAddressBytes; k++) {
            id |= (uint64)ll->sll_addr[k] << (8 * k);
         }
         *hardwareId = id;
         freeifaddrs(list);
         return TRUE;
      }
   }
   freeifaddrs(list);
   return TRUE;
}

}  // namespace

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

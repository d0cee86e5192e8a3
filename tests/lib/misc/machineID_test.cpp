/*
 * The hardware ID: which network interface names this host, over tables of interface
 * lists, and the listing of this host's interfaces with a sysfs folder made by the test.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "misc/machineIDInt.h"
#include "support/scratchFolder.h"
#include "uuid.h"

namespace {

// Builds one record for the tables. The defaults describe a device-backed card with a permanent
// address that is up, so a case spells out only what differs: FALSE for hasDevice makes a software
// interface, a second FALSE makes the address a set one.
MachineIDInterface
Interface(const char *name, unsigned index, std::vector<uint8> address, Bool hasDevice = TRUE,
          Bool permanent = TRUE, unsigned flags = IFF_UP | IFF_BROADCAST)
{
   MachineIDInterface ifc;
   ifc.name = name;
   ifc.index = index;
   ifc.flags = flags;
   ifc.address = std::move(address);
   ifc.hasDevice = hasDevice;
   ifc.permanentAddress = permanent;
   return ifc;
}

// Card 1 sorts before card 2 by its first byte, 0x02 against 0x52, so a list with both as equal
// candidates must give kCard1ID.
const std::vector<uint8> kCard1 = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};
const std::vector<uint8> kCard2 = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// Byte k of the address lands at bit 8 * k: 02 fc 00 00 00 01 puts 0x02 at the bottom, 0xfc at bit
// 8 and 0x01 at bit 40.
const uint64 kCard1ID = 0x01000000fc02ull;  /* byte 0 lowest, two zero bytes on top */
const uint64 kCard2ID = 0x563412005452ull;

TEST(MachineIDChoice, FirstBuiltInInterfaceInAStableOrder)
{
   const std::vector<uint8> zero(6, 0);
   // This address and both cards have the locally administered bit (0x02 of the first byte) set,
   // so the expected results rest on the record's own fields and not on that bit.
   const std::vector<uint8> random = {0xe2, 0xc6, 0x42, 0x8a, 0x6e, 0x7b};
   const std::vector<uint8> longAddress(20, 0x11);  /* e.g. an InfiniBand port */
   const struct {
      const char *what;
      std::vector<MachineIDInterface> list;
      // 0 stands for "no interface qualifies".
      uint64 want;
   } cases[] = {
      {"no interfaces", {}, 0},
      {"loopback only", {Interface("lo", 1, zero, FALSE, TRUE, IFF_UP | IFF_LOOPBACK)}, 0},
      {"one card", {Interface("lo", 1, zero, FALSE), Interface("eth0", 2, kCard1)}, kCard1ID},
      {"loopback flag wins over a non-zero address",
       {Interface("lo", 1, kCard2, TRUE, TRUE, IFF_LOOPBACK), Interface("eth0", 2, kCard1)},
       kCard1ID},
      {"all-zero address skipped", {Interface("eth0", 2, zero), Interface("eth1", 3, kCard2)},
       kCard2ID},
      {"address not of 6 bytes skipped",
       {Interface("ib0", 2, longAddress), Interface("eth0", 3, kCard2),
        Interface("short", 1, {0x01, 0x02, 0x03})},
       kCard2ID},
      {"software interfaces never count, wherever they stand",
       {Interface("docker0", 2, random, FALSE, FALSE), Interface("veth1a2b", 3, random, FALSE),
        Interface("br0", 4, kCard2, FALSE, FALSE), Interface("enp3s0", 5, kCard1)},
       kCard1ID},
      {"software interfaces only", {Interface("tap0", 2, random, FALSE, FALSE),
                                    Interface("ifb0", 3, random, FALSE, FALSE)}, 0},
      /* The kernel may find two cards in either order from one start to the next, and
         names and indexes follow that order: the address decides. */
      {"by address, whatever the probe order",
       {Interface("eth1", 3, kCard2), Interface("eth0", 7, kCard1)}, kCard1ID},
      {"by address, whatever the probe order, the other way",
       {Interface("eth1", 7, kCard2), Interface("eth0", 3, kCard1)}, kCard1ID},
      {"by address when the names are swapped",
       {Interface("eth0", 2, kCard2), Interface("eth1", 3, kCard1)}, kCard1ID},
      {"permanent address before a set one",
       {Interface("wlan0", 2, random, TRUE, FALSE), Interface("eth0", 5, kCard2)}, kCard2ID},
      {"a set address still counts without a permanent one",
       {Interface("wlan0", 2, kCard1, TRUE, FALSE), Interface("tun0", 1, kCard2, FALSE)},
       kCard1ID},
      {"equal indexes: by address", {Interface("eth0", 2, kCard2), Interface("eth1", 2, kCard1)},
       kCard1ID},
      {"equal addresses: by name", {Interface("eth1", 2, kCard2), Interface("eth0", 3, kCard2)},
       kCard2ID},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(MachineIDChooseHardwareID(c.list), c.want);
      // The same records from back to front must give the same ID, which shows that the choice
      // does not hang on the position in the list.
      std::vector<MachineIDInterface> reversed(c.list.rbegin(), c.list.rend());
      EXPECT_EQ(MachineIDChooseHardwareID(reversed), c.want) << "reversed list";
   }
}

// Lists this host's interfaces twice against the same scratch folder. Names, flags and addresses
// come from the host, while the device and address-kind answers come from the folder: empty the
// first time, filled the second.
TEST(MachineIDChoice, ListingReadsTheDeviceAndAddressKind)
{
   ombrel_test::ScratchFolder sys("machineIDSys");
   std::vector<MachineIDInterface> bare;
   // With an empty folder there is neither a "device" entry nor an addr_assign_type file for an
   // interface, so both flags must read FALSE.
   ASSERT_TRUE(MachineIDListInterfaces(sys.Path().c_str(), &bare));
   ASSERT_FALSE(bare.empty()) << "no interface at all, not even loopback";
   for (const MachineIDInterface &ifc : bare) {
      SCOPED_TRACE(ifc.name);
      EXPECT_EQ(ifc.index, if_nametoindex(ifc.name.c_str()));
      EXPECT_FALSE(ifc.hasDevice);
      EXPECT_FALSE(ifc.permanentAddress);
   }
   // Without a device behind it even a real card is passed over, so the ID is 0 on every host.
   EXPECT_EQ(MachineIDChooseHardwareID(bare), 0u);

   /* Every interface a device with its permanent address: the lowest address that qualifies. */
   for (const MachineIDInterface &ifc : bare) {
      std::string dir = sys / ifc.name;
      // mkdir fails on a folder that exists, so this also requires that the listing names no
      // interface twice.
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir + "/device").c_str(), 0755), 0);
      // The unnamed stream is closed at the end of the statement, so the 0 is on file before the
      // second listing reads it.
      std::ofstream(dir + "/addr_assign_type") << "0\n";
   }
   std::vector<MachineIDInterface> devices;
   ASSERT_TRUE(MachineIDListInterfaces(sys.Path().c_str(), &devices));
   // The loop below pairs both listings by index, so it needs equal sizes and the same order. An
   // interface that comes or goes between the two calls fails the test.
   ASSERT_EQ(devices.size(), bare.size());
   uint64 want = 0;
   const std::vector<uint8> *wantAddress = nullptr;
   for (size_t i = 0; i < devices.size(); i++) {
      const MachineIDInterface &ifc = devices[i];
      EXPECT_TRUE(ifc.hasDevice);
      EXPECT_TRUE(ifc.permanentAddress);
      EXPECT_EQ(ifc.address, bare[i].address);
      // The conditions under which an address can give an ID once each interface has a device: not
      // loopback, exactly 6 bytes, not all zero.
      Bool usable = (ifc.flags & IFF_LOOPBACK) == 0 && ifc.address.size() == 6 &&
                    std::any_of(ifc.address.begin(), ifc.address.end(),
                                [](uint8 b) { return b != 0; });
      // All entries are permanent here, so the lowest address alone decides. The pointer stays
      // valid because devices is not changed during the loop.
      if (usable && (wantAddress == nullptr || ifc.address < *wantAddress)) {
         wantAddress = &ifc.address;
         // The bytes are OR-ed in, so the ID of an earlier candidate must be cleared first.
         want = 0;
         for (int k = 0; k < 6; k++) {
            want |= (uint64)ifc.address[k] << (8 * k);
         }
      }
   }
   EXPECT_EQ(MachineIDChooseHardwareID(devices), want);
}

/*
 * The hardware ID of this host against what sysfs says of its interfaces, read apart from
 * the interface listing: the lowest address of the device-backed cards, cards with their
 * permanent address first; 0 when there is none.
 */
TEST(MachineIDChoice, ThisHostUsesItsLowestCardAddress)
{
   std::vector<std::string> names;
   // If the folder cannot be opened, names stays empty and the expected ID stays 0.
   if (DIR *d = opendir("/sys/class/net")) {
      while (struct dirent *e = readdir(d)) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      closedir(d);
   }
   // readdir gives no fixed order; sorting makes the card named in a failure message the same on
   // each run when two share an address.
   std::sort(names.begin(), names.end());
   uint64 want = 0;
   bool wantPermanent = false;
   std::vector<uint8> wantBytes;
   std::string chosen = "(none)";
   for (const std::string &name : names) {
      const std::string dir = "/sys/class/net/" + name;
      struct stat st;
      unsigned flags = 0, b[6];
      // Stays -1 if the file cannot be opened, and the address then counts as not permanent.
      int assign = -1;
      std::string address;
      std::ifstream(dir + "/flags") >> std::hex >> flags;
      std::ifstream(dir + "/addr_assign_type") >> assign;
      std::ifstream(dir + "/address") >> address;
      char tail = 0;
      // The trailing %c catches longer addresses: a 20-byte one yields 7 conversions, a short one
      // fewer than 6, and only exactly 6 bytes pass.
      if (stat((dir + "/device").c_str(), &st) != 0 || (flags & IFF_LOOPBACK) != 0 ||
          sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3],
                 &b[4], &b[5], &tail) != 6) {
         continue;
      }
      uint64 id = 0;
      std::vector<uint8> bytes(b, b + 6);
      for (int k = 0; k < 6; k++) {
         id |= (uint64)b[k] << (8 * k);
      }
      const bool permanent = assign == 0;
      // Since a zero ID is refused, want == 0 can mean "nothing chosen yet". Ties are settled on
      // the bytes, not the ID: 01:00:00:00:00:02 sorts before 02:00:00:00:00:01 although its ID,
      // 0x020000000001, is the larger number.
      if (id != 0 && (want == 0 || (permanent && !wantPermanent) ||
                      (permanent == wantPermanent && bytes < wantBytes))) {
         want = id;
         wantBytes = bytes;
         wantPermanent = permanent;
         chosen = name;
      }
   }
   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   EXPECT_EQ(want, hw) << "the card of this host: " << chosen;
}

}  // namespace

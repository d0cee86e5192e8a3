/*
 * The hardware ID: which network interface names this host, over tables of interface
 * lists, and the listing of this host's interfaces with a sysfs folder made by the test.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "misc/machineIDInt.h"
#include "support/scratchFolder.h"
#include "uuid.h"

namespace {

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

const std::vector<uint8> kCard1 = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};
const std::vector<uint8> kCard2 = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint64 kCard1ID = 0x01000000fc02ull;  /* byte 0 lowest, two zero bytes on top */
const uint64 kCard2ID = 0x563412005452ull;

TEST(MachineIDChoice, FirstBuiltInInterfaceInAStableOrder)
{
   const std::vector<uint8> zero(6, 0);
   const std::vector<uint8> random = {0xe2, 0xc6, 0x42, 0x8a, 0x6e, 0x7b};
   const std::vector<uint8> longAddress(20, 0x11);  /* e.g. an InfiniBand port */
   const struct {
      const char *what;
      std::vector<MachineIDInterface> list;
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
      {"lowest index first", {Interface("eth1", 7, kCard2), Interface("eth0", 3, kCard1)},
       kCard1ID},
      {"permanent address before a set one",
       {Interface("wlan0", 2, random, TRUE, FALSE), Interface("eth0", 5, kCard2)}, kCard2ID},
      {"a set address still counts without a permanent one",
       {Interface("wlan0", 2, kCard1, TRUE, FALSE), Interface("tun0", 1, kCard2, FALSE)},
       kCard1ID},
      {"equal indexes: by name", {Interface("eth1", 2, kCard2), Interface("eth0", 2, kCard1)},
       kCard1ID},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(MachineIDChooseHardwareID(c.list), c.want);
      std::vector<MachineIDInterface> reversed(c.list.rbegin(), c.list.rend());
      EXPECT_EQ(MachineIDChooseHardwareID(reversed), c.want) << "reversed list";
   }
}

TEST(MachineIDChoice, ListingReadsTheDeviceAndAddressKind)
{
   ombrel_test::ScratchFolder sys("machineIDSys");
   std::vector<MachineIDInterface> bare;
   ASSERT_TRUE(MachineIDListInterfaces(sys.Path().c_str(), &bare));
   ASSERT_FALSE(bare.empty()) << "no interface at all, not even loopback";
   for (const MachineIDInterface &ifc : bare) {
      SCOPED_TRACE(ifc.name);
      EXPECT_EQ(ifc.index, if_nametoindex(ifc.name.c_str()));
      EXPECT_FALSE(ifc.hasDevice);
      EXPECT_FALSE(ifc.permanentAddress);
   }
   EXPECT_EQ(MachineIDChooseHardwareID(bare), 0u);

   /* Every interface a device with its permanent address: the lowest index that qualifies. */
   for (const MachineIDInterface &ifc : bare) {
      std::string dir = sys / ifc.name;
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir + "/device").c_str(), 0755), 0);
      std::ofstream(dir + "/addr_assign_type") << "0\n";
   }
   std::vector<MachineIDInterface> devices;
   ASSERT_TRUE(MachineIDListInterfaces(sys.Path().c_str(), &devices));
   ASSERT_EQ(devices.size(), bare.size());
   uint64 want = 0;
   unsigned wantIndex = ~0u;
   for (size_t i = 0; i < devices.size(); i++) {
      const MachineIDInterface &ifc = devices[i];
      EXPECT_TRUE(ifc.hasDevice);
      EXPECT_TRUE(ifc.permanentAddress);
      EXPECT_EQ(ifc.address, bare[i].address);
      Bool usable = (ifc.flags & IFF_LOOPBACK) == 0 && ifc.address.size() == 6 &&
                    std::any_of(ifc.address.begin(), ifc.address.end(),
                                [](uint8 b) { return b != 0; });
      if (usable && ifc.index < wantIndex) {
         wantIndex = ifc.index;
         want = 0;
         for (int k = 0; k < 6; k++) {
            want |= (uint64)ifc.address[k] << (8 * k);
         }
      }
   }
   EXPECT_EQ(MachineIDChooseHardwareID(devices), want);
}

TEST(MachineIDChoice, ThisHostUsesTheSystemListing)
{
   std::vector<MachineIDInterface> list;
   ASSERT_TRUE(MachineIDListInterfaces(NULL, &list));
   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   EXPECT_EQ(hw, MachineIDChooseHardwareID(list));
}

}  // namespace

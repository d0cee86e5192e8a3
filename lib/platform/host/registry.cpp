/*
 * The device registry read from sysfs.
 *
 * Entries are snapshots: their properties are read when the entry is made, so a device
 * that goes away later still answers what it had.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform_registry.h"

#include "log.h"

namespace {

// Presents the block devices under sysfs as entries holding named, typed properties. A search
// makes entries for the devices in class/block, keeps those that fit the match and hands them out
// through an iterator; from an entry a caller can go down to a disk's partitions or up through its
// parent devices. Properties are fixed when an entry is made, but the steps up and down look at
// sysfs again through the stored folder. The search uses up its match, and an entry taken from an
// iterator belongs to the caller.
struct Property {
   PlatformRegistryKind kind;
   std::string string;
   PlatformRegistryNumberType numberType;
   int64 number;
   Bool boolean;
};

}  // namespace

struct PlatformRegistryEntry {
   Bool media;
   std::string dir;   /* resolved sysfs folder */
   std::map<std::string, Property> props;
};

// The conditions are joined by "and", so two different values for one name can never both fit.
struct PlatformRegistryMatch {
   std::vector<std::pair<std::string, Property>> wanted;
};

// Owns the entries from next onward; slots before it were handed out and hold NULL.
struct PlatformRegistryIterator {
   std::vector<PlatformRegistryEntry *> entries;
   size_t next = 0;
};

namespace {

// Read from the environment on each call, so a change takes effect at the next search or parent
// lookup.
std::string
SysfsRoot()
{
   const char *root = getenv("OMBREL_SYSFS_ROOT");
   return root != NULL && root[0] != '\0' ? root : "/sys";
}

Bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

Bool
ReadLine(const std::string &path, std::string *out)
{
   std::ifstream in(path);
   return in && std::getline(in, *out);
}

// Reads the leading decimal number and ignores what follows it, so "8:16" would give 8. No digits
// or a value beyond 64 bits fails and leaves out alone.
Bool
ReadNumber(const std::string &path, int64 *out)
{
   std::string line;
   if (!ReadLine(path, &line)) {
      return FALSE;
   }
   char *end;
   errno = 0;
   long long v = strtoll(line.c_str(), &end, 10);
   if (errno != 0 || end == line.c_str()) {
      return FALSE;
   }
   *out = v;
   return TRUE;
}

// Resolves links to the real device folder. An empty string means failure, which callers test for
// instead of errno.
std::string
RealPath(const std::string &path)
{
   char buf[PATH_MAX];
   return realpath(path.c_str(), buf) != NULL ? std::string(buf) : std::string();
}

// A path with no slash, or with its only slash in front, gives "/", so climbing ends there and
// never reaches an empty string.
std::string
Dirname(const std::string &path)
{
   size_t slash = path.find_last_of('/');
   return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string
Basename(const std::string &path)
{
   size_t slash = path.find_last_of('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

void
SetString(PlatformRegistryEntry *e, const char *name, const std::string &v)
{
   e->props[name] = Property{PLATFORM_REGISTRY_STRING, v, PLATFORM_REGISTRY_SINT32, 0, FALSE};
}

void
SetNumber(PlatformRegistryEntry *e, const char *name, PlatformRegistryNumberType t, int64 v)
{
   e->props[name] = Property{PLATFORM_REGISTRY_NUMBER, "", t, v, FALSE};
}

void
SetBool(PlatformRegistryEntry *e, const char *name, Bool v)
{
   e->props[name] = Property{PLATFORM_REGISTRY_BOOLEAN, "", PLATFORM_REGISTRY_SINT32, 0, v};
}

// Names come back in byte order, which makes results repeatable but puts "sda10" before "sda2". A
// folder that cannot be opened looks the same as an empty one.
std::vector<std::string>
ListDir(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   if (d == NULL) {
      return names;
   }
   while (struct dirent *de = readdir(d)) {
      if (de->d_name[0] != '.') {
         names.push_back(de->d_name);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

// The kernel gives a partition's folder a "partition" attribute; the disk's other subfolders, such
// as "queue", lack it and are left out.
std::vector<std::string>
PartitionsOf(const std::string &diskDir)
{
   std::vector<std::string> parts;
   for (const std::string &name : ListDir(diskDir)) {
      if (Exists(diskDir + "/" + name + "/partition")) {
         parts.push_back(name);
      }
   }
   return parts;
}

// Builds the entry for a disk or partition from its resolved sysfs folder. Attributes that cannot
// be read leave their property unset, so a later lookup answers FALSE for them.
PlatformRegistryEntry *
NewMedia(const std::string &dir)
{
   PlatformRegistryEntry *e = new PlatformRegistryEntry{TRUE, dir, {}};
   Bool whole = !Exists(dir + "/partition");
   SetString(e, "IOObjectClass", "IOMedia");
   SetString(e, "BSD Name", Basename(dir));
   SetBool(e, "Whole", whole);
   SetBool(e, "Leaf", whole ? PartitionsOf(dir).empty() : TRUE);
   int64 v;
   std::string devNumbers;
   // A partition takes its unit from the disk that holds it, so the disk and its partitions share
   // one number. With "8:16" in the disk's dev file the unit is 16, the part after the colon.
   std::string diskDir = whole ? dir : Dirname(dir);
   if (ReadLine(diskDir + "/dev", &devNumbers)) {
      size_t colon = devNumbers.find(':');
      if (colon != std::string::npos) {
         SetNumber(e, "BSD Unit", PLATFORM_REGISTRY_SINT32,
                   strtol(devNumbers.c_str() + colon + 1, NULL, 10));
      }
   }
   if (!whole && ReadNumber(dir + "/partition", &v)) {
      SetNumber(e, "Partition ID", PLATFORM_REGISTRY_SINT32, v);
   }
   if (ReadNumber(dir + "/size", &v)) {
      // sysfs counts in 512-byte sectors whatever the device's own block size: 2048 becomes
      // 1048576 bytes. The bound is tested before multiplying, as signed overflow is undefined.
      if (v >= 0 && v <= INT64_MAX / 512) {
         SetNumber(e, "Size", PLATFORM_REGISTRY_SINT64, v * 512);
      } else {
         Log("REGISTRY: %s/size: sector count %lld out of range\n", dir.c_str(), (long long)v);
      }
   }
   return e;
}

/* The bus a sysfs device sits on, in the registry's words; empty for nodes that tell
 * nothing (SCSI nodes sit below every ATA, USB and virtio disk too). */
std::string
InterconnectOf(const std::string &dir)
{
   std::string base = Basename(dir);
   // An ATA port is known by its folder name, "ata" and a digit as in "ata1", before the subsystem
   // link is looked at.
   if (base.rfind("ata", 0) == 0 && base.size() > 3 && isdigit((unsigned char)base[3])) {
      return "SATA";
   }
   std::string subsystem = Basename(RealPath(dir + "/subsystem"));
   if (subsystem == "usb") {
      return "USB";
   }
   if (subsystem == "nvme") {
      return "PCI-Express";
   }
   if (subsystem == "virtio") {
      return "Virtual Interface";
   }
   if (subsystem == "mmc") {
      return "Secure Digital";
   }
   if (subsystem == "firewire") {
      return "FireWire";
   }
   return "";
}

// An unknown bus leaves the property out instead of storing an empty text, so a caller can tell
// the difference and go on to the parent.
PlatformRegistryEntry *
NewDevice(const std::string &dir)
{
   PlatformRegistryEntry *e = new PlatformRegistryEntry{FALSE, dir, {}};
   SetString(e, "IOObjectClass", "IOService");
   std::string bus = InterconnectOf(dir);
   if (!bus.empty()) {
      SetString(e, "Physical Interconnect", bus);
   }
   return e;
}

Bool
SameValue(const Property &a, const Property &b)
{
   if (a.kind != b.kind) {
      return FALSE;
   }
   switch (a.kind) {
   case PLATFORM_REGISTRY_STRING:
      return a.string == b.string;
   // The number type is not compared: a 32-bit 5 fits a 64-bit 5.
   case PLATFORM_REGISTRY_NUMBER:
      return a.number == b.number;
   default:
      return a.boolean == b.boolean;
   }
}

// An entry lacking a wanted property does not fit, while a match with no conditions fits every
// entry.
Bool
Fits(const PlatformRegistryEntry *e, const PlatformRegistryMatch *m)
{
   for (const auto &[name, want] : m->wanted) {
      auto it = e->props.find(name);
      if (it == e->props.end() || !SameValue(it->second, want)) {
         return FALSE;
      }
   }
   return TRUE;
}

}  // namespace


PlatformRegistryMatch *
PlatformRegistry_NewMatch(void)
{
   return new PlatformRegistryMatch;
}


// Name and text are copied into the match, so the caller's value need not outlive the call.
void
PlatformRegistry_MatchAdd(PlatformRegistryMatch *match, const char *name,
                          const PlatformRegistryValue *value)
{
   Property p{value->kind, value->string != NULL ? value->string : "", value->numberType,
              value->number, value->boolean};
   match->wanted.emplace_back(name, p);
}


void
PlatformRegistry_ReleaseMatch(PlatformRegistryMatch *match)
{
   delete match;
}


// Takes over match and deletes it on success and failure alike; the caller must not use or release
// it afterwards. No fitting device gives an empty iterator, not NULL.
PlatformRegistryIterator *
PlatformRegistry_FindMatching(PlatformRegistryMatch *match)
{
   std::string classDir = SysfsRoot() + "/class/block";
   // Opened here just to tell a missing class folder from an empty one, which ListDir cannot do.
   DIR *d = opendir(classDir.c_str());
   if (d == NULL) {
      // The delete may change errno, and the caller needs the one from opendir.
      int err = errno;
      delete match;
      errno = err;
      return NULL;
   }
   closedir(d);
   PlatformRegistryIterator *it = new PlatformRegistryIterator;
   for (const std::string &name : ListDir(classDir)) {
      std::string dir = RealPath(classDir + "/" + name);
      // The link no longer resolves, as when a device goes away between listing and reading.
      if (dir.empty()) {
         continue;
      }
      PlatformRegistryEntry *e = NewMedia(dir);
      if (Fits(e, match)) {
         it->entries.push_back(e);
      } else {
         delete e;
      }
   }
   delete match;
   return it;
}


PlatformRegistryEntry *
PlatformRegistry_Next(PlatformRegistryIterator *it)
{
   if (it == NULL || it->next >= it->entries.size()) {
      return NULL;
   }
   PlatformRegistryEntry *e = it->entries[it->next];
   // Emptying the slot passes ownership to the caller; otherwise ReleaseIterator would delete the
   // entry a second time.
   it->entries[it->next++] = NULL;
   return e;
}


void
PlatformRegistry_ReleaseIterator(PlatformRegistryIterator *it)
{
   if (it == NULL) {
      return;
   }
   for (PlatformRegistryEntry *e : it->entries) {
      delete e;
   }
   delete it;
}


// The text in value points into the entry and is valid until the entry is released. On FALSE value
// is not written.
Bool
PlatformRegistry_GetProperty(const PlatformRegistryEntry *entry, const char *name,
                             PlatformRegistryValue *value)
{
   auto it = entry->props.find(name);
   if (it == entry->props.end()) {
      return FALSE;
   }
   const Property &p = it->second;
   *value = PlatformRegistryValue{p.kind, p.string.c_str(), p.numberType, p.number, p.boolean};
   return TRUE;
}


// Partitions and non-media devices give an empty iterator, never NULL. The caller releases it as
// for a search.
PlatformRegistryIterator *
PlatformRegistry_Children(const PlatformRegistryEntry *entry)
{
   PlatformRegistryIterator *it = new PlatformRegistryIterator;
   if (entry->media && !Exists(entry->dir + "/partition")) {
      for (const std::string &name : PartitionsOf(entry->dir)) {
         it->entries.push_back(NewMedia(entry->dir + "/" + name));
      }
   }
   return it;
}


// Goes up one step: partition to disk, disk to the device behind it, device to its enclosing
// folder. The result is a new entry to release, and NULL marks the top.
PlatformRegistryEntry *
PlatformRegistry_Parent(const PlatformRegistryEntry *entry)
{
   std::string devices = RealPath(SysfsRoot() + "/devices");
   std::string parent;
   if (entry->media && Exists(entry->dir + "/partition")) {
      return NewMedia(Dirname(entry->dir));
   }
   if (entry->media) {
      parent = RealPath(entry->dir + "/device");
      if (parent.empty()) {
         // Without a device link the two levels above the disk are dropped:
         // "/sys/devices/virtual/block/loop0" gives "/sys/devices/virtual".
         parent = Dirname(Dirname(entry->dir));   // .../<parent>/block/<disk>
      }
   } else {
      parent = Dirname(entry->dir);
   }
   // Stays strictly below the devices folder. Comparing with the slash included keeps a sibling
   // such as "/sys/devices2" from passing as a child.
   if (devices.empty() || parent.size() <= devices.size() ||
       parent.compare(0, devices.size() + 1, devices + "/") != 0) {
      return NULL;
   }
   return NewDevice(parent);
}


void
PlatformRegistry_ReleaseEntry(PlatformRegistryEntry *entry)
{
   delete entry;
}

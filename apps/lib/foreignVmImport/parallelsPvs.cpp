/*
 * The Parallels ".pvs" reader, and the naming rule of converted disks.
 */
#include "parallelsPvs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "file.h"
#include "foreignConfigFile.h"
#include "log.h"
#include "str.h"
#include "checks.h"
#include "vmstdio.h"

// Section names are written without brackets, which GetString adds. The lookup is case-sensitive,
// so the spelling must match the file exactly: the section is "Usb" while its key is "USB".
static const std::string sectionSystem = "System";
static const std::string sectionIde = "IDE devices";
static const std::string sectionNetwork = "Network";
static const std::string sectionFloppy = "Floppy disks";
static const std::string sectionSound = "Sound";
static const std::string sectionUsb = "Usb";

/* Parallels "OS Type" numbers; each maps to the engine's code of the same number. */
static const unsigned pvsGuestOSTable[][2] = {
   {129, 129}, {130, 130}, {131, 131}, {132, 132}, {133, 133}, {134, 134}, {135, 135},
   {136, 136}, {137, 137}, {138, 138}, {143, 143}, {145, 145}, {146, 146}, {147, 147},
   {148, 148}, {149, 149}, {150, 150}, {151, 151}, {153, 153}, {154, 154}, {159, 159},
   {161, 161}, {162, 162}, {163, 163}, {175, 175}, {177, 177}, {178, 178}, {179, 179},
   {180, 180}, {181, 181}, {191, 191}, {193, 193}, {207, 207}, {225, 225}, {226, 226},
   {239, 239}, {242, 242}, {255, 255},
};
// Pins the row count, so that a row dropped or added by accident stops the build.
static_assert(ARRAYSIZE(pvsGuestOSTable) == 38);

/* Parallels network type to NetworkInfo type (0: no adapter). */
static const unsigned pvsNetworkTypeTable[][2] = {
   {0, 0}, {1, 2}, {2, 3}, {3, 1},
};

// Each suffix starts with a space because it is appended straight to a device's key: "Disk 0:1"
// becomes "Disk 0:1 enabled".
static const char suffixEnabled[] = " enabled";
static const char suffixConnected[] = " connected";
static const char suffixMedia[] = " media";
static const char suffixImage[] = " image";
static const char suffixAutoconnect[] = " autoconnect";

// Deleter for the unique_ptr in ReadFile, so that each of its throws and returns closes the file.
struct CloseFile {
   void operator()(FILE *file) const { fclose(file); }
};

// The order matters: the table must be filled before any drive is looked up, and both folder and
// realFolder must be set before GetDisks, which joins relative image names to the first and checks
// them against the second.
ParallelsPvs::ParallelsPvs(const std::string &configPath)
   : path(configPath)
{
   if (!File_Exists(path.c_str()) || !File_IsFile(path.c_str())) {
      Warning("ParallelsPvs::ParallelsPvs: file '%s' nor found or not file\n", path.c_str());
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }
   ReadFile();

   size_t slash = path.rfind('/');
   // For "/vms/a/b.pvs" this is "/vms/a/". A bare file name gives an empty folder, so image names
   // stay relative to the working directory, and "." is resolved in its place below.
   folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
   char *real = realpath(folder.empty() ? "." : folder.c_str(), NULL);
   if (real != NULL) {
      realFolder = real;
      free(real);
   }

   /* Validates the drives now, so that a host-drive hard disk fails before any question. */
   std::vector<ForeignDiskInfo> scratch;
   // The list is used only for the checks here; later calls build it again from the table, so
   // answers given through SetDiskPath take effect in them.
   GetDisks(&scratch);
   for (const ForeignDiskInfo &disk : scratch) {
      std::string resolved;
      if (disk.unreachable && LeadsOut(disk.path, &resolved)) {
         Warning("ParallelsPvs::ParallelsPvs: hard disk %d:%d '%s' leads out of the "
                 "machine's folder '%s' (to '%s'); it is not used unless its place is "
                 "given\n",
                 disk.bus, disk.unit, disk.path.c_str(), realFolder.c_str(), resolved.c_str());
      }
   }
   NoteDiskLeadingOut();
   scratch.clear();
   // The result is dropped. Going through the CD-ROM drives here logs the warnings about their
   // incomplete or disabled entries early.
   GetCdRoms(&scratch);
}

bool
ParallelsPvs::LeadsOut(const std::string &diskPath, std::string *resolved) const
{
   ASSERT(resolved != NULL);
   char *real = realpath(diskPath.c_str(), NULL);
   if (real == NULL) {
      /* Nothing there to read: it fails as a missing disk when it is opened. */
      return false;
   }
   *resolved = real;
   free(real);
   // When the machine's own folder could not be resolved, nothing can be shown to lie inside it,
   // so every existing image counts as leading out.
   if (realFolder.empty()) {
      return true;
   }
   // The final "/" keeps a sibling with the same beginning out: "/vms/ab/x.hdd" does not start
   // with "/vms/a/", though it does start with "/vms/a". The root already ends in "/" and must not
   // get a second one.
   const std::string inside = realFolder == "/" ? realFolder : realFolder + "/";
   // The size test makes the folder itself count as outside; only something below it is inside.
   return resolved->size() <= inside.size() || resolved->compare(0, inside.size(), inside) != 0;
}

// Builds the disk list afresh, so a disk answered through SetDiskPath no longer counts and the
// detail moves on to the next one that leads out. Only the first is named.
void
ParallelsPvs::NoteDiskLeadingOut() const
{
   std::vector<ForeignDiskInfo> disks;
   GetDisks(&disks);
   for (const ForeignDiskInfo &disk : disks) {
      if (disk.unreachable) {
         ForeignVmImport_NoteFailureDetail("the disk '" + disk.path +
                                           "' leads out of the machine's folder");
         return;
      }
   }
   ForeignVmImport_NoteFailureDetail("");
}

void
ParallelsPvs::SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath)
{
   // Keyed by drive position, not by path, so two drives naming the same image are answered
   // separately, and a second answer for a drive replaces the first.
   answeredPaths[{disk.bus, disk.unit}] = newPath;
   NoteDiskLeadingOut();
}

ParallelsPvs::~ParallelsPvs() = default;

std::string
ParallelsPvs::GetSourceFolder() const
{
   return realFolder;
}

/*
 * The configuration as a stream, or NULL: only a regular file, opened without waiting, so a
 * FIFO in its place fails at once instead of holding the run until something writes to it.
 */
static FILE *
OpenConfiguration(const std::string &path)
{
   int fd = File_OpenRegularForRead(path.c_str());
   if (fd < 0) {
      return NULL;
   }
   // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
   // is still ours and must be closed here.
   FILE *file = fdopen(fd, "r");
   if (file == NULL) {
      close(fd);
   }
   return file;
}

/*
 * The XML "config.pvs" of later product versions (inside ".pvm" bundles) starts with an
 * element or an XML declaration, possibly after a byte-order mark; this reader's format
 * never starts a line with "<".
 */
static bool
IsXmlConfiguration(const std::string &firstLine)
{
   // Skips the three bytes of a UTF-8 byte-order mark, which would otherwise hide the "<" behind
   // them.
   size_t at = firstLine.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
   at = firstLine.find_first_not_of(" \t\r", at);
   return at != std::string::npos && firstLine[at] == '<';
}

// Reads line by line, keeping the latest section line as the prefix for the entries below it. Any
// line it cannot use throws, and since the constructor is the caller, no half-read object comes
// into being.
void
ParallelsPvs::ReadFile()
{
   std::unique_ptr<FILE, CloseFile> file(OpenConfiguration(path));
   if (file == NULL) {
      Warning("ParallelsPvs::ReadFile: Error opening file '%s'\n", path.c_str());
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }

   /* A file of gigabytes (no text at all, or one endless line) is refused unread. */
   ForeignConfigFile_CheckSize(fileno(file.get()), "ParallelsPvs::ReadFile", path);

   std::string prefix;
   bool firstLine = true;
   uint64 taken = 0;   /* the file may grow while it is read */
   for (;;) {
      char *raw = NULL;
      size_t length = 0;
      int result = StdIO_ReadNextLine(file.get(), &raw, FOREIGN_CONFIG_MAX_BYTES, &length);
      if (result == STDIO_READ_EOF) {
         return;
      }
      // Must come before the general failure test below, which would report an overlong line as an
      // unexpected end of file. errno is read right after the call, before anything else can
      // change it.
      if (result != STDIO_READ_LINE && errno == E2BIG) {
         ForeignConfigFile_RefuseTooLarge("ParallelsPvs::ReadFile", path);
      }
      if (result != STDIO_READ_LINE) {
         Warning("ParallelsPvs::ReadFile: unexpected end of file\n");
         throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
      }
      // The extra 1 stands for the line's newline. The last line may have none, which is why the
      // limit below allows one byte more than the maximum.
      taken += length + 1;
      if (taken > FOREIGN_CONFIG_MAX_BYTES + 1) {
         free(raw);
         ForeignConfigFile_RefuseTooLarge("ParallelsPvs::ReadFile", path);
      }
      /* A NUL inside a line ends it, as for every C-string reader of this file. */
      std::string line(raw);
      free(raw);

      // Skipped before the XML test, so that blank lines at the top do not use up the first-line
      // check.
      if (line.empty()) {
         continue;
      }
      if (firstLine && IsXmlConfiguration(line)) {
         Warning("ParallelsPvs::ReadFile: '%s' is an XML configuration of a later Parallels "
                 "version, a configuration format that this importer does not read\n",
                 path.c_str());
         ForeignVmImport_NoteFailureDetail("it is the XML configuration of a later Parallels "
                                           "version, a format this importer does not read");
         throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
      }
      firstLine = false;
      if (line[0] == '[') {
         // Kept whole with its brackets; GetString builds its keys in the same form. Entries
         // before the first section get an empty prefix, so GetString does not find them.
         prefix = line;
         continue;
      }
      // Both spaces are required. Under "[System]", "Memory = 512" is stored as "[System]Memory"
      // with the value "512". "Memory = " gives an empty value, while "Memory=512" is refused. A
      // further " = " stays part of the value.
      size_t equals = line.find(" = ");
      if (equals == std::string::npos) {
         Warning("ParallelsPvs::ReadFile: malformed line '%s'\n", line.c_str());
         throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
      }
      entries[prefix + line.substr(0, equals)] = line.substr(equals + 3);
   }
}

bool
ParallelsPvs::GetString(const std::string &section, const std::string &name,
                        std::string *out) const
{
   ASSERT(out != NULL);
   auto it = entries.find("[" + section + "]" + name);
   if (it == entries.end()) {
      return false;
   }
   *out = it->second;
   return true;
}

/* The 32-bit strtoul reading: whole text, saturating, a minus negating modulo 2^32. */
static bool
ParseUInt(const std::string &text, unsigned *out)
{
   // An entry with nothing after " = " counts as 0, so GetBool reads it as false rather than as
   // missing.
   if (text.empty()) {
      *out = 0;
      return true;
   }
   size_t i = 0;
   while (i < text.size() && isspace((unsigned char)text[i])) {
      i++;
   }
   bool negative = false;
   if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      i++;
   }
   // Only white space, or a sign without digits, is not a number.
   if (i == text.size()) {
      return false;
   }
   uint64 value = 0;
   bool overflow = false;
   for (; i < text.size(); i++) {
      if (!isdigit((unsigned char)text[i])) {
         return false;
      }
      value = value * 10 + (unsigned)(text[i] - '0');
      // Clamping at each digit keeps the 64-bit value from overflowing however long the text is.
      // The flag stays set, and the loop goes on so that a stray character later still refuses the
      // text.
      if (value > UINT32_MAX) {
         overflow = true;
         value = UINT32_MAX;
      }
   }
   // Overflow wins over the sign: "-1" gives 4294967295 by negation, and "-4294967296" gives the
   // same number by saturation.
   if (overflow) {
      *out = UINT32_MAX;
   } else {
      *out = negative ? (unsigned)(0u - (uint32)value) : (unsigned)value;
   }
   return true;
}

// An absent entry and a malformed one both give false and leave *out alone. Callers rely on this:
// they set their default first and often ignore the result.
bool
ParallelsPvs::GetUInt(const std::string &section, const std::string &name,
                      unsigned *out) const
{
   ASSERT(out != NULL);
   std::string text;
   if (!GetString(section, name, &text)) {
      return false;
   }
   return ParseUInt(text, out);
}

bool
ParallelsPvs::GetBool(const std::string &section, const std::string &name, bool *out) const
{
   ASSERT(out != NULL);
   unsigned number = 0;
   // Any number above 1 is refused rather than taken as true, so the caller's default stands.
   if (!GetUInt(section, name, &number) || number > 1) {
      return false;
   }
   *out = number == 1;
   return true;
}

int32
ParallelsPvs::GetMemorySize() const
{
   unsigned memory = 0;
   if (!GetUInt(sectionSystem, "Memory", &memory)) {
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }
   return (int32)memory;
}

std::string
ParallelsPvs::GetDisplayName() const
{
   std::string name;
   GetString(sectionSystem, "Parallels VM Name", &name);
   return name;
}

int32
ParallelsPvs::GetGuestOS() const
{
   unsigned osType = 0;
   // An absent or malformed entry leaves 0, which is not in the table, so it ends in the warning
   // and the unknown answer like an unlisted code.
   GetUInt(sectionSystem, "OS Type", &osType);
   for (const auto &pair : pvsGuestOSTable) {
      if (pair[0] == osType) {
         return (int32)pair[1];
      }
   }
   Warning("ParallelsPVS::GetGuestOS found unrecognized OS code %d\n", (int)osType);
   return 0;
}

bool
ParallelsPvs::IsLocked() const
{
   // For "/vms/a/b.pvs" this looks for "/vms/a/.b.pvs.lock". Only the file's presence counts; its
   // content is not read.
   std::string lockPath = folder + "." + ForeignVmImport_FileName(path) + ".lock";
   return File_Exists(lockPath.c_str());
}

bool
ParallelsPvs::IsSuspended() const
{
   size_t dot = path.rfind('.');
   // The path must contain a dot, since the saved state's name is made by replacing all from the
   // last dot: "b.pvs" becomes "b.sav".
   ASSERT(dot != std::string::npos);
   std::string savedState = path.substr(0, dot) + ".sav";
   return File_Exists(savedState.c_str());
}

// Decides from the drive's table entries whether it is imported, and how. False means skipped; the
// one case that throws is an enabled, connected hard disk on a host drive. *out is written only
// after all these checks have passed.
bool
ParallelsPvs::GetDisk(int bus, int unit, int kind, ForeignDiskInfo *out) const
{
   ASSERT(out != NULL);
   char base[32];
   Str_Sprintf(base, sizeof base, "Disk %d:%d", bus, unit);
   const std::string d(base);

   unsigned number = 0;
   GetUInt(sectionIde, d, &number);
   // An absent entry reads as 0, which matches neither kind, so an empty position is left out
   // without a warning.
   if (number != (unsigned)kind) {
      return false;
   }

   bool enabled = false;
   if (!GetBool(sectionIde, d + suffixEnabled, &enabled)) {
      Warning("ParallelsPvs::GetDisk unable to find 'enabled' option for %s, "
              "skipping this disk.\n", base);
      return false;
   }
   bool connected = false;
   // Without this entry the drive counts as disconnected: a CD-ROM is still imported that way, but
   // a hard disk is skipped further down.
   if (!GetBool(sectionIde, d + suffixConnected, &connected)) {
      Warning("ParallelsPvs::GetDisk unable to find 'connected' option for %s, "
              "imported disk will be disconnected.\n", base);
   }
   // Defaults to 1, a host drive. An enabled, connected hard disk without a media entry therefore
   // ends the import with the physical disk status.
   unsigned media = 1;
   if (!GetUInt(sectionIde, d + suffixMedia, &media)) {
      Warning("ParallelsPvs::GetDisk unable to find 'media' option for %s, "
              "imported disk will use a physical drive.\n", base);
   }
   std::string image;
   if (!GetString(sectionIde, d + suffixImage, &image)) {
      Warning("ParallelsPvs::GetDisk unable to find 'image' option for %s, "
              "imported disk will not use an image file.\n", base);
   }
   if (!enabled) {
      Warning("ParallelsPvs::GetDisk skipping disabled device %s.\n", base);
      return false;
   }

   if (kind == DISK_KIND_HARD_DISK) {
      // Tested before the media, so that a disconnected hard disk on a host drive is skipped
      // instead of failing the whole import.
      if (!connected) {
         Warning("ParallelsPvs::GetDisk skipping %s, disconnected hard disks are not "
                 "supported.\n", base);
         return false;
      }
      if (media == 1) {
         throw ImportException(IMPORT_STATUS_PHYSICAL_DISK);
      }
      if (media == 0 && image.empty()) {
         Warning("ParallelsPvs::GetDisk skipping %s, no image file specified.\n", base);
         return false;
      }
   } else if (media == 0 && image.empty()) {
      Warning("ParallelsPvs::GetDisk importing %s as a disconnected physical drive, "
              "no image specified.\n", base);
      // A CD-ROM without an image is kept as a drive rather than dropped. Setting media to 1 makes
      // the path below come out empty, and it must not start connected.
      media = 1;
      connected = false;
   }

   out->bus = bus;
   out->unit = unit;
   out->startConnected = connected;
   // An empty path is how a host drive is told apart from an image; the checks on the image's
   // place below are then passed over.
   if (media == 1) {
      out->path.clear();
   } else if (File_IsFullPath(image.c_str())) {
      out->path = image;
   } else {
      out->path = folder + image;
   }
   if (kind == DISK_KIND_HARD_DISK && !out->path.empty()) {
      auto answered = answeredPaths.find({bus, unit});
      std::string resolved;
      // The answer is looked up before LeadsOut, so a path given by the user is neither marked
      // unreachable nor tied to a checked place, even when it lies outside the folder.
      if (answered != answeredPaths.end()) {
         /* The user named this disk; it is theirs to choose. */
         out->path = answered->second;
      } else if (LeadsOut(out->path, &resolved)) {
         // The path stays as the configuration names it, so that the warning and the failure
         // detail can show which disk is meant.
         out->unreachable = true;
      } else {
         /* Opened again later by its name: what is found there now is what must open. */
         out->place.checked = true;
         struct stat st;
         // resolved is still empty when the image does not exist; the place then counts as checked
         // but names no file. Otherwise device and inode identify the file itself, which a name
         // alone would not if another file took its place.
         if (!resolved.empty() && stat(resolved.c_str(), &st) == 0) {
            out->place.resolved = resolved;
            out->place.device = (uint64)st.st_dev;
            out->place.inode = (uint64)st.st_ino;
         }
      }
   }
   return true;
}

void
ParallelsPvs::GetDisksOfKind(int kind, std::vector<ForeignDiskInfo> *out) const
{
   ASSERT(out != NULL);
   out->clear();
   for (int bus = 0; bus < 2; bus++) {
      for (int unit = 0; unit < 2; unit++) {
         // A new record for each position, because GetDisk sets unreachable and place only in some
         // cases and values from the drive before must not carry over.
         ForeignDiskInfo disk;
         if (GetDisk(bus, unit, kind, &disk)) {
            out->push_back(disk);
         }
      }
   }
}

void
ParallelsPvs::GetDisks(std::vector<ForeignDiskInfo> *disks) const
{
   ASSERT(disks != NULL);
   GetDisksOfKind(DISK_KIND_HARD_DISK, disks);
}

void
ParallelsPvs::GetCdRoms(std::vector<ForeignDiskInfo> *cdroms) const
{
   ASSERT(cdroms != NULL);
   GetDisksOfKind(DISK_KIND_CDROM, cdroms);
}

void
ParallelsPvs::GetNetworks(std::vector<NetworkInfo> *networks) const
{
   ASSERT(networks != NULL);
   // Five adapter positions are tried. The first key has no number and the second is "Network2",
   // so index 1 belongs to "Network2" and index 4 to "Network5".
   for (int i = 0; i < 5; i++) {
      char key[32];
      if (i == 0) {
         Str_Strcpy(key, "Network", sizeof key);
      } else {
         Str_Sprintf(key, sizeof key, "Network%d", i + 1);
      }
      const std::string k(key);
      unsigned type = 0;
      GetUInt(sectionNetwork, k, &type);
      bool enabled = false;
      GetBool(sectionNetwork, k + suffixEnabled, &enabled);
      bool connected = false;
      GetBool(sectionNetwork, k + suffixConnected, &connected);

      // A type missing from the table keeps 0 and is dropped like type 0. Type 1, for example, is
      // reported as 2 and type 3 as 1.
      unsigned mapped = 0;
      for (const auto &pair : pvsNetworkTypeTable) {
         if (pair[0] == type) {
            mapped = pair[1];
            break;
         }
      }
      if (enabled && mapped != 0) {
         NetworkInfo network;
         network.index = i;
         network.startConnected = connected;
         network.type = (int32)mapped;
         networks->push_back(network);
      }
   }
}

// Only the drive "Floppy 0" is looked at, and it is added only with an image file. The list is not
// emptied first, unlike in GetDisksOfKind.
void
ParallelsPvs::GetFloppies(std::vector<FloppyInfo> *floppies) const
{
   ASSERT(floppies != NULL);
   const std::string k = "Floppy 0";
   unsigned number = 0;
   GetUInt(sectionFloppy, k, &number);
   bool enabled = false;
   GetBool(sectionFloppy, k + suffixEnabled, &enabled);
   bool connected = false;
   GetBool(sectionFloppy, k + suffixConnected, &connected);
   std::string image;
   GetString(sectionFloppy, k + suffixImage, &image);

   if (enabled && number == 1 && !image.empty()) {
      FloppyInfo floppy;
      floppy.index = 0;
      floppy.startConnected = connected;
      floppy.fileName = image;
      floppies->push_back(floppy);
   }
}

int32
ParallelsPvs::GetSound() const
{
   const std::string k = "Sound";
   unsigned number = 0;
   GetUInt(sectionSound, k, &number);
   bool enabled = false;
   GetBool(sectionSound, k + suffixEnabled, &enabled);
   bool connected = false;
   GetBool(sectionSound, k + suffixConnected, &connected);
   // Answers 0 for no sound device, 1 for one that is present but not connected and 2 for a
   // connected one. Missing entries count as absent, disabled or disconnected.
   if (number != 1 || !enabled) {
      return 0;
   }
   return connected ? 2 : 1;
}

int32
ParallelsPvs::GetUsb() const
{
   const std::string k = "USB";
   unsigned number = 0;
   GetUInt(sectionUsb, k, &number);
   bool enabled = false;
   GetBool(sectionUsb, k + suffixEnabled, &enabled);
   /* A number, not a flag: anything but 0, and an unreadable value, means on. */
   unsigned autoconnect = 2;
   // A missing or malformed entry leaves the 2 set above, so only a value that reads as 0 gives
   // the answer 1.
   GetUInt(sectionUsb, k + suffixAutoconnect, &autoconnect);
   if (number != 1 || !enabled) {
      return 0;
   }
   return autoconnect != 0 ? 2 : 1;
}

namespace {

std::string
TargetStem(const ForeignDiskInfo &disk)
{
   std::string name = ForeignVmImport_FileName(disk.path);
   // Only the last extension goes: "win.old.hdd" gives "win.old". A name without a dot is used
   // whole.
   size_t dot = name.rfind('.');
   if (dot != std::string::npos) {
      name.erase(dot);
   }
   return name;
}

std::string
InFolder(const std::string &destDir, const std::string &name)
{
   return destDir.empty() ? name : destDir + "/" + name;
}

/* TRUE when rest is what a split or flat disk adds to its name: "-flat", "-s001", "-f001". */
bool
IsExtentSuffix(const std::string &rest)
{
   if (strcasecmp(rest.c_str(), "-flat") == 0) {
      return true;
   }
   // Five characters mean at least three digits after the letter: "-s001" and "-s0001" match,
   // "-s01" does not. The test also keeps the index accesses after it within the text.
   if (rest.size() < 5 || rest[0] != '-' || (rest[1] != 's' && rest[1] != 'f')) {
      return false;
   }
   return std::all_of(rest.begin() + 2, rest.end(), [](char c) { return isdigit((unsigned char)c); });
}

/* TRUE when disks named a and b (stems, without ".vmdk") would share a file. */
bool
StemsClash(const std::string &a, const std::string &b)
{
   const std::string &shorter = a.size() <= b.size() ? a : b;
   const std::string &longer = a.size() <= b.size() ? b : a;
   // Compared without regard to case, so "Disk" and "disk" clash, as they would on a file system
   // that ignores case.
   if (strncasecmp(shorter.c_str(), longer.c_str(), shorter.size()) != 0) {
      return false;
   }
   // "win" clashes with "win-flat", because the first disk's data file could be the second disk's
   // "win-flat.vmdk". "win" and "win-2" can stand side by side.
   return longer.size() == shorter.size() || IsExtentSuffix(longer.substr(shorter.size()));
}

}  // namespace

std::string
ForeignDisk_GetTargetPath(const ForeignDiskInfo &disk, const std::string &destDir)
{
   // Names one disk on its own, without looking at others. Where two disks clash,
   // ForeignDisk_GetTargetPaths may give a different name, so a run with several disks needs that
   // one.
   return InFolder(destDir, TargetStem(disk) + ".vmdk");
}

// The names depend on the order of the disks: the first of a clashing group keeps its plain name.
// Files already in the destination are not looked at.
std::vector<std::string>
ForeignDisk_GetTargetPaths(const std::vector<ForeignDiskInfo> &disks, const std::string &destDir)
{
   std::vector<std::string> taken;
   std::vector<std::string> paths;
   for (const ForeignDiskInfo &disk : disks) {
      const std::string stem = TargetStem(disk);
      std::string candidate = stem;
      // The number is tried only after the plain name clashes, and grows until nothing clashes:
      // three disks called "win.hdd" in different folders become "win", "win-2" and "win-3".
      for (int n = 2; std::any_of(taken.begin(), taken.end(), [&](const std::string &t) {
              return StemsClash(t, candidate);
           }); n++) {
         candidate = stem + "-" + std::to_string(n);
      }
      // Records the name actually given, not the stem, so that a later disk really called "win-2"
      // is moved aside too and becomes "win-2-2".
      taken.push_back(candidate);
      paths.push_back(InFolder(destDir, candidate + ".vmdk"));
   }
   return paths;
}

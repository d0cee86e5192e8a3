/*
 * The descriptor kinds other than text: legacy text, legacy copy-on-write and server-file-
 * system disks, and the one-extent descriptors made up for disks without one.
 *
 * Invariants:
 *  1. Every open either answers SUCCESS with all its extents linked through their nodes,
 *     or closes every extent it opened.
 *  2. A made-up descriptor's quoted extent name is the path it was made for: paths that
 *     could break the quoting are refused before anything is opened.
 *  3. A legacy text rewrite replaces the file whole (DescriptorWriteFile), so a failure
 *     leaves the old text.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "descriptorOther.h"
#include "arfsStub.h"
#include "blklstExtent.h"
#include "create.h"
#include "deviceCreate.h"
#include "dynbuf.h"
#include "log.h"
#include "nbd.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"
#include "vmstdio.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

/* The link's format table (the "sparse" and server-file-system formats are chosen there). */
const ExtentOps *DiskLink_ExtentOpsForType(uint32 type) __attribute__((weak));

// Used by string literal concatenation, so it can stand in front of a format both in Log calls and
// in the static initialisers of the one-extent kinds further down.
#define LGPFX "DISKLIB-DSCPTR: "

namespace {

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

// Appends one entry to the descriptor's extent list and takes over fileInfo, which may be NULL.
// The list keeps no capacity field; its room follows from the count, so entries must be added here
// and nowhere else by hand. The caller must not free fileInfo afterwards.
void
AddExtent(Descriptor *d, ExtentType type, ExtentAccess access, uint64 sectors, char *fileInfo)
{
   int count = d->extentCount;
   // True for 0 and for powers of two, exactly the counts at which the array is full. Adding the
   // entry at count 4 grows the room to 8, and counts 5, 6 and 7 then fit without a realloc.
   if ((count & (count - 1)) == 0) {
      size_t room = count == 0 ? 1 : (size_t)count * 2;
      d->extents = (DescriptorExtent *)Util_SafeRealloc(d->extents, room * sizeof *d->extents);
   }
   d->extents[count] = {type, access, sectors, fileInfo};
   d->extentCount = count + 1;
}

// Builds the file part of an extent line, with a blank on both sides of the quotes. Nothing is
// escaped here, so the path has to pass Descriptor_CheckValue first. The result belongs to the
// caller.
char *
QuotedName(const char *path)
{
   char *text = Str_Asprintf(NULL, " \"%s\" ", path);
   ASSERT_MEM_ALLOC(text);
   return text;
}

// Closes a chain of extents by walking the nodes. The node of every extent reached must already
// have its next field set, which is why the open functions fill in a node before they can fail on
// a later member.
void
CloseExtents(DiskLibObject *first)
{
   for (DiskLibObject *extent = first; extent != NULL;) {
      // Read before Close, because the node belongs to the extent object and must not be touched
      // once that is closed.
      DiskLinkExtentNode *next = ExtentNode(extent)->next;
      (void)((const ExtentOps *)extent->ops)->Close(extent);
      extent = next != NULL ? next->extent : NULL;
   }
}

/* The disk-database keys every made-up descriptor takes from a legacy record. */
void
ApplyRecordKeys(Descriptor *d, const ExtentLegacyInfo *info)
{
   // The flag decides which half of the record's u is read: a disk with a parent gets its
   // generation and name but no geometry keys, a disk without one gets the geometry and the
   // no-parent CID.
   if (info->hasParent) {
      d->parentCID = (uint32)info->u.parent.parentGeneration;
      free(d->parentFileNameHint);
      // A parent without a recorded name leaves an empty hint, not NULL. DescriptorWriteLegacyInfo
      // treats an empty hint like none and then writes geometry instead of a parent.
      d->parentFileNameHint = Util_SafeStrdup(info->u.parent.parentFileName != NULL
                                                 ? info->u.parent.parentFileName : "");
   } else {
      d->parentCID = DISKLIB_CID_NOPARENT;
      DDB_Set(d->ddb, "geometry.cylinders", "%d", info->u.geometry.cylinders);
      DDB_Set(d->ddb, "geometry.heads", "%d", info->u.geometry.heads);
      DDB_Set(d->ddb, "geometry.sectors", "%d", info->u.geometry.sectors);
   }
   // Zero counts as "not recorded": the key is left out rather than stored as 0.
   if (info->hwVersion != 0) {
      DDB_Set(d->ddb, "virtualHWVersion", "%d", info->hwVersion);
   }
   if (info->toolsVersion != 0) {
      DDB_Set(d->ddb, "toolsVersion", "%d", info->toolsVersion);
   }
}

// Stores the adapter's name under "adapterType". A number outside the range from
// DISKLIB_ADAPTER_IDE to DISKLIB_ADAPTER_LEGACY_HRX stores nothing and gives FALSE, so the caller
// decides whether an unknown adapter matters.
Bool
SetAdapterKey(Descriptor *d, int adapterType)
{
   if (adapterType < DISKLIB_ADAPTER_IDE || adapterType > DISKLIB_ADAPTER_LEGACY_HRX) {
      return FALSE;
   }
   char *name = DiskLib_AdapterTypeToString(adapterType);
   DDB_Set(d->ddb, "adapterType", "%s", name);
   free(name);
   return TRUE;
}

/* How the four made-up one-extent kinds differ. */
struct OneExtentKind {
   // Take the descriptor's own lock before the extent is opened.
   Bool lock;
   const ExtentOps *ops;
   // Remove DISKLIB_FLAG_LOCK from the flags given to the extent. The kinds that set it are the
   // ones that lock through the descriptor instead.
   Bool dropLockFlag;
   // The extent is opened with the quoted path and that text is kept in the extent list. Otherwise
   // the bare path is used for opening and the list entry has no file.
   Bool quoted;
   ExtentType type;
   ExtentAccess access;
   // Refuse a file whose record says it is not member 0 of its disk. notFirst is used only with
   // this set, so it may be NULL otherwise.
   Bool firstMemberCheck;
   // Take the CID from the record; without it the descriptor gets CID 0.
   Bool cidFromRecord;
   // This and the two messages after it are passed to Log as formats with the path as the one
   // argument, so each must hold exactly one %s.
   const char *openFailure;
   const char *infoFailure;
   const char *notFirst;
};

// Opens the single extent, reads its legacy record and fills the descriptor from it. The
// descriptor's extent list, CID and keys are changed only after every check has passed, and
// *firstExtent is set last. On failure the extent is closed again.
DiskLibError
OpenOneExtent(Descriptor *d, DiskLibOpenFlags openFlags, const OneExtentKind &kind,
              DiskLibObject **firstExtent)
{
   ASSERT(d != NULL && d->fileName != NULL && d->ddb != NULL && firstExtent != NULL);
   const char *path = d->fileName;
   if (kind.quoted && DISKLIB_FAILED(Descriptor_CheckValue(path, FALSE))) {
      Log(LGPFX "\"%s\" : a path with a quote or line end cannot name an extent.\n", path);
      return Err(DISKLIBERR_INVAL);
   }
   if (kind.lock) {
      DiskLibError err = Descriptor_Lock(d, openFlags);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   // Held by this function until AddExtent takes it over; each return before that has to free it.
   char *fileInfo = kind.quoted ? QuotedName(path) : Util_SafeStrdup(path);
   DiskLibObject *extent = NULL;
   DiskLibError err = kind.ops->Open(kind.dropLockFlag ? openFlags & ~DISKLIB_FLAG_LOCK
                                                       : openFlags,
                                     kind.access, fileInfo, "", sizeof(DiskLinkExtentNode), 0,
                                     0, NULL, &extent);
   if (DISKLIB_FAILED(err)) {
      Log(kind.openFailure, path);
      free(fileInfo);
      return err;
   }
   ExtentLegacyInfo *info = NULL;
   err = kind.ops->GetLegacyInfo(extent, &info);
   if (DISKLIB_FAILED(err)) {
      Log(kind.infoFailure, path);
   } else if (kind.firstMemberCheck && info->diskNum != 0) {
      Log(kind.notFirst, path);
      err = Err(DISKLIBERR_INVALIDDISK);
   } else if (MIN(info->capacity, info->capacity2) == 0) {
      Log(LGPFX "\"%s\" : the disk has no sectors.\n", path);
      err = Err(DISKLIBERR_INVALIDDISK);
   }
   if (DISKLIB_FAILED(err)) {
      DiskLib_FreeLegacyInfo(info);
      free(fileInfo);
      (void)kind.ops->Close(extent);
      return err;
   }

   uint64 sectors = MIN(info->capacity, info->capacity2);
   if (!kind.quoted) {
      free(fileInfo);   /* the unquoted kinds list no file */
      fileInfo = NULL;
   }
   AddExtent(d, kind.type, kind.access, sectors, fileInfo);
   d->createType = DISKLIB_CREATETYPE_CUSTOM;
   d->CID = kind.cidFromRecord ? info->CID : 0;
   ApplyRecordKeys(d, info);
   (void)SetAdapterKey(d, info->adapterType);
   DiskLib_FreeLegacyInfo(info);

   // The size handed to Open makes room for this node beside the extent. One extent covers the
   // whole disk, so it starts at sector 0 and has no successor.
   DiskLinkExtentNode *node = ExtentNode(extent);
   node->access = kind.access;
   node->length = sectors;
   node->start = 0;
   node->next = NULL;
   *firstExtent = extent;
   return Ok();
}

/* ---- legacy text ---- */

Bool
StartsWith(const char *line, const char *prefix)
{
   return strncmp(line, prefix, strlen(prefix)) == 0;
}

/* The file is closed by the caller; every refusal is logged with its message here. */
DiskLibError
LegacyFail(uint32 code, const char *message)
{
   Log(LGPFX "Failed to parse in legacy mode : %s\n", message);
   return Err(code);
}

// What has to be remembered from line to line while a legacy text is parsed. position is the first
// disk sector no extent covers yet; every accepted extent moves it on. device and sawDevice matter
// only for raw-device texts, sawDriveType only for plain disks.
struct LegacyTextState {
   Bool plainDisk;
   uint64 position = 0;
   uint64 capacity = 0;
   Bool sawDriveType = FALSE;
   Bool sawDevice = FALSE;
   std::string device;
};

// Translates the permission word, ignoring case. NO_ACCESS is accepted only in raw-device texts
// and only its first nine characters are compared. *access is left unset when the word is unknown.
Bool
ParsePermission(const char *word, Bool rawDevice, ExtentAccess *access)
{
   if (strcasecmp(word, "RDONLY") == 0) {
      *access = EXTENT_ACCESS_RDONLY;
   } else if (strcasecmp(word, "ACCESS") == 0) {
      *access = EXTENT_ACCESS_RW;
   } else if (rawDevice && strncasecmp(word, "NO_ACCESS", 9) == 0) {
      *access = EXTENT_ACCESS_NOACCESS;
   } else {
      return FALSE;
   }
   return TRUE;
}

// File part of a raw-device extent. The offset is the same sector number as the position on the
// disk, since the legacy disk maps the device one to one.
char *
DeviceFileInfo(const std::string &device, uint64 offset)
{
   char *text = Str_Asprintf(NULL, "\"%s\" %llu ", device.c_str(), (unsigned long long)offset);
   ASSERT_MEM_ALLOC(text);
   return text;
}

// Handles one extent line, whose two numbers mean different things in the two kinds. On a plain
// disk they are start and length. On a raw device they are first and last sector, both included:
// with position 0, "RDONLY 63 1062" adds a no-access extent of 63 sectors, then a read-only one of
// 1062 - 63 + 1 = 1000, and position becomes 1063.
DiskLibError
ParseLegacyExtent(Descriptor *d, LegacyTextState *s, const char *line)
{
   char *perm = NULL;
   char *name = NULL;
   int64 first = 0;
   int64 second = 0;
   if (!DescriptorParseLegacyExtentLine(line, s->plainDisk, &perm, s->plainDisk ? &name : NULL,
                                        &first, &second)) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Wrong format in descriptor line.");
   }
   ExtentAccess access;
   Bool known = ParsePermission(perm, !s->plainDisk, &access);
   free(perm);
   if (!known) {
      free(name);
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Unknown permStr.");
   }
   if (s->plainDisk) {
      // Plain extents must follow each other exactly: after a first extent of 2048 sectors the
      // next line has to start at 2048. The name is checked because it is put between quotes
      // unescaped just below.
      if (second <= 0 || first < 0 || (uint64)first != s->position ||
          DISKLIB_FAILED(Descriptor_CheckValue(name, FALSE))) {
         free(name);
         return LegacyFail(DISKLIBERR_INVALIDDISK, "Bad format in descriptor line.");
      }
      if (d->extentCount >= DESCRIPTOR_LEGACY_MAX_EXTENTS) {
         free(name);
         return LegacyFail(DISKLIBERR_INVALIDDISK, "Too many extents.");
      }
      // Each plain extent has a file of its own, read from its sector 0 wherever the extent lies
      // on the disk.
      char *fileInfo = Str_Asprintf(NULL, "\"%s\" 0 ", name);
      ASSERT_MEM_ALLOC(fileInfo);
      free(name);
      AddExtent(d, EXTENT_FLAT, access, (uint64)second, fileInfo);
      s->position += (uint64)second;
      return Ok();
   }

   // The device name goes into every extent's file part, so the DEVICE line has to come before the
   // first extent line.
   if (!s->sawDevice) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Device not found.");
   }
   // Going backwards would overlap an earlier extent and is refused. A start beyond position is
   // allowed and leaves a gap, which is filled next.
   if (first < 0 || (uint64)first < s->position) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Bad offset in descriptor line.");
   }
   /* A last sector before the first would wrap the count into a huge length. */
   if (second < first) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Bad format in descriptor line.");
   }
   // Sectors the text does not mention become a no-access extent, so the list covers the disk
   // without holes and start offsets can be derived from the lengths.
   if ((uint64)first > s->position) {
      AddExtent(d, EXTENT_FLAT, EXTENT_ACCESS_NOACCESS, (uint64)first - s->position,
                DeviceFileInfo(s->device, s->position));
      s->position = (uint64)first;
   }
   uint64 count = (uint64)(second - first) + 1;
   AddExtent(d, EXTENT_FLAT, access, count, DeviceFileInfo(s->device, (uint64)first));
   s->position += count;
   return Ok();
}

// Reads the device name and asks the device itself for its size and geometries, since a raw-device
// text does not state them. The error of GetDeviceFacts is passed on as it is; the state is
// updated only when all has succeeded.
DiskLibError
ParseDeviceLine(Descriptor *d, LegacyTextState *s, const char *line)
{
   // Room for the 256 characters the scan may store and the NUL. Scanning further than the 64
   // allowed lets a long name be refused instead of being cut to a different device's name.
   char device[257];
   if (sscanf(line, "DEVICE %256s", device) != 1) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Wrong format in descriptor line.");
   }
   if (strlen(device) > 64) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Extent name too long.");
   }
   if (DISKLIB_FAILED(Descriptor_CheckValue(device, FALSE))) {
      return LegacyFail(DISKLIBERR_INVALIDDISK, "Bad format in descriptor line.");
   }
   uint64 capacity = 0;
   DiskGeometry geometry = {};
   DiskGeometry bios = {};
   Bool isIDE = FALSE;
   DiskLibError err = GetDeviceFacts(device, &capacity, &geometry, &bios, &isIDE);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to parse in legacy mode : %s\n", "Couldn't get Device Facts");
      return err;
   }
   DDB_Set(d->ddb, "geometry.cylinders", "%d", (int)geometry.cylinders);
   DDB_Set(d->ddb, "geometry.heads", "%d", (int)geometry.heads);
   DDB_Set(d->ddb, "geometry.sectors", "%d", (int)geometry.sectors);
   DDB_Set(d->ddb, "geometry.biosCylinders", "%d", (int)bios.cylinders);
   DDB_Set(d->ddb, "geometry.biosHeads", "%d", (int)bios.heads);
   DDB_Set(d->ddb, "geometry.biosSectors", "%d", (int)bios.sectors);
   DDB_Set(d->ddb, "adapterType", "%s", isIDE ? "ide" : "buslogic");
   s->device = device;
   s->capacity = capacity;
   s->sawDevice = TRUE;
   return Ok();
}

// Sorts one line, already stripped of its line end, to its handler. The tests run from special to
// general: the "#vm|" lines before comments, the keywords before extents. A line that matches no
// keyword is tried as an extent line, so an unknown word ends in an error and is not skipped.
DiskLibError
ParseLegacyLine(Descriptor *d, LegacyTextState *s, const char *line)
{
   int value;
   if (sscanf(line, "#vm|VERSION %d", &value) == 1) {
      DDB_Set(d->ddb, "virtualHWVersion", "%d", value);
      return Ok();
   }
   if (sscanf(line, "#vm|TOOLSVERSION %d", &value) == 1) {
      DDB_Set(d->ddb, "toolsVersion", "%d", value);
      return Ok();
   }
   if (s->plainDisk) {
      if (sscanf(line, "#vm|CAPACITY %d", &value) == 1 ||
          (StartsWith(line, "CAPACITY ") && sscanf(line, "CAPACITY %d", &value) == 1)) {
         if (value <= 0) {
            return LegacyFail(DISKLIBERR_INVALIDDISK, "Capacity of 0 sectors.");
         }
         s->capacity = (uint64)value;
         return Ok();
      }
   }
   // Has to stay behind the "#vm|" tests, which also start with '#' and would otherwise be dropped
   // as comments.
   if (line[0] == '\0' || line[0] == '#') {
      return Ok();
   }
   if (s->plainDisk) {
      static const struct {
         const char *prefix;
         const char *format;
         const char *key;
      } geometryLines[] = {
         {"CYLINDERS ", "CYLINDERS %d", "geometry.cylinders"},
         {"HEADS ", "HEADS %d", "geometry.heads"},
         {"SECTORS ", "SECTORS %d", "geometry.sectors"},
      };
      for (const auto &g : geometryLines) {
         // The prefix test is needed beside sscanf, because a blank in a scan format also matches
         // no blank at all: "HEADS16" would pass the format "HEADS %d" on its own.
         if (StartsWith(line, g.prefix) && sscanf(line, g.format, &value) == 1) {
            DDB_Set(d->ddb, g.key, "%d", value);
            return Ok();
         }
      }
      // Holds the 16 characters the format allows plus the NUL. Apart from "scsi" in any case,
      // every drive type is taken as "ide".
      char word[17];
      if (StartsWith(line, "DRIVETYPE ") && sscanf(line, "DRIVETYPE %16s", word) == 1) {
         DDB_Set(d->ddb, "adapterType", "%s",
                 strcasecmp(word, "scsi") == 0 ? "buslogic" : "ide");
         s->sawDriveType = TRUE;
         return Ok();
      }
   } else if (StartsWith(line, "DEVICE ")) {
      return ParseDeviceLine(d, s, line);
   }
   return ParseLegacyExtent(d, s, line);
}

} // namespace

// Tells the two legacy texts apart by scanning the first DESCRIPTOR_LEGACY_PROBE_LINES lines for
// one starting with DEVICE (raw device) or DRIVETYPE (plain disk). *plainDisk is set only on TRUE.
// The file is left wherever the scan stopped, so callers seek back to the start before parsing.
Bool
DescriptorGetLegacyType(FILE *file, Bool *plainDisk)
{
   ASSERT(file != NULL && plainDisk != NULL);
   rewind(file);
   Bool device = FALSE;
   Bool driveType = FALSE;
   for (int i = 0; i < DESCRIPTOR_LEGACY_PROBE_LINES; i++) {
      char *line = NULL;
      // End of file and a failed read both just end the scan; the verdict then rests on the lines
      // seen so far.
      if (StdIO_ReadNextLine(file, &line, DESCRIPTOR_LEGACY_MAX_LINE, NULL) != STDIO_READ_LINE) {
         free(line);
         break;
      }
      device = device || strncmp(line, "DEVICE", 6) == 0;
      driveType = driveType || strncmp(line, "DRIVETYPE", 9) == 0;
      free(line);
   }
   // Equal means neither word or both were found, and in both cases the kind cannot be decided.
   if (device == driveType) {
      return FALSE;
   }
   *plainDisk = driveType;
   return TRUE;
}

// Splits an extent line into permission word, optional file name and two numbers. For example,
// with wantName the line ACCESS "a b.img" 0 2048 gives ACCESS, a b.img, 0 and 2048. The numbers
// are not judged here; the caller checks their range. The strings are the caller's to free, and on
// FALSE they are NULL and first and second are untouched.
Bool
DescriptorParseLegacyExtentLine(const char *line, Bool wantName, char **permission,
                                char **fileName, int64 *first, int64 *second)
{
   ASSERT(line != NULL && permission != NULL && first != NULL && second != NULL);
   ASSERT(!wantName || fileName != NULL);
   *permission = NULL;
   if (fileName != NULL) {
      *fileName = NULL;
   }
   auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
   auto refuse = [line](const char *reason) {
      Log(LGPFX "Failed to parse descriptor line in legacy %s:%s\n", line, reason);
      return FALSE;
   };

   const char *p = line;
   while (isBlank(*p)) {
      p++;
   }
   const char *permStart = p;
   while (*p != '\0' && !isBlank(*p)) {
      p++;
   }
   const char *permEnd = p;
   while (isBlank(*p)) {
      p++;
   }
   // Catches an empty or blank line as well as a lone word with nothing behind it.
   if (permEnd == permStart || *p == '\0') {
      return refuse("Perm Line Error");
   }

   std::string name;
   if (wantName) {
      const char *nameStart;
      const char *nameEnd;
      // Quotes allow blanks in the name; without them the name ends at the first blank. p ends up
      // just behind the name in both branches, ready for the numbers.
      if (*p == '"') {
         nameStart = p + 1;
         nameEnd = strchr(nameStart, '"');
         if (nameEnd == NULL) {
            return refuse("FileName error");
         }
         p = nameEnd + 1;
      } else {
         nameStart = p;
         while (*p != '\0' && !isBlank(*p)) {
            p++;
         }
         nameEnd = p;
      }
      if (*p == '\0') {
         return refuse("FileName error");
      }
      if (nameEnd - nameStart > DESCRIPTOR_LEGACY_MAX_NAME) {
         return refuse("MaxPath error");
      }
      // Kept in a local string until the numbers have parsed, so a refusal has no allocated
      // results to undo.
      name.assign(nameStart, nameEnd - nameStart);
   }

   long long a;
   long long b;
   if (sscanf(p, "%lld %lld", &a, &b) != 2) {
      return refuse("FirstSecond error");
   }
   *permission = Util_SafeStrndup(permStart, permEnd - permStart);
   if (wantName) {
      *fileName = Util_SafeStrdup(name.c_str());
   }
   *first = a;
   *second = b;
   return TRUE;
}

// Opens a legacy text in two stages: the whole file is parsed into the extent list and the disk
// database, then Descriptor_OpenExtents opens what was listed. No extent is open while parsing can
// still fail. Entries and keys added before a parse error stay in the descriptor.
DiskLibError
DescriptorOpenLegacyText(Descriptor *d, DiskLibOpenFlags openFlags, DiskLibObject **firstExtent)
{
   ASSERT(d != NULL && d->fileName != NULL && d->ddb != NULL && d->version == 0);
   ASSERT(firstExtent != NULL);
   FILE *file = DescriptorOpenFile(d->fileName, "r");
   if (file == NULL) {
      int e = errno;
      Log(LGPFX "Failed to parse in legacy mode : %s\n", "Couldn't open file");
      return DiskLib_MakeErrorFromErrno(e);
   }
   LegacyTextState state;
   DiskLibError err = Ok();
   // The kind is determined from the file just opened, not assumed from an earlier look, since the
   // file may have changed in between. The parser's state depends on it.
   if (!DescriptorGetLegacyType(file, &state.plainDisk)) {
      err = LegacyFail(DISKLIBERR_INVALIDDISK, "The file is no longer a legacy descriptor.");
   } else if (fseek(file, 0, SEEK_SET) != 0) {
      int e = errno;
      Log(LGPFX "Failed to parse in legacy mode : %s\n", "Couldn't seek");
      err = DiskLib_MakeErrorFromErrno(e);
   }
   while (!DISKLIB_FAILED(err)) {
      char *raw = NULL;
      int result = StdIO_ReadNextLine(file, &raw, DESCRIPTOR_LEGACY_MAX_LINE, NULL);
      if (result == STDIO_READ_EOF) {
         break;
      }
      if (result != STDIO_READ_LINE) {
         free(raw);
         /* A line that cannot be read must not end the extent list silently. */
         err = LegacyFail(DISKLIBERR_INVALIDDISK, "Couldn't read descriptor line.");
         break;
      }
      std::string line(raw);
      free(raw);
      // Strips carriage returns too, so a text with CRLF line ends parses like one without.
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
         line.pop_back();
      }
      err = ParseLegacyLine(d, &state, line.c_str());
   }
   fclose(file);

   if (!DISKLIB_FAILED(err)) {
      // The sectors behind the last listed extent become a no-access extent as well. With a device
      // of 2000 sectors and position 1063, that is 937 sectors at offset 1063.
      if (!state.plainDisk && state.capacity > state.position) {
         AddExtent(d, EXTENT_FLAT, EXTENT_ACCESS_NOACCESS, state.capacity - state.position,
                   DeviceFileInfo(state.device, state.position));
      }
      // A plain disk takes its adapter type only from the DRIVETYPE line, so the text is refused
      // without one.
      if (state.plainDisk && !state.sawDriveType) {
         err = LegacyFail(DISKLIBERR_INVALIDDISK, "No driveType.");
      } else if (d->extentCount == 0) {
         err = LegacyFail(DISKLIBERR_INVALIDDISK, "No extent.");
      }
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   d->createType = state.plainDisk ? DISKLIB_CREATETYPE_LEGACY_PLAIN
                                   : DISKLIB_CREATETYPE_LEGACY_SAFE_RAW;
   // The legacy text has no CID and no parent, so the descriptor gets fixed values for both.
   d->CID = 0;
   d->parentCID = DISKLIB_CID_NOPARENT;
   return Descriptor_OpenExtents(d, openFlags, NULL, firstExtent);
}

// Rewrites only the two version lines of the text. The other lines are copied from the file as it
// is now, so comments, geometry and extents survive; changes made to those in the descriptor are
// not written.
DiskLibError
DescriptorWriteLegacyText(Descriptor *d)
{
   ASSERT(d != NULL && d->fileName != NULL);
   FILE *file = DescriptorOpenFile(d->fileName, "r");
   if (file == NULL) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   Bool plainDisk;
   DiskLibError err = Ok();
   if (!DescriptorGetLegacyType(file, &plainDisk)) {
      err = Err(DISKLIBERR_INVALIDDISK);
   } else if (fseek(file, 0, SEEK_SET) != 0) {
      err = DiskLib_MakeErrorFromErrno(errno);
   }
   std::string text;
   while (!DISKLIB_FAILED(err)) {
      char *raw = NULL;
      int result = StdIO_ReadNextLine(file, &raw, DESCRIPTOR_LEGACY_MAX_LINE, NULL);
      if (result == STDIO_READ_EOF) {
         break;
      }
      if (result != STDIO_READ_LINE) {
         // An unreadable line must stop the rewrite: writing the text collected so far would cut
         // the rest of the file off.
         free(raw);
         err = Err(DISKLIBERR_INVALIDDISK);
         break;
      }
      int value;
      // The old version lines are left out of the copy and the current values added at the end, so
      // repeated rewrites do not pile them up. A key missing from the disk database means its line
      // disappears.
      if (sscanf(raw, "#vm|VERSION %d", &value) != 1 &&
          sscanf(raw, "#vm|TOOLSVERSION %d", &value) != 1) {
         text += raw;
         text += '\n';
      }
      free(raw);
   }
   fclose(file);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   char *version = DDB_Get(d->ddb, "virtualHWVersion");
   char *tools = DDB_Get(d->ddb, "toolsVersion");
   if (version != NULL) {
      text += std::string("#vm|VERSION ") + version + "\n";
   }
   if (tools != NULL) {
      text += std::string("#vm|TOOLSVERSION ") + tools + "\n";
   }
   free(version);
   free(tools);
   err = DescriptorWriteFile(d->fileName, 0, 0, text.c_str(), text.size());
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Couldn't write descriptor file: %d.\n", (int)err);
   }
   return err;
}

// Opens a copy-on-write disk split over several files. The first member's record gives the total
// size, member size and member count; the names of the others are derived from the path and the
// index. Members are opened in disk order, each listed and linked before the next, so a failure
// can close exactly those opened so far.
DiskLibError
DescriptorOpenLegacyCOW(Descriptor *d, DiskLibOpenFlags openFlags, DiskLibObject **firstExtent)
{
   ASSERT(d != NULL && d->fileName != NULL && d->ddb != NULL && firstExtent != NULL);
   const char *path = d->fileName;
   // The function is a weak symbol, so its address is NULL in a program linked without the format
   // table. Calling it unchecked would then crash.
   const ExtentOps *ops =
      DiskLink_ExtentOpsForType != NULL ? DiskLink_ExtentOpsForType(EXTENT_SPARSE) : NULL;
   if (ops == NULL) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   if (DISKLIB_FAILED(Descriptor_CheckValue(path, FALSE))) {
      Log(LGPFX "\"%s\" : a path with a quote or line end cannot name an extent.\n", path);
      return Err(DISKLIBERR_INVAL);
   }
   DiskLibError err = Descriptor_Lock(d, openFlags);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The lock was taken for the whole disk just above, so members are opened without asking for
   // one of their own.
   const DiskLibOpenFlags memberFlags = openFlags & ~DISKLIB_FLAG_LOCK;

   char *fileInfo = QuotedName(path);
   DiskLibObject *first = NULL;
   err = ops->Open(memberFlags, EXTENT_ACCESS_RW, fileInfo, "", sizeof(DiskLinkExtentNode), 0,
                   0, NULL, &first);
   ExtentLegacyInfo *info = NULL;
   if (!DISKLIB_FAILED(err)) {
      err = ops->GetLegacyInfo(first, &info);
   }
   // info may be read only in the branches after this test, since neither a failed open nor a
   // failed query gives a record.
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX ": \"%s\" : Failed to open first BigCOWMember.\n", path);
   } else if (info->diskNum != 0) {
      Log(LGPFX ": \"%s\" : This is not the first COWMember.\n", path);
      err = Err(DISKLIBERR_INVALIDDISK);
   } else {
      /* Members must add up to the disk with none empty; judged before any is opened. */
      uint64 total = info->capacity;
      uint64 member = info->capacity2;
      uint64 n = info->numDisks > 0 ? (uint64)info->numDisks : 0;
      // Compares rounded-up member counts without the overflow that total + member - 1 could
      // cause. For 1000 sectors in members of 400, 999 / 400 = 2 matches n - 1 for 3 members; a
      // count of 2 or 4 is refused. The zero tests come first, guarding the division and both
      // subtractions.
      if (n == 0 || member == 0 || total == 0 || (total - 1) / member != n - 1) {
         Log(LGPFX ": \"%s\" : %llu members of %llu sectors do not make %llu sectors.\n", path,
             (unsigned long long)n, (unsigned long long)member, (unsigned long long)total);
         err = Err(DISKLIBERR_INVALIDDISK);
      }
   }
   if (DISKLIB_FAILED(err)) {
      DiskLib_FreeLegacyInfo(info);
      free(fileInfo);
      if (first != NULL) {
         (void)ops->Close(first);
      }
      return err;
   }

   // From here the first member and its file text are handed to the loop, which treats index 0 as
   // already open.
   const uint64 total = info->capacity;
   const uint64 memberSize = info->capacity2;
   uint64 start = 0;
   DiskLinkExtentNode *previous = NULL;
   for (int i = 0; i < info->numDisks && !DISKLIB_FAILED(err); i++) {
      DiskLibObject *extent = first;
      char *memberInfo = fileInfo;
      if (i > 0) {
         char *name = DiskLibLegacyExtentName(path, i);
         memberInfo = QuotedName(name);
         free(name);
         // Reset so that the pointer does not still name the first member while the next one is
         // being opened.
         extent = NULL;
         err = ops->Open(memberFlags, EXTENT_ACCESS_RW, memberInfo, "",
                         sizeof(DiskLinkExtentNode), start, 0, NULL, &extent);
         if (DISKLIB_FAILED(err)) {
            free(memberInfo);
            break;
         }
      }
      // Only the last member can be shorter. In the example of 1000 sectors the members start at
      // 0, 400 and 800 and get 400, 400 and 200.
      uint64 sectors = MIN(total - start, memberSize);
      AddExtent(d, EXTENT_SPARSE, EXTENT_ACCESS_RW, sectors, memberInfo);
      DiskLinkExtentNode *node = ExtentNode(extent);
      node->access = EXTENT_ACCESS_RW;
      node->length = sectors;
      node->start = start;
      node->next = NULL;
      if (previous != NULL) {
         previous->next = node;
      }
      previous = node;
      if (!(openFlags & DISKLIB_FLAG_DESCRIBE_ONLY)) {
         // memberInfo belongs to the extent list by now but is still valid to read.
         Log(LGPFX "Opened [%d]: %s (%#x)\n", i, memberInfo, openFlags);
      }
      start += sectors;
   }
   if (!DISKLIB_FAILED(err) && start != total) {
      err = Err(DISKLIBERR_INVALIDDISK);
   }
   if (DISKLIB_FAILED(err)) {
      DiskLib_FreeLegacyInfo(info);
      if (previous == NULL) {
         free(fileInfo);   /* the first member was not listed yet */
      }
      // Walks the nodes linked so far; a member whose Open failed was never linked in and is not
      // touched.
      CloseExtents(first);
      return err;
   }

   d->createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
   d->CID = info->CID;
   ApplyRecordKeys(d, info);
   Bool adapterOk = SetAdapterKey(d, info->adapterType);
   ASSERT(adapterOk);
   DiskLib_FreeLegacyInfo(info);
   *firstExtent = first;
   return Ok();
}

// Opens a legacy disk on the server file system as one extent of the given type. The flags go to
// the extent unchanged, lock flag included, and no descriptor lock is taken here. Descriptor
// fields are filled only once the record has been read.
DiskLibError
OpenLegacyARFS(Descriptor *d, DiskLibOpenFlags openFlags, ExtentType extentType,
               DiskLibCreateType createType, DiskLibObject **firstExtent)
{
   ASSERT(d != NULL && d->fileName != NULL && firstExtent != NULL);
   const char *path = d->fileName;
   const ExtentOps *ops =
      DiskLink_ExtentOpsForType != NULL ? DiskLink_ExtentOpsForType(extentType) : NULL;
   if (ops == NULL) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   if (DISKLIB_FAILED(Descriptor_CheckValue(path, FALSE))) {
      return Err(DISKLIBERR_INVAL);
   }
   // The quoted form serves the Open call alone and is freed straight after it; the extent list
   // stores the bare path.
   char *fileInfo = Str_Asprintf(NULL, "\"%s\"", path);
   ASSERT_MEM_ALLOC(fileInfo);
   DiskLibObject *extent = NULL;
   DiskLibError err = ops->Open(openFlags, EXTENT_ACCESS_RW, fileInfo, "",
                                sizeof(DiskLinkExtentNode), 0, 0, NULL, &extent);
   free(fileInfo);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "OpenLegacyARFS: \"%s\" : Failed to open arfs disk.\n", path);
      return err;
   }
   ExtentLegacyInfo *info = NULL;
   err = ops->GetLegacyInfo(extent, &info);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "OpenLegacyARFS : \"%s\" : Failed to finish opening arfs disk.\n", path);
      (void)ops->Close(extent);
      return err;
   }
   AddExtent(d, extentType, EXTENT_ACCESS_RW, info->capacity, Util_SafeStrdup(path));
   d->createType = createType;
   d->CID = info->CID;
   ApplyRecordKeys(d, info);
   if (info->hasParent) {
      Log(LGPFX "OpenLegacyARFS: parent = %s(%d)\n", d->parentFileNameHint,
          info->u.parent.parentGeneration);
   }
   // Set to this value whatever adapter the record names, unlike the other kinds, which translate
   // the record's number.
   DDB_Set(d->ddb, "adapterType", "%s", "legacyHRX");
   DiskLinkExtentNode *node = ExtentNode(extent);
   node->access = EXTENT_ACCESS_RW;
   node->length = info->capacity;
   node->start = 0;
   node->next = NULL;
   DiskLib_FreeLegacyInfo(info);
   *firstExtent = extent;
   return Ok();
}

// The reverse of ApplyRecordKeys: gathers the descriptor's values into one record and hands the
// same record to each extent in turn. A failure stops the walk, and extents before the failing one
// have then already been updated.
DiskLibError
DescriptorWriteLegacyInfo(Descriptor *d, DiskLibObject *firstExtent)
{
   ASSERT(d != NULL && d->ddb != NULL && firstExtent != NULL);
   ExtentLegacyInfo info = {};
   // Zero-initialised above, so a value with no key, such as a missing tools version or adapter,
   // is passed on as 0.
   info.numDisks = d->extentCount;
   info.CID = d->CID;
   Bool complete = TRUE;
   int value;
   // Optional, unlike the hardware version below, whose absence marks the record as incomplete.
   info.toolsVersion = DDB_GetInt(d->ddb, "toolsVersion", &value) ? value : 0;
   if (DDB_GetInt(d->ddb, "virtualHWVersion", &value)) {
      info.hwVersion = value;
   } else {
      complete = FALSE;
   }
   char *adapter = DDB_Get(d->ddb, "adapterType");
   if (adapter != NULL) {
      info.adapterType = DiskLib_AdapterTypeFromString(adapter);
      free(adapter);
      if (info.adapterType == DISKLIB_ADAPTER_NONE) {
         Log(LGPFX "The adapterType key names no adapter.\n");
         return Err(DISKLIBERR_INVAL);
      }
   }
   // The record's name pointer points into this string, so it must be declared outside the branch
   // and live until the last SetLegacyInfo call.
   std::string parent;
   // A parent hint decides between parent and geometry data. Geometry keys are therefore required
   // only of a disk without a parent.
   if (d->parentFileNameHint != NULL && d->parentFileNameHint[0] != '\0') {
      info.hasParent = TRUE;
      parent = d->parentFileNameHint;
      info.u.parent.parentFileName = parent.data();
      info.u.parent.parentGeneration = (int)d->parentCID;
   } else {
      int *fields[] = {&info.u.geometry.cylinders, &info.u.geometry.heads,
                       &info.u.geometry.sectors};
      const char *keys[] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};
      for (int i = 0; i < 3; i++) {
         if (!DDB_GetInt(d->ddb, keys[i], fields[i])) {
            complete = FALSE;
         }
      }
   }
   // Nothing is written to any extent when a required value is missing, yet the result is SUCCESS.
   // The warning is the only sign, so callers cannot take SUCCESS as proof that the record was
   // stored.
   if (!complete) {
      Warning(LGPFX "Attempt to write incomplete descriptor aborted.  Bad.\n");
      return Ok();
   }
   for (DiskLibObject *extent = firstExtent; extent != NULL;) {
      DiskLinkExtentNode *next = ExtentNode(extent)->next;
      DiskLibError err = ((const ExtentOps *)extent->ops)->SetLegacyInfo(extent, &info);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "SetLegacyInfo failed\n");
         return err;
      }
      extent = next != NULL ? next->extent : NULL;
   }
   return Ok();
}

// Locks through the descriptor, opens the extent read-only and accepts only the first member. The
// CID stays 0, as the record's is not used.
DiskLibError
DescriptorOpenVPCSparse(Descriptor *d, DiskLibOpenFlags openFlags, DiskLibObject **firstExtent)
{
   static const OneExtentKind kind = {
      TRUE, &VpcSparseExtentOps, TRUE, TRUE, EXTENT_VPCSPARSE, EXTENT_ACCESS_RDONLY, TRUE,
      FALSE,
      LGPFX ": \"%s\" : Failed to open first VPC sparse member.\n",
      LGPFX ": \"%s\" : Failed to get info on first VPC Sparse member.\n",
      LGPFX ": \"%s\" : This is not the first VPC sparse member.\n",
   };
   return OpenOneExtent(d, openFlags, kind, firstExtent);
}

// Same rules as the sparse variant; only the extent operations, the extent type and the messages
// differ.
DiskLibError
DescriptorOpenVPCFlat(Descriptor *d, DiskLibOpenFlags openFlags, DiskLibObject **firstExtent)
{
   static const OneExtentKind kind = {
      TRUE, &VpcFlatExtentOps, TRUE, TRUE, EXTENT_VPCFLAT, EXTENT_ACCESS_RDONLY, TRUE, FALSE,
      LGPFX ": \"%s\" : Failed to open first VPC flat member.\n",
      LGPFX ": \"%s\" : Failed to get info on first VPC flat member.\n",
      LGPFX ": \"%s\" : This is not the first VPC flat member.\n",
   };
   return OpenOneExtent(d, openFlags, kind, firstExtent);
}

// The name is passed on as it stands, without quotes and without the check for quote characters.
// No descriptor lock is taken and the caller's flags reach the extent whole. The list entry has no
// file text.
DiskLibError
DescriptorOpenNBD(Descriptor *d, DiskLibOpenFlags openFlags, DiskLibObject **firstExtent)
{
   static const OneExtentKind kind = {
      FALSE, &NbdExtentOps, FALSE, FALSE, EXTENT_NBD, EXTENT_ACCESS_RW, FALSE, FALSE,
      LGPFX ": \"%s\" : Failed to open NBD extent.\n",
      LGPFX ": \"%s\" : Failed to get info on NBD extent.\n",
      NULL,
   };
   return OpenOneExtent(d, openFlags, kind, firstExtent);
}

// Like the NBD kind in locking and naming, but the CID is taken from the extent's record, and the
// extent is listed with type EXTENT_EMPTY.
DiskLibError
DescriptorOpenBlockList(Descriptor *d, DiskLibOpenFlags openFlags, DiskLibObject **firstExtent)
{
   static const OneExtentKind kind = {
      FALSE, &BlklstExtentOps, FALSE, FALSE, EXTENT_EMPTY, EXTENT_ACCESS_RW, FALSE, TRUE,
      LGPFX ": \"%s\" : Failed to open BLKLST extent.\n",
      LGPFX ": \"%s\" : Failed to get info on block list extent.\n",
      NULL,
   };
   return OpenOneExtent(d, openFlags, kind, firstExtent);
}

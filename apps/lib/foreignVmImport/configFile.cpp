/*
 * The target ".tvx" writer and the guest-OS table.
 *
 * The file is built under a temporary name in the destination folder and renamed into
 * place without replacing anything, so that a failed run never leaves a half-written
 * configuration that the host product would open.
 */
#include "configFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dictll.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "checks.h"

// Builds a machine configuration by copying a template into a temporary file, appending statements
// taken from a source reader, and moving the result to its final name. ConfigFile_CreateTarget
// drives this: it asks the reader for each group of settings, adjusts what may start connected,
// and hands the lists to the group writers. Those writers keep no state of their own and put their
// output through ConfigFile_Append, so they work on any open stream. A failed step throws, and the
// destructor of TemporaryTarget then closes and deletes the unfinished file.
struct GuestOSKey {
   int32 code;
   const char *key;
};

// FindGuestOS scans this table from the top, so the codes may have gaps and need no order. Several
// codes share a key (161, 162, 163 and 175 all give "freebsd"), so a key cannot be turned back
// into its code.
static const GuestOSKey guestOSKeyTable[] = {
   {0, "other"},          {129, "win31"},        {130, "win95"},
   {131, "win98"},        {132, "winme"},        {133, "winnt"},
   {134, "win2000pro"},   {135, "winxppro"},     {136, "winnetstandard"},
   {137, "winvista"},     {138, "longhorn"},     {143, "other"},
   {145, "redhat"},       {146, "suse"},         {147, "mandriva"},
   {148, "other24xlinux"}, {149, "other26xlinux"}, {150, "otherlinux"},
   {151, "otherlinux"},   {153, "otherlinux"},   {154, "ubuntu"},
   {159, "otherlinux"},   {161, "freebsd"},      {162, "freebsd"},
   {163, "freebsd"},      {175, "freebsd"},      {177, "other"},
   {178, "other"},        {179, "other"},        {180, "other"},
   {181, "other"},        {191, "other"},        {193, "dos"},
   {207, "dos"},          {225, "solaris9"},     {226, "solaris10"},
   {239, "other"},        {242, "other"},        {255, "other"},
};
// Adding or dropping a row stops the build until this count is changed too.
static_assert(ARRAYSIZE(guestOSKeyTable) == 39);

// Indexed by NetworkInfo::type: 1 gives "nat", 3 gives "hostonly". Slot 0 only fills the gap, and
// the assertion in ConfigFile_WriteNetworks keeps it from being used.
static const char *const networkTypeTable[] = {NULL, "nat", "bridged", "hostonly"};

// The row returned lies in the static table, so it stays valid for the whole run and must not be
// freed.
static const GuestOSKey *
FindGuestOS(int32 code)
{
   for (const GuestOSKey &row : guestOSKeyTable) {
      if (row.code == code) {
         return &row;
      }
   }
   return NULL;
}

Bool
ConfigFile_IsKnownGuestOS(int32 code)
{
   return FindGuestOS(code) != NULL;
}

// A caller that cannot vouch for its code asks ConfigFile_IsKnownGuestOS first, as
// ConfigFile_CreateTarget does.
const char *
ConfigFile_GuestOSKey(int32 code)
{
   const GuestOSKey *row = FindGuestOS(code);
   ASSERT(row != NULL);
   return row->key;
}

// Callers write statement after statement without checking, since a failure leaves by exception;
// the stream then holds the earlier statements, and the caller has to discard it. Output is
// buffered, so a full disk may show only when the stream is flushed.
void
ConfigFile_Append(FILE *stream, const std::string &key, const std::string &value)
{
   if (!DictLL_WriteEntry(stream, key.c_str(), value.c_str())) {
      Warning("ConfigFile_Append: cannot add statement '%s = \"%s\"' to config file\n",
              key.c_str(), value.c_str());
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }
}

static const char *
BoolText(bool value)
{
   return value ? "TRUE" : "FALSE";
}

// A sound value of 0 gives present and startConnected FALSE, 1 gives TRUE and FALSE, 2 gives TRUE
// and TRUE.
void
ConfigFile_WriteSound(FILE *stream, int32 sound)
{
   const std::string k = "sound";
   ConfigFile_Append(stream, k + ".present", BoolText(sound != 0));
   ConfigFile_Append(stream, k + ".fileName", "-1");
   ConfigFile_Append(stream, k + ".autodetect", "TRUE");
   ConfigFile_Append(stream, k + ".startConnected", BoolText(sound == 2));
}

// For usb 1 the controller is present with autoconnect FALSE; only 2 turns autoconnect on.
void
ConfigFile_WriteUsb(FILE *stream, int32 usb)
{
   ConfigFile_Append(stream, "usb.present", BoolText(usb != 0));
   ConfigFile_Append(stream, "ehci.present", "TRUE");
   ConfigFile_Append(stream, "usb.generic.autoconnect", BoolText(usb == 2));
}

// Bus 1, unit 0 gives "ide1:0". Disks and CD drives share this key space, so the reader must not
// report two devices at one position. The buffer holds even two int32 values of full length.
static std::string
IdeKey(const ForeignDiskInfo &disk)
{
   char key[32];
   Str_Sprintf(key, sizeof key, "ide%d:%d", disk.bus, disk.unit);
   return key;
}

void
ConfigFile_WriteDisk(FILE *stream, const ForeignDiskInfo &disk, const std::string &targetPath)
{
   const std::string k = IdeKey(disk);
   ConfigFile_Append(stream, k + ".present", "TRUE");
   ConfigFile_Append(stream, k + ".fileName", targetPath);
}

void
ConfigFile_WriteDisks(FILE *stream, const std::vector<ForeignDiskInfo> &disks,
                      const std::string &destVmDir)
{
   // The names are made for the whole list at once because a repeated name gets a suffix that
   // depends on the entries before it. The result is in list order, so paths[i] belongs to
   // disks[i].
   const std::vector<std::string> paths = ForeignDisk_GetTargetPaths(disks, destVmDir);
   for (size_t i = 0; i < disks.size(); i++) {
      ConfigFile_WriteDisk(stream, disks[i], paths[i]);
   }
}

// The image path and the connected flag are written as given; the check against the source folder
// is the caller's task and has to come first.
void
ConfigFile_WriteCdRoms(FILE *stream, const std::vector<ForeignDiskInfo> &cdroms)
{
   for (const ForeignDiskInfo &cdrom : cdroms) {
      const std::string k = IdeKey(cdrom);
      ConfigFile_Append(stream, k + ".present", "TRUE");
      ConfigFile_Append(stream, k + ".startConnected", BoolText(cdrom.startConnected));
      // An empty path stands for a host drive, which has no file to name and is left to
      // autodetection.
      if (!cdrom.path.empty()) {
         ConfigFile_Append(stream, k + ".deviceType", "cdrom-image");
         ConfigFile_Append(stream, k + ".fileName", cdrom.path);
      } else {
         ConfigFile_Append(stream, k + ".deviceType", "cdrom-raw");
         ConfigFile_Append(stream, k + ".autodetect", "TRUE");
      }
   }
}

void
ConfigFile_WriteNetworks(FILE *stream, const std::vector<NetworkInfo> &networks, bool e1000)
{
   for (const NetworkInfo &network : networks) {
      // The type indexes networkTypeTable below: 0 would build a string from NULL and 4 would read
      // past the end.
      ASSERT(network.type >= 1 && network.type < (int32)ARRAYSIZE(networkTypeTable));
      char key[32];
      Str_Sprintf(key, sizeof key, "ethernet%d", network.index);
      const std::string k(key);
      ConfigFile_Append(stream, k + ".present", "TRUE");
      ConfigFile_Append(stream, k + ".connectionType", networkTypeTable[network.type]);
      ConfigFile_Append(stream, k + ".startConnected", BoolText(network.startConnected));
      ConfigFile_Append(stream, k + ".wakeOnPcktRcv", "FALSE");
      // The flag holds for the whole list; without it no adapter model is stated.
      if (e1000) {
         ConfigFile_Append(stream, k + ".virtualDev", "e1000");
      }
   }
}

void
ConfigFile_WriteFloppies(FILE *stream, const std::vector<FloppyInfo> &floppies)
{
   // Tracks whether drive 0 was among the entries, whatever their order. A list with only index 1
   // gets its floppy1 statements and then an explicit floppy0.present = "FALSE", and so does an
   // empty list.
   bool haveFirst = false;
   for (const FloppyInfo &floppy : floppies) {
      ASSERT(!floppy.fileName.empty());
      char key[32];
      Str_Sprintf(key, sizeof key, "floppy%d", floppy.index);
      const std::string k(key);
      ConfigFile_Append(stream, k + ".present", "TRUE");
      ConfigFile_Append(stream, k + ".startConnected", BoolText(floppy.startConnected));
      ConfigFile_Append(stream, k + ".fileType", "file");
      ConfigFile_Append(stream, k + ".fileName", floppy.fileName);
      ConfigFile_Append(stream, k + ".clientDevice", "FALSE");
      haveFirst = haveFirst || floppy.index == 0;
   }
   if (!haveFirst) {
      ConfigFile_Append(stream, "floppy0.present", "FALSE");
   }
}

/*
 * Whether image, a CD or floppy image as the source names it, is a file inside sourceFolder
 * (resolved; "" holds nothing): a full path must lead there, links followed. A relative one
 * is counted from there and must not climb with "..", since the target names it as
 * written, from the bundle's folder. *resolved is where it leads ("" for nowhere).
 */
static bool
ImageInsideSource(const std::string &image, const std::string &sourceFolder,
                  std::string *resolved)
{
   // Cleared first, so that each early return leaves "", which MayStartConnected words as leading
   // to no file.
   resolved->clear();
   std::string full = image;
   if (!File_IsFullPath(image.c_str())) {
      // The added slashes let one search find ".." as a whole component at the start, middle or
      // end: "../a.iso" becomes "/../a.iso/" and is refused, while "a..b.iso" passes.
      const std::string padded = "/" + image + "/";
      if (padded.find("/../") != std::string::npos) {
         return false;
      }
      full = sourceFolder + "/" + image;
   }
   // realpath follows every link and fails when the file does not exist, so a dangling name counts
   // as outside. It allocates the result, which is freed once copied.
   char *real = realpath(full.c_str(), NULL);
   if (real == NULL) {
      return false;
   }
   *resolved = real;
   free(real);
   // Tested only after *resolved is set, so that the log line can still say where the image leads.
   if (sourceFolder.empty()) {
      return false;
   }
   // The closing slash keeps folder "/vm/a" from accepting "/vm/ab/x.iso". The root already ends
   // in one; a second would make the prefix "//", which no resolved path starts with. The size
   // test refuses the folder itself.
   const std::string inside = sourceFolder == "/" ? sourceFolder : sourceFolder + "/";
   return resolved->size() > inside.size() && resolved->compare(0, inside.size(), inside) == 0;
}

/*
 * A source may come from anyone: an image it names outside its own folder (a host file, a
 * device) is still written, so that a real machine's installer image is kept, but not
 * connected at start; the user may connect it knowingly. TRUE when image may start
 * connected as the source says; else a log line names the drive key and why.
 */
static bool
MayStartConnected(const std::string &key, const std::string &image,
                  const std::string &sourceFolder)
{
   std::string resolved;
   if (ImageInsideSource(image, sourceFolder, &resolved)) {
      return true;
   }
   Log("ConfigFile_CreateTarget: %s image '%s' %s%s%s, not inside the source machine's "
       "folder '%s'; it is written disconnected\n",
       key.c_str(), image.c_str(), resolved.empty() ? "leads to no file" : "leads to '",
       resolved.c_str(), resolved.empty() ? "" : "'", sourceFolder.c_str());
   return false;
}

/* The machine's name: the destination's file name without a ".torvanvm" extension. */
static std::string
MachineName(const std::string &destVmDir)
{
   std::string name = ForeignVmImport_FileName(destVmDir);

   static const char bundleExtension[] = ".torvanvm";
   // Only the last extension is compared: "my.vm.TORVANVM" gives "my.vm", while "my.vm" stays
   // whole.
   size_t dot = name.rfind('.');
   if (dot != std::string::npos && strcasecmp(name.c_str() + dot, bundleExtension) == 0) {
      name.erase(dot);
   }
   return name;
}

/* The temporary file, removed again unless it was renamed into place. */
class TemporaryTarget {
public:
   // Takes charge of a file that already exists at path; the destructor will delete it unless kept
   // is set.
   explicit TemporaryTarget(const std::string &path) : path(path) {}
   // Runs on each throw after the object is made, so the error paths of ConfigFile_CreateTarget
   // need no cleanup of their own.
   ~TemporaryTarget()
   {
      if (stream != NULL) {
         fclose(stream);
      }
      if (!kept) {
         unlink(path.c_str());
      }
   }
   TemporaryTarget(const TemporaryTarget &) = delete;
   TemporaryTarget &operator=(const TemporaryTarget &) = delete;

   std::string path;
   // Owned while not NULL. Whoever closes it elsewhere must set this to NULL first, or the
   // destructor closes it a second time.
   FILE *stream = NULL;
   // Set only after the rename has succeeded.
   bool kept = false;
};

/* rename(2) that never replaces an existing target. */
static bool
RenameNoReplace(const char *from, const char *to)
{
   // The kernel checks for the target and renames in one step, so no other process can create the
   // name in between.
   if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
      return true;
   }
   // These two errors mean that the flag or the call is not supported. Others, such as EEXIST, are
   // final and must not lead to the fallback.
   if (errno != EINVAL && errno != ENOSYS) {
      return false;
   }
   /* File systems without the flag: a hard link fails just as well on an existing name. */
   if (link(from, to) != 0) {
      return false;
   }
   // Both names lead to the same file now, so dropping the temporary one completes the move. The
   // result is ignored because the target is already in place.
   unlink(from);
   return true;
}

void
ConfigFile_CreateTarget(const std::string &destVmDir, const ImportSupportInfo &support,
                        const ForeignConfigFile &reader)
{
   ASSERT(support.pathTemplateTvx != NULL);
   const std::string name = MachineName(destVmDir);
   const std::string targetPath = destVmDir + "/" + name + ".tvx";

   Log("Copying template from %s to %s\n", support.pathTemplateTvx, targetPath.c_str());
   // Catches an existing target before any work is done. A file that appears later is still caught
   // by RenameNoReplace.
   if (File_Exists(targetPath.c_str())) {
      Warning("Unable to copy the template.tvx file\n");
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }

   char *tempName = NULL;
   // The temporary file shares the target's folder because neither a rename nor a hard link can
   // cross file systems.
   int fd = File_MakeTempEx(destVmDir.c_str(), (name + ".tvx.tmp").c_str(), &tempName);
   if (fd < 0) {
      Warning("Unable to copy the template.tvx file\n");
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }
   // Only the reserved name is needed, since the copy below opens the file by name.
   close(fd);
   TemporaryTarget temp(tempName);
   free(tempName);

   // The file just created already exists, so the copy has to be told to overwrite it.
   if (!File_CopyFromNameToName(support.pathTemplateTvx, temp.path.c_str(),
                                FILE_ANSWER_OVERWRITE)) {
      Warning("Unable to copy the template.tvx file\n");
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }
   /* The temporary file is private (0600); the configuration is not. */
   mode_t mask = umask(0);
   // The mask can only be read by setting it, so the old value is put back at once.
   umask(mask);
   // With a mask of 022 this gives 0644, the mode a newly created file would have.
   chmod(temp.path.c_str(), 0666 & ~mask);

   // Append mode keeps the template's text and puts the statements after it.
   temp.stream = fopen(temp.path.c_str(), "a");
   if (temp.stream == NULL) {
      Warning("Can't open '%s' for update.\n", targetPath.c_str());
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }
   FILE *stream = temp.stream;

   int32 guestOS = reader.GetGuestOS();
   const char *guestKey = "other";
   if (ConfigFile_IsKnownGuestOS(guestOS)) {
      guestKey = ConfigFile_GuestOSKey(guestOS);
   } else {
      /* Only the helper's log can bring such a code; it must not stop the run. */
      Warning("ConfigFile_CreateTarget: unknown guest OS code %d, writing \"other\"\n",
              guestOS);
   }
   char memsize[16];
   Str_Sprintf(memsize, sizeof memsize, "%d", reader.GetMemorySize());

   ConfigFile_Append(stream, "displayName", name);
   ConfigFile_Append(stream, "nvram", name + ".nvram");
   ConfigFile_Append(stream, "memsize", memsize);
   ConfigFile_Append(stream, "guestOS", guestKey);
   ConfigFile_WriteSound(stream, reader.GetSound());
   ConfigFile_WriteUsb(stream, reader.GetUsb());

   std::vector<ForeignDiskInfo> disks;
   reader.GetDisks(&disks);
   // The empty folder gives bare file names, so the configuration names the disks relative to
   // itself.
   ConfigFile_WriteDisks(stream, disks, "");
   const std::string sourceFolder = reader.GetSourceFolder();
   std::vector<ForeignDiskInfo> cdroms;
   reader.GetCdRoms(&cdroms);
   for (ForeignDiskInfo &cdrom : cdroms) {
      // Only a drive that would start connected from an image is checked, so a log line appears
      // just when the flag is changed. The list is a local copy, and the reader keeps its own
      // values.
      if (cdrom.startConnected && !cdrom.path.empty() &&
          !MayStartConnected(IdeKey(cdrom), cdrom.path, sourceFolder)) {
         cdrom.startConnected = false;
      }
   }
   ConfigFile_WriteCdRoms(stream, cdroms);
   std::vector<NetworkInfo> networks;
   reader.GetNetworks(&networks);
   // Codes 137 and 138 are the "winvista" and "longhorn" rows of guestOSKeyTable; only these
   // guests get the e1000 adapter.
   ConfigFile_WriteNetworks(stream, networks, guestOS == 137 || guestOS == 138);
   std::vector<FloppyInfo> floppies;
   reader.GetFloppies(&floppies);
   for (FloppyInfo &floppy : floppies) {
      // No test for an empty name is needed here, as a floppy always has a file;
      // ConfigFile_WriteFloppies asserts it.
      if (floppy.startConnected &&
          !MayStartConnected("floppy" + std::to_string(floppy.index), floppy.fileName,
                             sourceFolder)) {
         floppy.startConnected = false;
      }
   }
   ConfigFile_WriteFloppies(stream, floppies);

   // Ownership goes back to this function before the fclose below, so a throw after it cannot
   // close the stream twice.
   temp.stream = NULL;
   // fflush hands the buffered text to the kernel and fsync sends it to the disk. Both come before
   // the rename, so the final name never stands for contents that were not yet stored.
   bool written = fflush(stream) == 0 && fsync(fileno(stream)) == 0;
   // fclose stands first in the condition so that it runs even when the flush has failed.
   written = fclose(stream) == 0 && written;
   if (!written) {
      Warning("ConfigFile_CreateTarget: cannot write '%s': %s\n", temp.path.c_str(),
              Err_ErrString());
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }
   // On failure kept is still false, so the temporary file is removed and whatever holds the
   // target name is left alone.
   if (!RenameNoReplace(temp.path.c_str(), targetPath.c_str())) {
      Warning("ConfigFile_CreateTarget: cannot move '%s' to '%s': %s\n", temp.path.c_str(),
              targetPath.c_str(), Err_ErrString());
      throw ImportException(IMPORT_STATUS_TARGET_CONFIG_FAILED);
   }
   // The temporary name is gone now, and the destructor must not try to delete it.
   temp.kept = true;
}

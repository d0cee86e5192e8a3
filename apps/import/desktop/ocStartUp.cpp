/*
 * Start-up checks against the host product.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appCore/vmFileManager.h"
#include "dictll.h"
#include "file.h"
#include "ocErrorBuilder.h"
#include "ocStartUp.h"
#include "platform_appRegistry.h"
#include "platform_bundle.h"
#include "platform_host.h"

// Decides whether the importer can work with the installed host product and which folders it
// offers at first. checkSetting makes the converter, finds and validates the host and compares
// versions, ending at the first failure. With the host's path known, defaultFolders works out the
// source and destination, asking defaultVMPath for the folder named in the host's own preferences.
// Missing information mostly leads to a fallback or an empty path and not to an error.
const char OCStartUp_HostBundleIdentifier[] = OMBREL_HOST_BUNDLE_ID;
const char OCStartUp_ParallelsDomain[] = OMBREL_PARALLELS_DOMAIN;

namespace {

/* The leading integer of a text, as a version number is read: 0 when there is none. */
long
IntegerValue(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   // strtol() sets errno on overflow but does not clear it, so an old ERANGE would otherwise count
   // as this call's. Reading stops at the first character that is no digit: "12.3" gives 12.
   errno = 0;
   long value = strtol(text, nullptr, 10);
   return errno == ERANGE ? 0 : value;
}

bool
IsFolder(const QString &path)
{
   return !path.isEmpty() && File_IsDirectory(path.toUtf8().constData());
}

QString
StringDefault(PlatformUserDefaults *defaults, const char *key)
{
   // Lets a caller pass on defaults that could not be opened; they read as having no value.
   if (defaults == nullptr) {
      return QString();
   }
   char *value = PlatformUserDefaults_GetString(defaults, key);
   QString text = value != nullptr ? QString::fromUtf8(value) : QString();
   free(value);
   return text;
}

}  // namespace


// Returns 0 when all checks pass, otherwise the code of the first that failed. Once made, the
// converter stays in *converter even if a later check fails, and *hostAppPath keeps the path that
// was found.
int
OCStartUp::checkSetting(std::unique_ptr<OCConverter> *converter, QString *hostAppPath)
{
   *converter = OCConverter::init();
   if (*converter == nullptr) {
      return OCConvertError_NotStarted;
   }
   char *found = PlatformAppRegistry_FindBundle(OCStartUp_HostBundleIdentifier);
   *hostAppPath = found != nullptr ? QString::fromUtf8(found) : QString();
   free(found);
   // The empty path is tested first, so validateOmbrel() sees only a path that was found.
   if (hostAppPath->isEmpty() || !(*converter)->validateOmbrel(*hostAppPath)) {
      return OCConvertError_HostNotFound;
   }
   int version = checkOmbrelVersion(*hostAppPath);
   // VersionAccepted becomes 0; the other two answers are returned unchanged, beside the
   // OCConvertError codes.
   return version == VersionAccepted ? 0 : version;
}


// Refuses only on clear evidence: an own version that is missing or reads as 0, a host bundle that
// cannot be opened, or a host without the entry are all accepted.
int
OCStartUp::checkOmbrelVersion(const QString &hostAppPath)
{
   PlatformBundle *own = PlatformBundle_Main();
   long ownVersion =
      own != nullptr ? IntegerValue(PlatformBundle_InfoString(own, "CFBundleVersion")) : 0;
   if (ownVersion == 0) {
      return VersionAccepted;
   }
   PlatformBundle *host = PlatformBundle_Open(hostAppPath.toUtf8().constData(), nullptr);
   if (host == nullptr) {
      return VersionAccepted;
   }
   const char *hostValue = PlatformBundle_InfoString(host, "OmbrelImporterVersion");
   int answer = VersionAccepted;
   // The word is tested before the number, as it would read as 0 and let the host pass as
   // accepted.
   if (hostValue != nullptr && strcmp(hostValue, "HasDirectImport") == 0) {
      // The host's number is the lowest importer version it takes: with 600 there, an importer at
      // 500 is refused and one at 600 accepted.
      answer = VersionDirectImport;
   } else if (hostValue != nullptr && ownVersion < IntegerValue(hostValue)) {
      OCConverter_ConsoleMessage(
         QStringLiteral("Unsupported version - Ombrel %1 supports %2, Importer is at %3")
            .arg(hostAppPath)
            .arg(IntegerValue(hostValue))
            .arg(ownVersion));
      answer = VersionUnsupported;
   }
   // hostValue is last used above, before the bundle it was read from is closed.
   PlatformBundle_Close(host);
   return answer;
}


// Reads the host's preferences file under the user's library and returns its default machine
// folder, or an empty string when the file cannot be opened or has no such entry.
QString
OCStartUp::defaultVMPath(const QString &userLibrary, const QString &hostAppPath)
{
   if (userLibrary.isEmpty()) {
      return QString();
   }
   QString appName = VMFileManager::displayNameAtPath(hostAppPath);
   int dot = appName.lastIndexOf('.');
   // "Ombrel.app" becomes "Ombrel"; a dot in first place is kept, so ".app" does not turn into an
   // empty name.
   if (dot > 0) {
      appName.truncate(dot);
   }
   // "." and ".." would make the path below point at Preferences itself or at the folder above it.
   if (appName.isEmpty() || appName == "." || appName == "..") {
      return QString();
   }
   QString path = userLibrary + "/Preferences/" + appName + "/preferences";
   FILE *file = fopen(path.toUtf8().constData(), "re");
   if (file == nullptr) {
      return QString();
   }
   QString result;
   for (;;) {
      // Reset on each pass, so that the calls to free() see either this pass's strings or null.
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      int read = DictLL_ReadEntry(file, &line, &name, &value);
      if (read == DICTLL_READ_LINE && name != nullptr && value != nullptr &&
          strcmp(name, "preftvx.defaultVMPath") == 0) {
         // Reading goes on to the end of the file, so the last of several entries wins.
         result = QString::fromUtf8(value);
      }
      free(line);
      free(name);
      free(value);
      if (read != DICTLL_READ_LINE) {
         break;
      }
   }
   fclose(file);
   return result;
}


// Each folder is filled by the first step that yields something. For the source these are the
// importer's own default, the Parallels default, then "Parallels" in the documents folder; for the
// destination, the own default, then the machine folder worked out below.
OCDefaultFolders
OCStartUp::defaultFolders(PlatformUserDefaults *defaults, const QString &userLibrary,
                          const QString &hostAppPath)
{
   OCDefaultFolders folders;
   folders.source = StringDefault(defaults, "PreferredSourceDirectory");
   if (folders.source.isEmpty()) {
      PlatformUserDefaults *parallels = PlatformUserDefaults_Open(OCStartUp_ParallelsDomain, TRUE);
      folders.source = StringDefault(parallels, "Parallels.WorkSpace.DefaultVmDirectory");
      PlatformUserDefaults_Close(parallels);
   }
   folders.destination = StringDefault(defaults, "PreferredDestDirectory");

   char *documentsDir = PlatformHost_DocumentsDir();
   QString documents = documentsDir != nullptr ? QString::fromUtf8(documentsDir) : QString();
   free(documentsDir);
   // Without a documents folder these fallbacks are skipped, and a folder still empty stays so.
   if (!documents.isEmpty()) {
      if (folders.source.isEmpty()) {
         folders.source = documents + "/Parallels";
      }
      if (folders.destination.isEmpty()) {
         PlatformBundle *own = PlatformBundle_Main();
         char *resource = own != nullptr
                             ? PlatformBundle_ResourcePath(own, "Virtual Machines", "localized")
                             : nullptr;
         QString ownFolder = resource != nullptr ? QString::fromUtf8(resource) : QString();
         free(resource);
         QString displayName =
            VMFileManager::displayNameAtPath(QStringLiteral("Virtual Machines.localized"));
         // The bundled folder, when there is one, supplies the display name in place of the plain
         // file name.
         if (!ownFolder.isEmpty()) {
            displayName = VMFileManager::displayNameAtPath(ownFolder);
         }
         QVariantMap choice = VMFileManager::pathToUseAndDisplayForCurrentPath(
            defaultVMPath(userLibrary, hostAppPath),
            documents + "/Virtual Machines.localized", displayName);
         QString path = choice.value(VMFileManager_PathToUsePathKey).toString();
         // An existing folder is used as it is. Otherwise it is created by copying the bundled
         // one, and if that fails the destination stays empty.
         if (File_Exists(path.toUtf8().constData())) {
            folders.destination = path;
         } else if (!ownFolder.isEmpty() && VMFileManager::copyLocalizedPath(ownFolder, path)) {
            folders.destination = path;
         }
      }
   }
   // Only the source is tested here: a path that is no folder is dropped, while a destination from
   // the defaults is returned as stored.
   if (!IsFolder(folders.source)) {
      folders.source.clear();
   }
   return folders;
}

/*
 * File-manager additions on std::filesystem, always with error codes.
 */
#include <filesystem>
#include <system_error>

#include "checks.h"
#include "vmFileManager.h"

// Chooses folders, copies trees and finds bundle files through small std::filesystem helpers that
// take an error code instead of throwing. Paths arrive as QString and are converted only at the
// file system calls. copyItemAtPath checks its input, takes a free name from
// uniquePathForParentPath and copies there, while copyLocalizedPath builds a temporary copy and
// renames it. Failures come back as false or an empty string, in some methods with an error in the
// file-manager domain.
const char VMFileManager_ErrorDomain[] = "errordomain:vmFileAnagerAdditions";
const char VMFileManager_PathToUsePathKey[] = "vmFoundationPathToUsePathKey";
const char VMFileManager_PathToUseDisplayNameKey[] = "vmFoundationPathToUseDisplayNameKey";

namespace fs = std::filesystem;

namespace {

const int maxPathLength = 1024;

fs::path
FsPath(const QString &path)
{
   return fs::path(path.toStdString());
}

bool
IsFolder(const QString &path)
{
   std::error_code ec;
   return !path.isEmpty() && fs::is_directory(FsPath(path), ec);
}

bool
Exists(const QString &path)
{
   std::error_code ec;
   // symlink_status does not follow links, so a dangling link still counts as existing and its
   // name is not taken for a free one.
   return !path.isEmpty() && fs::exists(fs::symlink_status(FsPath(path), ec));
}

bool
IsFileNotFolder(const QString &path)
{
   std::error_code ec;
   // is_directory follows links, so a link to a folder is refused here too.
   return Exists(path) && !fs::is_directory(FsPath(path), ec);
}

QString
ParentOf(const QString &path)
{
   int slash = path.lastIndexOf('/');
   // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
   return slash > 0 ? path.left(slash) : slash == 0 ? QStringLiteral("/") : QStringLiteral(".");
}

QVariantMap
Choice(const QString &path, const QString &displayName)
{
   return {{VMFileManager_PathToUsePathKey, path},
           {VMFileManager_PathToUseDisplayNameKey, displayName}};
}

void
RemoveAll(const QString &path)
{
   std::error_code ec;
   fs::remove_all(FsPath(path), ec);
}

bool
CopyTree(const QString &source, const QString &target)
{
   std::error_code ec;
   // Links inside the tree are copied as links, so the walk neither follows them nor duplicates
   // what they point to.
   fs::copy(FsPath(source), FsPath(target),
            fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
   return !ec;
}

void
SetError(OCError *error, int code, const QString &description)
{
   VMUtil_SetError(error, description, QString(), VMFileManager_ErrorDomain, code);
}

}  // namespace


QString
VMFileManager::displayNameAtPath(const QString &path)
{
   QString name = path;
   // Trailing slashes go first, or the last component would be empty; "/" alone stays and ends as
   // an empty name.
   while (name.size() > 1 && name.endsWith('/')) {
      name.chop(1);
   }
   name = name.mid(name.lastIndexOf('/') + 1);
   // ".localized" has 10 characters; a name that is nothing else is kept, as cutting it would
   // leave no text to show.
   if (name.endsWith(QStringLiteral(".localized")) && name.size() > 10) {
      name.chop(10);
   }
   return name;
}


QVariantMap
VMFileManager::pathToUseAndDisplayForCurrentPath(const QString &currentPath,
                                                 const QString &localizedFolderPath,
                                                 const QString &displayName)
{
   QString candidate = !currentPath.isEmpty() ? currentPath : localizedFolderPath;
   if (IsFolder(candidate)) {
      return Choice(candidate, displayNameAtPath(candidate));
   }
   // With "/home/u/Virtual Machines.localized" and the display name "VMs" this tries
   // "/home/u/VMs".
   QString beside = ParentOf(localizedFolderPath) + "/" + displayName;
   if (!displayName.isEmpty() && IsFolder(beside)) {
      return Choice(beside, displayNameAtPath(beside));
   }
   // Nothing suitable exists at this point, so the answer may name a folder that the caller still
   // has to create.
   return Choice(localizedFolderPath, displayName);
}


bool
VMFileManager::copyLocalizedPath(const QString &source, const QString &destination)
{
   QString temp = destination + ".tmp";
   while (Exists(temp)) {
      if (temp.size() >= maxPathLength) {
         return false;
      }
      temp += ".tmp";
   }
   // The loop measures a name only when it is already taken, so the free name it ends on is
   // checked here.
   if (temp.size() >= maxPathLength) {
      return false;
   }
   ASSERT(!source.isEmpty());
   std::error_code ec;
   if (CopyTree(source, temp)) {
      // Both names share a parent folder, so the rename moves no data and the destination never
      // shows a half-copied tree.
      fs::rename(FsPath(temp), FsPath(destination), ec);
      if (!ec) {
         return true;
      }
   }
   // Reached by a failed copy and by a failed rename; the loop above chose a name that was not in
   // use, so no earlier item is removed.
   RemoveAll(temp);
   return false;
}


QString
VMFileManager::configFileForBundlePath(const QString &bundlePath, OCError *error)
{
   // Empty sections are skipped, so "/vms/Dev.bundle/" gives "Dev.bundle" and then "Dev". A dot in
   // first place is kept, as cutting there would leave no name.
   QString name = QString(bundlePath).section('/', -1, -1, QString::SectionSkipEmpty);
   int dot = name.lastIndexOf('.');
   if (dot > 0) {
      name.truncate(dot);
   }
   for (const char *extension : {"tvx", "cfg"}) {
      QString path = QStringLiteral("%1/%2.%3").arg(bundlePath, name, extension);
      if (IsFileNotFolder(path)) {
         return path;
      }
   }
   std::error_code ec;
   // If the bundle cannot be opened, ec is set, the loop is skipped and the damaged-bundle error
   // follows.
   fs::recursive_directory_iterator it(FsPath(bundlePath),
                                       fs::directory_options::skip_permission_denied, ec);
   // increment(ec) reports a failure where ++ would throw. The order of entries is unspecified, so
   // with several matches any one may be returned.
   for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path &entry = it->path();
      std::string extension = entry.extension().string();
      QString path = QString::fromStdString(entry.string());
      if ((extension == ".tvx" || extension == ".cfg") && IsFileNotFolder(path)) {
         return path;
      }
   }
   SetError(error, ErrorDamagedBundle,
            QStringLiteral("Bundle \"%1\" is damaged and cannot be opened.").arg(bundlePath));
   return QString();
}


QString
VMFileManager::copyItemAtPath(const QString &source, const QString &parent,
                              const QString &baseName, const QString &extension,
                              OCError *error)
{
   if (!Exists(source)) {
      SetError(error, ErrorNoSource,
               QStringLiteral("The source path: %1 does not exist").arg(source));
      return QString();
   }
   if (!Exists(parent)) {
      SetError(error, ErrorNoParent,
               QStringLiteral("The destination parent path: %1 does not exist").arg(parent));
      return QString();
   }
   if (!IsFolder(parent)) {
      SetError(error, ErrorParentNotFolder,
               QStringLiteral("The destination parent path: %1 is not a directory")
                  .arg(parent));
      return QString();
   }
   if (baseName.isEmpty()) {
      SetError(error, ErrorEmptyBaseName, QStringLiteral("Invalid, empty template base name."));
      return QString();
   }
   // The checks above satisfy the assertions in uniquePathForParentPath, so bad input gives an
   // error here instead of a fatal stop.
   QString target = uniquePathForParentPath(parent, baseName, extension);
   if (target.isEmpty() || !CopyTree(source, target)) {
      SetError(error, ErrorCopyFailed,
               QStringLiteral("Couldn't copy %1 to %2").arg(source, target));
      return QString();
   }
   return target;
}


QString
VMFileManager::uniquePathForParentPath(const QString &parent, const QString &baseName,
                                       const QString &extension)
{
   ASSERT(!parent.isEmpty());
   ASSERT(Exists(parent));
   ASSERT(IsFolder(parent));
   ASSERT(!baseName.isEmpty());
   QString suffix = extension.isEmpty() ? QString() : "." + extension;
   QString candidate = parent + "/" + baseName + suffix;
   // Numbering starts at 2 because the plain name counts as the first: "Dev.tvx", "Dev 2.tvx",
   // "Dev 3.tvx".
   for (unsigned number = 2; Exists(candidate); number++) {
      /* One pass: a parent or base name holding "%1" must not take the later arguments. */
      candidate = QStringLiteral("%1/%2 %3%4").arg(parent, baseName, QString::number(number),
                                                  suffix);
      if (candidate.toUtf8().size() > maxPathLength) {
         return QString();
      }
   }
   // The first candidate is not measured in the loop, so the limit is applied again here, in UTF-8
   // bytes and not characters.
   return candidate.toUtf8().size() > maxPathLength ? QString() : candidate;
}

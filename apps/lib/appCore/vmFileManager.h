/*
 * File-manager additions: the default-folder choice, copies through a temporary name, the
 * configuration file inside a bundle and unique copies.
 *
 * Every folder walk uses error codes: an unreadable folder ends that walk, never the
 * program. Display names drop a ".localized" extension ("Virtual Machines.localized" shows
 * as "Virtual Machines").
 */
#pragma once

#include <QString>
#include <QVariantMap>

#include "vmUtil.h"

/* The file-manager errors: codes -1 to -6 (VMFileManager::Error...). */
extern const char VMFileManager_ErrorDomain[];   /* "errordomain:vmFileAnagerAdditions" */
extern const char VMFileManager_PathToUsePathKey[];        /* "vmFoundationPathToUsePathKey" */
extern const char VMFileManager_PathToUseDisplayNameKey[]; /* "...DisplayNameKey" */

class VMFileManager {
public:
   enum {
      ErrorNoSource = -1,
      ErrorNoParent = -2,
      ErrorParentNotFolder = -3,
      ErrorEmptyBaseName = -4,
      ErrorCopyFailed = -5,
      ErrorDamagedBundle = -6,
   };

   /* The name to show for path: its last component without a ".localized" extension. */
   static QString displayNameAtPath(const QString &path);

   /*
    * The folder to use: currentPath (or, when it is empty, localizedFolderPath) if it is an
    * existing folder; else displayName beside the localized folder if that is one; else the
    * localized folder path with displayName. The answer holds both keys above.
    */
   static QVariantMap pathToUseAndDisplayForCurrentPath(const QString &currentPath,
                                                        const QString &localizedFolderPath,
                                                        const QString &displayName);

   /*
    * Copies source to destination through destination + ".tmp" (".tmp" appended again while
    * such a path exists), renamed into place once whole. false, with the temporary copy
    * removed, when anything fails or the temporary name reaches 1024 characters. An empty
    * source is fatal.
    */
   static bool copyLocalizedPath(const QString &source, const QString &destination);

   /*
    * The configuration file of a bundle: "<bundle>/<name>.tvx", then ".cfg", then the first
    * regular file ending in exactly ".tvx" or ".cfg" anywhere below it. Empty, with error -6
    * in *error when error is not NULL, when there is none.
    */
   static QString configFileForBundlePath(const QString &bundlePath, OCError *error);

   /*
    * Copies source into parent under the first free name of uniquePathForParentPath. Empty,
    * with error -1 to -5 in *error, when the source or the parent is missing, the parent is
    * not a folder, the base name is empty, or the copy fails.
    */
   static QString copyItemAtPath(const QString &source, const QString &parent,
                                 const QString &baseName, const QString &extension,
                                 OCError *error);

   /*
    * "<parent>/<base>[.ext]", else "<parent>/<base> 2[.ext]", " 3" and so on: the first that
    * does not exist; empty when a candidate's UTF-8 form passes 1024 bytes. parent must be
    * an existing folder and base not empty (fatal).
    */
   static QString uniquePathForParentPath(const QString &parent, const QString &baseName,
                                          const QString &extension);
};

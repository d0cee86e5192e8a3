/*
 * The start-up checks of the main window that need no window: the converter, the host
 * product and its version, and the default folders of the open and save panels.
 */
#pragma once

#include <QString>

#include <memory>

#include "ocConverter.h"

/* The host product's bundle identifier, a value of the build. */
extern const char OCStartUp_HostBundleIdentifier[];
/* The preferences domain of the Parallels application, a value of the build. */
extern const char OCStartUp_ParallelsDomain[];

/* What the open and save panels start in; empty when there is none. */
struct OCDefaultFolders {
   QString source;
   QString destination;
};

class OCStartUp {
public:
   /* checkOmbrelVersion's answers. */
   enum { VersionAccepted = 0, VersionDirectImport = 4, VersionUnsupported = 5 };

   /*
    * Starts the converter, finds the host product by its bundle identifier in the
    * application registry, checks it (OCConverter::validateOmbrel) and its version. Answers
    * 0 with *converter and *hostAppPath set, or the "ConvertError" code: 3 when the converter
    * does not start, 1 when the host product or a piece of it is missing, 4 or 5 from the
    * version check (the converter is then kept in *converter).
    */
   static int checkSetting(std::unique_ptr<OCConverter> *converter, QString *hostAppPath);

   /*
    * The host's "OmbrelImporterVersion" against the own "CFBundleVersion": accepted when the
    * own version is 0 or not a number, when the host names none, or when the own version is
    * at least the host's; VersionDirectImport for "HasDirectImport"; else
    * VersionUnsupported, with a console message.
    */
   static int checkOmbrelVersion(const QString &hostAppPath);

   /*
    * "preftvx.defaultVMPath" from "<user Library>/Preferences/<host app name>/preferences"
    * (the last line that names it wins); null when the file or the key is missing.
    */
   static QString defaultVMPath(const QString &userLibrary, const QString &hostAppPath);

   /*
    * Source: the user default "PreferredSourceDirectory", else the Parallels preference
    * "Parallels.WorkSpace.DefaultVmDirectory", else Documents/Parallels; kept only when it
    * is an existing folder. Destination: "PreferredDestDirectory", else the folder chosen
    * from the host default folder and Documents/"Virtual Machines.localized", which is
    * copied from the own resource "Virtual Machines.localized" when it does not exist.
    */
   static OCDefaultFolders defaultFolders(PlatformUserDefaults *defaults,
                                          const QString &userLibrary,
                                          const QString &hostAppPath);
};

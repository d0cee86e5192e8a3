/*
 * What the console importer and the desktop application share before a run: the start-up
 * order, the host product's layout on disk and the bundle a run creates.
 *
 * Both programs log into one folder, "<user Library>/Logs/<appName>/import.log", and find
 * the host product in "<machine Library>/Application Support/Torvan Ombrel".
 */
#pragma once

#include <string>

/* Names shared with the desktop application, so both log into one folder. */
extern const char ImportStartUp_AppName[];       /* "Ombrel Importer" */
extern const char ImportStartUp_SupportSubPath[]; /* "Application Support/Torvan Ombrel" */
extern const char ImportStartUp_HelperBundleName[]; /* "tiru-1.0.torvanvm" */
extern const char ImportStartUp_BundleExtension[];  /* ".torvanvm" */

/*
 * What a log that cannot be made means: the desktop application refuses to start, the
 * console importer says so once on standard error and imports without one.
 */
enum ImportLogPolicy {
   IMPORT_LOG_REQUIRED,
   IMPORT_LOG_OPTIONAL,
};

/*
 * The start-up: disk library, preferences (polling off), the Library folders, then the
 * log "import.log" in "<user Library>/Logs/<appName>" (made when missing) with ten older
 * copies kept; a log that cannot be renumbered is appended to. program prefixes the
 * message that a failure writes to standard error. FALSE when any step fails (a log that
 * cannot be made only under IMPORT_LOG_REQUIRED).
 */
[[nodiscard]] bool ImportStartUp_Run(const char *program, const char *appName,
                                     const char *appVersion, ImportLogPolicy logPolicy,
                                     std::string *userLibrary, std::string *machineLibrary);

/* Where the host product keeps what the engine needs. */
struct ImportHostLayout {
   std::string support;      /* the host support folder */
   std::string engineBundle; /* support/tvx */
   std::string engine;       /* engineBundle/torvan-tvx when that bundle exists, else
                                support/torvan-tvx */
   std::string toolsIso;     /* support/isoimages/windows.iso */
   std::string helperVm;     /* support/tiru-1.0.torvanvm */
   std::string helperCopy;   /* the user's working copy of the helper machine */
};

ImportHostLayout ImportStartUp_HostLayout(const std::string &userLibrary,
                                          const std::string &machineLibrary);

/*
 * Makes the helper working copy's folder with every folder above it when missing. A
 * failure is left for the engine to report when it prepares the helper.
 */
void ImportStartUp_PrepareHelperCopy(const ImportHostLayout &layout);

/* The bundle this process made; removed on destruction unless the run succeeded. */
class CreatedBundle {
public:
   explicit CreatedBundle(const std::string &path, const char *program = "ombrel-import")
      : path(path), program(program)
   {
   }
   ~CreatedBundle();
   CreatedBundle(const CreatedBundle &) = delete;
   CreatedBundle &operator=(const CreatedBundle &) = delete;

   std::string path;
   bool keep = false;

private:
   const char *program;
};

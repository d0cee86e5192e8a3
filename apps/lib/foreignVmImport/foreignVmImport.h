/*
 * The import engine: one call turns a Parallels or Virtual PC virtual machine into a new
 * Ombrel bundle.
 *
 * ForeignVmImport_Import reads the source configuration, reports it through the caller's
 * callback, asks its questions there, converts every hard disk into a VMDK disk in the
 * destination folder, has the helper machine reconfigure a Windows guest and writes the
 * target ".tvx" configuration last. It returns an ImportStatus; nothing else leaves it.
 *
 * Inside the engine every failure is an ImportException carrying the status; only
 * ForeignVmImport_Import catches it. The engine has no threads and no locks: a run happens
 * on the caller's thread, callbacks included, and two runs must not overlap (they share the
 * user's helper folder).
 */
#pragma once

#include <stdexcept>
#include <string>

#include "basicTypes.h"

/* The result of a run. Only these values are ever returned. */
typedef int32 ImportStatus;

enum {
   IMPORT_STATUS_SUCCESS = 0,
   IMPORT_STATUS_HDD_CONVERSION_FAILED = 2,   /* Parallels conversion failed otherwise */
   IMPORT_STATUS_CANCELLED = 3,               /* a callback answered false */
   IMPORT_STATUS_NO_DESTINATION = 4,          /* step 2 had no callback or no answer */
   IMPORT_STATUS_TARGET_DISK_FAILED = 6,      /* target disk not created or not written */
   IMPORT_STATUS_CONFIG_UNREADABLE = 7,       /* the source configuration is unreadable */
   IMPORT_STATUS_SOURCE_DISK_CORRUPT = 8,     /* corrupt or of an unknown kind */
   IMPORT_STATUS_SOURCE_DISK_UNOPENABLE = 9,  /* does not open, or an unknown format */
   IMPORT_STATUS_FILE_NOT_SUPPLIED = 10,      /* step 8 had no callback or no answer */
   IMPORT_STATUS_TARGET_CONFIG_FAILED = 11,   /* the target ".tvx" was not written */
   IMPORT_STATUS_HELPER_NOT_STARTED = 12,     /* helper machine not prepared or started */
   IMPORT_STATUS_SOURCE_LOCKED = 14,          /* the source machine is in use */
   IMPORT_STATUS_SOURCE_SUSPENDED = 15,       /* suspended, and that is not allowed */
   IMPORT_STATUS_PHYSICAL_DISK = 16,          /* a Parallels machine uses a host drive */
   IMPORT_STATUS_GUEST_NOT_RECONFIGURED = 17, /* the helper left the guest alone */
   IMPORT_STATUS_HELPER_FAILED = 18,          /* the helper failed or left no verdict */
   IMPORT_STATUS_DISK_NOT_LOCATED = 19,       /* an unreachable disk was not located */
   IMPORT_STATUS_UNDO_NOT_ASKED = 20,         /* undo disks, and no callback to ask */
   IMPORT_STATUS_DISK_NO_PERMISSION = 21,     /* a Virtual PC disk may not be read */
};

/* What the disks become. The engine only reads it. */
struct ImportOptions {
   Bool preallocateDisk;   /* flat instead of sparse */
   Bool splitDisk;         /* extent files of at most 2 GB */
   Bool allowSuspended;    /* a suspended source may be imported */
};

/* Paths the engine needs; owned by the caller, never changed or freed by the engine. */
struct ImportSupportInfo {
   const char *pathOmbrelHelperVm;  /* host product's helper-machine bundle (merged first) */
   const char *pathToolsIso;        /* host product's tools disc, a CD of the helper */
   const char *pathTemplateTvx;     /* the importer's template configuration */
   const char *pathImporterVm;      /* the importer's part of the helper (merged second) */
   const char *pathHelperVm;        /* the user's working copy of the helper machine */
   const char *pathTorvanTvx;       /* the virtual-machine engine executable */
   const char *pathWindowsCD;       /* only logged; may be NULL */
};

/*
 * One report to the caller. It lives on the engine's stack: neither it nor what auxData
 * points to may be kept after the callback returns.
 */
struct ImportProgress {
   int32 currentStep;
   uint32 percentCompleted;   /* of the whole run, 0 to 100 */
   void *auxData;
};

/* The steps of a report (step 3 is never sent, step 8 not by this engine). */
enum {
   IMPORT_STEP_START = 0,             /* auxData NULL */
   IMPORT_STEP_PARSED_CONFIG = 1,     /* ParsedConfigData * */
   IMPORT_STEP_ASK_DESTINATION = 2,   /* char ** answer slot, NULL on entry */
   IMPORT_STEP_CONVERSION_START = 4,  /* auxData NULL, 5 % */
   IMPORT_STEP_DISK_PROGRESS = 5,     /* const char ** source disk path, 5 to 95 % */
   IMPORT_STEP_RECONFIG_START = 6,    /* auxData NULL, 95 % */
   IMPORT_STEP_HELPER_RUNNING = 7,    /* auxData NULL, 95 % */
   IMPORT_STEP_REQUEST_FILE = 8,      /* char ** answer slot, 95 % */
   IMPORT_STEP_UNREACHABLE_DISK = 9,  /* UnreachableDiskQuestion * */
   IMPORT_STEP_IGNORE_UNDO_DISK = 10, /* auxData NULL */
};

/*
 * The caller's callback: its data and one report. FALSE asks the engine to stop (the run
 * then ends with status 3). Answers to questions are heap strings made with the C allocator
 * (strdup); the engine takes them over and frees them.
 */
typedef Bool (*ImportCallback)(void *cbData, const ImportProgress *progress);

/* auxData of step 9: the disk that cannot be found, and the slot for its new path. */
struct UnreachableDiskQuestion {
   const char *diskPath;
   char *newPath;          /* NULL on entry; the answer, made with strdup */
};

/*
 * auxData of step 1: what was read from the source, as the window shows it. Every array has
 * the count before it and follows the order of the reader's lists; everything belongs to the
 * engine and is freed when the callback returns.
 */
struct ParsedConfigData {
   char *name;
   int32 guestOS;
   int32 memsize;            /* MB */
   int32 sound;              /* 0 absent, 1 present, 2 present and connected */
   int32 usb;                /* 0 absent, 1 present, 2 connecting automatically */
   int32 numNetworks;
   int32 *networkTypes;      /* 1 NAT, 2 bridged, 3 host-only */
   Bool *networkConnected;
   int32 numFloppies;
   const char **floppyFiles;
   Bool *floppyConnected;
   int32 numCdroms;
   const char **cdromPaths;  /* "" for a host drive */
   Bool *cdromConnected;
   int32 numDisks;
   int32 *diskSizesMB;       /* capacities, rounded down */
   char **diskNames;         /* file names without their folders */
   int32 requiredMB;         /* disk space the conversion needs */
};

/* The engine's one exception type. Its text is always empty. */
class ImportException : public std::runtime_error {
public:
   explicit ImportException(ImportStatus status);
   ~ImportException() override;

   ImportStatus status;
};

/*
 * Runs one import.
 *  srcConfigPath  a ".pvs" file, a ".vpc7" package or a Virtual PC "Configuration.plist";
 *                 required (fatal otherwise).
 *  destVmDir      the destination bundle folder, created by the caller; NULL or "" makes
 *                 the engine ask for it (step 2) once the source has been checked.
 *  options        NULL: sparse disks split into 2 GB extents, suspended sources refused.
 *  support        required (fatal otherwise).
 *  callback       NULL: no report is sent and every question fails with its status.
 * Nothing is written into the destination or the helper folder before the disks are
 * converted; on failure, disks already converted stay and the caller removes the bundle.
 */
[[nodiscard]] ImportStatus ForeignVmImport_Import(const char *srcConfigPath,
                                                  const char *destVmDir,
                                                  const ImportOptions *options,
                                                  const ImportSupportInfo *support,
                                                  ImportCallback callback, void *cbData);

class ForeignConfigFile;

/*
 * Converts every hard disk of reader into destVmDir, one after another, with progress
 * weighted by the disks' sizes on disk (steps 4 and 5). Throws ImportException on the first
 * failure. Defined with the Parallels disk object (parallelsDisk*.cpp in this folder).
 */
void ForeignVmImport_ConvertDisks(const ForeignConfigFile &reader,
                                  const ImportOptions &options,
                                  const std::string &destVmDir,
                                  ImportCallback callback, void *cbData);

/*
 * The source path of the disk whose size query or conversion ended the last run of this
 * process with a failure, or "" when no disk failed; a caller names the file with it.
 */
std::string ForeignVmImport_FailedDiskPath();

/*
 * Why the last run failed, in a few words, where its status alone cannot say (a disk or a
 * configuration of a format this importer does not read); "" otherwise.
 */
std::string ForeignVmImport_FailureDetail();

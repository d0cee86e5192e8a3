/*
 * The helper virtual machine that reconfigures a converted Windows guest: the user's helper
 * folder is rebuilt from the host product's helper bundle and the importer's part, the
 * converted first disk and the tools disc are attached, the host product's engine runs it as
 * a child process, and the guest's verdict is read back from "torvan.log".
 *
 * One helper folder serves every run of a user: two runs must not use these calls at the
 * same time. Everything runs on the caller's thread.
 */
#pragma once

#include <string>

#include "foreignConfigFile.h"
#include "foreignVmImport.h"

/*
 * The setting (milliseconds, default 5000) between two polls of a running helper. Only
 * tests change it, so that the five-second waits do not slow them; values below 1 mean the
 * default.
 */
#define RECONFIG_POLL_INTERVAL_SETTING "importer.helperPollMs"

/* TRUE for guest code 0 (unknown) and 133 to 138 (the Windows NT family). */
Bool Reconfig_IsGuestCodeSupported(int32 code);

/* Reconfig_IsGuestCodeSupported of the reader's guest code. */
Bool Reconfig_IsGuestSupported(const ForeignConfigFile &reader);

/*
 * Prepares the helper folder support.pathHelperVm, which must exist: merges
 * pathOmbrelHelperVm into it, drops its "importer.tvx", merges pathImporterVm (whose
 * "importer.tvx" becomes this run's helper configuration) and appends to that file the
 * converted disk of ide0:0 (a full path in destVmDir; nothing without such a disk) and the
 * tools disc pathToolsIso as "ide0:1". Throws 12 on any failure.
 */
void Reconfig_SetupHelper(const ImportSupportInfo &support, const std::string &destVmDir,
                          const ForeignConfigFile &reader);

/*
 * Copies every entry of sourceDir into helperDir, replacing entries of the same name (a
 * symbolic link there is removed itself, its target never touched). A sourceDir that is
 * missing, unreadable or empty merges nothing. Throws 12 when an entry cannot be replaced or
 * copied (a directory entry cannot be copied).
 */
void ReconfigMergeFolder(const std::string &sourceDir, const std::string &helperDir);

/*
 * Runs the engine executable pathTorvanTvx on "<pathHelperVm>/importer.tvx" as a child
 * process (argument vector "torvan-tvx", "-x", "-q", that path; no shell) and waits for its
 * end, sending step 7 before each wait. An earlier "torvan.log" is removed first, so only
 * this run's verdict can be read. An executable that cannot be run is no exception: the
 * run then finds no verdict. Throws 12 when the old log cannot be removed or no process can
 * be made, 3 when a report is answered FALSE; before any throw a started helper is stopped
 * (terminated, killed when it does not end within a few seconds) and reaped.
 */
void Reconfig_RunHelper(const char *pathTorvanTvx, const char *pathHelperVm,
                        ImportCallback callback, void *cbData);

/*
 * The helper's verdict from "<pathHelperVm>/torvan.log": 0, 17 or 18 (also for no log or
 * no verdict); the last verdict line decides. *guestOS (required, fatal otherwise) comes in
 * as the source's code and is replaced by a code the guest reports. The guest's lines are
 * copied into the process log.
 */
[[nodiscard]] ImportStatus Reconfig_ReadHelperLog(const char *pathHelperVm, int32 *guestOS);

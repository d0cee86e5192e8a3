/*
 * The helper virtual machine that reconfigures a converted Windows guest: the user's helper
 * folder is rebuilt from the host product's helper bundle and the importer's part, the
 * converted first disk and the tools disc are attached, the host product's engine runs it as
 * a child process, and the guest's verdict is read back from "torvan.log".
 */
#pragma once

#include <string>

#include "foreignConfigFile.h"
#include "foreignVmImport.h"

/* TRUE for guest code 0 (unknown) and 133 to 138 (the Windows NT family). */
Bool Reconfig_IsGuestSupported(const ForeignConfigFile &reader);

/* Prepares the helper folder for the converted disks in destVmDir. Throws 12. */
void Reconfig_SetupHelper(const ImportSupportInfo &support, const std::string &destVmDir,
                          const ForeignConfigFile &reader);

/* Copies every entry of sourceDir into helperDir. Throws 12. */
void ReconfigMergeFolder(const std::string &sourceDir, const std::string &helperDir);

/*
 * Runs the helper and waits for its end, sending step 7 before each wait. Throws 12 when it
 * cannot be started, 3 when a report is answered FALSE.
 */
void Reconfig_RunHelper(const char *pathTorvanTvx, const char *pathHelperVm,
                        ImportCallback callback, void *cbData);

/*
 * The helper's verdict from "<pathHelperVm>/torvan.log": 0, 17 or 18 (also for no log or
 * no verdict). *guestOS (required) comes in as the source's code and may be replaced by the
 * code the guest reports.
 */
[[nodiscard]] ImportStatus Reconfig_ReadHelperLog(const char *pathHelperVm, int32 *guestOS);

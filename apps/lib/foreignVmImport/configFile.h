/*
 * The target ".tvx" configuration: a copy of the importer's template with statements
 * appended that describe the machine the reader found, and the device-group writers that
 * the helper machine's configuration shares. Every statement is one configuration line
 * (DictLL_WriteEntry). Failures throw ImportException 11.
 */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "foreignConfigFile.h"
#include "foreignVmImport.h"

/*
 * Writes "<destVmDir>/<name>.tvx", name being the destination's file name without a
 * ".torvanvm" extension (any case). The file appears whole or not at all; an existing one is
 * never replaced (11). A CD or floppy image that is no file inside the reader's source
 * folder (links followed; a relative name without "..") is written not connected at start,
 * with a log line: the source may come from anyone.
 */
void ConfigFile_CreateTarget(const std::string &destVmDir, const ImportSupportInfo &support,
                             const ForeignConfigFile &reader);

/* The "guestOS" value of a guest code; a code outside GuestOSKeyTable is fatal. */
const char *ConfigFile_GuestOSKey(int32 code);

/* TRUE when code has a row in GuestOSKeyTable. */
Bool ConfigFile_IsKnownGuestOS(int32 code);

/* Writes 'key = "value"'; a failed write warns and throws 11. */
void ConfigFile_Append(FILE *stream, const std::string &key, const std::string &value);

void ConfigFile_WriteSound(FILE *stream, int32 sound);
void ConfigFile_WriteUsb(FILE *stream, int32 usb);
/*
 * destVmDir "" names each disk's bare ".vmdk" file, otherwise its full path; the names are
 * those of ForeignDisk_GetTargetPaths, so disks of one list never share a file.
 */
void ConfigFile_WriteDisks(FILE *stream, const std::vector<ForeignDiskInfo> &disks,
                           const std::string &destVmDir);
/* The statements of one disk whose VMDK file is targetPath. */
void ConfigFile_WriteDisk(FILE *stream, const ForeignDiskInfo &disk,
                          const std::string &targetPath);
void ConfigFile_WriteCdRoms(FILE *stream, const std::vector<ForeignDiskInfo> &cdroms);
void ConfigFile_WriteNetworks(FILE *stream, const std::vector<NetworkInfo> &networks,
                              bool e1000);
void ConfigFile_WriteFloppies(FILE *stream, const std::vector<FloppyInfo> &floppies);

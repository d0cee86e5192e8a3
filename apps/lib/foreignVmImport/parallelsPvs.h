/*
 * The reader of a Parallels ".pvs" configuration.
 *
 * The constructor reads the whole file once into a table keyed by the section line (taken
 * whole, brackets included) followed by the entry name; an entry line is "name = value",
 * split at the first " = " with nothing trimmed or unquoted, and a later key replaces an
 * earlier one. Every answer comes from that table; the file is never written and is not
 * held open. Missing file, unreadable file or a line that is neither empty, a section nor
 * an entry: status 7. An enabled, connected hard disk on a host drive: status 16, already
 * from the constructor.
 *
 * A hard disk image that resolves (links followed) outside the folder holding the file is
 * reported unreachable, so that the engine asks where the disk is: a file the machine names
 * outside its own folder never reaches a bundle unless the user names it. The answer is
 * recorded by SetDiskPath. Guest code changes are not recorded (the base SetGuestOS). A disk
 * found inside carries the file found there (ForeignDiskPlace), which its open must find
 * again.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foreignConfigFile.h"

class ParallelsPvs : public ForeignConfigFile {
public:
   explicit ParallelsPvs(const std::string &configPath);
   ~ParallelsPvs() override;

   int32 GetMemorySize() const override;       /* [System] Memory; absent or bad: 7 */
   std::string GetDisplayName() const override;
   int32 GetGuestOS() const override;          /* 0 for an unknown "OS Type" */
   bool IsLocked() const override;             /* ".<name>.pvs.lock" beside the file */
   bool IsSuspended() const override;          /* "<name>.sav" beside the file */
   void GetDisks(std::vector<ForeignDiskInfo> *disks) const override;
   void GetCdRoms(std::vector<ForeignDiskInfo> *cdroms) const override;
   void GetNetworks(std::vector<NetworkInfo> *networks) const override;
   void GetFloppies(std::vector<FloppyInfo> *floppies) const override;
   int32 GetSound() const override;
   int32 GetUsb() const override;
   void SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath) override;
   std::string GetSourceFolder() const override;   /* the folder holding the file */

   /* The value of "[section]name"; absent: false with *out unchanged. */
   bool GetString(const std::string &section, const std::string &name,
                  std::string *out) const;
   /*
    * The value as a whole unsigned decimal: optional leading white space and sign (a minus
    * negates modulo 2^32), then digits up to the end; "" reads as 0 and a number above
    * 4294967295 as 4294967295. Otherwise false with *out unchanged.
    */
   bool GetUInt(const std::string &section, const std::string &name, unsigned *out) const;
   /* GetUInt, and the number must be 0 or 1. */
   bool GetBool(const std::string &section, const std::string &name, bool *out) const;

   enum { DISK_KIND_HARD_DISK = 1, DISK_KIND_CDROM = 2 };
   /* The drive bus:unit of kind; true when it is to be imported, *out filled. */
   bool GetDisk(int bus, int unit, int kind, ForeignDiskInfo *out) const;
   /* Empties *out, then the drives of kind in the order 0:0, 0:1, 1:0, 1:1. */
   void GetDisksOfKind(int kind, std::vector<ForeignDiskInfo> *out) const;

private:
   void ReadFile();
   /* Whether the image at diskPath resolves outside the machine's folder. */
   bool LeadsOut(const std::string &diskPath, std::string *resolved) const;
   /* The failure detail for the first hard disk still leading out, or none. */
   void NoteDiskLeadingOut() const;

   std::map<std::string, std::string> entries;
   std::map<std::pair<int32, int32>, std::string> answeredPaths;   /* by bus, unit */
   std::string realFolder;   /* the folder resolved, without a final "/"; "" if it cannot be */
   std::string folder;   /* up to and including the last "/" */
   std::string path;
};

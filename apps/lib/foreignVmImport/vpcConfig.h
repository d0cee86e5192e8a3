/*
 * The reader of a Virtual PC virtual machine: its property list "Configuration.plist".
 *
 * The constructor parses the XML file once (libxml2, never over the network), asks its XPath
 * questions, keeps the answers and frees the document; every later call answers from those
 * answers. Only SetGuestOS and SetDiskPath change a reader afterwards.
 *
 * What it reports:
 *  - memory "Memory/RAM Size" (256 MB when absent or not a number);
 *  - the display name from the path: the package name without ".vpc7", or the folder of the
 *    "Configuration.plist";
 *  - the guest from "ServiceVersion/GuestOSShortName": "Windows XP" 135, "Windows 2000" 134,
 *    none 0 (the helper machine finds it), any other name 255;
 *  - up to three hard disks from "IDE/Drive/0..2/Location", placed densely in their order at
 *    ide0:0, ide0:1, ide1:0, all connected at start. A "file://" URL is decoded to its path,
 *    a trailing "/" dropped. A disk whose file name exists beside the property list is taken
 *    from there; otherwise it keeps its path and is reported unreachable;
 *  - one CD-ROM drive, never connected at start, at ide1:0 (ide1:1 when a third hard disk
 *    holds ide1:0), with "CDROM/Captured Image Location" or the host's drive;
 *  - one network adapter: NAT, or bridged for "Networking/Networking Type" 1; it starts
 *    disconnected when "Networking/Disable" has a value element with text;
 *  - USB 0 when "USB/Disabled" has a value element with text, else 2; sound always 2; no
 *    floppy; never locked; suspended when "SavedState.vsv" lies beside the property list.
 * A key given more than once answers from its first occurrence.
 *
 * Failures (ImportException 7): the file cannot be read or is not well-formed XML, or it
 * names no hard disk.
 */
#pragma once

#include <string>
#include <vector>

#include "foreignConfigFile.h"

struct VpcXmlDoc;

class VpcConfig : public ForeignConfigFile {
public:
   explicit VpcConfig(const std::string &plistPath);
   ~VpcConfig() override;
   VpcConfig(const VpcConfig &) = delete;
   VpcConfig &operator=(const VpcConfig &) = delete;

   int32 GetMemorySize() const override;
   std::string GetDisplayName() const override;
   int32 GetGuestOS() const override;
   bool IsLocked() const override;
   bool IsSuspended() const override;
   /* Each list operation asserts a non-NULL list and replaces its contents. */
   void GetDisks(std::vector<ForeignDiskInfo> *disks) const override;
   void GetCdRoms(std::vector<ForeignDiskInfo> *cdroms) const override;
   void GetNetworks(std::vector<NetworkInfo> *networks) const override;
   void GetFloppies(std::vector<FloppyInfo> *floppies) const override;
   int32 GetSound() const override;
   int32 GetUsb() const override;

   void SetGuestOS(int32 code) override;
   /* disk must be one of GetDisks' records (fatal assertion otherwise). */
   void SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath) override;
   std::string GetSourceFolder() const override;   /* the folder of the property list */

private:
   void ParseDisplayName();
   void ParseOSCode();
   void ParseDiskInfo(std::vector<ForeignDiskInfo> *found);
   void ParseCdRoms(std::vector<ForeignDiskInfo> *found);
   void ParseNetworks();
   void ParseUsb();
   void LocateDisk(ForeignDiskInfo *disk) const;

   VpcXmlDoc *xml = nullptr;   /* only while the constructor runs */
   std::string configPath;
   int32 memsize = 256;
   int32 guestOS = 0;
   int32 usb = 2;
   std::string displayName;
   std::vector<ForeignDiskInfo> disks;
   std::vector<ForeignDiskInfo> cdroms;
   std::vector<NetworkInfo> networks;
};

/*
 * The path a property-list URL names: "file://" (any case), an optional host, then the
 * path with its %XX escapes decoded ("%00" and broken escapes stay as written). Other texts
 * come back unchanged. In both cases trailing "/" are dropped (a lone "/" stays).
 */
std::string VpcConfig_PathFromURL(const std::string &url);

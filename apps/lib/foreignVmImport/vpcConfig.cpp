/*
 * The Virtual PC property-list reader.
 *
 * Every value comes from one XPath pattern: the element right after the "key" element whose
 * text is the key, and nothing further. A value of the wrong type counts as absent: a simple
 * value is no container (dict or array), a location is a dictionary whose "_CFURLString" is
 * followed by a string. Searching on past the key's own value would take a later key's
 * value instead (a CD entry holding an integer would take the hard disk's URL). XPath node
 * sets come back in document order, so taking the first node is what makes a repeated key
 * answer from its first occurrence.
 */
#include "escape.h"
#include "vpcConfig.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include "file.h"
#include "log.h"
#include "str.h"
#include "checks.h"

struct VpcXmlDoc {
   xmlDocPtr doc = nullptr;
   xmlXPathContextPtr ctx = nullptr;
};

namespace {

const char configFileName[] = "/Configuration.plist";
const char packageExtension[] = ".vpc7";
const char savedStateName[] = "SavedState.vsv";

const int32 guestWinXP = 135;
const int32 guestWin2000 = 134;
const int32 guestOther = 255;

const int32 networkNat = 1;
const int32 networkBridged = 2;

/* Owns one XPath result. */
struct XPathObject {
   explicit XPathObject(xmlXPathObjectPtr object) : object(object) {}
   ~XPathObject() { xmlXPathFreeObject(object); }
   XPathObject(const XPathObject &) = delete;
   XPathObject &operator=(const XPathObject &) = delete;
   xmlXPathObjectPtr object;
};

xmlXPathObjectPtr
Evaluate(const char *expression, xmlXPathContextPtr ctx)
{
   xmlChar *text = xmlCharStrdup(expression);
   ASSERT_MEM_ALLOC(text);
   xmlXPathObjectPtr result = xmlXPathEvalExpression(text, ctx);
   xmlFree(text);
   return result;
}

bool
HasNodes(xmlXPathObjectPtr result)
{
   return result != NULL && result->type == XPATH_NODESET && result->nodesetval != NULL &&
          result->nodesetval->nodeNr > 0;
}

/* The directory part of path, up to and including its last "/" ("" without one). */
std::string
FolderOf(const std::string &path)
{
   char *dir = NULL;
   File_SplitName(path.c_str(), NULL, &dir, NULL);
   std::string folder = dir != NULL ? dir : "";
   free(dir);
   return folder;
}

void
StripTrailingSlashes(std::string *path)
{
   while (path->size() > 1 && path->back() == '/') {
      path->pop_back();
   }
}

/*
 * The url of the "_CFURLString" dictionary that is the value of the key keyText. Several
 * matches (the key repeated) answer with the first; none leaves *url alone and answers false.
 */
bool
QueryURL(xmlXPathContextPtr ctx, const char *keyText, std::string *url)
{
   char expression[256];
   Str_Sprintf(expression, sizeof expression,
               "//key[text()='%s']/following-sibling::*[1][self::dict]"
               "/key[text()='_CFURLString']/following-sibling::*[1][self::string]/text()",
               keyText);
   XPathObject result(Evaluate(expression, ctx));
   if (result.object == NULL ||
       (result.object->type == XPATH_NODESET &&
        (result.object->nodesetval == NULL || result.object->nodesetval->nodeNr == 0))) {
      return false;
   }
   /* The expression is a location path: anything but a node set is a libxml2 fault. */
   ASSERT(result.object->type == XPATH_NODESET);
   xmlChar *text = xmlXPathCastNodeToString(result.object->nodesetval->nodeTab[0]);
   ASSERT_MEM_ALLOC(text);
   *url = reinterpret_cast<const char *>(text);
   xmlFree(text);
   return true;
}

}  // namespace

/*
 * The one lookup of simple values: cast applied to the text of the element after the key,
 * or defaultValue when there is none or it is a container (the whitespace between a
 * dictionary's entries is no value).
 */
template <typename T>
static T
GetSimpleValue(const char *key, xmlXPathContext *ctx, T defaultValue, bool *usedDefault,
               T (*cast)(xmlNodeSet *))
{
   std::string expression = std::string("//key[text()='") + key +
                            "']/following-sibling::*[1][not(self::dict or self::array)]"
                            "/text()";
   XPathObject result(Evaluate(expression.c_str(), ctx));
   T value = defaultValue;
   bool isDefault = true;
   if (HasNodes(result.object)) {
      value = cast(result.object->nodesetval);
      isDefault = false;
   }
   if (usedDefault != NULL) {
      *usedDefault = isDefault;
   }
   return value;
}

/*
 * A value that is no number (NaN) or lies outside int cannot be truncated to int without
 * undefined behaviour; such a value counts as absent.
 */
static int
GetSimpleNumber(const char *key, xmlXPathContext *ctx, int defaultValue, bool *usedDefault)
{
   bool isDefault = true;
   double number = GetSimpleValue<double>(key, ctx, (double)defaultValue, &isDefault,
                                          xmlXPathCastNodeSetToNumber);
   if (!isDefault && !(std::isfinite(number) && number > (double)INT_MIN - 1.0 &&
                       number < (double)INT_MAX + 1.0)) {
      Warning("%s: value of '%s' is not a usable number, using %d\n", "VpcConfig", key,
              defaultValue);
      number = defaultValue;
      isDefault = true;
   }
   if (usedDefault != NULL) {
      *usedDefault = isDefault;
   }
   return (int)number;
}

static bool
GetSimpleBool(const char *key, xmlXPathContext *ctx, bool defaultValue, bool *usedDefault)
{
   return GetSimpleValue<int>(key, ctx, defaultValue ? 1 : 0, usedDefault,
                              xmlXPathCastNodeSetToBoolean) != 0;
}

/* A fresh heap text, as the text instance's default must be (the caller frees either). */
static xmlChar *
GetSimpleText(const char *key, xmlXPathContext *ctx)
{
   xmlChar *empty = xmlCharStrdup("");
   ASSERT_MEM_ALLOC(empty);
   bool isDefault = true;
   xmlChar *value = GetSimpleValue<xmlChar *>(key, ctx, empty, &isDefault,
                                              xmlXPathCastNodeSetToString);
   if (!isDefault) {
      xmlFree(empty);
   }
   ASSERT_MEM_ALLOC(value);
   return value;
}

/*
 * The whole of the open file fd into *text, refused (status 7) beyond the bound that every
 * configuration reader keeps: a property list of gigabytes is never read into memory, and
 * one that grows while it is read stops at the bound. FALSE for a read error.
 */
static bool
ReadBounded(int fd, const std::string &path, std::string *text)
{
   ForeignConfigFile_CheckSize(fd, "VpcConfig", path);
   char buf[65536];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return n == 0;
      }
      if (text->size() + (size_t)n > FOREIGN_CONFIG_MAX_BYTES) {
         ForeignConfigFile_RefuseTooLarge("VpcConfig", path);
      }
      text->append(buf, (size_t)n);
   }
}

/*
 * Reads the file through a descriptor of our own (non-blocking, so a FIFO cannot stall the
 * run, and only a regular file is parsed), so that the path is taken literally (never
 * as a URL), and parses without the network: a hostile list cannot make the reader fetch
 * anything. libxml2's own messages stay quiet; the warning below tells what failed.
 */
static void
VpcXmlDoc_Open(VpcXmlDoc *xml, const std::string &path)
{
   ASSERT(xml != NULL);
   int fd = File_OpenRegularForRead(path.c_str());
   if (fd >= 0) {
      std::string text;
      bool whole = false;
      try {
         whole = ReadBounded(fd, path, &text);
      } catch (...) {
         close(fd);
         throw;
      }
      close(fd);
      if (whole) {
         xml->doc = xmlReadMemory(text.data(), (int)text.size(), NULL, NULL,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
      }
   }
   if (xml->doc == NULL) {
      Warning("VpcConfig: Unable to parse config file %s\n", path.c_str());
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }
   xml->ctx = xmlXPathNewContext(xml->doc);
   if (xml->ctx == NULL) {
      Warning("VpcConfig: Unable to create XPath context\n");
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }
}

static void
VpcXmlDoc_Close(VpcXmlDoc *xml)
{
   if (xml == NULL) {
      return;
   }
   xmlXPathFreeContext(xml->ctx);
   xml->ctx = NULL;
   xmlFreeDoc(xml->doc);
   xml->doc = NULL;
}

std::string
VpcConfig_PathFromURL(const std::string &url)
{
   static const char scheme[] = "file://";
   const size_t schemeLength = sizeof scheme - 1;
   if (url.size() < schemeLength || strncasecmp(url.c_str(), scheme, schemeLength) != 0) {
      std::string path = url;
      StripTrailingSlashes(&path);
      return path;
   }

   /* "file://host/path": the path starts at the first "/" after the host. */
   size_t start = url.find('/', schemeLength);
   std::string path;
   if (start == std::string::npos) {
      return path;
   }
   for (size_t i = start; i < url.size(); i++) {
      if (url[i] == '%' && i + 2 < url.size()) {
         int high = Escape_HexDigitValue(url[i + 1]);
         int low = Escape_HexDigitValue(url[i + 2]);
         /* A decoded NUL would cut the path short wherever it is used as a C string. */
         if (high >= 0 && low >= 0 && (high | low) != 0) {
            path += (char)(high * 16 + low);
            i += 2;
            continue;
         }
      }
      path += url[i];
   }
   StripTrailingSlashes(&path);
   return path;
}

VpcConfig::VpcConfig(const std::string &plistPath)
   : configPath(plistPath)
{
   Log("%s: Starting parse of Virtual PC config file %s\n", "VpcConfig", configPath.c_str());

   VpcXmlDoc doc;
   xml = &doc;
   try {
      VpcXmlDoc_Open(xml, configPath);

      memsize = GetSimpleNumber("Memory/RAM Size", xml->ctx, 256, NULL);
      Log("%s: The ramsize is %d\n", "VpcConfig", memsize);

      ParseDisplayName();
      ParseOSCode();
      ParseDiskInfo(&disks);
      ParseCdRoms(&cdroms);
      ParseNetworks();
      ParseUsb();
   } catch (...) {
      VpcXmlDoc_Close(xml);
      xml = NULL;
      throw;
   }
   VpcXmlDoc_Close(xml);
   xml = NULL;
}

VpcConfig::~VpcConfig()
{
   VpcXmlDoc_Close(xml);
}

void
VpcConfig::ParseDisplayName()
{
   std::string name = configPath;
   size_t cut = name.rfind(configFileName);
   if (cut != std::string::npos) {
      name.erase(cut);
   }
   size_t slash = name.rfind('/');
   if (slash != std::string::npos && slash + 1 < name.size()) {
      name.erase(0, slash + 1);
   }
   const size_t extLength = sizeof packageExtension - 1;
   if (name.size() >= extLength &&
       name.compare(name.size() - extLength, extLength, packageExtension) == 0) {
      name.erase(name.size() - extLength);
   }
   displayName = name;
   Log("%s: The display name is %s\n", "ParseDisplayName", displayName.c_str());
}

void
VpcConfig::ParseOSCode()
{
   xmlChar *raw = GetSimpleText("ServiceVersion/GuestOSShortName", xml->ctx);
   std::string name = reinterpret_cast<const char *>(raw);
   xmlFree(raw);

   if (name.empty()) {
      guestOS = 0;
   } else if (name == "Windows XP") {
      guestOS = guestWinXP;
   } else if (name == "Windows 2000") {
      guestOS = guestWin2000;
   } else {
      guestOS = guestOther;
   }
   Log("%s: OS name is '%s', OS code is %d\n", "ParseOSCode", name.c_str(), guestOS);
}

void
VpcConfig::ParseDiskInfo(std::vector<ForeignDiskInfo> *found)
{
   ASSERT(found != NULL);
   found->clear();

   for (int i = 0; i < 3; i++) {
      char key[64];
      Str_Sprintf(key, sizeof key, "IDE/Drive/%d/Location", i);
      std::string url;
      if (QueryURL(xml->ctx, key, &url)) {
         ForeignDiskInfo disk;
         disk.path = VpcConfig_PathFromURL(url);
         found->push_back(disk);
      }
   }
   if (found->empty()) {
      Warning("%s: no hard disks detected in config file\n", "ParseDiskInfo");
      throw ImportException(IMPORT_STATUS_CONFIG_UNREADABLE);
   }

   for (size_t k = 0; k < found->size(); k++) {
      ForeignDiskInfo &disk = (*found)[k];
      LocateDisk(&disk);
      disk.startConnected = true;
      disk.bus = k == 2 ? 1 : 0;
      disk.unit = k == 1 ? 1 : 0;
      Log("%s: hard disk %d:%d is %s\n", "ParseDiskInfo", disk.bus, disk.unit,
          disk.path.c_str());
   }
}

void
VpcConfig::LocateDisk(ForeignDiskInfo *disk) const
{
   ASSERT(disk != NULL);
   std::string name = ForeignVmImport_FileName(disk->path);
   std::string candidate = FolderOf(configPath) + name;
   /* Without a file name the candidate would be the machine's own folder. */
   if (!name.empty() && File_Exists(candidate.c_str())) {
      disk->path = candidate;
   } else {
      disk->unreachable = true;
   }
}

void
VpcConfig::ParseCdRoms(std::vector<ForeignDiskInfo> *found)
{
   ASSERT(found != NULL);
   ForeignDiskInfo drive;
   drive.bus = 1;
   /* A third hard disk holds ide1:0; the target must not name one position twice. */
   drive.unit = disks.size() > 2 ? 1 : 0;
   std::string url;
   if (QueryURL(xml->ctx, "CDROM/Captured Image Location", &url)) {
      drive.path = VpcConfig_PathFromURL(url);
   }
   found->clear();
   found->push_back(drive);
   Log("%s: CD at %d:%d : %s\n", "ParseCdRoms", drive.bus, drive.unit,
       drive.path.empty() ? "[auto-detect]" : drive.path.c_str());
}

void
VpcConfig::ParseNetworks()
{
   NetworkInfo network;
   network.index = 0;
   network.startConnected = !GetSimpleBool("Networking/Disable", xml->ctx, false, NULL);
   int number = GetSimpleNumber("Networking/Networking Type", xml->ctx, 0, NULL);
   if (number == 0) {
      network.type = networkNat;
   } else if (number == 1) {
      network.type = networkBridged;
   } else {
      Warning("%s: Network type %d unrecognized, setting shared\n", "ParseNetworks", number);
      network.type = networkNat;
   }
   networks.clear();
   networks.push_back(network);
   for (size_t j = 0; j < networks.size(); j++) {
      Log("%s: Network %zd : %s, %s\n", "ParseNetworks", (ssize_t)j,
          networks[j].type == networkNat ? "shared" : "bridged",
          networks[j].startConnected ? "connected" : "disconnected");
   }
}

void
VpcConfig::ParseUsb()
{
   if (GetSimpleBool("USB/Disabled", xml->ctx, false, NULL)) {
      usb = 0;
      Log("%s: USB controller disabled\n", "ParseUsb");
   } else {
      usb = 2;
      Log("%s: USB controller enabled, set for auto-connect\n", "ParseUsb");
   }
}

int32
VpcConfig::GetMemorySize() const
{
   return memsize;
}

std::string
VpcConfig::GetDisplayName() const
{
   return displayName;
}

int32
VpcConfig::GetGuestOS() const
{
   return guestOS;
}

bool
VpcConfig::IsLocked() const
{
   return false;
}

bool
VpcConfig::IsSuspended() const
{
   std::string savedState = FolderOf(configPath) + savedStateName;
   return File_Exists(savedState.c_str());
}

void
VpcConfig::GetDisks(std::vector<ForeignDiskInfo> *out) const
{
   ASSERT(out != NULL);
   *out = disks;
}

void
VpcConfig::GetCdRoms(std::vector<ForeignDiskInfo> *out) const
{
   ASSERT(out != NULL);
   *out = cdroms;
}

void
VpcConfig::GetNetworks(std::vector<NetworkInfo> *out) const
{
   ASSERT(out != NULL);
   *out = networks;
}

void
VpcConfig::GetFloppies(std::vector<FloppyInfo> *out) const
{
   ASSERT(out != NULL);
   out->clear();
}

int32
VpcConfig::GetSound() const
{
   return 2;
}

int32
VpcConfig::GetUsb() const
{
   return usb;
}

std::string
VpcConfig::GetSourceFolder() const
{
   const std::string folder = FolderOf(configPath);
   char *real = realpath(folder.empty() ? "." : folder.c_str(), NULL);
   if (real == NULL) {
      return "";
   }
   std::string resolved(real);
   free(real);
   return resolved;
}

void
VpcConfig::SetGuestOS(int32 code)
{
   guestOS = code;
}

void
VpcConfig::SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath)
{
   auto mine = std::find(disks.begin(), disks.end(), disk);
   ASSERT(mine != disks.end());
   mine->path = newPath;
   mine->unreachable = false;
}

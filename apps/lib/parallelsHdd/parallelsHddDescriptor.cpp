/*
 * Descriptor disks: a folder whose "DiskDescriptor.xml" lists the image files of the disk.
 *
 * The descriptor is parsed with libxml2 and queried with XPath; its handles are built from
 * the base image at sector 0. Rules the build enforces, so that reading can trust them:
 *  1. every Storage ends after it starts;
 *  2. no image is met again while its own handle is being built (no cycles);
 *  3. parents nest at most maxParentDepth deep, and links are built in a loop, so neither
 *     costs stack in proportion to the descriptor's size.
 * Storages may start at any sector, and every image keeps its own cluster size (real disks
 * have 2048-sector clusters under a descriptor of 32 or 63 sectors per track, and plain
 * images carry no header at all): the reader finds data by disk sector (parallelsHdd3.cpp).
 *
 * A descriptor may come from anyone, and what its images hold becomes a guest's disk. So
 * every image file must resolve, links followed, to a file inside the folder: a full path,
 * a "../" or a link leading elsewhere would hand over any file the importer can read. An
 * image is opened by the path it resolved to when the descriptor was parsed, and what opens
 * must be the file found there then (its device and inode). A disk whose
 * descriptor names an encryption engine is refused too: its images hold ciphertext.
 */
#include "parallelsHddInt.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

static const char baseGuid[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
static const char noParentGuid[] = "{00000000-0000-0000-0000-000000000000}";
/* The engine of a disk that is not encrypted. */
static const char noEncryptionEngine[] = "{00000000-0000-0000-0000-000000000000}";
static const char missing[] = "[missing]";
static const int maxParentDepth = 256;
/* Names from the descriptor are cut to this many bytes in a refusal's text. */
static const size_t shownNameBytes = 240;

void
DictionaryDeleter::operator()(Dictionary *dict) const
{
   Dictionary_Free(dict);
}

namespace {

struct XmlDocFree {
   void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct XmlContextFree {
   void operator()(xmlXPathContext *ctx) const { xmlXPathFreeContext(ctx); }
};
struct XmlObjectFree {
   void operator()(xmlXPathObject *obj) const { xmlXPathFreeObject(obj); }
};
typedef std::unique_ptr<xmlXPathObject, XmlObjectFree> XPathResult;

/* An element's value is the text of its first child node. */
bool
ElementValue(const xmlNode *element, std::string *value)
{
   const xmlNode *child = element->children;
   if (child == NULL || child->content == NULL ||
       (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)) {
      return false;
   }
   *value = reinterpret_cast<const char *>(child->content);
   return true;
}

bool
IsElement(const xmlNode *node, const char *name)
{
   return node->type == XML_ELEMENT_NODE &&
          strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

/* A number as strtoul reads it (base 0, up to the first non-digit, no digits give 0). */
struct Number {
   bool found = false;
   bool tooLarge = false;
   uint32 value = PARALLELSHDD_NOT_FOUND;
};

void
ParseNumber(const xmlNode *element, Number *number)
{
   std::string text;
   if (!ElementValue(element, &text)) {
      return;
   }
   errno = 0;
   unsigned long long value = strtoull(text.c_str(), NULL, 0);
   number->found = true;
   /* strtoull would turn a negative number into a huge one. */
   size_t first = text.find_first_not_of(" \t\n\r\f\v");
   number->tooLarge = errno == ERANGE || value > 0xFFFFFFFFull ||
                      (first != std::string::npos && text[first] == '-');
   number->value = number->tooLarge ? PARALLELSHDD_NOT_FOUND : (uint32)value;
}

const char *
Shown(const std::string &text, bool present)
{
   return present ? text.c_str() : missing;
}

std::string
NumberText(const Number &number)
{
   return number.found ? std::to_string(number.value) : std::string(missing);
}

XPathResult
Evaluate(xmlXPathContext *ctx, const char *expression)
{
   return XPathResult(xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expression), ctx));
}

bool
HasNodeSet(const XPathResult &result)
{
   return result != NULL && result->type == XPATH_NODESET && result->nodesetval != NULL;
}

void Refuse(ParallelsHddDescriptor *descriptor, ParallelsHddRefusalReason reason,
            const char *fmt, ...) PRINTF_DECL(3, 4);

void
Refuse(ParallelsHddDescriptor *descriptor, ParallelsHddRefusalReason reason, const char *fmt,
       ...)
{
   descriptor->refusal.reason = reason;
   va_list args;
   va_start(args, fmt);
   /* A text too long for the record keeps its beginning. */
   (void)Str_Vsnprintf(descriptor->refusal.text, sizeof descriptor->refusal.text, fmt, args);
   va_end(args);
}

/* text cut to shownNameBytes, never inside a UTF-8 sequence. */
std::string
ShownName(const std::string &text)
{
   if (text.size() <= shownNameBytes) {
      return text;
   }
   size_t cut = shownNameBytes;
   while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80) {
      cut--;
   }
   return text.substr(0, cut) + "...";
}

std::string
Trimmed(const std::string &text)
{
   const char *space = " \t\n\r\f\v";
   size_t first = text.find_first_not_of(space);
   if (first == std::string::npos) {
      return "";
   }
   return text.substr(first, text.find_last_not_of(space) - first + 1);
}

/*
 * Real descriptors carry Encryption/Engine in Disk_Parameters, the all-zero GUID for a disk
 * that is not encrypted. Any other engine means that the images hold ciphertext: converted,
 * it would become a guest's disk of noise under a report of success. An Engine's name is all
 * the text inside it (split by a comment or not); one without text names no engine.
 */
ParallelsHddError
CheckEncryption(const xmlNode *parameters, ParallelsHddDescriptor *descriptor)
{
   for (const xmlNode *child = parameters->children; child != NULL; child = child->next) {
      if (!IsElement(child, "Encryption")) {
         continue;
      }
      for (const xmlNode *field = child->children; field != NULL; field = field->next) {
         if (!IsElement(field, "Engine")) {
            continue;
         }
         /* All of its text, wherever it lies among comments or other nodes. */
         xmlChar *content = xmlNodeGetContent(field);
         std::string engine = content != NULL ? (const char *)content : "";
         xmlFree(content);
         engine = Trimmed(engine);
         if (engine.empty() || engine == noEncryptionEngine) {
            continue;
         }
         Warning("ParallelsHdd: the disk is encrypted (encryption engine %s), not read\n",
                 ShownName(engine).c_str());
         Refuse(descriptor, PARALLELSHDD_REFUSED_ENCRYPTED,
                "the disk is encrypted (its DiskDescriptor.xml names the encryption engine "
                "%s), and encrypted Parallels disks are not read",
                ShownName(engine).c_str());
         return PARALLELSHDD_SOURCE_OPEN_FAILED;
      }
   }
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
ParseDiskParameters(xmlXPathContext *ctx, ParallelsHddDescriptor *descriptor)
{
   XPathResult result = Evaluate(ctx, "//Disk_Parameters");
   /* An empty node set is as useless as none. */
   if (!HasNodeSet(result) || result->nodesetval->nodeNr == 0) {
      Warning("ParallelsHdd: XPath expression failed: //Disk_Parameters\n");
      return PARALLELSHDD_DESCRIPTOR_FAILED;
   }
   Number size, cylinders, heads, sectors;
   for (xmlNode *child = result->nodesetval->nodeTab[0]->children; child != NULL;
        child = child->next) {
      if (IsElement(child, "Disk_size")) {
         ParseNumber(child, &size);
      } else if (IsElement(child, "Cylinders")) {
         ParseNumber(child, &cylinders);
      } else if (IsElement(child, "Heads")) {
         ParseNumber(child, &heads);
      } else if (IsElement(child, "Sectors")) {
         ParseNumber(child, &sectors);
      }
   }
   descriptor->diskSize = size.value;
   descriptor->cylinders = cylinders.value;
   descriptor->heads = heads.value;
   descriptor->sectors = sectors.value;
   if (!size.found || !cylinders.found || !heads.found || !sectors.found) {
      Warning("ParallelsHdd: DiskParameters node is missing one or more expected values\n");
      Warning("ParallelsHdd: DiskParams diskSize=%u, c/h/s=%u/%u/%u\n", size.value,
              cylinders.value, heads.value, sectors.value);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   if (size.tooLarge || cylinders.tooLarge || heads.tooLarge || sectors.tooLarge) {
      Warning("ParallelsHdd: DiskParameters value out of range: diskSize=%s, c/h/s=%s/%s/%s\n",
              size.tooLarge ? "[invalid]" : "ok", cylinders.tooLarge ? "[invalid]" : "ok",
              heads.tooLarge ? "[invalid]" : "ok", sectors.tooLarge ? "[invalid]" : "ok");
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   Log("ParallelsHdd: Parsed DiskParameters: diskSize=%u, c/h/s=%u/%u/%u\n", size.value,
       cylinders.value, heads.value, sectors.value);

   /* The geometry sizes the track buffer and the track arithmetic of every read. */
   if (heads.value == 0 || sectors.value == 0 ||
       sectors.value > PARALLELSHDD_MAX_SECTORS_PER_TRACK) {
      Warning("ParallelsHdd: Invalid geometry: %u heads, %u sectors per track\n", heads.value,
              sectors.value);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   if ((uint64)cylinders.value * heads.value * sectors.value > size.value) {
      Warning("ParallelsHdd: Geometry %u/%u/%u exceeds the disk size of %u sectors\n",
              cylinders.value, heads.value, sectors.value, size.value);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   return CheckEncryption(result->nodesetval->nodeTab[0], descriptor);
}

ParallelsHddError
ParseSnapshots(xmlXPathContext *ctx, ParallelsHddDescriptor *descriptor)
{
   XPathResult result = Evaluate(ctx, "//Snapshots/Shot");
   if (result == NULL) {
      Warning("ParallelsHdd: XPath expression failed: //Snapshot/Shots\n");
      return PARALLELSHDD_DESCRIPTOR_FAILED;
   }
   Dictionary *parents = descriptor->parents.get();
   int count = HasNodeSet(result) ? result->nodesetval->nodeNr : 0;
   for (int i = 0; i < count; i++) {
      std::string guid, parent;
      bool hasGuid = false, hasParent = false;
      for (xmlNode *child = result->nodesetval->nodeTab[i]->children; child != NULL;
           child = child->next) {
         if (IsElement(child, "GUID")) {
            hasGuid = ElementValue(child, &guid);
         } else if (IsElement(child, "ParentGUID")) {
            hasParent = ElementValue(child, &parent);
         }
      }
      if (!hasGuid || !hasParent) {
         Warning("ParallelsHdd: Snapshot/Shot node has missing guid and/or parentGuid value\n");
         Warning("ParallelsHdd: GUID=%s, ParentGUID=%s\n", Shown(guid, hasGuid),
                 Shown(parent, hasParent));
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      Log("ParallelsHdd: Parsed Snapshot/Shot node, GUID=%s\n", guid.c_str());
      Log("ParallelsHdd: Parsed Snapshot/Shot node, ParentGUID=%s\n", parent.c_str());
      if (Dictionary_IsDefined(parents, guid.c_str())) {
         Warning("ParallelsHdd: GUID %s listed with multiple parents\n", guid.c_str());
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      const char *value = parent.c_str();
      Dictionary_Set(parents, &value, DICTIONARY_PARAM_STRING, guid.c_str());
   }
   if (Dictionary_NumEntries(parents) == 0) {
      Warning("ParallelsHdd: descriptor contains no valid Snapshot/Shot nodes\n");
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   return PARALLELSHDD_SUCCESS;
}

/* path made absolute (from the working folder) and without ".", ".." or repeated "/",
 * links not followed: how the descriptor's text reads, not where it leads. */
std::string
LexicalPath(const std::string &path)
{
   std::string whole = path;
   if (!File_IsFullPath(path.c_str())) {
      char *cwd = getcwd(NULL, 0);
      whole = std::string(cwd != NULL ? cwd : "") + "/" + path;
      free(cwd);
   }
   std::vector<std::string> parts;
   size_t at = 0;
   while (at <= whole.size()) {
      size_t slash = whole.find('/', at);
      if (slash == std::string::npos) {
         slash = whole.size();
      }
      std::string part = whole.substr(at, slash - at);
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      at = slash + 1;
   }
   std::string lexical;
   for (const std::string &part : parts) {
      lexical += "/" + part;
   }
   return lexical.empty() ? "/" : lexical;
}

/* Whether path (absolute, normalized) names something below folder (the same). */
bool
IsBelow(const std::string &path, const std::string &folder)
{
   if (folder == "/") {
      return path.size() > 1;
   }
   return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/';
}

/*
 * Refuses the storage written as file, saying how it leads out: its text already names a
 * place outside the folder (a full path, or a ".." climbing out), it names the folder
 * itself, or a symbolic link on its way leads out, to target.
 */
ParallelsHddError
RefuseOutside(ParallelsHddDescriptor *descriptor, const char *folder, const std::string &file,
              const std::string &fullPath, bool namesFolder, const std::string &target)
{
   const std::string shown = ShownName(file);
   const char *rule = "a storage must be a file inside the disk's folder";
   const std::string lexical = LexicalPath(fullPath);
   const std::string lexicalFolder = LexicalPath(folder);
   if (namesFolder || lexical == lexicalFolder) {
      Refuse(descriptor, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
             "its storage \"%s\" names the disk's folder, not a file in it; %s", shown.c_str(),
             rule);
   } else if (!IsBelow(lexical, lexicalFolder)) {
      if (File_IsFullPath(file.c_str())) {
         Refuse(descriptor, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
                "its storage \"%s\" is a full path outside the disk's folder; %s",
                shown.c_str(), rule);
      } else {
         Refuse(descriptor, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
                "its storage \"%s\" leads out of the disk's folder; %s", shown.c_str(), rule);
      }
   } else {
      Refuse(descriptor, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
             "its storage \"%s\" is reached through a symbolic link that leads out of the "
             "disk's folder, to \"%s\"; %s",
             shown.c_str(), ShownName(target).c_str(), rule);
   }
   return PARALLELSHDD_SOURCE_CORRUPT;
}

/*
 * Where a name that leads to nothing would lead, as far as it can be told: "" when it stays
 * inside realFolder (a missing file there), else the place outside. Its folder, links
 * followed, must be the disk's folder or below it; a final link's target must be too, and so
 * on along a chain of links, as far as the system itself would follow one.
 */
std::string
UnresolvedPlaceOutside(const std::string &fullPath, const std::string &realFolder)
{
   static const int maxLinkHops = 40;
   std::string place = fullPath;
   for (int hop = 0; hop <= maxLinkHops; hop++) {
      const size_t slash = place.rfind('/');
      const std::string parent = slash == 0 ? "/" : place.substr(0, slash);
      const std::string name = place.substr(slash + 1);
      char *real = Posix_RealPath(parent.c_str());
      if (real == NULL) {
         /* A missing folder: only the text can tell, and it was read as inside. */
         return "";
      }
      const std::string realParent(real);
      free(real);
      if (realParent != realFolder && !IsBelow(realParent, realFolder)) {
         return realParent + "/" + name;
      }
      struct stat st;
      if (lstat(place.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
         return "";
      }
      char target[4096];
      ssize_t n = readlink(place.c_str(), target, sizeof target - 1);
      if (n < 0) {
         return "";
      }
      target[n] = '\0';
      place = LexicalPath(target[0] == '/' ? std::string(target) : realParent + "/" + target);
      if (!IsBelow(place, realFolder)) {
         return place;
      }
   }
   /* A loop, or a chain longer than the system follows: it leads to no file at all. */
   return "";
}

/*
 * Resolves the image file written in the descriptor as file (full path fullPath) against the
 * folder, whose path with its links followed is realFolder. Inside: image->resolved is set.
 * Nothing there inside the folder (a missing file, a link to a missing file beside it): left
 * unresolved, so the image fails to open if it is ever used. Anywhere else, resolved or not:
 * refused as corrupt, saying how the name leads out.
 */
ParallelsHddError
ResolveInsideFolder(const char *folder, const std::string &realFolder, const std::string &file,
                    const std::string &fullPath, ParallelsHddImage *image,
                    ParallelsHddDescriptor *descriptor)
{
   char *real = Posix_RealPath(fullPath.c_str());
   if (real == NULL) {
      const int resolveError = errno;
      std::string outside;
      if (IsBelow(LexicalPath(fullPath), LexicalPath(folder))) {
         outside = UnresolvedPlaceOutside(fullPath, realFolder);
         if (outside.empty()) {
            image->resolveError = resolveError;
            return PARALLELSHDD_SUCCESS;
         }
      }
      Warning("ParallelsHdd: storage file '%s' leads to '%s' (where nothing is), outside the "
              "disk's folder '%s'\n",
              ShownName(file).c_str(),
              ShownName(outside.empty() ? LexicalPath(fullPath) : outside).c_str(),
              realFolder.c_str());
      return RefuseOutside(descriptor, folder, file, fullPath, false, outside);
   }
   std::string resolved(real);
   free(real);
   if (IsBelow(resolved, realFolder)) {
      struct stat st;
      if (stat(resolved.c_str(), &st) != 0) {
         /* Gone since it resolved: it fails to open if it is ever used. */
         image->resolveError = errno;
         return PARALLELSHDD_SUCCESS;
      }
      image->resolved = resolved;
      image->device = (uint64)st.st_dev;
      image->inode = (uint64)st.st_ino;
      return PARALLELSHDD_SUCCESS;
   }
   Warning("ParallelsHdd: storage file '%s' leads to '%s', outside the disk's folder '%s'\n",
           ShownName(file).c_str(), ShownName(resolved).c_str(), realFolder.c_str());
   return RefuseOutside(descriptor, folder, file, fullPath, resolved == realFolder, resolved);
}

ParallelsHddError
ParseImage(const xmlNode *node, const char *folder, const std::string &realFolder,
           ParallelsHddImage *image, ParallelsHddDescriptor *descriptor)
{
   std::string guid, type, flags, file;
   bool hasGuid = false, hasType = false, hasFile = false;
   for (const xmlNode *child = node->children; child != NULL; child = child->next) {
      if (IsElement(child, "GUID")) {
         hasGuid = ElementValue(child, &guid);
      } else if (IsElement(child, "Type")) {
         hasType = ElementValue(child, &type);
      } else if (IsElement(child, "Flags")) {
         if (!ElementValue(child, &flags)) {
            flags.clear();
         }
      } else if (IsElement(child, "File")) {
         hasFile = ElementValue(child, &file);
      }
   }
   if (!hasGuid || !hasType || !hasFile) {
      Warning("ParallelsHdd: invalid Image node, missing guid, type, and/or File\n");
      Warning("ParallelsHdd: Image GUID=%s\n", Shown(guid, hasGuid));
      Warning("ParallelsHdd: Image Type=%s\n", Shown(type, hasType));
      Warning("ParallelsHdd: Image File=%s\n", Shown(file, hasFile));
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   const std::string written = file;
   if (!File_IsFullPath(file.c_str())) {
      file = std::string(folder) + "/" + file;
   }
   Log("ParallelsHdd: Parsed Image node, GUID is %s\n", guid.c_str());
   Log("ParallelsHdd: Parsed Image node, Type is %s\n", type.c_str());
   Log("ParallelsHdd: Parsed Image node, File is %s\n", file.c_str());
   image->guid = guid;
   image->type = type;
   image->flags = flags;
   image->file = file;
   return ResolveInsideFolder(folder, realFolder, written, file, image, descriptor);
}

ParallelsHddError
ParseStorages(xmlXPathContext *ctx, const char *folder, ParallelsHddDescriptor *descriptor)
{
   XPathResult result = Evaluate(ctx, "//StorageData/Storage");
   if (!HasNodeSet(result)) {
      Warning("ParallelsHdd: XPath expression failed: //StorageData/Storage\n");
      return PARALLELSHDD_DESCRIPTOR_FAILED;
   }
   char *real = Posix_RealPath(folder);
   if (real == NULL) {
      Warning("ParallelsHdd: cannot resolve the disk's folder '%s': %s\n", folder,
              Err_ErrString());
      return PARALLELSHDD_SOURCE_OPEN_FAILED;
   }
   const std::string realFolder(real);
   free(real);
   struct stat st;
   if (stat(realFolder.c_str(), &st) != 0) {
      Warning("ParallelsHdd: cannot resolve the disk's folder '%s': %s\n", folder,
              Err_ErrString());
      return PARALLELSHDD_SOURCE_OPEN_FAILED;
   }
   descriptor->realFolder = realFolder;
   descriptor->folderDevice = (uint64)st.st_dev;
   descriptor->folderInode = (uint64)st.st_ino;
   for (int i = 0; i < result->nodesetval->nodeNr; i++) {
      ParallelsHddStorage storage;
      Number start, end, blocksize;
      for (xmlNode *child = result->nodesetval->nodeTab[i]->children; child != NULL;
           child = child->next) {
         if (IsElement(child, "Start")) {
            ParseNumber(child, &start);
         } else if (IsElement(child, "End")) {
            ParseNumber(child, &end);
         } else if (IsElement(child, "Blocksize")) {
            ParseNumber(child, &blocksize);
         } else if (IsElement(child, "Image")) {
            ParallelsHddImage image;
            ParallelsHddError err = ParseImage(child, folder, realFolder, &image, descriptor);
            if (!ParallelsHdd_Success(err)) {
               return err;
            }
            storage.images.insert(storage.images.begin(), image);
         }
      }
      if (!start.found || !end.found || !blocksize.found) {
         Warning("ParallelsHdd: Storage node missing start, end, and/or blocksize value\n");
         Warning("ParallelsHdd: Start=%s, End=%s, Blocksize=%s\n", NumberText(start).c_str(),
                 NumberText(end).c_str(), NumberText(blocksize).c_str());
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      if (start.tooLarge || end.tooLarge || blocksize.tooLarge) {
         Warning("ParallelsHdd: Storage node value out of range\n");
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      storage.start = start.value;
      storage.end = end.value;
      storage.blocksize = blocksize.value;
      if (storage.images.empty()) {
         Warning("ParallelsHdd: Storage node (start=%u) has no Image subnode\n", storage.start);
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      Log("ParallelsHdd: Parsed StorageNode start=%u, end=%u, blocksize=%u, %d images\n",
          storage.start, storage.end, storage.blocksize, (int)storage.images.size());
      descriptor->storages.insert(descriptor->storages.begin(), std::move(storage));
   }
   if (descriptor->storages.empty()) {
      Warning("ParallelsHdd: descriptor contains no valid Storage nodes\n");
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   return PARALLELSHDD_SUCCESS;
}

enum DescriptorRead { DESCRIPTOR_READ, DESCRIPTOR_TOO_LARGE, DESCRIPTOR_READ_FAILED };

/*
 * The whole descriptor into *text, never more than the bound: a larger file is refused by
 * its size before any of it is read, and one that grows while it is read stops there.
 */
DescriptorRead
ReadDescriptorBounded(int fd, std::string *text)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return DESCRIPTOR_READ_FAILED;
   }
   if ((uint64)st.st_size > PARALLELSHDD_MAX_DESCRIPTOR_BYTES) {
      return DESCRIPTOR_TOO_LARGE;
   }
   char buf[65536];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return DESCRIPTOR_READ_FAILED;
      }
      if (n == 0) {
         return DESCRIPTOR_READ;
      }
      if (text->size() + (size_t)n > PARALLELSHDD_MAX_DESCRIPTOR_BYTES) {
         return DESCRIPTOR_TOO_LARGE;
      }
      text->append(buf, (size_t)n);
   }
}

}  // namespace

ParallelsHddError
ParallelsHddParseDescriptor(const char *folder, ParallelsHddDescriptor *descriptor)
{
   std::string path = std::string(folder) + "/" + "DiskDescriptor.xml";
   descriptor->parents.reset(Dictionary_Create());

   /*
    * No network and no entity substitution: the descriptor is untrusted. It is read through
    * a file descriptor of our own, opened without waiting, so that a FIFO (or a device)
    * posing as the descriptor is refused at once instead of holding the run for ever.
    */
   std::unique_ptr<xmlDoc, XmlDocFree> doc;
   int fd = File_OpenRegularForRead(path.c_str());
   if (fd < 0) {
      Log("ParallelsHdd: cannot read '%s': %s\n", path.c_str(), Err_ErrString());
   } else {
      std::string text;
      DescriptorRead read = ReadDescriptorBounded(fd, &text);
      close(fd);
      if (read == DESCRIPTOR_TOO_LARGE) {
         Warning("ParallelsHdd: descriptor file '%s' holds more than the %u bytes a "
                 "descriptor may hold\n",
                 path.c_str(), PARALLELSHDD_MAX_DESCRIPTOR_BYTES);
         Refuse(descriptor, PARALLELSHDD_REFUSED_DESCRIPTOR_TOO_LARGE,
                "its DiskDescriptor.xml holds more than %u MB, far more than any disk's",
                PARALLELSHDD_MAX_DESCRIPTOR_BYTES >> 20);
         return PARALLELSHDD_SOURCE_CORRUPT;
      }
      if (read == DESCRIPTOR_READ) {
         doc.reset(xmlReadMemory(text.data(), (int)text.size(), NULL, NULL,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
      } else {
         Log("ParallelsHdd: cannot read '%s': %s\n", path.c_str(), Err_ErrString());
      }
   }
   if (doc == NULL) {
      Warning("ParallelsHdd: Unable to parse descriptor file '%s'\n", path.c_str());
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   std::unique_ptr<xmlXPathContext, XmlContextFree> ctx(xmlXPathNewContext(doc.get()));
   if (ctx == NULL) {
      Warning("ParallelsHdd: Unable to create XML XPath context\n");
      return PARALLELSHDD_DESCRIPTOR_FAILED;
   }

   ParallelsHddError err = ParseDiskParameters(ctx.get(), descriptor);
   if (ParallelsHdd_Success(err)) {
      err = ParseSnapshots(ctx.get(), descriptor);
   }
   if (ParallelsHdd_Success(err)) {
      err = ParseStorages(ctx.get(), folder, descriptor);
   }
   if (ParallelsHdd_Success(err)) {
      Log("Completed parsing of the descriptor for %s\n", folder);
   } else {
      descriptor->parents.reset();
   }
   return err;
}

namespace {

void
LogParent(const char *name, const char *value, int index, void *data)
{
   (void)index;
   (void)data;
   Log("   GUID %s has parent %s\n", name, value != NULL ? value : "");
}

void
LogDescriptor(ParallelsHddDescriptor *descriptor)
{
   Log("Disk Parameters\n");
   Log("   diskSize = %u\n", descriptor->diskSize);
   Log("   cylinders = %u\n", descriptor->cylinders);
   Log("   heads = %u\n", descriptor->heads);
   Log("   sectors = %u\n", descriptor->sectors);
   Log("Parent info:\n");
   (void)Dictionary_Iterate(descriptor->parents.get(), LogParent, NULL, FALSE);
   Log("Storage Nodes:\n");
   for (const ParallelsHddStorage &storage : descriptor->storages) {
      Log("Storage: starts at %u ends at %u blocksize %u\n", storage.start, storage.end,
          storage.blocksize);
      for (const ParallelsHddImage &image : storage.images) {
         Log("   Image: GUID=%s\n", image.guid.c_str());
         Log("          filename=%s\n", image.file.c_str());
      }
   }
}

/* The build of one descriptor's handles. */
class HandleBuilder {
public:
   explicit HandleBuilder(ParallelsHddDescriptor *descriptor) : descriptor(descriptor)
   {
      /* Storages by start sector, in list order (newest first), for the link lookups. */
      for (ParallelsHddStorage &storage : descriptor->storages) {
         byStart.emplace(storage.start, &storage);
      }
   }

   ParallelsHddError Build(const std::string &guid, uint32 startSector, int depth,
                           ParallelsHddHandle **out);

private:
   ParallelsHddImage *Find(const std::string &guid, uint32 startSector,
                           ParallelsHddStorage **storage);
   ParallelsHddError MakeLink(ParallelsHddImage *image, const ParallelsHddStorage &storage,
                              ParallelsHddHandle **out);

   ParallelsHddDescriptor *descriptor;
   std::multimap<uint32, ParallelsHddStorage *> byStart;
};

ParallelsHddImage *
HandleBuilder::Find(const std::string &guid, uint32 startSector, ParallelsHddStorage **storage)
{
   auto range = byStart.equal_range(startSector);
   for (auto it = range.first; it != range.second; ++it) {
      for (ParallelsHddImage &image : it->second->images) {
         if (image.guid == guid) {
            *storage = it->second;
            return &image;
         }
      }
   }
   return NULL;
}

/* Opens one link's file (rule 1). */
ParallelsHddError
HandleBuilder::MakeLink(ParallelsHddImage *image, const ParallelsHddStorage &storage,
                        ParallelsHddHandle **out)
{
   const char *fn = "ParallelsHddBuildHandleInt";
   if (storage.end <= storage.start) {
      Warning("%s: Storage at %u ends at %u\n", fn, storage.start, storage.end);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }

   if (image->resolved.empty()) {
      Warning("ParallelsHdd_Open: Error opening file '%s': %s\n", image->file.c_str(),
              Err_ErrnoText(image->resolveError));
      return PARALLELSHDD_SOURCE_OPEN_FAILED;
   }

   ParallelsHddHandle *handle = ParallelsHddNewHandle();
   handle->linkStartSector = storage.start;
   handle->linkEndSector = storage.end - 1;
   handle->fileName = Util_SafeStrdup(image->file.c_str());
   /* The path resolved and checked at the parse, not the descriptor's name again. */
   ParallelsHddError err = ParallelsHddOpenImageFile(handle, image->resolved.c_str());
   if (!ParallelsHdd_Success(err)) {
      ParallelsHdd_Close(handle);
      return err;
   }
   /* What was opened must be the file found inside the folder at the parse: a name changed
    * since (a component replaced by a link) cannot lead the reads elsewhere. */
   struct stat st;
   if (fstat(handle->file.fd, &st) != 0 || (uint64)st.st_dev != image->device ||
       (uint64)st.st_ino != image->inode) {
      Warning("ParallelsHdd: storage file '%s' opened as another file than '%s', which lay "
              "inside the disk's folder '%s' when it was parsed\n",
              image->file.c_str(), image->resolved.c_str(), descriptor->realFolder.c_str());
      Refuse(descriptor, PARALLELSHDD_REFUSED_STORAGE_OUTSIDE,
             "its storage \"%s\" led out of the disk's folder when it was opened; a storage "
             "must be a file inside the disk's folder",
             ShownName(image->file).c_str());
      ParallelsHdd_Close(handle);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   handle->isLink = TRUE;
   *out = handle;
   return PARALLELSHDD_SUCCESS;
}

ParallelsHddError
HandleBuilder::Build(const std::string &guid, uint32 startSector, int depth,
                     ParallelsHddHandle **out)
{
   *out = NULL;
   ParallelsHddStorage *storage = NULL;
   ParallelsHddImage *image = Find(guid, startSector, &storage);
   if (image == NULL) {
      Warning("ParallelsHddBuildHandleInt: no node for guid %s, sec %u\n", guid.c_str(),
              startSector);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   if (image->building) {
      Warning("ParallelsHddBuildHandleInt: guid %s, sec %u is its own ancestor\n", guid.c_str(),
              startSector);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }
   if (image->handle != NULL) {
      image->handle->refCount++;
      *out = image->handle;
      return PARALLELSHDD_SUCCESS;
   }
   if (depth > maxParentDepth) {
      Warning("ParallelsHddBuildHandleInt: more than %d nested parent images\n", maxParentDepth);
      return PARALLELSHDD_SOURCE_CORRUPT;
   }

   ParallelsHddHandle *first = NULL;
   ParallelsHddError err = MakeLink(image, *storage, &first);
   if (!ParallelsHdd_Success(err)) {
      return err;
   }
   image->building = true;

   /* The parent, shared by every link of this image. */
   const char *parentGuid = Dictionary_GetAsString(descriptor->parents.get(), guid.c_str());
   ParallelsHddHandle *parent = NULL;
   if (parentGuid != NULL && strcmp(parentGuid, noParentGuid) != 0) {
      err = Build(parentGuid, 0, depth + 1, &parent);
      first->parent = parent;
   }

   /* The following links, in a loop (rule 3). */
   std::vector<ParallelsHddImage *> chain{image};
   ParallelsHddHandle *last = first;
   while (ParallelsHdd_Success(err)) {
      ParallelsHddStorage *nextStorage = NULL;
      ParallelsHddImage *next = Find(guid, storage->end, &nextStorage);
      if (next == NULL) {
         break;
      }
      if (next->building || next->handle != NULL) {
         Warning("ParallelsHddBuildHandleInt: guid %s, sec %u is listed twice\n", guid.c_str(),
                 storage->end);
         err = PARALLELSHDD_SOURCE_CORRUPT;
         break;
      }
      ParallelsHddHandle *link = NULL;
      err = MakeLink(next, *nextStorage, &link);
      if (!ParallelsHdd_Success(err)) {
         break;
      }
      next->building = true;
      chain.push_back(next);
      if (parent != NULL) {
         parent->refCount++;
         link->parent = parent;
      }
      last->nextLink = link;
      last = link;
      storage = nextStorage;
   }

   for (ParallelsHddImage *built : chain) {
      built->building = false;
   }
   if (!ParallelsHdd_Success(err)) {
      ParallelsHdd_Close(first);
      return err;
   }
   /* Only the first link is ever asked for again: as a parent, at sector 0. */
   image->handle = first;
   *out = first;
   return PARALLELSHDD_SUCCESS;
}

}  // namespace

ParallelsHddError
ParallelsHddOpenDescriptor(const char *folder, ParallelsHddHandle **handle,
                           ParallelsHddRefusal *refusal)
{
   *handle = NULL;
   Log("About to process descriptor %s\n", folder);
   ParallelsHddDescriptor descriptor;
   ParallelsHddError err = ParallelsHddParseDescriptor(folder, &descriptor);
   if (!ParallelsHdd_Success(err)) {
      *refusal = descriptor.refusal;
      return err;
   }
   LogDescriptor(&descriptor);

   HandleBuilder builder(&descriptor);
   ParallelsHddHandle *base = NULL;
   err = builder.Build(baseGuid, 0, 0, &base);
   if (!ParallelsHdd_Success(err)) {
      *refusal = descriptor.refusal;
      return err;
   }
   base->cylinders = descriptor.cylinders;
   base->heads = descriptor.heads;
   base->sectorsPerTrack = descriptor.sectors;
   base->sectorSize = PARALLELSHDD_SECTOR_SIZE;
   base->capacity = (uint64)descriptor.diskSize * PARALLELSHDD_SECTOR_SIZE;
   base->folderDevice = descriptor.folderDevice;
   base->folderInode = descriptor.folderInode;
   Log("ParallelsHdd: Successfully opened %s\n", folder);
   *handle = base;
   return PARALLELSHDD_SUCCESS;
}

/* Here, beside the descriptor's own checks of what it opens. */
Bool
ParallelsHdd_GetSourceIdentity(const ParallelsHddHandle *handle, uint64 *device, uint64 *inode)
{
   ASSERT(handle != NULL);
   ASSERT(device != NULL);
   ASSERT(inode != NULL);
   if (handle->isLink) {
      *device = handle->folderDevice;
      *inode = handle->folderInode;
      return handle->folderInode != 0;
   }
   struct stat st;
   if (fstat(handle->file.fd, &st) != 0) {
      return FALSE;
   }
   *device = (uint64)st.st_dev;
   *inode = (uint64)st.st_ino;
   return TRUE;
}

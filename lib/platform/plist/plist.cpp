/*
 * XML property lists read with libxml2 and written by hand.
 *
 * The parser keeps the document as libxml2 built it and walks it once into our own tree;
 * every element is checked against the few the format has, so nothing that reaches a
 * caller was guessed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform_plist.h"
#include "util_alloc.h"

// Holds property lists as a tree of typed values and converts that tree from and to XML. Reading
// runs from file to memory buffer to libxml2 document, which a recursive parser turns into values
// or refuses as a whole with a text saying why. Writing renders the complete text first and then
// replaces the target file through a temporary one. Containers own their children, so freeing the
// root frees everything, and pointers from the lookup functions are borrowed. In a dictionary,
// keys and items run in parallel, and every change must keep them the same length.
struct PlatformPlist {
   explicit PlatformPlist(PlatformPlistType type = PLATFORM_PLIST_STRING, std::string text = "",
                          int64 integer = 0, double real = 0, Bool boolean = FALSE)
      : type(type), text(std::move(text)), integer(integer), real(real), boolean(boolean)
   {
   }

   // Decides which of the fields below count; the others keep their defaults.
   PlatformPlistType type;
   // The content of strings, and also of dates and data, which are kept as written and not
   // decoded.
   std::string text;
   int64 integer;
   double real;
   Bool boolean;
   std::vector<std::string> keys;                        /* dictionaries */
   // In a dictionary items[i] belongs to keys[i]; in an array keys stays empty.
   std::vector<std::unique_ptr<PlatformPlist>> items;    /* arrays and dictionaries */
};

namespace {

// Lets unique_ptr release the libxml2 document on every way out of the reader.
struct XmlDocFree {
   void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// Walks the libxml2 nodes by mutual recursion: Value handles one element and calls Container for
// dict and array, which calls Value for each child. A failure anywhere ends the whole walk.
class Parser {
public:
   // Empty until something fails, then the text for the caller.
   std::string error;

   std::unique_ptr<PlatformPlist> Value(xmlNode *node, int depth);

private:
   // Returns false so that a caller can fail and return in one statement.
   bool Fail(xmlNode *node, const std::string &what)
   {
      // The first failure wins. The innermost problem is reported first, so outer levels may call
      // Fail again without hiding it.
      if (error.empty()) {
         error = "line " + std::to_string(node != NULL ? xmlGetLineNo(node) : 0) + ": " + what;
      }
      return false;
   }
   bool Text(xmlNode *node, std::string *out);
   bool Container(xmlNode *node, int depth, PlatformPlist *value);
};

// An empty text counts as blank. The four characters are XML's own white space.
bool
IsBlank(const std::string &text)
{
   return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string
Trim(const std::string &text)
{
   size_t begin = text.find_first_not_of(" \t\r\n");
   if (begin == std::string::npos) {
      return "";
   }
   size_t end = text.find_last_not_of(" \t\r\n");
   return text.substr(begin, end - begin + 1);
}

// The type is tested first because text and comment nodes have names of their own in libxml2.
bool
IsElement(xmlNode *node, const char *name)
{
   return node->type == XML_ELEMENT_NODE && strcmp((const char *)node->name, name) == 0;
}

/* The character content of a leaf element; other elements or entities inside it fail. */
bool
Parser::Text(xmlNode *node, std::string *out)
{
   out->clear();
   // Text can arrive in several nodes, for example when a comment or CDATA section splits it, so
   // the pieces are joined: "ab", a comment, "cd" gives "abcd".
   for (xmlNode *child = node->children; child != NULL; child = child->next) {
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
         if (child->content != NULL) {
            out->append((const char *)child->content);
         }
      } else if (child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE) {
         continue;
      } else if (child->type == XML_ENTITY_REF_NODE) {
         // The document is parsed without entity substitution, so a custom entity shows up as a
         // node here and is refused. The predefined ones, such as &amp;, have already become plain
         // text.
         return Fail(child, "entity references are not allowed");
      } else {
         return Fail(child, std::string("<") + (const char *)node->name +
                               "> may only hold text");
      }
   }
   return true;
}

/* The value elements among a container's children, blank text and comments skipped. */
bool
Parser::Container(xmlNode *node, int depth, PlatformPlist *value)
{
   bool isDict = value->type == PLATFORM_PLIST_DICT;
   // Whether a dictionary expects a key next. It flips after each key and each value; an array
   // never looks at it.
   bool wantKey = true;
   for (xmlNode *child = node->children; child != NULL; child = child->next) {
      if (child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE) {
         continue;
      }
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
         if (child->content != NULL && !IsBlank((const char *)child->content)) {
            return Fail(child, "text between values");
         }
         // Line breaks and indentation between values arrive as text nodes and mean nothing.
         continue;
      }
      if (child->type != XML_ELEMENT_NODE) {
         return Fail(child, "unexpected content");
      }
      if (isDict && wantKey) {
         if (!IsElement(child, "key")) {
            return Fail(child, "a dictionary entry must start with <key>");
         }
         std::string key;
         if (!Text(child, &key)) {
            return false;
         }
         // The key goes in ahead of its value, so for a moment keys is one longer than items. If
         // the value then fails, the whole tree is thrown away. Repeated keys are kept here;
         // PlatformPlist_DictGet picks among them.
         value->keys.push_back(key);
         wantKey = false;
         continue;
      }
      std::unique_ptr<PlatformPlist> item = Value(child, depth + 1);
      if (item == NULL) {
         return false;
      }
      value->items.push_back(std::move(item));
      wantKey = true;
   }
   // Reached when the last element was a key. Without this test keys would stay one longer than
   // items and lookups would run past the end.
   if (isDict && !wantKey) {
      return Fail(node, "the key \"" + value->keys.back() + "\" has no value");
   }
   return true;
}

// Turns one element into a value, or records an error and returns NULL. The top value has depth 1
// and each container adds one.
std::unique_ptr<PlatformPlist>
Parser::Value(xmlNode *node, int depth)
{
   // Bounds the recursion here and, because trees from the reader are no deeper, in writing,
   // copying and freeing them too.
   if (depth > PLATFORM_PLIST_MAX_DEPTH) {
      Fail(node, "values nested too deeply");
      return NULL;
   }
   auto value = std::make_unique<PlatformPlist>();
   std::string text;
   const char *name = (const char *)node->name;

   if (IsElement(node, "dict") || IsElement(node, "array")) {
      value->type = IsElement(node, "dict") ? PLATFORM_PLIST_DICT : PLATFORM_PLIST_ARRAY;
      return Container(node, depth, value.get()) ? std::move(value) : NULL;
   }
   if (IsElement(node, "true") || IsElement(node, "false")) {
      // Blank content is accepted, so <true> </true> reads like <true/>. If Text has failed, its
      // own message stays, as Fail keeps the first.
      if (!Text(node, &text) || !IsBlank(text)) {
         Fail(node, std::string("<") + name + "/> holds text");
         return NULL;
      }
      value->type = PLATFORM_PLIST_BOOLEAN;
      value->boolean = IsElement(node, "true");
      return value;
   }
   if (!Text(node, &text)) {
      return NULL;
   }
   if (IsElement(node, "string")) {
      value->type = PLATFORM_PLIST_STRING;
      // Strings keep their white space exactly; the other types below are trimmed.
      value->text = text;
   } else if (IsElement(node, "integer")) {
      std::string digits = Trim(text);
      char *end = NULL;
      // strtoll reports overflow through errno alone and never clears it, so an old ERANGE would
      // make a good number fail.
      errno = 0;
      long long number = strtoll(digits.c_str(), &end, 10);
      // The whole text must be a decimal number: "12abc" and "0x10" stop early, and
      // 9223372036854775808 is one too large.
      if (digits.empty() || *end != '\0' || errno == ERANGE) {
         Fail(node, "\"" + digits + "\" is not a 64-bit integer");
         return NULL;
      }
      value->type = PLATFORM_PLIST_INTEGER;
      value->integer = number;
   } else if (IsElement(node, "real")) {
      std::string digits = Trim(text);
      char *end = NULL;
      double number = strtod(digits.c_str(), &end);
      // strtod also accepts "inf" and "nan" and turns "1e999" into infinity, so the result must be
      // finite as well.
      if (digits.empty() || *end != '\0' || !std::isfinite(number)) {
         Fail(node, "\"" + digits + "\" is not a number");
         return NULL;
      }
      value->type = PLATFORM_PLIST_REAL;
      value->real = number;
   } else if (IsElement(node, "date") || IsElement(node, "data")) {
      value->type = IsElement(node, "date") ? PLATFORM_PLIST_DATE : PLATFORM_PLIST_DATA;
      value->text = Trim(text);
   } else {
      Fail(node, std::string("unknown element <") + name + ">");
      return NULL;
   }
   return value;
}

// Error texts leave this code as C strings that the caller frees.
char *
Detail(const std::string &text)
{
   return Util_SafeStrdup(text.c_str());
}

// Works on one character at a time, so the & of an escape just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
void
XmlEscape(const std::string &text, std::string *out)
{
   for (char c : text) {
      switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      default: *out += c; break;
      }
   }
}

// XML 1.0 cannot hold control characters below 0x20, not even escaped, apart from tab, line feed
// and carriage return. The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not
// taken for negative and refused.
bool
Writable(const std::string &text)
{
   for (unsigned char c : text) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
         return false;
      }
   }
   return true;
}

// Appends one value with its line break, indented by its depth, and calls itself for children. On
// false out holds a half-written text that must be dropped.
bool
WriteValue(const PlatformPlist &value, int indent, std::string *out)
{
   std::string pad(indent, '\t');
   char number[64];
   switch (value.type) {
   case PLATFORM_PLIST_STRING:
   case PLATFORM_PLIST_DATE:
   case PLATFORM_PLIST_DATA: {
      if (!Writable(value.text)) {
         return false;
      }
      const char *tag = value.type == PLATFORM_PLIST_STRING ? "string"
                        : value.type == PLATFORM_PLIST_DATE ? "date" : "data";
      *out += pad + "<" + tag + ">";
      XmlEscape(value.text, out);
      *out += std::string("</") + tag + ">\n";
      return true;
   }
   case PLATFORM_PLIST_INTEGER:
      snprintf(number, sizeof number, "%" PRId64, value.integer);
      *out += pad + "<integer>" + number + "</integer>\n";
      return true;
   case PLATFORM_PLIST_REAL:
      // 17 significant digits are enough to read back the same double: 0.1 is written as
      // 0.10000000000000001 and reads as 0.1 again.
      snprintf(number, sizeof number, "%.17g", value.real);
      *out += pad + "<real>" + number + "</real>\n";
      return true;
   case PLATFORM_PLIST_BOOLEAN:
      *out += pad + (value.boolean ? "<true/>\n" : "<false/>\n");
      return true;
   case PLATFORM_PLIST_ARRAY:
   case PLATFORM_PLIST_DICT: {
      bool dict = value.type == PLATFORM_PLIST_DICT;
      if (value.items.empty()) {
         *out += pad + (dict ? "<dict/>\n" : "<array/>\n");
         return true;
      }
      *out += pad + (dict ? "<dict>\n" : "<array>\n");
      for (size_t i = 0; i < value.items.size(); i++) {
         if (dict) {
            // Keys need the same test as texts, since XmlEscape lets control characters through.
            if (!Writable(value.keys[i])) {
               return false;
            }
            *out += pad + "\t<key>";
            XmlEscape(value.keys[i], out);
            *out += "</key>\n";
         }
         // The child is indented one tab further, level with the key written before it.
         if (!WriteValue(*value.items[i], indent + 1, out)) {
            return false;
         }
      }
      *out += pad + (dict ? "</dict>\n" : "</array>\n");
      return true;
   }
   }
   return false;
}

PlatformPlist *
NewOf(PlatformPlistType type)
{
   return new PlatformPlist(type);
}

}  // namespace


// The texts are constants and must not be freed. An unlisted value gets the last one.
const char *
PlatformPlist_ErrorText(PlatformPlistError err)
{
   switch (err) {
   case PLATFORM_PLIST_OK: return "No error";
   case PLATFORM_PLIST_NOT_FOUND: return "The property list does not exist";
   case PLATFORM_PLIST_IO: return "The property list cannot be read or written";
   case PLATFORM_PLIST_TOO_LARGE: return "The property list is too large";
   case PLATFORM_PLIST_MALFORMED: return "The property list is malformed";
   case PLATFORM_PLIST_UNWRITABLE: return "The property list holds a text XML cannot carry";
   }
   return "Unknown property list error";
}


// Sets root to a tree the caller frees, or to NULL on failure. detail may be NULL; if given, it
// receives a text to free on failure and NULL on success.
PlatformPlistError
PlatformPlist_ReadMemory(const char *bytes, size_t length, PlatformPlist **root, char **detail)
{
   *root = NULL;
   if (detail != NULL) {
      *detail = NULL;
   }
   // Tested before the length is narrowed to int for libxml2.
   if (length > PLATFORM_PLIST_MAX_BYTES) {
      if (detail != NULL) {
         *detail = Detail("larger than " + std::to_string(PLATFORM_PLIST_MAX_BYTES) + " bytes");
      }
      return PLATFORM_PLIST_TOO_LARGE;
   }
   // NONET bars network access while parsing; the other two flags stop libxml2 printing to stderr,
   // as the message goes into detail instead.
   std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(bytes, (int)length, "plist", NULL,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
   Parser parser;
   std::unique_ptr<PlatformPlist> value;
   xmlNode *top = doc != NULL ? xmlDocGetRootElement(doc.get()) : NULL;
   if (doc == NULL) {
      // Must be read before the reset below, which frees the message. Trim takes off the line
      // break libxml2 puts at its end.
      const xmlError *xmlErr = xmlGetLastError();
      parser.error = "not well-formed XML";
      if (xmlErr != NULL && xmlErr->message != NULL) {
         parser.error += " (line " + std::to_string(xmlErr->line) + ": " +
                         Trim(xmlErr->message) + ")";
      }
      xmlResetLastError();
   } else if (top == NULL || !IsElement(top, "plist")) {
      parser.error = "the top element is not <plist>";
   } else {
      xmlNode *only = NULL;
      for (xmlNode *child = top->children; child != NULL; child = child->next) {
         if (child->type == XML_ELEMENT_NODE) {
            if (only != NULL) {
               parser.error = "<plist> holds more than one value";
               break;
            }
            // Remembers the value element without parsing it, so a second one is noticed before
            // any tree is built.
            only = child;
         } else if (child->type == XML_ENTITY_REF_NODE) {
            parser.error = "entity references are not allowed";
            break;
         }
      }
      if (parser.error.empty() && only == NULL) {
         parser.error = "<plist> holds no value";
      }
      if (parser.error.empty()) {
         value = parser.Value(only, 1);
      }
   }
   // Every failure above leaves value empty and parser.error filled, so one exit serves them all.
   if (value == NULL) {
      if (detail != NULL) {
         *detail = Detail(parser.error);
      }
      return PLATFORM_PLIST_MALFORMED;
   }
   *root = value.release();
   return PLATFORM_PLIST_OK;
}


// Loads the file into memory and hands it to PlatformPlist_ReadMemory, with the path put in front
// of any detail text. A missing file has its own code, which lets callers treat it apart from one
// that cannot be read.
PlatformPlistError
PlatformPlist_ReadFile(const char *path, PlatformPlist **root, char **detail)
{
   *root = NULL;
   if (detail != NULL) {
      *detail = NULL;
   }
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      if (detail != NULL) {
         *detail = Detail(std::string(path) + ": " + strerror(errno));
      }
      return errno == ENOENT ? PLATFORM_PLIST_NOT_FOUND : PLATFORM_PLIST_IO;
   }
   std::string bytes;
   struct stat st;
   PlatformPlistError err = PLATFORM_PLIST_OK;
   // Folders, pipes and devices are refused, as reading them could fail oddly or never end.
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = PLATFORM_PLIST_IO;
   } else {
      char buffer[65536];
      for (;;) {
         ssize_t got = read(fd, buffer, sizeof buffer);
         // A signal interrupted the read before any data came; nothing is lost by trying again.
         if (got < 0 && errno == EINTR) {
            continue;
         }
         if (got < 0) {
            err = PLATFORM_PLIST_IO;
            break;
         }
         if (got == 0) {
            break;
         }
         bytes.append(buffer, (size_t)got);
         // Counted while reading instead of trusting the size from fstat, since a file may grow
         // meanwhile. At most one buffer beyond the limit is held.
         if (bytes.size() > PLATFORM_PLIST_MAX_BYTES) {
            err = PLATFORM_PLIST_TOO_LARGE;
            break;
         }
      }
   }
   // close may overwrite the errno of a failed read, which is still needed for the message and the
   // caller.
   int savedErrno = errno;
   close(fd);
   if (err != PLATFORM_PLIST_OK) {
      if (detail != NULL) {
         *detail = Detail(std::string(path) + ": " +
                          (err == PLATFORM_PLIST_TOO_LARGE ? "too large"
                                                           : strerror(savedErrno)));
      }
      errno = savedErrno;
      return err;
   }
   // Kept apart from detail because the caller may pass NULL there and because the path is still
   // to be added.
   char *why = NULL;
   err = PlatformPlist_ReadMemory(bytes.data(), bytes.size(), root, &why);
   if (detail != NULL && why != NULL) {
      *detail = Detail(std::string(path) + ": " + why);
   }
   free(why);
   return err;
}


// Replaces the file as a whole: readers see the old list or the new one, never a part.
PlatformPlistError
PlatformPlist_WriteFile(const char *path, const PlatformPlist *root)
{
   std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
   // Rendering comes before any file is touched, so a value that cannot be written leaves the
   // existing file as it was.
   if (!WriteValue(*root, 0, &text)) {
      return PLATFORM_PLIST_UNWRITABLE;
   }
   text += "</plist>\n";

   // The temporary file lies beside the target, because rename works only within one file system.
   // mkostemp replaces the X characters in place.
   std::string temp = std::string(path) + ".XXXXXX";
   int fd = mkostemp(&temp[0], O_CLOEXEC);
   if (fd < 0) {
      return PLATFORM_PLIST_IO;
   }
   size_t done = 0;
   bool ok = true;
   while (ok && done < text.size()) {
      // write may take less than it was given, so done moves on by what was accepted until the
      // text is used up.
      ssize_t put = write(fd, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) {
         continue;
      }
      ok = put > 0;
      done += ok ? (size_t)put : 0;
   }
   // mkostemp creates the file for its owner alone, hence the wider mode. fsync comes before the
   // rename so that after a crash the name does not lead to data that never reached the disk.
   ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
   int savedErrno = errno;
   // close stands on the left so that it runs even after an earlier failure; the descriptor would
   // leak otherwise.
   ok = close(fd) == 0 && ok;
   if (ok && rename(temp.c_str(), path) != 0) {
      savedErrno = errno;
      ok = false;
   }
   if (!ok) {
      // Until the rename succeeds the target is unchanged, so removing the temporary file undoes
      // everything.
      unlink(temp.c_str());
      errno = savedErrno;
      return PLATFORM_PLIST_IO;
   }
   return PLATFORM_PLIST_OK;
}


// NULL is stored as an empty string. The text is copied.
PlatformPlist *
PlatformPlist_NewString(const char *text)
{
   return new PlatformPlist(PLATFORM_PLIST_STRING, text != NULL ? text : "");
}


PlatformPlist *
PlatformPlist_NewInteger(int64 number)
{
   return new PlatformPlist(PLATFORM_PLIST_INTEGER, "", number);
}


PlatformPlist *
PlatformPlist_NewReal(double number)
{
   return new PlatformPlist(PLATFORM_PLIST_REAL, "", 0, number);
}


PlatformPlist *
PlatformPlist_NewBoolean(Bool flag)
{
   return new PlatformPlist(PLATFORM_PLIST_BOOLEAN, "", 0, 0, flag);
}


PlatformPlist *
PlatformPlist_NewArray(void)
{
   return NewOf(PLATFORM_PLIST_ARRAY);
}


PlatformPlist *
PlatformPlist_NewDict(void)
{
   return NewOf(PLATFORM_PLIST_DICT);
}


// Copies the whole tree below value, so the two can be changed and freed separately.
PlatformPlist *
PlatformPlist_Copy(const PlatformPlist *value)
{
   PlatformPlist *copy = NewOf(value->type);
   copy->text = value->text;
   copy->integer = value->integer;
   copy->real = value->real;
   copy->boolean = value->boolean;
   copy->keys = value->keys;
   for (const auto &item : value->items) {
      copy->items.emplace_back(PlatformPlist_Copy(item.get()));
   }
   return copy;
}


// Frees the children as well. Meant for roots and values not yet put in a container; one owned by
// a container would be freed twice.
void
PlatformPlist_Free(PlatformPlist *value)
{
   delete value;
}


PlatformPlistType
PlatformPlist_Type(const PlatformPlist *value)
{
   return value->type;
}


// Answers for dates and data too, with their text as stored. The pointer lasts until the value is
// changed or freed.
const char *
PlatformPlist_String(const PlatformPlist *value)
{
   if (value == NULL || (value->type != PLATFORM_PLIST_STRING &&
                         value->type != PLATFORM_PLIST_DATE &&
                         value->type != PLATFORM_PLIST_DATA)) {
      return NULL;
   }
   return value->text.c_str();
}


Bool
PlatformPlist_Integer(const PlatformPlist *value, int64 *out)
{
   if (value == NULL || value->type != PLATFORM_PLIST_INTEGER) {
      return FALSE;
   }
   *out = value->integer;
   return TRUE;
}


// An integer value is not converted: <integer>5</integer> answers FALSE here.
Bool
PlatformPlist_Real(const PlatformPlist *value, double *out)
{
   if (value == NULL || value->type != PLATFORM_PLIST_REAL) {
      return FALSE;
   }
   *out = value->real;
   return TRUE;
}


Bool
PlatformPlist_Boolean(const PlatformPlist *value, Bool *out)
{
   if (value == NULL || value->type != PLATFORM_PLIST_BOOLEAN) {
      return FALSE;
   }
   *out = value->boolean;
   return TRUE;
}


// Counts pairs for a dictionary, repeated keys included, and gives 0 for NULL and for single
// values.
size_t
PlatformPlist_Count(const PlatformPlist *value)
{
   return value != NULL ? value->items.size() : 0;
}


const PlatformPlist *
PlatformPlist_ArrayItem(const PlatformPlist *array, size_t index)
{
   if (array == NULL || array->type != PLATFORM_PLIST_ARRAY || index >= array->items.size()) {
      return NULL;
   }
   return array->items[index].get();
}


// Together with PlatformPlist_DictValue at the same index this walks a dictionary in its stored
// order.
const char *
PlatformPlist_DictKey(const PlatformPlist *dict, size_t index)
{
   if (dict == NULL || dict->type != PLATFORM_PLIST_DICT || index >= dict->keys.size()) {
      return NULL;
   }
   return dict->keys[index].c_str();
}


const PlatformPlist *
PlatformPlist_DictValue(const PlatformPlist *dict, size_t index)
{
   if (dict == NULL || dict->type != PLATFORM_PLIST_DICT || index >= dict->items.size()) {
      return NULL;
   }
   return dict->items[index].get();
}


const PlatformPlist *
PlatformPlist_DictGet(const PlatformPlist *dict, const char *key)
{
   if (dict == NULL || dict->type != PLATFORM_PLIST_DICT) {
      return NULL;
   }
   // Searches from the end so that the last of several equal keys wins. The i-- > 0 form tests
   // before decrementing, which keeps the unsigned index from wrapping on an empty dictionary.
   for (size_t i = dict->keys.size(); i-- > 0;) {
      if (dict->keys[i] == key) {
         return dict->items[i].get();
      }
   }
   return NULL;
}


// Stricter than PlatformPlist_String: a date or data value gives NULL.
const char *
PlatformPlist_DictGetString(const PlatformPlist *dict, const char *key)
{
   const PlatformPlist *value = PlatformPlist_DictGet(dict, key);
   return value != NULL && value->type == PLATFORM_PLIST_STRING ? value->text.c_str() : NULL;
}


// The array takes over value, which the caller must no longer free. It must not be NULL, since
// writing and copying dereference each item.
void
PlatformPlist_ArrayAppend(PlatformPlist *array, PlatformPlist *value)
{
   array->items.emplace_back(value);
}


// Takes over value. An existing key is removed first, so it ends up once and at the end: setting
// "a" in a, b gives b, a.
void
PlatformPlist_DictSet(PlatformPlist *dict, const char *key, PlatformPlist *value)
{
   (void)PlatformPlist_DictRemove(dict, key);
   dict->keys.push_back(key);
   dict->items.emplace_back(value);
}


// Removes all entries with the key, not just the one PlatformPlist_DictGet would find, and frees
// their values. TRUE if there was at least one.
Bool
PlatformPlist_DictRemove(PlatformPlist *dict, const char *key)
{
   Bool found = FALSE;
   // Going backwards keeps the indexes still to be visited valid after an erase: removing "a" from
   // a, b, a takes out 2, then 0, and leaves b. Both vectors lose the same index, so the pairs
   // stay together.
   for (size_t i = dict->keys.size(); i-- > 0;) {
      if (dict->keys[i] == key) {
         dict->keys.erase(dict->keys.begin() + (ptrdiff_t)i);
         dict->items.erase(dict->items.begin() + (ptrdiff_t)i);
         found = TRUE;
      }
   }
   return found;
}

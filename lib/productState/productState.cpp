/*
 * The product state. Nothing sets it in this product, so the getters normally answer their
 * defaults; the cached texts are made on first use and dropped by the next set.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "escape.h"
#include "productState.h"
#include "str.h"
#include "strutil.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

// Holds one process-wide product record and derives display texts, a numeric version and a
// serialized form from it. The getters choose per field between the set value and a default, and
// the derived texts are built through them, so they follow the same choice. Deserialize overlays
// parsed fields on the current values and passes the full set to Set, which replaces the whole
// record. There is no lock, and getters that fill a cache write to the record too, so callers on
// several threads must take turns.
constexpr Product kDefaultProduct = 1;
constexpr const char *kDefaultName = "Torvan Ombrel";
constexpr const char *kDefaultVersion = "e.x.p";
constexpr unsigned int kDefaultBuildNumber = 70999;
constexpr char kEscapeByte = '#';

struct ProductStateData {
   Product product = 0;
   char *name = NULL;
   char *version = NULL;
   unsigned int buildNumber = 0;
   // Needed because 0 is a legal build number; product instead treats 0 as not set.
   Bool buildNumberSet = FALSE;
   ProductCaps capabilities = 0;
   char *fullVersion = NULL;
   char *buildNumberString = NULL;
   char *registryPath = NULL;
   // 0 marks the three numbers as not yet parsed.
   unsigned int versionMajor = 0;
   unsigned int versionMinor = 0;
   unsigned int versionPatch = 0;
};

ProductStateData productState;

// Ends the life of the texts that getters returned from the record, so callers must not keep those
// pointers across a set.
void
ResetState(void)
{
   free(productState.name);
   free(productState.version);
   free(productState.fullVersion);
   free(productState.buildNumberString);
   free(productState.registryPath);
   // A fresh struct clears the freed pointers and the parsed version together, so a second reset
   // frees only NULLs.
   productState = ProductStateData();
}

char *
Format(const char *fmt, ...) PRINTF_DECL(1, 2);

// Answers heap text the caller must free or store; a failed allocation stops at the assertion, so
// callers do not check for NULL.
char *
Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Str_Vasprintf(NULL, fmt, args);
   va_end(args);
   ASSERT_MEM_ALLOC(text);
   return text;
}

// The semicolon must be escaped because Deserialize splits on it before undoing escapes, and the
// escape byte so that one in the value is not taken for an escape. An equals sign may stay:
// "name=a=b" is split at the first one only.
char *
EscapeValue(const char *value)
{
   Bool toEscape[256] = {};
   toEscape[(unsigned char)';'] = TRUE;
   toEscape[(unsigned char)kEscapeByte] = TRUE;
   char *escaped = Escape_Do(kEscapeByte, toEscape, value, strlen(value), NULL);
   ASSERT_MEM_ALLOC(escaped);
   return escaped;
}

}  // namespace

Product
ProductState_GetProduct(void)
{
   return productState.product != 0 ? productState.product : kDefaultProduct;
}

const char *
ProductState_GetName(void)
{
   return productState.name != NULL ? productState.name : kDefaultName;
}

const char *
ProductState_GetVersion(void)
{
   return productState.version != NULL ? productState.version : kDefaultVersion;
}

unsigned int
ProductState_GetBuildNumber(void)
{
   return productState.buildNumberSet ? productState.buildNumber : kDefaultBuildNumber;
}

ProductCaps
ProductState_GetCapabilities(void)
{
   return productState.capabilities;
}

const char *
ProductState_GetBuildNumberString(void)
{
   if (productState.buildNumberString == NULL) {
      // Padded to five digits: 42 gives "build-00042", while 123456 is printed in full.
      productState.buildNumberString = Format("build-%05u", ProductState_GetBuildNumber());
   }
   return productState.buildNumberString;
}

const char *
ProductState_GetFullVersion(void)
{
   if (productState.fullVersion == NULL) {
      productState.fullVersion = Format("%s %s", ProductState_GetVersion(),
                                        ProductState_GetBuildNumberString());
   }
   return productState.fullVersion;
}

const char *
ProductState_GetRegistryPath(void)
{
   if (productState.registryPath == NULL) {
      productState.registryPath = ProductState_GetRegistryPathForProduct(ProductState_GetName());
   }
   return productState.registryPath;
}

// Unlike ProductState_GetRegistryPath, nothing is cached here: each call allocates and the caller
// frees.
char *
ProductState_GetRegistryPathForProduct(const char *productName)
{
   ASSERT(productName != NULL);
   return Format("SOFTWARE\\Torvan, Inc.\\%s", productName);
}

void
ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor, unsigned int *patch)
{
   if (productState.versionMajor == 0) {
      const char *version = ProductState_GetVersion();
      // The default version text has no numbers to parse, so it stands for 6.0.0.
      if (strcmp(version, kDefaultVersion) == 0) {
         productState.versionMajor = 6;
         productState.versionMinor = 0;
         productState.versionPatch = 0;
      } else {
         /* %n proves the whole text was read: "2.0.1x" is no version either. */
         int consumed = 0;
         int n = sscanf(version, "%u.%u.%u%n", &productState.versionMajor,
                        &productState.versionMinor, &productState.versionPatch, &consumed);
         // sscanf does not count %n, so a full match answers 3.
         ASSERT(n == 3 && version[consumed] == '\0');
      }
   }
   if (major != NULL) {
      *major = productState.versionMajor;
   }
   if (minor != NULL) {
      *minor = productState.versionMinor;
   }
   if (patch != NULL) {
      *patch = productState.versionPatch;
   }
}

void
ProductState_Set(Product product, const char *name, const char *version,
                 unsigned int buildNumber, ProductCaps capabilities)
{
   /* Copy first: name or version may point into the state being replaced. */
   char *newName = Util_SafeStrdup(name);
   char *newVersion = Util_SafeStrdup(version);
   ResetState();
   productState.product = product;
   productState.name = newName;
   productState.version = newVersion;
   productState.buildNumber = buildNumber;
   productState.buildNumberSet = TRUE;
   productState.capabilities = capabilities;
}

// Fields come out in a fixed order whatever the mask: before any set, product and build number
// give "product=1;buildnumber=70999;". The caller frees the text.
char *
ProductState_Serialize(uint32 mask)
{
   char *fields[5] = {};

   if (mask & PRODUCTSTATE_FLAG_PRODUCT) {
      fields[0] = Format("%s=%u;", "product", ProductState_GetProduct());
   }
   if (mask & PRODUCTSTATE_FLAG_NAME) {
      char *escaped = EscapeValue(ProductState_GetName());
      fields[1] = Format("%s=%s;", "name", escaped);
      free(escaped);
   }
   if (mask & PRODUCTSTATE_FLAG_VERSION) {
      char *escaped = EscapeValue(ProductState_GetVersion());
      fields[2] = Format("%s=%s;", "version", escaped);
      free(escaped);
   }
   if (mask & PRODUCTSTATE_FLAG_BUILDNUMBER) {
      fields[3] = Format("%s=%u;", "buildnumber", ProductState_GetBuildNumber());
   }
   if (mask & PRODUCTSTATE_FLAG_CAPABILITIES) {
      fields[4] = Format("%s=%llu;", "capabilities",
                         (unsigned long long)ProductState_GetCapabilities());
   }

   char *text = Format("%s%s%s%s%s", fields[0] ? fields[0] : "", fields[1] ? fields[1] : "",
                       fields[2] ? fields[2] : "", fields[3] ? fields[3] : "",
                       fields[4] ? fields[4] : "");
   for (char *field : fields) {
      free(field);
   }
   return text;
}

// Answers the flags of the fields it accepted. Unknown keys are passed over, the last accepted
// value of a repeated key wins, and fields not accepted keep their current values, defaults
// included.
uint32
ProductState_Deserialize(const char *text)
{
   ASSERT(text != NULL);

   Product product = ProductState_GetProduct();
   // Duplicated because the getter may answer a literal or text owned by the record, while name
   // and version are freed here.
   char *name = Util_SafeStrdup(ProductState_GetName());
   char *version = Util_SafeStrdup(ProductState_GetVersion());
   unsigned int buildNumber = ProductState_GetBuildNumber();
   ProductCaps capabilities = ProductState_GetCapabilities();
   uint32 found = 0;

   unsigned int index = 0;
   char *token;
   while ((token = StrUtil_GetNextToken(&index, text, ";")) != NULL) {
      char *equals = strchr(token, '=');
      // A token with no equals sign or nothing after it is skipped, so "name=" keeps the current
      // name.
      if (equals == NULL || equals[1] == '\0') {
         free(token);
         continue;
      }
      *equals = '\0';
      const char *key = token;
      const char *raw = equals + 1;
      char *value = Escape_Undo(kEscapeByte, raw, strlen(raw), NULL);
      ASSERT_MEM_ALLOC(value);

      if (strcmp(key, "product") == 0 || strcmp(key, "buildnumber") == 0) {
         int32 number;
         if (StrUtil_StrToInt(&number, value)) {
            if (key[0] == 'p') {
               product = (Product)number;
               found |= PRODUCTSTATE_FLAG_PRODUCT;
            } else {
               buildNumber = (unsigned int)number;
               found |= PRODUCTSTATE_FLAG_BUILDNUMBER;
            }
         }
      } else if (strcmp(key, "capabilities") == 0) {
         int64 number;
         if (StrUtil_StrToInt64(&number, value)) {
            capabilities = (ProductCaps)number;
            found |= PRODUCTSTATE_FLAG_CAPABILITIES;
         }
      } else if (strcmp(key, "name") == 0) {
         free(name);
         name = value;
         // Ownership has moved to name; NULL makes the shared free below harmless.
         value = NULL;
         found |= PRODUCTSTATE_FLAG_NAME;
      } else if (strcmp(key, "version") == 0) {
         free(version);
         version = value;
         value = NULL;
         found |= PRODUCTSTATE_FLAG_VERSION;
      }
      free(value);
      free(token);
   }

   // Runs even when nothing was found, so cached texts are dropped and defaults taken above become
   // set values.
   ProductState_Set(product, name, version, buildNumber, capabilities);
   free(name);
   free(version);
   return found;
}

/*
 * Which product the library serves: name, version, build number, product mask and
 * capabilities. Each getter answers a fixed default while its field is unset (in this
 * system nothing sets them): product 1, name "Torvan Ombrel", version "e.x.p", build number
 * 70999, capabilities 0.
 *
 * Text form: fields "key=value;" in the order product, name, version, buildnumber,
 * capabilities; name and version escape ";" and "#" as "#3B" and "#23".
 *
 * Strings answered by the getters stay owned by the product state; they are valid until the
 * next ProductState_Set or ProductState_Deserialize. A failed allocation is fatal. No lock:
 * one thread at a time.
 */
#pragma once

#include "basicTypes.h"

typedef uint32 Product;
typedef uint64 ProductCaps;

/* Selector bits of the text form. */
#define PRODUCTSTATE_FLAG_PRODUCT      0x01u
#define PRODUCTSTATE_FLAG_NAME         0x02u
#define PRODUCTSTATE_FLAG_VERSION      0x04u
#define PRODUCTSTATE_FLAG_BUILDNUMBER  0x08u
#define PRODUCTSTATE_FLAG_CAPABILITIES 0x10u
#define PRODUCTSTATE_FLAG_ALL          0x1Fu

Product ProductState_GetProduct(void);
const char *ProductState_GetName(void);
const char *ProductState_GetVersion(void);
unsigned int ProductState_GetBuildNumber(void);
ProductCaps ProductState_GetCapabilities(void);

/* "build-%05u" of the build number, e.g. "build-70999"; made once and cached. */
const char *ProductState_GetBuildNumberString(void);

/* "<version> <build-number text>", e.g. "e.x.p build-70999"; made once and cached. */
const char *ProductState_GetFullVersion(void);

/* "SOFTWARE\Torvan, Inc.\<name>"; made once and cached. */
const char *ProductState_GetRegistryPath(void);

/* The same form for productName; a new string the caller frees. */
char *ProductState_GetRegistryPathForProduct(const char *productName);

/*
 * The three numbers of the version ("e.x.p" counts as 6.0.0); any pointer may be NULL.
 * A version that is not "<u>.<u>.<u>" is fatal.
 */
void ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor,
                                   unsigned int *patch);

/* Replaces the whole state; name and version are copied (NULL stays unset). */
void ProductState_Set(Product product, const char *name, const char *version,
                      unsigned int buildNumber, ProductCaps capabilities);

/* A new text (caller frees) of the fields selected by mask; unset fields give defaults. */
char *ProductState_Serialize(uint32 mask);

/*
 * Sets the state from a text form, starting from the current values. Tokens without "=" or
 * with an empty value, unknown keys and numbers that do not parse are skipped; a later key
 * overrides an earlier one. Returns the selector bits of the fields taken.
 */
uint32 ProductState_Deserialize(const char *text);

/*
 * Key locators: small trees that say how a key is obtained, and their "torvan:key" text.
 *
 * A direct locator names the key itself (raw key) or nothing (null); an indirect locator
 * names an outside source that the caller's unlock callback consults (phrase, ldap, script,
 * role); a compound locator joins others (a list of alternatives, or a pair: a locator and
 * data sealed under the key it yields).
 *
 * The text of a raw-key locator and the exported key cache wrap their keys with the locator
 * pass phrase, the setting "keyLocator.passPhrase" (read once; a value that is not a braced
 * GUID is logged and the built-in default used). That phrase ships with the program, so it
 * protects nothing: such texts are readable by anyone who has the program.
 *
 * Every operation answers a KeyLocatorError; outputs are NULL or 0 after a failure. NULL
 * required pointers are broken invariants (fatal).
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "dbllnklst.h"
#include "syncMutex.h"

struct CryptoKey;
struct CryptoKeyedHash;

typedef int KeyLocatorError;

#define KEYLOCATOR_SUCCESS 0
#define KEYLOCATOR_ERROR_MEM 1            /* also a pair's data that is not Base64 */
#define KEYLOCATOR_ERROR_FAILED 2         /* the callback declined; too many steps */
#define KEYLOCATOR_ERROR_CACHE_DISABLED 3
#define KEYLOCATOR_ERROR_ALREADY_CACHED 4
#define KEYLOCATOR_ERROR_BAD_CACHE_DATA 5
#define KEYLOCATOR_ERROR_WRONG_TYPE 6
#define KEYLOCATOR_ERROR_BAD_FORMAT 7
#define KEYLOCATOR_ERROR_CRYPTO 10
#define KEYLOCATOR_ERROR_NO_CALLBACK 12

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_RAWKEY = 2,
   KEYLOCATOR_TYPE_PHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_LIST = 7,
   KEYLOCATOR_TYPE_PAIR = 8,
} KeyLocatorType;

typedef enum KeyLocatorClass {
   KEYLOCATOR_CLASS_DIRECT = 1,
   KEYLOCATOR_CLASS_INDIRECT = 2,
   KEYLOCATOR_CLASS_COMPOUND = 3,
} KeyLocatorClass;

typedef enum KeyLocatorRoleCode {
   KEYLOCATOR_ROLE_OBFUSCATION = 0,
   KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
   KEYLOCATOR_ROLE_SERVER = 3,
} KeyLocatorRoleCode;

/* The head every indirect record starts with, so callbacks can tell them apart. */
typedef struct KeyLocatorRecord {
   KeyLocatorType type;
   char *uniqueId;   /* Base64 of 8 random bytes; survives copies and the text form */
} KeyLocatorRecord;

typedef struct KeyLocatorPhrase {
   KeyLocatorRecord head;
   uint8 *params;          /* crypto-dictionary text of the derivation, NUL after it */
   uint32 paramsLength;    /* without that NUL */
} KeyLocatorPhrase;

typedef struct KeyLocatorLdap {
   KeyLocatorRecord head;
   char *server;   /* or NULL */
   char *base;     /* or NULL */
   int32 port;
   Bool flag;
   char *target;
} KeyLocatorLdap;

typedef struct KeyLocatorScript {
   KeyLocatorRecord head;
   char *path;
   uint8 *data;      /* or NULL; a NUL follows the dataSize bytes */
   uint32 dataSize;
} KeyLocatorScript;

typedef struct KeyLocatorRole {
   KeyLocatorRecord head;
   KeyLocatorRoleCode role;
} KeyLocatorRole;

struct KeyLocator;

typedef struct KeyLocatorPair {
   struct KeyLocator *locator;                 /* owned: yields the key */
   const struct CryptoKeyedHash *keyedHash;    /* "HMAC-SHA-1" when made here */
   uint8 *data;                                /* encryption with MAC under that key */
   uint32 dataSize;
} KeyLocatorPair;

typedef struct KeyLocator {
   DblLnkLst_Links links;   /* membership in a list locator */
   KeyLocatorType type;
   union {
      struct {
         struct CryptoKey *key;
         /*
          * The wrapped text written for the key, kept so that the same locator always
          * writes the same text (wrapping draws a new salt each time). Owned, wiped.
          */
         char *wrapped;
      } raw;
      KeyLocatorRecord *record;
      KeyLocatorPair *pair;
      DblLnkLst_Links members;
   } u;
} KeyLocator;

/* ---- Constructors: a new locator that its owner frees with KeyLocator_Free ---- */

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRawKey(struct CryptoKey *key, KeyLocator **locator);
/* Fresh id and parameters: PBKDF2-HMAC-SHA-1, AES-128, 1000 rounds, 16 random salt bytes. */
KeyLocatorError KeyLocator_CreatePhrase(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateLdap(const char *server, const char *base, int32 port,
                                      Bool flag, const char *target, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateScript(const char *path, const uint8 *data, uint32 dataSize,
                                        KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRole(KeyLocatorRoleCode role, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
/* A copy of locator beside data sealed under key with HMAC-SHA-1. */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, struct CryptoKey *key,
                                      const uint8 *data, size_t dataSize, KeyLocator **pair);

/* ---- Accessors ---- */

KeyLocatorType KeyLocator_GetType(const KeyLocator *locator);
KeyLocatorClass KeyLocator_GetClass(const KeyLocator *locator);
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator);       /* NULL unless a pair */
KeyLocatorRecord *KeyLocator_GetRecord(const KeyLocator *locator);   /* NULL unless indirect */
/* A new reference to a raw-key locator's key; 6 for any other type. */
KeyLocatorError KeyLocator_GetKey(const KeyLocator *locator, struct CryptoKey **key);

/* Lists own their members; a locator that is not a list refuses everything. */
Bool KeyLocator_IsEmptyList(const KeyLocator *locator);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListLast(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member);
KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *member);
Bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *member);
Bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *member);
Bool KeyLocator_ListInsertAfter(KeyLocator *list, KeyLocator *member, KeyLocator *newMember);
Bool KeyLocator_ListInsertBefore(KeyLocator *list, KeyLocator *member, KeyLocator *newMember);
/* Unlinks without freeing. */
Bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *member);

/* ---- Whole locators ---- */

KeyLocatorError KeyLocator_Copy(const KeyLocator *locator, KeyLocator **copy);
void KeyLocator_Free(KeyLocator *locator);

/* The text form as a new NUL-ended heap text (free() after wiping). */
KeyLocatorError KeyLocator_ToUrl(const KeyLocator *locator, char **text);
/*
 * Parses a NUL-ended text; what follows a complete locator is ignored. Lists and pairs
 * nest at most KEYLOCATOR_MAX_NESTING levels deep (7 beyond).
 */
#define KEYLOCATOR_MAX_NESTING 32
KeyLocatorError KeyLocator_FromUrl(const char *text, KeyLocator **locator);

/* ---- Unlocking ---- */

struct KeyLocatorState;

/*
 * The application's unlock callback. TRUE: *reply is a new heap buffer (malloc) of
 * *replyLength bytes, which the caller wipes and frees: the password for a phrase record,
 * the text of a locator (no NUL counted) for the others. FALSE declines; a reply left behind
 * is wiped and freed as well.
 */
typedef Bool (*KeyLocatorUnlockFn)(struct KeyLocatorState *state, void *data,
                                   const KeyLocatorRecord *record, uint8 **reply,
                                   size_t *replyLength);

/* A new state with a disabled, empty cache; FALSE with NULL when memory or the mutex fails. */
Bool KeyLocator_CreateState(KeyLocatorUnlockFn unlockFn, void *unlockData,
                            struct KeyLocatorState **state);
/* Releases every cache entry, enabled or not, and frees the state (NULL is allowed). */
void KeyLocator_DestroyState(struct KeyLocatorState *state);
Bool KeyLocator_LockState(struct KeyLocatorState *state);
Bool KeyLocator_UnlockState(struct KeyLocatorState *state);

Bool KeyLocator_EnableCache(struct KeyLocatorState *state);
Bool KeyLocator_DisableCache(struct KeyLocatorState *state);
/* Only while the cache is enabled. */
void KeyLocator_ClearCache(struct KeyLocatorState *state);
/* "size", "uniqueIdN" and "expKeyN", newest first; textLength counts the NUL. */
KeyLocatorError KeyLocator_ExportCache(struct KeyLocatorState *state, char **text,
                                       size_t *textLength);
KeyLocatorError KeyLocator_ImportCache(struct KeyLocatorState *state, const char *text,
                                       size_t textLength);

/* One resolution step of an indirect locator; *result is a new locator. */
KeyLocatorError KeyLocator_ResolveIndirect(struct KeyLocatorState *state,
                                           const KeyLocator *locator,
                                           KeyLocatorUnlockFn unlockFn, void *data,
                                           KeyLocator **result);
/*
 * Follows the locator to a raw key (a new reference), at most KEYLOCATOR_MAX_STEPS
 * resolution steps (2 beyond, so a callback that keeps answering cannot hang the caller).
 */
#define KEYLOCATOR_MAX_STEPS 16
KeyLocatorError KeyLocator_UnlockKey(struct KeyLocatorState *state, const KeyLocator *locator,
                                     Bool useCache, KeyLocatorUnlockFn unlockFn, void *data,
                                     struct CryptoKey **key);
/* Decrypts a pair's data with key: a new buffer one byte longer, zero-ended. */
KeyLocatorError KeyLocator_OpenPair(struct KeyLocatorState *state, const KeyLocator *pair,
                                    struct CryptoKey *key, Bool useCache, uint8 **data,
                                    size_t *dataSize);

/*
 * Locator nodes: allocation, accessors, list members, deep copy and free, and the shared
 * helpers of the key-locator modules.
 */

#include <cctype>
#include <cstring>

#include "keyLocatorInt.h"
#include "base64.h"
#include "config.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "log.h"
#include "checks.h"

namespace {

/*
 * The built-in locator pass phrase. It ships in the program and so protects nothing; it
 * only keeps raw keys from standing in the text as plain key bytes.
 */
const char kDefaultLocatorPhrase[] = "{85505c4f-9a88-4259-acea-637d5eaa75b9}";

// Checks only the shape: an opening brace, hex digits in groups of 8, 4, 4, 4 and 12 parted by
// hyphens, and a closing brace, 38 characters in all. Letters may be of either case.
bool
IsBracedGuid(const char *text)
{
   static const size_t groups[] = {8, 4, 4, 4, 12};
   if (text == NULL || text[0] != '{') {
      return false;
   }
   const char *p = text + 1;
   for (size_t g = 0; g < 5; g++) {
      for (size_t i = 0; i < groups[g]; i++, p++) {
         // A text that ends early stops here, since its NUL is no hex digit, so nothing past the
         // end is read. The cast matters because isxdigit is undefined for negative char values.
         if (!isxdigit((unsigned char)*p)) {
            return false;
         }
      }
      // The group loop leaves p on the separator: a hyphen after the first four groups, the
      // closing brace after the last.
      if (*p++ != (g == 4 ? '}' : '-')) {
         return false;
      }
   }
   return *p == '\0';
}

// NULL stays NULL, so for an optional field the caller must look at the source to tell an absent
// text from failed memory.
char *
Dup(const char *text)
{
   return text == NULL ? NULL : strdup(text);
}

// The size of the whole record, head included, for the four indirect types. Other types own no
// such record and must not get here.
size_t
RecordSize(KeyLocatorType type)
{
   switch (type) {
   case KEYLOCATOR_TYPE_PHRASE:
      return sizeof(KeyLocatorPhrase);
   case KEYLOCATOR_TYPE_LDAP:
      return sizeof(KeyLocatorLdap);
   case KEYLOCATOR_TYPE_SCRIPT:
      return sizeof(KeyLocatorScript);
   case KEYLOCATOR_TYPE_ROLE:
      return sizeof(KeyLocatorRole);
   default:
      NOT_REACHED();
   }
}

// Relies on the indirect types being numbered without a gap, 3 to 6. A new indirect type has to
// fall inside this range, or its record would be neither allocated nor returned by the accessors.
bool
IsIndirect(KeyLocatorType type)
{
   return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

// Also accepts a record that was only partly filled when memory failed, since its fields start as
// zero.
void
FreeRecord(KeyLocatorRecord *record)
{
   if (record == NULL) {
      return;
   }
   free(record->uniqueId);
   switch (record->type) {
   case KEYLOCATOR_TYPE_PHRASE: {
      KeyLocatorPhrase *p = (KeyLocatorPhrase *)record;
      // The buffer is one byte longer than paramsLength because of the NUL, so the wipe covers
      // that byte too; NULL goes with length 0.
      KeyLocatorFreeSecret(p->params, p->params == NULL ? 0 : p->paramsLength + 1);
      break;
   }
   case KEYLOCATOR_TYPE_LDAP: {
      KeyLocatorLdap *l = (KeyLocatorLdap *)record;
      free(l->server);
      free(l->base);
      free(l->target);
      break;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      KeyLocatorScript *s = (KeyLocatorScript *)record;
      free(s->path);
      KeyLocatorFreeSecret(s->data, s->data == NULL ? 0 : s->dataSize + 1);
      break;
   }
   case KEYLOCATOR_TYPE_ROLE:
      break;
   default:
      NOT_REACHED();
   }
   free(record);
}

/* The fields of an indirect record after its head; false when memory fails. */
bool
CopyRecordBody(const KeyLocatorRecord *from, KeyLocatorRecord *to)
{
   switch (from->type) {
   case KEYLOCATOR_TYPE_PHRASE: {
      const KeyLocatorPhrase *f = (const KeyLocatorPhrase *)from;
      KeyLocatorPhrase *t = (KeyLocatorPhrase *)to;
      // The length is set even when the copy failed. That does no harm, as FreeRecord looks at the
      // pointer before using the length.
      t->params = KeyLocatorCopyBytes(f->params, f->paramsLength);
      t->paramsLength = f->paramsLength;
      return t->params != NULL;
   }
   case KEYLOCATOR_TYPE_LDAP: {
      const KeyLocatorLdap *f = (const KeyLocatorLdap *)from;
      KeyLocatorLdap *t = (KeyLocatorLdap *)to;
      t->server = Dup(f->server);
      t->base = Dup(f->base);
      t->target = Dup(f->target);
      t->port = f->port;
      t->flag = f->flag;
      // A missing server or base is valid and stays missing; a copy that is NULL although its
      // source was not means memory failed. The target is required.
      return (t->server != NULL || f->server == NULL) && (t->base != NULL || f->base == NULL) &&
             t->target != NULL;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      const KeyLocatorScript *f = (const KeyLocatorScript *)from;
      KeyLocatorScript *t = (KeyLocatorScript *)to;
      t->path = Dup(f->path);
      // Absent data and empty data stay distinct: a non-NULL source of size 0 becomes a one-byte
      // buffer, not NULL.
      if (f->data != NULL) {
         t->data = KeyLocatorCopyBytes(f->data, f->dataSize);
         t->dataSize = f->dataSize;
      }
      return t->path != NULL && (t->data != NULL || f->data == NULL);
   }
   case KEYLOCATOR_TYPE_ROLE:
      ((KeyLocatorRole *)to)->role = ((const KeyLocatorRole *)from)->role;
      return true;
   default:
      NOT_REACHED();
   }
}

// The members form a ring through the list's head, so reaching the head again means the end, in
// either direction, and becomes NULL. An empty list gives NULL at once because its head points at
// itself.
KeyLocator *
Member(const DblLnkLst_Links *head, const DblLnkLst_Links *links)
{
   return links == head ? NULL : DblLnkLst_Container(links, KeyLocator, links);
}

bool
IsList(const KeyLocator *locator)
{
   return locator != NULL && locator->type == KEYLOCATOR_TYPE_LIST;
}

} // namespace

/* ---- Shared helpers ---- */

uint8 *
KeyLocatorCopyBytes(const void *bytes, size_t length)
{
   // The extra byte means that even length 0 allocates something, so NULL can only mean failed
   // memory. With length 0 the source may be NULL and is not touched.
   uint8 *copy = (uint8 *)calloc(1, length + 1);
   if (copy != NULL && length != 0) {
      memcpy(copy, bytes, length);
   }
   return copy;
}

char *
KeyLocatorReadPassPhrase(const char *setting, const char *fallback, const char *who)
{
   // The setting's name goes in as an argument, not as the format, so a percent sign in it would
   // not be interpreted.
   char *value = Config_GetString(fallback, "%s", setting);
   if (IsBracedGuid(value)) {
      return value;
   }
   // Names the setting but not the rejected value, which may be a real secret typed in the wrong
   // form; the value is wiped below for the same reason.
   Log("%s: the setting \"%s\" is not a braced GUID; the built-in value is used\n", who,
       setting);
   if (value != NULL) {
      KeyLocatorFreeSecret(value, strlen(value));
   }
   return strdup(fallback);
}

const char *
KeyLocatorPassPhrase(void)
{
   // Read once: texts written earlier in the run must stay readable.
   static const char *phrase =
      KeyLocatorReadPassPhrase("keyLocator.passPhrase", kDefaultLocatorPhrase, "KeyLocator");
   // NULL is left when memory failed during the one read, and the default then serves for the rest
   // of the run. The text stays owned here, so callers must not free it.
   return phrase != NULL ? phrase : kDefaultLocatorPhrase;
}

// The zero fill lets KeyLocator_Free take a node whose strings, data or inner locator were never
// set. A raw-key node comes back without its key, which the caller still has to supply.
KeyLocator *
KeyLocatorAlloc(KeyLocatorType type)
{
   ASSERT(type >= KEYLOCATOR_TYPE_NULL && type <= KEYLOCATOR_TYPE_PAIR);
   KeyLocator *l = (KeyLocator *)calloc(1, sizeof *l);
   if (l == NULL) {
      return NULL;
   }
   DblLnkLst_Init(&l->links);
   l->type = type;
   if (IsIndirect(type)) {
      l->u.record = (KeyLocatorRecord *)calloc(1, RecordSize(type));
      if (l->u.record == NULL) {
         free(l);
         return NULL;
      }
      // The type is repeated in the record because callbacks and FreeRecord see the record without
      // its node.
      l->u.record->type = type;
   } else if (type == KEYLOCATOR_TYPE_PAIR) {
      l->u.pair = (KeyLocatorPair *)calloc(1, sizeof(KeyLocatorPair));
      if (l->u.pair == NULL) {
         free(l);
         return NULL;
      }
   } else if (type == KEYLOCATOR_TYPE_LIST) {
      // An empty ring points at itself; the zeros from calloc would not read as an empty list.
      DblLnkLst_Init(&l->u.members);
   }
   return l;
}

// Meant for a new node: an id already in the record would be overwritten without being freed. 8
// bytes encode to 12 characters, 11 that carry the 64 bits and one for padding.
KeyLocatorError
KeyLocatorNewUniqueId(KeyLocator *locator)
{
   ASSERT(IsIndirect(locator->type));
   uint8 bytes[8];
   if (CryptoRandom_GetBytes(bytes, sizeof bytes) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   return Base64_EasyEncode(bytes, sizeof bytes, &locator->u.record->uniqueId)
             ? KEYLOCATOR_SUCCESS
             : KEYLOCATOR_ERROR_MEM;
}

/* ---- Accessors ---- */

KeyLocatorType
KeyLocator_GetType(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   return locator->type;
}

KeyLocatorClass
KeyLocator_GetClass(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
   case KEYLOCATOR_TYPE_RAWKEY:
      return KEYLOCATOR_CLASS_DIRECT;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      return KEYLOCATOR_CLASS_INDIRECT;
   case KEYLOCATOR_TYPE_LIST:
   case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_COMPOUND;
   }
   // Every named type returns above, so only a value outside the enum gets here.
   NOT_REACHED();
}

KeyLocatorPair *
KeyLocator_GetPair(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   return locator->type == KEYLOCATOR_TYPE_PAIR ? locator->u.pair : NULL;
}

// Returns the locator's own record, which goes when the locator is freed.
KeyLocatorRecord *
KeyLocator_GetRecord(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   return IsIndirect(locator->type) ? locator->u.record : NULL;
}

KeyLocatorError
KeyLocator_GetKey(const KeyLocator *locator, struct CryptoKey **key)
{
   ASSERT(locator != NULL && key != NULL);
   if (locator->type != KEYLOCATOR_TYPE_RAWKEY) {
      *key = NULL;
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   *key = CryptoKey_Ref(locator->u.raw.key);
   return KEYLOCATOR_SUCCESS;
}

/* ---- Lists ---- */

Bool
KeyLocator_IsEmptyList(const KeyLocator *locator)
{
   return IsList(locator) && locator->u.members.next == &locator->u.members;
}

KeyLocator *
KeyLocator_ListFirst(const KeyLocator *list)
{
   return IsList(list) ? Member(&list->u.members, list->u.members.next) : NULL;
}

KeyLocator *
KeyLocator_ListLast(const KeyLocator *list)
{
   return IsList(list) ? Member(&list->u.members, list->u.members.prev) : NULL;
}

// member must be linked in this very list, which is not checked. In another list the walk would
// not recognise the other head as the end and would treat it as a locator.
KeyLocator *
KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member)
{
   return IsList(list) && member != NULL ? Member(&list->u.members, member->links.next) : NULL;
}

KeyLocator *
KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *member)
{
   return IsList(list) && member != NULL ? Member(&list->u.members, member->links.prev) : NULL;
}

// On TRUE the list owns member and frees it with itself; on FALSE it stays with the caller. member
// must not be in a list already, as its old neighbours would not be put right.
Bool
KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *member)
{
   if (!IsList(list) || member == NULL) {
      return FALSE;
   }
   DblLnkLst_LinkFirst(&list->u.members, &member->links);
   return TRUE;
}

Bool
KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *member)
{
   if (!IsList(list) || member == NULL) {
      return FALSE;
   }
   DblLnkLst_LinkLast(&list->u.members, &member->links);
   return TRUE;
}

Bool
KeyLocator_ListInsertAfter(KeyLocator *list, KeyLocator *member, KeyLocator *newMember)
{
   if (!IsList(list) || member == NULL || newMember == NULL) {
      return FALSE;
   }
   // Linking the new one-element ring before member's successor puts it after member.
   DblLnkLst_Link(member->links.next, &newMember->links);
   return TRUE;
}

// Before the first member this links between the head and that member, so the new one becomes
// first. In a list of A and B, inserting X before B gives A, X, B.
Bool
KeyLocator_ListInsertBefore(KeyLocator *list, KeyLocator *member, KeyLocator *newMember)
{
   if (!IsList(list) || member == NULL || newMember == NULL) {
      return FALSE;
   }
   DblLnkLst_Link(&member->links, &newMember->links);
   return TRUE;
}

// Ownership goes back to the caller, who must free member or add it to another list. Whether
// member really belongs to this list is not checked.
Bool
KeyLocator_ListRemove(KeyLocator *list, KeyLocator *member)
{
   if (!IsList(list) || member == NULL) {
      return FALSE;
   }
   DblLnkLst_Unlink1(&member->links);
   return TRUE;
}

/* ---- Whole locators ---- */

void
KeyLocator_Free(KeyLocator *locator)
{
   if (locator == NULL) {
      return;
   }
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      CryptoKey_Free(locator->u.raw.key);
      if (locator->u.raw.wrapped != NULL) {
         KeyLocatorFreeSecret(locator->u.raw.wrapped, strlen(locator->u.raw.wrapped));
      }
      break;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      FreeRecord(locator->u.record);
      break;
   case KEYLOCATOR_TYPE_LIST:
      while (locator->u.members.next != &locator->u.members) {
         KeyLocator *m = Member(&locator->u.members, locator->u.members.next);
         // Unlinked before it is freed, so the head already points at the next member when the
         // loop tests it again.
         DblLnkLst_Unlink1(&m->links);
         KeyLocator_Free(m);
      }
      break;
   case KEYLOCATOR_TYPE_PAIR:
      if (locator->u.pair != NULL) {
         KeyLocator_Free(locator->u.pair->locator);
         // The data is encrypted, so it is freed without wiping. keyedHash is not owned and is
         // left alone.
         free(locator->u.pair->data);
         free(locator->u.pair);
      }
      break;
   default:
      NOT_REACHED();
   }
   free(locator);
}

// Builds the copy inside a holder, so each early return frees whatever was made so far. The copy
// belongs to no list, even when the source is a member of one.
KeyLocatorError
KeyLocator_Copy(const KeyLocator *locator, KeyLocator **copy)
{
   ASSERT(locator != NULL && copy != NULL);
   *copy = NULL;
   LocatorHolder made;
   made.locator = KeyLocatorAlloc(locator->type);
   if (made.locator == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   KeyLocator *c = made.locator;
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      // The key is shared through a new reference, not duplicated. The wrapped text is copied with
      // it so that the copy writes the same text as the source.
      c->u.raw.key = CryptoKey_Ref(locator->u.raw.key);
      if (c->u.raw.key == NULL) {
         return KEYLOCATOR_ERROR_MEM;
      }
      if (locator->u.raw.wrapped != NULL &&
          (c->u.raw.wrapped = strdup(locator->u.raw.wrapped)) == NULL) {
         return KEYLOCATOR_ERROR_MEM;
      }
      break;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      // The id is kept, not drawn anew, so a key cached for the source is found for the copy as
      // well.
      c->u.record->uniqueId = Dup(locator->u.record->uniqueId);
      if (c->u.record->uniqueId == NULL || !CopyRecordBody(locator->u.record, c->u.record)) {
         return KEYLOCATOR_ERROR_MEM;
      }
      break;
   case KEYLOCATOR_TYPE_LIST:
      for (KeyLocator *m = KeyLocator_ListFirst(locator); m != NULL;
           m = KeyLocator_ListNext(locator, m)) {
         KeyLocator *mc;
         KeyLocatorError err = KeyLocator_Copy(m, &mc);
         if (err != KEYLOCATOR_SUCCESS) {
            return err;
         }
         // Adding at the end keeps the order of the alternatives. From here the list owns the
         // member copy, so a later failure frees it along with the list.
         KeyLocator_ListAddLast(c, mc);
      }
      break;
   case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *p = locator->u.pair;
      // A failed copy leaves NULL in the inner locator, which KeyLocator_Free accepts when the
      // holder releases the half-built pair.
      KeyLocatorError err = KeyLocator_Copy(p->locator, &c->u.pair->locator);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      c->u.pair->keyedHash = p->keyedHash;
      c->u.pair->data = KeyLocatorCopyBytes(p->data, p->dataSize);
      if (c->u.pair->data == NULL) {
         return KEYLOCATOR_ERROR_MEM;
      }
      c->u.pair->dataSize = p->dataSize;
      break;
   }
   default:
      NOT_REACHED();
   }
   *copy = made.release();
   return KEYLOCATOR_SUCCESS;
}

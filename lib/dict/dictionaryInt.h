/*
 * The records of a configuration dictionary, shared by its in-memory half and its file
 * writer.
 *
 * Invariants:
 *  1. No two entries share a name (ignoring case); the index maps every name to its entry.
 *  2. An entry's line, when set, is a line of the same dictionary whose entry is that
 *     entry; a line without an entry is written back as its text.
 *  3. An untyped or string entry owns its text (value.text, possibly NULL); every other
 *     type holds its value inline.
 */
#pragma once

#include "dictionary.h"
#include "hashTable.h"

struct CryptoKey;
struct DictionaryLine;

/* Bug number of the fatal forms that carry one ("ASSERT %s:%d bugNr=%d"). */
constexpr int kDictionaryBug = 5233;

union DictionaryValue {
   char *text;
   Bool boolValue;
   int32 longValue; /* long and tri-state */
   double doubleValue;
};
static_assert(sizeof(DictionaryValue) == 8, "an entry's value is 8 bytes");

struct DictionaryEntry {
   char *name;
   DictionaryParamType type;
   DictionaryValue value;
   Bool modified;
   unsigned level : 4;
   Bool header;
   Bool plaintext;
   char *cachedText;
   DictionaryLine *line;
   DictionaryEntry *next;
};

struct DictionaryLine {
   char *text;
   DictionaryEntry *entry;
   DictionaryLine *next;
};

struct Dictionary {
   DictionaryEntry *firstEntry;
   DictionaryEntry *lastEntry;
   DictionaryLine *firstLine;
   DictionaryLine *lastLine;
   const char *loadPath; /* set only while a load runs */
   int lineNumber;
   HashTable *index;
   KeySafe *keySafe;
   CryptoKey *key;
   int numEntries;
   /* Answer of Dictionary_Get for a name hidden by visibility (see DictionaryGetHidden). */
   DictionaryValue hiddenValue;
   DictionaryParamType hiddenType;
};

/* How a parsed line went into the dictionary. */
enum DictionaryAddResult {
   DICTIONARY_ADD_OK,
   DICTIONARY_ADD_REPEATED,
   DICTIONARY_ADD_SYNTAX_ERROR,
};

/*
 * Adds one parsed line (takes ownership of all three strings) at the end of the lines:
 * an entry line makes a new untyped entry at level; a repeated name or, with keepBadLines,
 * a line that is no entry stays as text. With report, repeats and syntax errors append their
 * pending messages (file and line from the running load). A bad line without keepBadLines
 * is dropped.
 */
DictionaryAddResult DictionaryAddLine(Dictionary *dict, char *line, char *name, char *value,
                                      int level, Bool report, Bool keepBadLines);

/* The entry of that name, ignoring visibility, or NULL. */
DictionaryEntry *DictionaryFind(const Dictionary *dict, const char *name);

/* Removes the entry of that name and its lines. */
void DictionaryRemove(Dictionary *dict, const char *name);

/* A new line record appended, or put first with atFront; text is copied. */
DictionaryLine *DictionaryNewLine(Dictionary *dict, const char *text, Bool atFront);

/* Drops the key safe and the key. */
void DictionaryDropKeys(Dictionary *dict);

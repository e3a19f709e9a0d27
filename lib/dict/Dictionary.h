#pragma once

#include <cstdint>

#include "lib/misc/MsgList.h"
#include "lib/unicode/UnicodeTypes.h"

// A dictionary: named, typed values, read from files of lines `name = value`. Names are
// case-insensitive ASCII. Values read from a file stay untyped until their first typed lookup,
// which converts them once, in place. Dictionaries are not locked.

enum DictionaryType : int32_t {
   DICT_ANY = 0,  // raw text as read
   DICT_STRING = 1,
   DICT_BOOL = 2,
   DICT_INT32 = 3,
   DICT_DOUBLE = 4,
   DICT_TRISTATE = 5,  // 0 false, 1 true, -1 default
   DICT_INT64 = 6,
};

union DictionaryValue {
   char* string;  // DICT_ANY and DICT_STRING
   bool boolean;
   int32_t int32;
   double number;
   int32_t tristate;
   int64_t int64;
};

struct DictionaryEntry {
   DictionaryEntry* next;
   char* name;
   int32_t type;
   DictionaryValue value;
   bool fromDefault;  // made by a lookup with a default, not read from a file
};

struct HashTable;

struct Dictionary {
   DictionaryEntry* first;
   DictionaryEntry** last;
   HashTable* byName;
   bool encodingSet;
   StringEncoding encoding;
   const char* currentFile;  // only while a file is read
   int currentLine;
   int count;
};

Dictionary* Dictionary_Create();
void Dictionary_Clear(Dictionary* dictionary);
void Dictionary_Free(Dictionary* dictionary);

// Reads a file ("-": standard input) into the dictionary. False, with messages for the user in
// the list (may be null), when the file cannot be read or holds a syntax error, a duplicate, a
// non-ASCII name or text invalid in its encoding. The default encoding -1 is the process's.
bool DictionaryLoad(Dictionary* dictionary, const char* path, bool clearFirst,
                    StringEncoding defaultEncoding, MsgList** messages);

DictionaryEntry* DictionaryFindEntry(Dictionary* dictionary, const char* name);
bool Dictionary_IsDefined(Dictionary* dictionary, const char* name);

// The stored value of the name as the type, a DictionaryValue member: for DICT_ANY and
// DICT_STRING the char* (the default is a const char* const*), else the number. A missing name
// is created from the default (which must be given). A text that does not convert keeps the
// default; the message goes to the list, or to the log when the list is null.
void* Dictionary_Get(Dictionary* dictionary, const void* defaultValue, int32_t type,
                     const char* name);
void* Dictionary_GetChecked(Dictionary* dictionary, const void* defaultValue, int32_t type,
                            const char* name, MsgList** messages);

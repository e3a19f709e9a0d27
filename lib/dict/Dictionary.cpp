/*
 * Stores named values that are either raw text of type DICT_ANY or already typed. Entries sit in a
 * linked list that owns them and in a hash table that finds them by name without regard to case.
 * Dictionary_GetChecked does the main work: it adds the default for a missing name, converts raw
 * text on the first typed lookup, and afterwards returns a pointer to the stored value. From then
 * on the entry keeps that type, and callers must ask for the same one. Strings are wiped before
 * they are freed, and there is no locking here.
 */
#include "lib/dict/Dictionary.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/dict/DictionaryInt.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/HashTable.h"
#include "lib/string/Str.h"
#include "lib/user/Util.h"

namespace {

constexpr uint32_t kBuckets = 512;

// Raw text and typed strings both own heap memory through value.string; the other types own none.
bool IsString(int32_t type)
{
   return type == DICT_ANY || type == DICT_STRING;
}

// -1: neither true nor false.
int ParseBoolean(const char* text)
{
   static const char* const kTrue[] = {"true", "t", "yes", "y", "on"};
   static const char* const kFalse[] = {"false", "f", "no", "n", "off"};
   // An empty text counts as true, like "1", so a name given with no value switches a boolean on.
   if (text[0] == '\0' || strcmp(text, "1") == 0) {
      return 1;
   }
   if (strcmp(text, "0") == 0) {
      return 0;
   }
   for (const char* word : kTrue) {
      if (strcasecmp(text, word) == 0) {
         return 1;
      }
   }
   for (const char* word : kFalse) {
      if (strcasecmp(text, word) == 0) {
         return 0;
      }
   }
   return -1;
}

// The value as text for messages (release with free).
char* Render(int32_t type, const DictionaryValue& value)
{
   switch (type) {
   case DICT_BOOL:
      return Util_MustStrdup(value.boolean ? "TRUE" : "FALSE", -1, __FILE__, __LINE__);
   case DICT_TRISTATE:
      return Util_MustStrdup(value.tristate == 1 ? "TRUE" :
                             value.tristate == 0 ? "FALSE" : "DEFAULT", -1, __FILE__, __LINE__);
   case DICT_INT32:
      return Str_SafeAsprintf(nullptr, "%d", value.int32);
   case DICT_INT64:
      return Str_SafeAsprintf(nullptr, "%ld", static_cast<long>(value.int64));
   case DICT_DOUBLE:
      return Str_SafeAsprintf(nullptr, "%g", value.number);
   default:
      return Util_MustStrdup(value.string != nullptr ? value.string : "(null)", -1, __FILE__,
                             __LINE__);
   }
}

// The default arrives as a pointer to a value of the given type, for strings a pointer to a char
// pointer. A string is copied, so the result must go to an entry or to ReleaseValue.
DictionaryValue ValueFromDefault(int32_t type, const void* defaultValue)
{
   DictionaryValue value = {};
   switch (type) {
   case DICT_BOOL:
      value.boolean = *static_cast<const bool*>(defaultValue);
      break;
   case DICT_INT32:
   case DICT_TRISTATE:
      value.int32 = *static_cast<const int32_t*>(defaultValue);
      break;
   case DICT_INT64:
      value.int64 = *static_cast<const int64_t*>(defaultValue);
      break;
   case DICT_DOUBLE:
      value.number = *static_cast<const double*>(defaultValue);
      break;
   default: {
      const char* text = *static_cast<const char* const*>(defaultValue);
      value.string = text != nullptr ? Util_MustStrdup(text, -1, __FILE__, __LINE__) : nullptr;
      break;
   }
   }
   return value;
}

bool SameValue(int32_t type, const DictionaryValue& a, const DictionaryValue& b)
{
   switch (type) {
   case DICT_BOOL:
      return a.boolean == b.boolean;
   case DICT_INT32:
   case DICT_TRISTATE:
      return a.int32 == b.int32;
   case DICT_INT64:
      return a.int64 == b.int64;
   case DICT_DOUBLE:
      return a.number == b.number;
   default:
      // strcmp cannot take null, so null equals only null; it differs from an empty string.
      if (a.string == nullptr || b.string == nullptr) {
         return a.string == b.string;
      }
      return strcmp(a.string, b.string) == 0;
   }
}

void ReleaseValue(int32_t type, DictionaryValue* value)
{
   if (IsString(type)) {
      DictionaryFreeString(value->string);
      value->string = nullptr;
   }
}

void AddValueMessage(MsgList** messages, const char* format, const char* text, const char* name,
                     int32_t type, const DictionaryValue& used)
{
   char* rendered = Render(type, used);
   // Without a list from the caller the message goes into a local one, which is logged and freed
   // at once, so a bad value is still reported.
   MsgList* local = nullptr;
   MsgList_Append(messages != nullptr ? messages : &local, format, text, name, rendered);
   if (local != nullptr) {
      MsgList_Log(local);
      MsgList_Free(local);
   }
   free(rendered);
}

// Converts the text to the type; an invalid text keeps the default and adds a message.
DictionaryValue Convert(const char* text, int32_t type, const char* name,
                        const DictionaryValue& fallback, MsgList** messages)
{
   // Starting from the fallback means that the error branches only have to set problem and leave
   // value alone.
   DictionaryValue value = fallback;
   const char* problem = nullptr;
   char* end = nullptr;
   int savedErrno = errno;
   // The strto functions set errno on failure but do not clear it on success, so an old ERANGE
   // would look like a new one. The caller's errno is put back below.
   errno = 0;
   switch (type) {
   case DICT_BOOL: {
      int parsed = ParseBoolean(text);
      if (parsed < 0) {
         problem = "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" is not a "
                   "valid boolean. Using %s.\n";
      } else {
         value.boolean = parsed == 1;
      }
      break;
   }
   case DICT_TRISTATE: {
      int parsed = ParseBoolean(text);
      // ParseBoolean's -1 means "no boolean word", while -1 is also the tristate's third value.
      // Only these three words turn one into the other; the text "-1" itself is reported as
      // invalid.
      if (parsed < 0 && (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 ||
                         strcasecmp(text, "auto") == 0)) {
         parsed = -1;
      } else if (parsed < 0) {
         problem = "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" is not "
                   "a valid tristate. Using %s.\n";
         break;
      }
      value.tristate = parsed;
      break;
   }
   case DICT_INT32: {
      long parsed = strtol(text, &end, 0);
      // Where long has 32 bits, 4000000000 is too large for strtol; the second try reads it as
      // unsigned.
      if (errno == ERANGE) {
         errno = 0;
         parsed = static_cast<long>(strtoul(text, &end, 0));
      }
      // Signed and unsigned 32-bit numbers both pass: 4294967295 and 0xFFFFFFFF are stored as -1,
      // while 4294967296 is out of range. Base 0 also reads a leading 0 as octal, so "010" gives
      // 8.
      if (errno == ERANGE || parsed > 0xFFFFFFFFL || parsed < INT32_MIN) {
         problem = "@&!*@*@(msg.dictionary.integerOutOfRange)Value \"%s\" for variable \"%s\" "
                   "is out of range. Using %s.\n";
      } else if (end == text || *end != '\0') {
         problem = "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" is not a "
                   "valid integer. Using %s.\n";
      } else {
         value.int32 = static_cast<int32_t>(parsed);
      }
      break;
   }
   case DICT_INT64: {
      // strtoull accepts a minus sign and wraps, so "-1" becomes the largest unsigned value and
      // the cast below turns it back into -1.
      unsigned long long parsed = strtoull(text, &end, 0);
      if (errno == ERANGE) {
         problem = "@&!*@*@(msg.dictionary.integer64OutOfRange)Value \"%s\" for variable \"%s\" "
                   "is out of range. Using %s.\n";
      } else if (end == text || *end != '\0') {
         problem = "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable \"%s\" is not "
                   "a valid 64-bit integer. Using %s.\n";
      } else {
         value.int64 = static_cast<int64_t>(parsed);
      }
      break;
   }
   case DICT_DOUBLE: {
      double parsed = strtod(text, &end);
      if (errno == ERANGE) {
         problem = "@&!*@*@(msg.dictionary.doubleOutOfRange)Value \"%s\" for variable \"%s\" is "
                   "out of range. Using %s.\n";
      } else if (end == text || *end != '\0') {
         problem = "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is not a "
                   "valid number. Using %s.\n";
      } else {
         value.number = parsed;
      }
      break;
   }
   default:
      // A fresh copy, never the fallback's pointer, so the caller can free the old text and the
      // fallback separately.
      value.string = Util_MustStrdup(text, -1, __FILE__, __LINE__);
      break;
   }
   errno = savedErrno;
   if (problem != nullptr) {
      AddValueMessage(messages, problem, text, name, type, fallback);
   }
   return value;
}

} // namespace

void DictionaryFreeString(char* string)
{
   if (string == nullptr) {
      return;
   }
   // Keeps errno unchanged for callers that clean up after a failure and still want to report it.
   int savedErrno = errno;
   Util_WipeBytes(string, strlen(string));
   free(string);
   errno = savedErrno;
}

Dictionary* Dictionary_Create()
{
   Dictionary* dictionary =
      static_cast<Dictionary*>(Util_MustCalloc(1, sizeof(Dictionary), -1, __FILE__, __LINE__));
   // last points to the link that the next entry goes into: first while the list is empty, later
   // the next field of the final entry. Appending therefore needs no special case, but
   // Dictionary_Clear must reset it.
   dictionary->last = &dictionary->first;
   dictionary->byName = HashTable_Alloc(kBuckets, HASH_ISTRING_KEY, nullptr);
   return dictionary;
}

void Dictionary_Clear(Dictionary* dictionary)
{
   ASSERT(dictionary != nullptr);
   int savedErrno = errno;
   // The table was given the entries' own names as keys, so it is emptied before those names are
   // freed.
   HashTable_RemoveAll(dictionary->byName);
   DictionaryEntry* entry = dictionary->first;
   while (entry != nullptr) {
      // The link has to be read before the entry is wiped and freed.
      DictionaryEntry* next = entry->next;
      ReleaseValue(entry->type, &entry->value);
      DictionaryFreeString(entry->name);
      Util_WipeBytes(entry, sizeof *entry);
      free(entry);
      entry = next;
   }
   dictionary->first = nullptr;
   dictionary->last = &dictionary->first;
   dictionary->count = 0;
   dictionary->encodingSet = false;
   errno = savedErrno;
}

void Dictionary_Free(Dictionary* dictionary)
{
   if (dictionary == nullptr) {
      return;
   }
   Dictionary_Clear(dictionary);
   HashTable_Release(dictionary->byName);
   free(dictionary);
}

// Takes over name and any string in value, since Dictionary_Clear frees them later: both must be
// heap memory that the caller no longer frees. The name must not be in the dictionary yet, so look
// it up first.
DictionaryEntry* DictionaryAddEntry(Dictionary* dictionary, char* name, int32_t type,
                                    DictionaryValue value, bool fromDefault)
{
   DictionaryEntry* entry = static_cast<DictionaryEntry*>(
      Util_MustCalloc(1, sizeof(DictionaryEntry), -1, __FILE__, __LINE__));
   entry->name = name;
   entry->type = type;
   entry->value = value;
   entry->fromDefault = fromDefault;
   VERIFY(HashTable_Add(dictionary->byName, entry->name, entry));
   *dictionary->last = entry;
   dictionary->last = &entry->next;
   dictionary->count++;
   return entry;
}

DictionaryEntry* DictionaryFindEntry(Dictionary* dictionary, const char* name)
{
   ASSERT(dictionary != nullptr && name != nullptr);
   void* found = nullptr;
   if (!HashTable_Find(dictionary->byName, name, &found)) {
      return nullptr;
   }
   DictionaryEntry* entry = static_cast<DictionaryEntry*>(found);
   // The table ignores case, and so does this check; a mismatch means that the table and the
   // entries no longer agree, which is not survivable.
   if (strcasecmp(entry->name, name) != 0) {
      Panic("%s: Entry for '%s' found but name within is '%s'\n", "DictionaryFindEntry", name,
            entry->name);
   }
   return entry;
}

bool Dictionary_IsDefined(Dictionary* dictionary, const char* name)
{
   return DictionaryFindEntry(dictionary, name) != nullptr;
}

void* Dictionary_Get(Dictionary* dictionary, const void* defaultValue, int32_t type,
                     const char* name)
{
   return Dictionary_GetChecked(dictionary, defaultValue, type, name, nullptr);
}

// The returned pointer leads into the entry, not to a copy. The caller must not free it, and it
// dies with Dictionary_Clear.
void* Dictionary_GetChecked(Dictionary* dictionary, const void* defaultValue, int32_t type,
                            const char* name, MsgList** messages)
{
   DictionaryEntry* entry = DictionaryFindEntry(dictionary, name);
   if (entry == nullptr) {
      // A miss needs a default, because it is stored as a new entry; from then on
      // Dictionary_IsDefined answers true for this name.
      ASSERT(defaultValue != nullptr);
      entry = DictionaryAddEntry(dictionary, Util_MustStrdup(name, -1, __FILE__, __LINE__), type,
                                 ValueFromDefault(type, defaultValue), true);
      return &entry->value;
   }
   // Asks for the value as it stands: nothing is converted, and the entry keeps its type.
   if (type == DICT_ANY) {
      return &entry->value;
   }
   if (entry->type == DICT_ANY) {
      // First typed lookup of a value read from a file: convert once, in place.
      DictionaryValue fallback = {};
      // With no default the fallback is all zero, so a text such as "abc" read as DICT_INT32 gives
      // 0 and a message.
      if (defaultValue != nullptr) {
         fallback = ValueFromDefault(type, defaultValue);
      }
      char* text = entry->value.string;
      entry->value = Convert(text != nullptr ? text : "", type, entry->name, fallback, messages);
      // For a string, Convert has stored its own copy of the text, so the fallback's copy is not
      // needed and is freed here.
      if (type != DICT_STRING) {
         ReleaseValue(type, &fallback);
      } else if (entry->value.string != fallback.string) {
         DictionaryFreeString(fallback.string);
      }
      // Freed only now, because Convert reads the text and quotes it in its message.
      DictionaryFreeString(text);
      // Invalid text has been replaced by the fallback at this point, so later lookups do not
      // convert or complain again.
      entry->type = type;
      return &entry->value;
   }
   ASSERT(entry->type == type);
   // A value that came from a default follows the latest default: after lookups with 5 and then 8,
   // the entry holds 8 and a warning names both. Entries not marked fromDefault keep their value.
   if (entry->fromDefault && defaultValue != nullptr) {
      DictionaryValue newDefault = ValueFromDefault(type, defaultValue);
      if (!SameValue(type, entry->value, newDefault)) {
         char* oldText = Render(type, entry->value);
         char* newText = Render(type, newDefault);
         LogFacility_Warning("Changed default value for %s from %s to %s\n", name, oldText,
                             newText);
         free(oldText);
         free(newText);
         ReleaseValue(type, &entry->value);
         // The entry takes over newDefault and its string, so only the other branch releases it.
         entry->value = newDefault;
      } else {
         ReleaseValue(type, &newDefault);
      }
   }
   return &entry->value;
}

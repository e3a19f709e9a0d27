/*
 * Reads a dictionary file line by line, adds its values as untyped entries and brings their text
 * to UTF-8. DictionaryLoad opens and checks the stream, ReadLines runs the loop, and ParseReadLine
 * handles one line and tells by its LineOutcome whether reading goes on. Until an encoding is
 * known, values are stored as raw bytes; SetEncoding then converts them, and later values are
 * converted as they are added. The current file and line are kept in the dictionary during the
 * load, where AddPlacedMessage picks them up.
 */
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/dict/Dictionary.h"
#include "lib/dict/DictionaryInt.h"
#include "lib/dict/DictionaryLine.h"
#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/StdIO.h"
#include "lib/string/Str.h"
#include "lib/unicode/Unicode.h"
#include "lib/user/Util.h"

namespace {

// Reading goes on up to this many duplicates so that one load can report them together; number 101
// ends it.
constexpr int kMaxDuplicates = 100;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// A message in the form that fits what is known: with the file and line, with the file only
// ("NoLine") or without a file ("NoFile"). The detail is formatted first.
void AddPlacedMessage(MsgList** messages, const Dictionary* dictionary, const char* id,
                      const char* detailFormat, ...) __attribute__((format(printf, 4, 5)));

void AddPlacedMessage(MsgList** messages, const Dictionary* dictionary, const char* id,
                      const char* detailFormat, ...)
{
   va_list args;
   va_start(args, detailFormat);
   // The detail is passed on as an argument and not as part of the format, so a percent sign in a
   // name or value of the file is not read as a conversion.
   char* detail = Str_SafeVasprintf(nullptr, detailFormat, args);
   va_end(args);
   char* format;
   if (dictionary->currentFile != nullptr && dictionary->currentLine > 0) {
      // The doubled percent signs come out of this first formatting as single ones: with the id x
      // the result is the magic prefix followed by (x)"%s" line %d: %s.
      format = Str_SafeAsprintf(nullptr, "%s%s)\"%%s\" line %%d: %%s", MSG_MAGIC "(", id);
      MsgList_Append(messages, format, dictionary->currentFile, dictionary->currentLine, detail);
   } else if (dictionary->currentFile != nullptr) {
      format = Str_SafeAsprintf(nullptr, "%s%sNoLine)\"%%s\": %%s", MSG_MAGIC "(", id);
      MsgList_Append(messages, format, dictionary->currentFile, detail);
   } else {
      format = Str_SafeAsprintf(nullptr, "%s%sNoFile)%%s", MSG_MAGIC "(", id);
      MsgList_Append(messages, format, detail);
   }
   free(format);
   free(detail);
}

bool IsAscii(const char* name)
{
   for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++) {
      if (*p >= 0x80) {
         return false;
      }
   }
   return true;
}

// Compares without regard to case, so .Encoding counts as well. A match makes the line a
// declaration, which is not stored as an entry.
bool IsEncodingName(const char* name)
{
   static const char* const kNames[] = {"config.encoding", "preferences.encoding",
                                        "vmlist.encoding", "snapshot.encoding", ".encoding"};
   for (const char* candidate : kNames) {
      if (strcasecmp(name, candidate) == 0) {
         return true;
      }
   }
   return false;
}

// The union holds a pointer for these two types only; for the others value.string would read a
// number as an address. A null string has nothing to check or convert.
bool HasText(const DictionaryEntry* entry)
{
   return (entry->type == DICT_ANY || entry->type == DICT_STRING) && entry->value.string != nullptr;
}

bool CheckValue(Dictionary* dictionary, const char* name, const char* value,
                StringEncoding encoding, MsgList** messages)
{
   if (Unicode_ValidateBuffer(value, -1, encoding)) {
      return true;
   }
   AddPlacedMessage(messages, dictionary, "msg.dictionary.badEncodedInput",
                    "value \"%s\" for \"%s\" is not valid in encoding %s.\n", value, name,
                    Unicode_EncodingEnumToName(encoding));
   return false;
}

char* ToUtf8(const char* value, StringEncoding encoding)
{
   return Unicode_AllocWithLength(value, -1, encoding);
}

// Fixes the dictionary's encoding, which can be done once: naming the same encoding again succeeds
// and a different one is refused. On a false return the entries and the encoding are as before,
// which lets ReadLines try a second encoding after a first has failed.
bool SetEncoding(Dictionary* dictionary, StringEncoding encoding, const char* name,
                 MsgList** messages)
{
   if (encoding == STRING_ENCODING_DEFAULT) {
      encoding = Unicode_ResolveEncoding(encoding);
   }
   if (encoding == STRING_ENCODING_UNKNOWN || !Unicode_EncodingInRange(encoding)) {
      AddPlacedMessage(messages, dictionary, "msg.dictionary.unknownEncoding",
                       "unknown encoding \"%s\".\n", name != nullptr ? name : "(null)");
      return false;
   }
   if (dictionary->encodingSet) {
      if (dictionary->encoding == encoding) {
         return true;
      }
      AddPlacedMessage(messages, dictionary, "msg.dictionary.hasEncoding",
                       "the dictionary already has encoding %s.\n",
                       Unicode_EncodingEnumToName(dictionary->encoding));
      return false;
   }
   // The texts are all checked before the first is converted. Converting in the same pass would
   // leave a mixture of UTF-8 and raw values if a later one proved invalid.
   for (DictionaryEntry* entry = dictionary->first; entry != nullptr; entry = entry->next) {
      if (HasText(entry) &&
          !CheckValue(dictionary, entry->name, entry->value.string, encoding, messages)) {
         return false;
      }
   }
   for (DictionaryEntry* entry = dictionary->first; entry != nullptr; entry = entry->next) {
      if (HasText(entry)) {
         char* converted = ToUtf8(entry->value.string, encoding);
         DictionaryFreeString(entry->value.string);
         entry->value.string = converted;
      }
   }
   dictionary->encoding = encoding;
   dictionary->encodingSet = true;
   return true;
}

// Duplicate lets reading continue but makes the whole load fail at the end; Fail stops it at once.
// A refused encoding line counts as Duplicate, too.
enum class LineOutcome { Fine, Duplicate, Fail };

LineOutcome ParseReadLine(Dictionary* dictionary, const char* line, MsgList** messages)
{
   char* name = nullptr;
   char* value = nullptr;
   switch (DictionaryParseLine(line, &name, &value)) {
   case DICT_LINE_EMPTY:
      return LineOutcome::Fine;
   case DICT_LINE_SYNTAX_ERROR:
      LogFacility_Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", line);
      AddPlacedMessage(messages, dictionary, "msg.dictionary.read.syntaxError",
                       "syntax error.\n");
      return LineOutcome::Fail;
   case DICT_LINE_ENTRY:
      break;
   }
   LineOutcome outcome = LineOutcome::Fine;
   // Encoding names are tested before the leading dot, since .encoding would otherwise be taken
   // for an unrecognized metavariable and skipped.
   if (IsEncodingName(name)) {
      StringEncoding encoding = UnicodeIANALookup(value);
      if (!SetEncoding(dictionary, encoding, value, messages)) {
         outcome = LineOutcome::Duplicate;
      }
   } else if (name[0] == '.') {
      LogFacility_Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n",
                      "DictionaryParseReadLine", dictionary->currentFile, dictionary->currentLine,
                      name);
   } else if (DictionaryFindEntry(dictionary, name) != nullptr) {
      AddPlacedMessage(messages, dictionary, "msg.dictionary.alreadyDefined",
                       "\"%s\" is already defined.\n", name);
      outcome = LineOutcome::Duplicate;
   } else if (!IsAscii(name)) {
      AddPlacedMessage(messages, dictionary, "msg.dictionary.nameNotASCII",
                       "the name \"%s\" is not ASCII.\n", name);
      outcome = LineOutcome::Fail;
   } else if (dictionary->encodingSet &&
              !CheckValue(dictionary, name, value, dictionary->encoding, messages)) {
      outcome = LineOutcome::Fail;
   } else {
      DictionaryValue stored = {};
      stored.string = dictionary->encodingSet ? ToUtf8(value, dictionary->encoding) : value;
      if (stored.string != value) {
         DictionaryFreeString(value);
      }
      // The value has either moved into stored or been freed, and the entry takes over the name,
      // so both pointers are cleared before the common frees below.
      value = nullptr;
      DictionaryAddEntry(dictionary, name, DICT_ANY, stored, false);
      name = nullptr;
   }
   DictionaryFreeString(name);
   DictionaryFreeString(value);
   return outcome;
}

// Entries added before a failure stay in the dictionary; nothing is rolled back. On the early
// returns currentLine keeps its value, and DictionaryLoad resets it.
bool ReadLines(Dictionary* dictionary, FILE* stream, StringEncoding defaultEncoding,
               MsgList** messages)
{
   bool startsWithMark = false;
   int duplicates = 0;
   dictionary->currentLine = 0;
   for (;;) {
      char* line = nullptr;
      StdIOResult result = StdIO_NextLine(stream, &line, 0, nullptr);
      if (result == StdIO_EOF) {
         break;
      }
      dictionary->currentLine++;
      if (result == StdIO_Error) {
         AddPlacedMessage(messages, dictionary, "msg.dictionary.read.readError",
                          "read error: %s.\n", Err_ErrnoText(errno));
         return false;
      }
      const char* text = line;
      // The mark is skipped on the first line alone, where it would otherwise become part of the
      // name. It decides nothing yet, as a declared encoding takes precedence over it.
      if (dictionary->currentLine == 1 && strncmp(line, kByteOrderMark, 3) == 0) {
         startsWithMark = true;
         text += 3;
      }
      LineOutcome outcome = ParseReadLine(dictionary, text, messages);
      DictionaryFreeString(line);
      if (outcome == LineOutcome::Fail) {
         return false;
      }
      if (outcome == LineOutcome::Duplicate && ++duplicates > kMaxDuplicates) {
         LogFacility_Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, "
                         "quitting.\n", "DictionaryReadLines", dictionary->currentFile,
                         dictionary->currentLine);
         return false;
      }
   }
   // Messages from here on concern the whole file; a line of 0 makes AddPlacedMessage choose the
   // form without a line.
   dictionary->currentLine = 0;
   if (duplicates > 0) {
      return false;
   }
   if (!dictionary->encodingSet) {
      StringEncoding fallback = Unicode_ResolveEncoding(defaultEncoding);
      bool set = false;
      // A byte order mark suggests UTF-8, so that is tried first, with its messages thrown away
      // because a failure is not final: the default encoding gets its turn next.
      if (startsWithMark && fallback != STRING_ENCODING_UTF8) {
         MsgList* discarded = nullptr;
         set = SetEncoding(dictionary, STRING_ENCODING_UTF8, "UTF-8", &discarded);
         MsgList_Free(discarded);
      }
      if (!set && !SetEncoding(dictionary, fallback, Unicode_EncodingEnumToName(fallback),
                               messages)) {
         MsgList_Append(messages, MSG_MAGIC "(msg.dictionary.badDefaultEncoding)\"%s\": the "
                        "values are not valid in the default encoding.\n",
                        dictionary->currentFile);
         return false;
      }
   }
   bool anyFromFile = false;
   for (DictionaryEntry* entry = dictionary->first; entry != nullptr; entry = entry->next) {
      anyFromFile |= !entry->fromDefault;
   }
   if (!anyFromFile) {
      LogFacility_Log("%s: No entries loaded by dictionary.\n", "DictionaryLoadFile");
   }
   return true;
}

} // namespace

bool DictionaryLoad(Dictionary* dictionary, const char* path, bool clearFirst,
                    StringEncoding defaultEncoding, MsgList** messages)
{
   ASSERT(dictionary != nullptr && path != nullptr);
   // A set currentFile is the sign that a load is running, so a second load into the same
   // dictionary may not start inside the first.
   VERIFY(dictionary->currentFile == nullptr);
   bool isStdin = strcmp(path, "-") == 0;
   FILE* stream = isStdin ? stdin : fopen(path, "r");
   if (stream == nullptr) {
      const char* error = Err_ErrnoText(errno);
      LogFacility_Log("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", path, error);
      MsgList_Append(messages, MSG_MAGIC "(msg.dictionary.load.openFailed)Cannot open file "
                     "\"%s\": %s.\n", path, error);
      return false;
   }
   struct stat info;
   const char* problem = nullptr;
   // On Linux fopen can open a directory for reading, so the type has to be checked on the open
   // stream.
   if (fstat(fileno(stream), &info) != 0) {
      const char* error = Err_ErrnoText(errno);
      LogFacility_Log("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad",
                      path, error);
      MsgList_Append(messages, MSG_MAGIC "(msg.dictionary.load.statFailed)Unable to get "
                     "information about file \"%s\": %s.\n", path, error);
      problem = "stat";
   } else if (S_ISDIR(info.st_mode)) {
      LogFacility_Log("%s: \"%s\" is a directory.\n", "DictionaryLoad", path);
      MsgList_Append(messages, MSG_MAGIC "(msg.dictionary.load.isDirectory)\"%s\" is a "
                     "directory.\n", path);
      problem = "directory";
   }
   if (problem != nullptr) {
      if (!isStdin) {
         fclose(stream);
      }
      return false;
   }
   // Clearing waits until the file is open and known not to be a directory, so a wrong path does
   // not cost the caller the old contents.
   if (clearFirst) {
      Dictionary_Clear(dictionary);
   }
   dictionary->currentFile = isStdin ? "<stdin>" : path;
   bool ok = ReadLines(dictionary, stream, defaultEncoding, messages);
   dictionary->currentFile = nullptr;
   dictionary->currentLine = 0;
   // Standard input belongs to the process and stays open.
   if (!isStdin) {
      fclose(stream);
   }
   return ok;
}

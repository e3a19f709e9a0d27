/*
 * Splits one line of text into a heap-allocated name and unescaped value without changing the
 * input. DictionaryParseLine finds the bounds of both parts and checks what follows the value
 * before it allocates, so an empty or malformed line leaves both outputs untouched and nothing to
 * free.
 */
#include "lib/dict/DictionaryLine.h"

#include <cstdlib>
#include <cstring>

#include "lib/user/Util.h"

namespace {

bool IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

const char* SkipBlanks(const char* p)
{
   while (IsBlank(*p)) {
      p++;
   }
   return p;
}

int HexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

char* Unescape(const char* value, size_t length)
{
   char* result = static_cast<char*>(Util_MustMalloc(length + 1, -1, __FILE__, __LINE__));
   size_t out = 0;
   for (size_t i = 0; i < length; i++) {
      // An escape needs both digits inside the value: a|20b becomes a, a space and b, while a bar
      // without two hexadecimal digits after it is copied as it stands.
      if (value[i] == '|' && i + 2 < length && HexDigit(value[i + 1]) >= 0 &&
          HexDigit(value[i + 2]) >= 0) {
         result[out++] = static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
         i += 2;
         continue;
      }
      result[out++] = value[i];
   }
   result[out] = '\0';
   return result;
}

} // namespace

DictionaryLineResult DictionaryParseLine(const char* line, char** nameOut, char** valueOut)
{
   const char* p = SkipBlanks(line);
   if (*p == '\0' || *p == '#') {
      return DICT_LINE_EMPTY;
   }
   const char* name = p;
   p += strcspn(p, "\t #=");
   size_t nameLength = static_cast<size_t>(p - name);
   if (nameLength == 0) {
      return DICT_LINE_SYNTAX_ERROR;
   }
   p = SkipBlanks(p);
   if (*p != '=') {
      return DICT_LINE_SYNTAX_ERROR;
   }
   p = SkipBlanks(p + 1);
   const char* value;
   size_t valueLength;
   if (*p == '"') {
      value = p + 1;
      // The first quotation mark ends the value, so one inside it has to be written as |22.
      const char* close = strchr(value, '"');
      if (close == nullptr) {
         return DICT_LINE_SYNTAX_ERROR;
      }
      valueLength = static_cast<size_t>(close - value);
      p = close + 1;
   } else {
      value = p;
      // A bare value ends at the first blank or #, so name = a b is a syntax error below, while
      // nothing after the = gives an empty value.
      p += strcspn(p, "\t #");
      valueLength = static_cast<size_t>(p - value);
   }
   p = SkipBlanks(p);
   if (*p != '\0' && *p != '#') {
      return DICT_LINE_SYNTAX_ERROR;
   }
   *nameOut = Util_MustStrndup(name, nameLength, -1, __FILE__, __LINE__);
   *valueOut = Unescape(value, valueLength);
   return DICT_LINE_ENTRY;
}

/*
 * Converts between bytes and Base64 text. Encoding packs three bytes into a 24-bit group and looks
 * up four 6-bit slices in the alphabet. Decoding runs the other way: characters become 6-bit
 * values that collect in a bit accumulator, which gives up a byte whenever it holds eight bits.
 * The Easy functions wrap both directions, sizing a heap buffer with the length helpers before
 * calling the plain functions.
 */
#include "lib/misc/Base64.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Negative, so that the markers cannot collide with the values 0 to 63 of real characters.
constexpr int kSkip = -2;
constexpr int kEnd = -3;
constexpr int kInvalid = -1;

int DecodeValue(unsigned char character)
{
   if (character >= 'A' && character <= 'Z') {
      return character - 'A';
   }
   if (character >= 'a' && character <= 'z') {
      return character - 'a' + 26;
   }
   if (character >= '0' && character <= '9') {
      return character - '0' + 52;
   }
   switch (character) {
   case '+':
      return 62;
   case '/':
      return 63;
   case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return kSkip;
   case '\0': case '=':
      return kEnd;
   default:
      return kInvalid;
   }
}

} // namespace

bool Base64_Encode(const uint8_t* source, size_t count, char* destination, size_t size,
                   size_t* written)
{
   ASSERT(source != nullptr || count == 0);
   ASSERT(destination != nullptr);
   if (written != nullptr) {
      *written = 0;
   }
   // Checked up front, so the loops below write without bounds tests. Five bytes need (5 + 2) / 3
   // * 4 + 1 = 9 characters, NUL included.
   if (size < (count + 2) / 3 * 4 + 1) {
      return false;
   }
   char* out = destination;
   size_t i = 0;
   for (; i + 3 <= count; i += 3) {
      // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
      uint32_t group = (source[i] << 16) | (source[i + 1] << 8) | source[i + 2];
      *out++ = kAlphabet[(group >> 18) & 0x3F];
      *out++ = kAlphabet[(group >> 12) & 0x3F];
      *out++ = kAlphabet[(group >> 6) & 0x3F];
      *out++ = kAlphabet[group & 0x3F];
   }
   size_t rest = count - i;
   if (rest > 0) {
      // The missing bytes count as zero bits: a lone 'M' becomes 0x4D0000, so 19 and 16 give "TQ"
      // and two '=' fill the group.
      uint32_t group = source[i] << 16;
      if (rest == 2) {
         group |= source[i + 1] << 8;
      }
      *out++ = kAlphabet[(group >> 18) & 0x3F];
      *out++ = kAlphabet[(group >> 12) & 0x3F];
      *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
      *out++ = '=';
   }
   *out = '\0';
   if (written != nullptr) {
      *written = static_cast<size_t>(out - destination);
   }
   return true;
}

bool Base64_ChunkDecode(const char* text, ptrdiff_t length, uint8_t* destination, size_t size,
                        size_t* decoded)
{
   ASSERT(text != nullptr);
   ASSERT(decoded != nullptr);
   ASSERT(length == -1 || length % 4 == 0);
   *decoded = 0;
   uint32_t bits = 0;
   int bitCount = 0;
   size_t produced = 0;
   for (ptrdiff_t i = 0; length == -1 || i < length; i++) {
      int value = DecodeValue(static_cast<unsigned char>(text[i]));
      if (value == kEnd) {
         break;
      }
      if (value == kSkip) {
         continue;
      }
      if (value == kInvalid) {
         return false;
      }
      // Bits already written out stay in the upper part; they drop off the top or are cut away by
      // the cast to a byte.
      bits = (bits << 6) | static_cast<uint32_t>(value);
      bitCount += 6;
      // For "TQ" the count reaches 12, the top eight bits give 0x4D and four are left over. Such a
      // remainder at the end of the text is dropped.
      if (bitCount >= 8) {
         if (produced == size) {
            return false;
         }
         bitCount -= 8;
         destination[produced++] = static_cast<uint8_t>(bits >> bitCount);
      }
   }
   *decoded = produced;
   return true;
}

bool Base64_Decode(const char* text, uint8_t* destination, size_t size, size_t* decoded)
{
   return Base64_ChunkDecode(text, -1, destination, size, decoded);
}

size_t Base64_EncodedLength(const uint8_t*, size_t count)
{
   return (count + 2) / 3 * 4 + 1;
}

size_t Base64_DecodedLength(const char* text, size_t length)
{
   ASSERT(text != nullptr);
   size_t result = length / 4 * 3;
   if (length >= 4) {
      result -= (text[length - 1] == '=') + (text[length - 2] == '=');
   }
   return result;
}

bool Base64_EasyEncode(const uint8_t* source, size_t count, char** result)
{
   ASSERT(source != nullptr);
   ASSERT(result != nullptr);
   size_t size = Base64_EncodedLength(source, count);
   *result = static_cast<char*>(malloc(size));
   if (*result == nullptr) {
      return false;
   }
   VERIFY(Base64_Encode(source, count, *result, size, nullptr));
   return true;
}

bool Base64_EasyDecode(const char* text, uint8_t** result, size_t* length)
{
   ASSERT(text != nullptr);
   ASSERT(result != nullptr);
   ASSERT(length != nullptr);
   *result = nullptr;
   *length = 0;
   // The estimate rounds down for unpadded text: "TWFuTQ" counts as 3 bytes but decodes to 4. The
   // three extra bytes cover that and keep the request above zero for an empty text.
   size_t size = Base64_DecodedLength(text, strlen(text)) + 3;
   uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
   if (buffer == nullptr) {
      return false;
   }
   size_t decoded;
   if (!Base64_Decode(text, buffer, size, &decoded)) {
      free(buffer);
      return false;
   }
   *result = buffer;
   *length = decoded;
   return true;
}

/*
 * Decodes standard base64 in layers. The C-style entry sizes a malloc buffer from the text's
 * length and padding, then lets a digit loop fill it; the vector overloads check the length, copy
 * the range, call that entry and free its buffer. DigitValue turns each character into a digit or
 * a negative code that steers the loop.
 */
#include "agent/scripts/Base64.h"

#include "agent/scripts/Panic.h"

#include <cstdlib>
#include <cstring>

namespace {

// Negative, so these codes cannot clash with the digit values 0 to 63.
constexpr int kSkip = -1;
constexpr int kEnd = -2;
constexpr int kInvalid = -3;

int DigitValue(char c)
{
   if (c >= 'A' && c <= 'Z') {
      return c - 'A';
   }
   if (c >= 'a' && c <= 'z') {
      return c - 'a' + 26;
   }
   if (c >= '0' && c <= '9') {
      return c - '0' + 52;
   }
   switch (c) {
   case '+':
      return 62;
   case '/':
      return 63;
   case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return kSkip;
   // The terminating NUL counts as an end, which is what stops the loop in Decode on unpadded
   // text.
   case '=': case '\0':
      return kEnd;
   default:
      return kInvalid;
   }
}

// Three bytes per four characters, less one for each '=' among the last two.
size_t DecodedLength(const char* text, size_t length)
{
   size_t size = length / 4 * 3;
   if (length >= 4) {
      size -= (text[length - 1] == '=') + (text[length - 2] == '=');
   }
   return size;
}

// Bits left over at the end are dropped, so a short final group still yields its bytes.
bool Decode(const char* text, uint8_t* out, size_t outSize, size_t* decodedLength)
{
   uint32_t bits = 0;
   int bitCount = 0;
   size_t written = 0;
   *decodedLength = 0;
   for (const char* p = text;; ++p) {
      int value = DigitValue(*p);
      if (value == kEnd) {
         break;
      }
      if (value == kSkip) {
         continue;
      }
      if (value == kInvalid) {
         return false;
      }
      // For "QUJD" the digits 16 and 20 give 1044 with 12 bits; shifting by 4 yields 65, 'A', and
      // the mask keeps the low 4 bits for the next byte.
      bits = (bits << 6) | static_cast<uint32_t>(value);
      bitCount += 6;
      if (bitCount >= 8) {
         bitCount -= 8;
         if (written >= outSize) {
            return false;
         }
         out[written++] = static_cast<uint8_t>(bits >> bitCount);
         bits &= (1u << bitCount) - 1;
      }
   }
   *decodedLength = written;
   return true;
}

} // namespace

bool Base64_EasyDecode(const char* text, uint8_t** result, size_t* resultLength)
{
   *result = nullptr;
   *resultLength = 0;
   size_t size = DecodedLength(text, strlen(text));
   // One byte at least, so an empty result is not mistaken for a failed allocation.
   auto* data = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
   if (data == nullptr) {
      return false;
   }
   size_t decoded = 0;
   // The limit is the computed size, not the one byte allocated for size 0.
   if (!Decode(text, data, size, &decoded)) {
      free(data);
      return false;
   }
   *result = data;
   *resultLength = decoded;
   return true;
}

namespace Pellorn {

std::vector<uint8_t> Base64Decode(const char* begin, const char* end)
{
   size_t length = static_cast<size_t>(end - begin);
   if (length % 4 != 0) {
      Panic("Base64Decode: length %zu is not a multiple of 4\n", length);
   }
   // Decode needs a terminating NUL, which a bare range need not have.
   std::string text(begin, end);
   uint8_t* data = nullptr;
   size_t dataLength = 0;
   if (!Base64_EasyDecode(text.c_str(), &data, &dataLength)) {
      return {};
   }
   std::vector<uint8_t> bytes(data, data + dataLength);
   free(data);
   return bytes;
}

std::vector<uint8_t> Base64Decode(const std::string& text)
{
   return Base64Decode(text.data(), text.data() + text.size());
}

} // namespace Pellorn

#include "lattix/main/StringUtils.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lib/crypto/CryptoRandom.h"
#include "lib/misc/Base64.h"
#include "lib/misc/Random.h"
#include "lib/misc/UUID.h"

namespace Lattix {

namespace {

struct FreeDeleter {
   void operator()(void* pointer) const { free(pointer); }
};

// Shared by both identifier forms, as the sequence is one.
std::atomic<uint32_t> identifierState{0};

int32_t NextIdentifierValue()
{
   uint32_t fetched = identifierState.fetch_add(1);
   int32_t value = Random_ParkMillerNext(static_cast<int32_t>(fetched));
   identifierState.store(static_cast<uint32_t>(value));
   return value;
}

} // namespace

std::string Base64EncodeBuffer(const void* data, size_t length)
{
   if (length == 0) {
      return std::string();
   }
   char* encoded = nullptr;
   if (!Base64_EasyEncode(static_cast<const uint8_t*>(data), length, &encoded)) {
      throw std::bad_alloc();
   }
   std::unique_ptr<char, FreeDeleter> owner(encoded);
   return std::string(encoded);
}

std::string Base64EncodeBuffer(const std::vector<uint8_t>& bytes)
{
   return Base64EncodeBuffer(bytes.data(), bytes.size());
}

std::string Base64Decode(const std::string& text)
{
   uint8_t* decoded = nullptr;
   size_t length = 0;
   if (!Base64_EasyDecode(text.c_str(), &decoded, &length)) {
      throw Base64FormatException();
   }
   std::unique_ptr<uint8_t, FreeDeleter> owner(decoded);
   return std::string(reinterpret_cast<const char*>(decoded), length);
}

void Base64DecodeBytes(const char* text, size_t length, std::vector<uint8_t>& bytes)
{
   bytes.clear();
   size_t size = Base64_DecodedLength(text, length);
   if (size == 0) {
      return;
   }
   bytes.resize(size);
   size_t decoded = 0;
   std::string terminated(text, length);
   if (!Base64_Decode(terminated.c_str(), bytes.data(), bytes.size(), &decoded)) {
      bytes.clear();
      throw Base64FormatException();
   }
   bytes.resize(decoded);
}

std::string NextUniqueHexId()
{
   return FormatToString("%1", FormatArg(NextIdentifierValue(), "%x"));
}

std::string NextShortHexId()
{
   return FormatToString("%1", FormatArg(NextIdentifierValue() & 0xFF, "%x"));
}

std::string GenerateUuid()
{
   uint8_t bytes[16];
   if (CryptoRandom_GetBytes(bytes, sizeof bytes) != 0) {
      Panic("UUID generation failure");
   }
   bytes[0] = 0x52;
   std::unique_ptr<char, FreeDeleter> spaced(UUID_ToSpacedString(bytes));
   char text[UUID_CANONICAL_SIZE];
   if (!spaced || UUID_ToString(spaced.get(), text, sizeof text) == nullptr) {
      Panic("UUID pack text failure");
   }
   return std::string(text);
}

} // namespace Lattix

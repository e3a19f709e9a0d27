#include "lib/productState/ProductState.h"

#include <atomic>
#include <cstdlib>

#include "lib/string/Str.h"
#include "lib/user/Util.h"

namespace {

constexpr const char* DEFAULT_PRODUCT_NAME = "ovo";
constexpr const char* DEFAULT_VERSION = "e.x.p";
constexpr size_t BUILD_TEXT_SIZE = 24;

std::atomic<uint64_t*> productCode{nullptr};
std::atomic<char*> productName{nullptr};
std::atomic<char*> productVersion{nullptr};
std::atomic<char*> buildText{nullptr};
uint32_t buildNumber = 0;
bool productStateSet = false;

// Set-once slots: the first value stays, a later one is freed.
template <typename T>
T* Publish(std::atomic<T*>& slot, T* value)
{
   T* expected = nullptr;
   if (slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
      return value;
   }
   free(value);
   return expected;
}

char* Copy(const char* text)
{
   return Util_MustStrdup(text, -1, __FILE__, __LINE__);
}

} // namespace

void ProductState_Set(uint32_t product, const char* name, const char* version,
                      uint32_t number)
{
   if (productStateSet) {
      return;
   }
   productStateSet = true;
   uint64_t* code = static_cast<uint64_t*>(Util_MustMalloc(sizeof(uint64_t), -1, __FILE__,
                                                           __LINE__));
   *code = product;
   Publish(productCode, code);
   if (name != nullptr) {
      Publish(productName, Copy(name));
   }
   if (version != nullptr) {
      Publish(productVersion, Copy(version));
   }
   buildNumber = number;
}

uint32_t ProductState_GetProduct()
{
   const uint64_t* code = productCode.load(std::memory_order_acquire);
   if (code == nullptr || *code == 0) {
      return 1;
   }
   return static_cast<uint32_t>(*code);
}

const char* ProductState_GetName()
{
   const char* name = productName.load(std::memory_order_acquire);
   return name != nullptr ? name : DEFAULT_PRODUCT_NAME;
}

const char* ProductState_GetVersion()
{
   const char* version = productVersion.load(std::memory_order_acquire);
   return version != nullptr ? version : DEFAULT_VERSION;
}

uint32_t ProductState_GetBuildNumber()
{
   return buildNumber;
}

const char* ProductState_GetBuildNumberString()
{
   const char* text = buildText.load(std::memory_order_acquire);
   if (text != nullptr) {
      return text;
   }
   char* formatted = static_cast<char*>(Util_MustMalloc(BUILD_TEXT_SIZE, -1, __FILE__, __LINE__));
   uint32_t number = buildNumber;
   if (number == 0) {
      Str_Sprintf(formatted, BUILD_TEXT_SIZE, "build-%05u", number);
   } else {
      Str_Sprintf(formatted, BUILD_TEXT_SIZE, "build-%u", number);
   }
   return Publish(buildText, formatted);
}

const char* BuildInfo_GetReleaseType()
{
   return "BETA";
}

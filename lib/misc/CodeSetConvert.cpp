/*
 * Converts text between named code sets through iconv and works out which code set the process
 * uses for its own strings. A conversion opens a converter, pumps the input through it into a
 * growing DynBuf, then pumps once more without input to flush the shift state. The other
 * conversion functions build on that: one adds the terminator and hands out the buffer, one fixes
 * the source to the current code set, and one keeps only the verdict.
 */
#include "lib/misc/CodeSetConvert.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <string>

#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

namespace {

constexpr size_t kTerminatorSize = 4;

// Set once and not replaced or freed afterwards, which is why callers may keep the pointer.
std::atomic<const char*> currentName{nullptr};

char* LocaleCodeSet()
{
   // A separate locale object reads the environment's setting without touching the global locale,
   // so the result does not depend on an earlier setlocale call.
   locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
   if (locale == static_cast<locale_t>(0)) {
      locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
   }
   VERIFY(locale != static_cast<locale_t>(0));
   // The name belongs to the locale object, so it is copied before that is freed.
   char* name = Util_MustStrdup(nl_langinfo_l(CODESET, locale), -1, __FILE__, __LINE__);
   freelocale(locale);
   return name;
}

char* ComputeCurrentName()
{
   const char* fileNameEncoding = getenv("G_FILENAME_ENCODING");
   if (fileNameEncoding != nullptr && fileNameEncoding[0] != '\0') {
      // Only the first entry of the comma-separated list counts: "ISO-8859-1,UTF-8" gives
      // "ISO-8859-1".
      std::string first(fileNameEncoding, strcspn(fileNameEncoding, ","));
      if (first != "@locale") {
         return Util_MustStrdup(first.c_str(), -1, __FILE__, __LINE__);
      }
      return LocaleCodeSet();
   }
   if (getenv("G_BROKEN_FILENAMES") == nullptr) {
      return Util_MustStrdup("UTF-8", -1, __FILE__, __LINE__);
   }
   return LocaleCodeSet();
}

bool IsLenient(int policy)
{
   return policy != CSGTG_NORMAL;
}

iconv_t OpenConverter(const char* fromName, const char* toName, int policy)
{
   // Transliteration is an extension that iconv_open may refuse; the plain target name is then
   // tried below.
   if (IsLenient(policy)) {
      std::string transliterating = std::string(toName) + "//TRANSLIT";
      iconv_t converter = iconv_open(transliterating.c_str(), fromName);
      if (converter != reinterpret_cast<iconv_t>(-1)) {
         return converter;
      }
   }
   return iconv_open(toName, fromName);
}

// Runs iconv over the input (or, with a null input, flushes the shift state) into the buffer.
bool Pump(iconv_t converter, char** input, size_t* inputLeft, int policy, DynBuf* output)
{
   size_t minimum = output->size + kTerminatorSize;
   for (;;) {
      if (!DynBuf_Enlarge(output, minimum)) {
         return false;
      }
      char* out = output->data + output->size;
      size_t room = output->capacity - output->size;
      size_t roomLeft = room;
      size_t result = iconv(converter, input, inputLeft, &out, &roomLeft);
      // Saved at once, because the calls that follow may change errno.
      int error = errno;
      // Done before the result is looked at: iconv may have converted part of the input before it
      // stopped. It has also moved the input pointer, so the next round carries on from there.
      DynBuf_SetSize(output, output->size + (room - roomLeft));
      if (result != static_cast<size_t>(-1)) {
         return true;
      }
      if (error == E2BIG) {
         // The buffer must really grow, or a character wider than the room would spin here.
         minimum = output->capacity + 1;
         continue;
      }
      // Lenient policies keep what was converted before the bad byte and report success. A
      // character cut off at the end of the input gives EINVAL instead and fails under every
      // policy.
      if (error == EILSEQ && IsLenient(policy)) {
         return true;
      }
      return false;
   }
}

} // namespace

const char* CodeSet_CurrentName()
{
   const char* name = currentName.load(std::memory_order_acquire);
   if (name != nullptr) {
      return name;
   }
   char* computed = ComputeCurrentName();
   const char* expected = nullptr;
   // Several threads may compute the name at the same time, but only the first to store it wins.
   // The exchange leaves the winner's string in expected, so the losers free their own copy and
   // return that one.
   if (currentName.compare_exchange_strong(expected, computed, std::memory_order_acq_rel)) {
      return computed;
   }
   free(computed);
   return expected;
}

// The output may already hold data. After a failure it can also contain the part converted so far,
// which the caller has to discard.
bool CodeSet_ConvertInto(const char* fromName, const char* buffer, size_t size,
                         const char* toName, int policy, DynBuf* output)
{
   ASSERT(fromName != nullptr && toName != nullptr && output != nullptr);
   ASSERT(buffer != nullptr || size == 0);
   VERIFY(policy >= CSGTG_NORMAL && policy <= CSGTG_IGNORE);
   // Returns before a converter is opened, so an unknown code-set name goes unnoticed for empty
   // input.
   if (size == 0) {
      return true;
   }
   iconv_t converter = OpenConverter(fromName, toName, policy);
   if (converter == reinterpret_cast<iconv_t>(-1)) {
      return false;
   }
   // The cast only satisfies iconv's signature; iconv moves the pointer but does not write to the
   // input.
   char* input = const_cast<char*>(buffer);
   size_t inputLeft = size;
   bool converted = Pump(converter, &input, &inputLeft, policy, output);
   // Stateful targets end in their initial shift state.
   if (converted) {
      converted = Pump(converter, nullptr, nullptr, policy, output);
   }
   iconv_close(converter);
   return converted;
}

bool CodeSet_Convert(const char* fromName, const char* buffer, size_t size, const char* toName,
                     int policy, char** resultOut, size_t* lengthOut)
{
   ASSERT(resultOut != nullptr);
   DynBuf output;
   DynBuf_Init(&output);
   static const char kZeros[kTerminatorSize] = {};
   if (!CodeSet_ConvertInto(fromName, buffer, size, toName, policy, &output) ||
       !DynBuf_Append(&output, kZeros, sizeof kZeros) || !DynBuf_Trim(&output)) {
      DynBuf_Destroy(&output);
      return false;
   }
   // The size includes the terminator appended above, so it is taken off again for the reported
   // length.
   size_t length = output.size - kTerminatorSize;
   *resultOut = static_cast<char*>(DynBuf_Detach(&output));
   if (lengthOut != nullptr) {
      *lengthOut = length;
   }
   return true;
}

bool CodeSet_CurrentToUtf8(const char* buffer, size_t size, char** resultOut, size_t* lengthOut)
{
   return CodeSet_Convert(CodeSet_CurrentName(), buffer, size, "UTF-8", CSGTG_NORMAL, resultOut,
                          lengthOut);
}

bool CodeSet_CheckEncoding(const char* buffer, size_t size, const char* name)
{
   VERIFY(size < (static_cast<size_t>(1) << 31));
   DynBuf output;
   DynBuf_Init(&output);
   bool valid = CodeSet_ConvertInto(name, buffer, size, "UTF-8", CSGTG_NORMAL, &output);
   DynBuf_Destroy(&output);
   return valid;
}

/*
 * Packs a backtrace into a fixed-size record on the stack and writes it as base64 between two
 * markers. StartRecord lays down the header, frame count and text; then a resolver turns each
 * address into a module and an offset, and SerializeFrame appends them until the record is full.
 * The record's module table lets a module's name be written once and referred to by index
 * afterwards. The resolver is the only state shared between calls, and it is atomic.
 */
#include "lib/coreDump/BacktraceBase64.h"

#include <atomic>
#include <cstring>

#include "lib/misc/Base64.h"
#include "lib/productState/ProductState.h"
#include "lib/user/UtilBacktrace.h"

namespace {

constexpr size_t HEADER_FIELDS_SIZE = 14;
// The two markers and the final NUL: 9 + 10 + 1 = 20 bytes.
constexpr size_t OUTPUT_MARKER_ROOM = 20;
constexpr uint32_t WIDE_OFFSET_LIMIT = 0xFFFFFF;
constexpr uint8_t WIDE_OFFSET_FLAG = 0x80;
constexpr const char* OPEN_MARKER = "[context]";
constexpr const char* CLOSE_MARKER = "[/context]";

std::atomic<BacktraceResolver> resolver{nullptr};

void PutLittleEndian(uint8_t* target, uint64_t value, size_t width)
{
   for (size_t i = 0; i < width; ++i) {
      target[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

// Magic, format, product code and build number, made for each record on its own stack: no
// thread writes what another reads, and a product set after a first backtrace shows in the
// next one.
void PutHeaderFields(uint8_t* fields)
{
   PutLittleEndian(fields, BACKTRACE_RECORD_MAGIC, 4);
   PutLittleEndian(fields + 4, BACKTRACE_RECORD_FORMAT, 2);
   PutLittleEndian(fields + 6, ProductState_GetProduct(), 4);
   PutLittleEndian(fields + 10, ProductState_GetBuildNumber(), 4);
}

bool Append(BacktraceRecord* record, const void* bytes, size_t length)
{
   // Comparing with the space left, rather than adding to used, cannot overflow; bytes that do not
   // fit are refused whole, and the record stays as it was.
   if (length > BACKTRACE_RECORD_SIZE - record->used) {
      return false;
   }
   memcpy(record->bytes + record->used, bytes, length);
   record->used += length;
   return true;
}

const char* BaseName(const char* path)
{
   const char* slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

// The module's index, or -1 for a new one that no longer fits.
int ModuleIndex(BacktraceRecord* record, uintptr_t loadAddress, bool* firstAppearance)
{
   for (int i = 0; i < record->moduleCount; ++i) {
      if (record->moduleLoadAddresses[i] == loadAddress) {
         *firstAppearance = false;
         return i;
      }
   }
   *firstAppearance = true;
   if (record->moduleCount == BACKTRACE_MAX_MODULES) {
      return -1;
   }
   // Indexes follow the order of first appearance, so a reader can rebuild the table by counting
   // the names as they come.
   record->moduleLoadAddresses[record->moduleCount] = loadAddress;
   return record->moduleCount++;
}

void StartRecord(BacktraceRecord* record, int frameCount, const char* text)
{
   record->used = 0;
   record->moduleCount = 0;
   uint8_t headerFields[HEADER_FIELDS_SIZE];
   PutHeaderFields(headerFields);
   Append(record, headerFields, HEADER_FIELDS_SIZE);
   uint8_t count = static_cast<uint8_t>(frameCount);
   Append(record, &count, 1);
   // A text that would leave no room for frames is cut; the record keeps its NUL.
   size_t room = BACKTRACE_RECORD_SIZE - record->used - 1;
   // The 15 bytes so far and the NUL leave 640 - 15 - 1 = 624 for the text. A text of that length
   // fills the record, and the first frame is then refused.
   size_t length = strnlen(text, room);
   Append(record, text, length);
   Append(record, "", 1);
}

} // namespace

void Backtrace_SetResolver(BacktraceResolver replacement)
{
   resolver.store(replacement, std::memory_order_release);
}

bool SerializeFrame(BacktraceRecord* record, const char* moduleFileName, uintptr_t loadAddress,
                    uint64_t offset)
{
   bool firstAppearance = false;
   int index = ModuleIndex(record, loadAddress, &firstAppearance);
   if (index < 0) {
      return false;
   }
   // Offsets up to 0xFFFFFF take three bytes, larger ones four, marked by the flag's top bit.
   // Indexes stay below 64, so they never touch that bit. For module 2, offset 0x1234 becomes 02
   // 34 12 00, and 0x1000000 becomes 82 00 00 00 01.
   bool wide = offset > WIDE_OFFSET_LIMIT;
   uint8_t flag = static_cast<uint8_t>(index) | (wide ? WIDE_OFFSET_FLAG : 0);
   uint8_t offsetBytes[4];
   PutLittleEndian(offsetBytes, offset, sizeof offsetBytes);
   if (!Append(record, &flag, 1) || !Append(record, offsetBytes, wide ? 4 : 3)) {
      return false;
   }
   if (!firstAppearance) {
      return true;
   }
   const char* name = BaseName(moduleFileName != nullptr ? moduleFileName : "");
   // The added 1 stores the NUL, which tells a reader where the name ends and the next frame
   // begins.
   return Append(record, name, strlen(name) + 1);
}

bool Backtrace_ToCompactText(int frameCount, const uintptr_t* returnAddresses, char* output,
                             size_t outputSize, const char* text)
{
   if (outputSize < BACKTRACE_COMPACT_MIN_OUTPUT) {
      return false;
   }
   int recorded = frameCount < 0 ? 0 : frameCount;
   if (recorded > BACKTRACE_MAX_RECORDED_FRAMES) {
      recorded = BACKTRACE_MAX_RECORDED_FRAMES;
   }
   BacktraceRecord record;
   StartRecord(&record, recorded, text != nullptr ? text : "");

   // Loaded once, so that one backtrace uses the same resolver throughout even if another thread
   // replaces it meanwhile.
   BacktraceResolver resolve = resolver.load(std::memory_order_acquire);
   if (resolve == nullptr) {
      resolve = Util_AddressInfo;
   }
   for (int i = 0; i < recorded; ++i) {
      uintptr_t address = returnAddresses[i];
      uintptr_t loadAddress = 0;
      const char* fileName = "";
      // An address outside every module is kept as an offset from 0 in a nameless module.
      if (!resolve(reinterpret_cast<const void*>(address), &loadAddress, &fileName, nullptr,
                   nullptr) || loadAddress > address) {
         // Also resets what the resolver may have set; a load address above the address would make
         // the subtraction below wrap around.
         loadAddress = 0;
         fileName = "";
      }
      if (!SerializeFrame(&record, fileName, loadAddress, address - loadAddress)) {
         break;
      }
   }

   size_t openLength = strlen(OPEN_MARKER);
   memcpy(output, OPEN_MARKER, openLength);
   size_t written = 0;
   // A full record encodes to 4 * 214 = 856 characters, so with the markers and NUL it needs 876
   // bytes, within the 1024 checked at the start.
   Base64_Encode(record.bytes, record.used, output + openLength, outputSize - OUTPUT_MARKER_ROOM,
                 &written);
   // Starts right behind the encoded text and brings the NUL that ends the whole line.
   memcpy(output + openLength + written, CLOSE_MARKER, strlen(CLOSE_MARKER) + 1);
   return true;
}

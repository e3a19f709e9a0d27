#include "lattix/system/BacktraceImpl.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lattix/main/Panic.h"
#include "lattix/system/ProductInfo.h"

namespace Lattix {
namespace System {

namespace {

constexpr size_t CONTEXT_BUFFER_SIZE = 1024;
constexpr size_t CONTEXT_RECORD_SIZE = 640;
constexpr int CONTEXT_MAX_FRAMES = 64;
constexpr int CONTEXT_MAX_MODULES = 64;
constexpr uint32_t CONTEXT_MAGIC = 0x01BBAACC;
constexpr uint16_t CONTEXT_FORMAT = 673;

std::atomic<int32_t> defaultResolve{Backtrace::RESOLVE_SYMBOLS};

std::mutex& TagMutex()
{
   static std::mutex* mutex = new std::mutex;
   return *mutex;
}

std::string& Tag()
{
   static std::string* tag = new std::string;
   return *tag;
}

std::string GetTag()
{
   std::lock_guard<std::mutex> guard(TagMutex());
   return Tag();
}

// The compact record: header, the frames as module-relative offsets, each
// module's file name at its first appearance.
class ContextRecord {
public:
   bool Append(const void* bytes, size_t length)
   {
      if (used_ + length > CONTEXT_RECORD_SIZE) {
         return false;
      }
      memcpy(bytes_ + used_, bytes, length);
      used_ += length;
      return true;
   }
   bool AppendLittleEndian(uint64_t value, size_t width)
   {
      uint8_t bytes[8];
      for (size_t i = 0; i < width; ++i) {
         bytes[i] = static_cast<uint8_t>(value >> (8 * i));
      }
      return Append(bytes, width);
   }
   const uint8_t* Bytes() const { return bytes_; }
   size_t Size() const { return used_; }

private:
   uint8_t bytes_[CONTEXT_RECORD_SIZE];
   size_t used_ = 0;
};

const char* BaseName(const char* path)
{
   const char* slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

bool SerializeFrame(ContextRecord& record, uintptr_t address, uintptr_t* modules,
                    int& moduleCount)
{
   Dl_info info;
   uintptr_t base = 0;
   const char* name = "";
   if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
      base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      name = info.dli_fname != nullptr ? BaseName(info.dli_fname) : "";
   }
   int index = 0;
   while (index < moduleCount && modules[index] != base) {
      ++index;
   }
   bool firstAppearance = index == moduleCount;
   if (firstAppearance) {
      if (moduleCount == CONTEXT_MAX_MODULES) {
         return false;
      }
      modules[moduleCount++] = base;
   }
   uint64_t offset = address - base;
   bool wide = offset > 0xFFFFFF;
   uint8_t flag = static_cast<uint8_t>(index) | (wide ? 0x80 : 0);
   if (!record.Append(&flag, 1) || !record.AppendLittleEndian(offset, wide ? 4 : 3)) {
      return false;
   }
   return !firstAppearance || record.Append(name, strlen(name) + 1);
}

std::string Base64(const uint8_t* bytes, size_t length)
{
   static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
   std::string text;
   text.reserve((length + 2) / 3 * 4);
   for (size_t i = 0; i < length; i += 3) {
      uint32_t group = bytes[i] << 16;
      if (i + 1 < length) {
         group |= bytes[i + 1] << 8;
      }
      if (i + 2 < length) {
         group |= bytes[i + 2];
      }
      text += alphabet[(group >> 18) & 0x3F];
      text += alphabet[(group >> 12) & 0x3F];
      text += i + 1 < length ? alphabet[(group >> 6) & 0x3F] : '=';
      text += i + 2 < length ? alphabet[group & 0x3F] : '=';
   }
   return text;
}

// "[context]<base64 record>[/context]"; false when the buffer is too small.
bool EncodeContext(int32_t count, const uint64_t* frames, std::string& text, size_t bufferSize,
                   const std::string& tag)
{
   if (bufferSize < CONTEXT_BUFFER_SIZE) {
      return false;
   }
   int recorded = count < CONTEXT_MAX_FRAMES ? count : CONTEXT_MAX_FRAMES;
   ContextRecord record;
   record.AppendLittleEndian(CONTEXT_MAGIC, 4);
   record.AppendLittleEndian(CONTEXT_FORMAT, 2);
   record.AppendLittleEndian(1, 4); // product code
   record.AppendLittleEndian(GetProductBuildNumber(), 4);
   uint8_t frameCount = static_cast<uint8_t>(recorded);
   record.Append(&frameCount, 1);
   std::string label = tag.substr(0, 48);
   record.Append(label.c_str(), label.size() + 1);

   uintptr_t modules[CONTEXT_MAX_MODULES];
   int moduleCount = 0;
   for (int i = 0; i < recorded; ++i) {
      if (!SerializeFrame(record, frames[i], modules, moduleCount)) {
         break;
      }
   }
   std::string encoded = Base64(record.Bytes(), record.Size());
   size_t room = bufferSize - 20;
   if (encoded.size() > room) {
      encoded.resize(room);
   }
   text = "[context]" + encoded + "[/context]";
   return true;
}

struct FreeSymbols {
   void operator()(char** symbols) const { free(symbols); }
};

// The system's symbol lines for the printed frames.
class BacktraceSymbols {
public:
   BacktraceSymbols(const uint64_t* first, int32_t count, bool resolve)
      : first_(first), count_(count), resolve_(resolve)
   {
      if (count_ > 0) {
         void* addresses[StackFrames::MAX_FRAMES];
         for (int32_t i = 0; i < count_; ++i) {
            addresses[i] = reinterpret_cast<void*>(first_[i]);
         }
         lines_.reset(backtrace_symbols(addresses, count_));
      }
   }

   std::string FrameText(int32_t index) const
   {
      std::string text;
      DescribeAddress(first_[index], text);
      if (!resolve_ || !lines_) {
         return text;
      }
      std::string name = MangledName(lines_.get()[index]);
      if (name.empty()) {
         return text;
      }
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> demangled(
         abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), free);
      if (status == 0 && demangled) {
         text += ": ";
         text += demangled.get();
      }
      return text;
   }

private:
   // The part of "module(name+0x1f) [0x...]" between "(" and "+".
   static std::string MangledName(const char* line)
   {
      if (line == nullptr) {
         return std::string();
      }
      const char* open = strchr(line, '(');
      if (open == nullptr) {
         return std::string();
      }
      const char* plus = strchr(open + 1, '+');
      if (plus == nullptr) {
         return std::string();
      }
      return std::string(open + 1, plus);
   }

   const uint64_t* first_;
   int32_t count_;
   bool resolve_;
   std::unique_ptr<char*, FreeSymbols> lines_;
};

} // namespace

void DescribeAddress(uint64_t address, std::string& text)
{
   Dl_info info;
   if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
      text = "(no module)";
      return;
   }
   uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
   LATTIX_ASSERT(base <= address);
   char offset[32];
   snprintf(offset, sizeof offset, "%08lX", static_cast<unsigned long>(address - base));
   text = BaseName(info.dli_fname);
   text += "[0x";
   text += offset;
   text += "]";
}

void SetBacktraceDefaults(Backtrace::ResolveType resolve, const std::string& tag)
{
   defaultResolve.store(resolve);
   std::lock_guard<std::mutex> guard(TagMutex());
   Tag() = tag;
}

BacktraceImpl::BacktraceImpl(CaptureMethod method)
{
   memset(&frames_, 0, sizeof frames_);
   CaptureStackFrames(frames_, StackFrames::MAX_FRAMES, method);
}

std::string BacktraceImpl::ToString() const
{
   return ToString(RESOLVE_SYMBOLS, 0, frames_.count, FORMAT_FULL);
}

std::string BacktraceImpl::ToString(ResolveType resolve, int32_t first, int32_t count,
                                    FormatType format) const
{
   if (first < 0) {
      first = 0;
   }
   int64_t end = static_cast<int64_t>(first) + (count < 0 ? 0 : count);
   if (end > frames_.count) {
      end = frames_.count;
   }
   int32_t selected = end > first ? static_cast<int32_t>(end - first) : 0;
   const uint64_t* frames = frames_.frames + (first < frames_.count ? first : 0);
   std::string tag = GetTag();

   if (format == FORMAT_COMPACT || format == FORMAT_CONTEXT) {
      std::string text;
      bool encoded = EncodeContext(selected, frames, text, CONTEXT_BUFFER_SIZE, tag);
      LATTIX_ASSERT(encoded);
      return text;
   }

   if (resolve == RESOLVE_DEFAULT) {
      resolve = static_cast<ResolveType>(defaultResolve.load());
   }
   std::string text;
   text.reserve(static_cast<size_t>(frames_.count) * 64 + 300);
   char build[16];
   snprintf(build, sizeof build, "%05u", GetProductBuildNumber());
   text += "[backtrace begin] product: ";
   text += GetProductName();
   text += ", version: ";
   text += GetProductVersion();
   text += ", build: build-";
   text += build;
   text += ", tag: ";
   text += tag;
   text += ", cpu: x86_64, os: linux, buildType: beta\n";

   BacktraceSymbols symbols(frames, selected, resolve == RESOLVE_SYMBOLS);
   for (int32_t i = 0; i < selected; ++i) {
      char number[16];
      snprintf(number, sizeof number, "%02d", first + i);
      text += "backtrace[";
      text += number;
      text += "] ";
      text += symbols.FrameText(i);
      text += "\n";
   }
   text += "[backtrace end]";
   return text;
}

} // namespace System
} // namespace Lattix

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
#include "lib/coreDump/BacktraceBase64.h"

namespace Lattix {
namespace System {

namespace {

constexpr size_t CONTEXT_BUFFER_SIZE = BACKTRACE_COMPACT_MIN_OUTPUT;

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

const char* BaseName(const char* path)
{
   const char* slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

// "[context]<base64 record>[/context]" through the C library's encoder.
bool EncodeContext(int32_t count, const uint64_t* frames, std::string& text,
                   const std::string& tag)
{
   uintptr_t addresses[StackFrames::MAX_FRAMES];
   int32_t recorded = count < StackFrames::MAX_FRAMES ? count : StackFrames::MAX_FRAMES;
   for (int32_t i = 0; i < recorded; ++i) {
      addresses[i] = static_cast<uintptr_t>(frames[i]);
   }
   char buffer[CONTEXT_BUFFER_SIZE];
   if (!Backtrace_ToCompactText(recorded, addresses, buffer, sizeof buffer,
                                tag.substr(0, 48).c_str())) {
      return false;
   }
   text = buffer;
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
      bool encoded = EncodeContext(selected, frames, text, tag);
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

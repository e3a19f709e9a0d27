/*
 * Implements the exception base: the constructors that take a message also capture the stack,
 * while copying and assignment only take over an existing backtrace. The stored backtrace is
 * turned into text when it is logged or asked for.
 */
#include "lattix/main/Throwable.h"

#include <utility>

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {

// A null message becomes the empty text, because std::string must not be built from a null
// pointer.
Throwable::Throwable(const char* message) : message_(message != nullptr ? message : "")
{
   CaptureBacktrace();
}

Throwable::Throwable(const std::string& message) : message_(message)
{
   CaptureBacktrace();
}

Throwable::Throwable(std::string&& message) : message_(std::move(message))
{
   CaptureBacktrace();
}

// Copies share the backtrace: they report where the first object was built.
Throwable::Throwable(const Throwable& other)
   : std::exception(other), message_(other.message_), backtrace_(other.backtrace_)
{
}

Throwable& Throwable::operator=(const Throwable& other)
{
   message_ = other.message_;
   backtrace_ = other.backtrace_;
   return *this;
}

Throwable::~Throwable()
{
}

void Throwable::CaptureBacktrace()
{
   System::GetSystemFactory()->CreateBacktrace(backtrace_);
}

const char* Throwable::what() const noexcept
{
   return message_.c_str();
}

System::Backtrace* Throwable::GetBacktrace() const
{
   return backtrace_.Get();
}

void Throwable::LogException() const
{
   Service::Logger* logger = Service::GetDefaultLogger();
   // Checked first, so that a disabled level costs no type name lookup or backtrace formatting.
   if (!LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      return;
   }
   // Throwable is polymorphic, so typeid gives the class of the object actually thrown, even from
   // this base method.
   std::string typeName = GetTypeName(typeid(*this));
   std::string backtraceText = backtrace_.IsNull() ? std::string() : backtrace_->ToString();
   FormatArg message(message_);
   FormatArg type(typeName);
   FormatArg backtrace(backtraceText);
   Service::Logger::Log(logger, Service::LOG_ERROR, "\n\nException: %1\nType: %2\nBacktrace:\n%3",
                        message, type, backtrace);
}

std::string Throwable::GetBacktraceText() const
{
   // The frame count is passed as the limit, so the text covers the whole captured stack.
   const System::StackFrames* frames = backtrace_->GetFrames();
   return backtrace_->ToString(System::Backtrace::RESOLVE_SYMBOLS, 0, frames->count, System::FORMAT_FULL);
}

} // namespace Lattix

#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {

namespace System {
class Backtrace;
}

// Base of the framework's exceptions: a message and the backtrace of the
// place where the first object was built (copies share it).
class Throwable : public std::exception {
public:
   // Each captures the calling thread's stack; a failing capture propagates.
   explicit Throwable(const char* message);
   explicit Throwable(const std::string& message);
   explicit Throwable(std::string&& message);
   Throwable(const Throwable& other);
   Throwable& operator=(const Throwable& other);
   ~Throwable() override;

   const char* what() const noexcept override;
   // Not counted; null only for an exception whose capture was skipped.
   virtual System::Backtrace* GetBacktrace() const;
   // Logs message, type and backtrace on the default logger at level error;
   // only after static initialisation has completed.
   virtual void LogException() const;
   // All frames with symbols; fatal without a backtrace.
   virtual std::string GetBacktraceText() const;

   const std::string& GetMessage() const { return message_; }

protected:
   // For derived classes that build their message after the base.
   std::string& MutableMessage() { return message_; }

private:
   void CaptureBacktrace();

   std::string message_;
   Ref<System::Backtrace> backtrace_;
};

} // namespace Lattix

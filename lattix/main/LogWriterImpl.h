/*
 * Adapts a wrapped writer to LogWriter, adding a level threshold, a re-entrant lock and a reaction
 * to write failures. The policy argument decides at compile time whether the writer is also told
 * the record's level. Write does not take the lock: the caller brackets it with Lock and Unlock,
 * as LogOutputImpl does for each delivery.
 */
#pragma once

#include <csignal>
#include <cstdint>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Lockable.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Service {

// How a record reaches the wrapped writer.
struct LogWriteNoLevel {
   template <class W>
   static void Write(W& writer, int32_t, const void* data, int32_t length)
   {
      writer.Write(data, length);
   }
};

struct LogWriteWithLevel {
   template <class W>
   static void Write(W& writer, int32_t level, const void* data, int32_t length)
   {
      writer.Write(level, data, length);
   }
};

template <class W, class WritePolicy>
class LogWriterImpl : public LogWriter, public ObjectImpl {
public:
   LogWriterImpl(const Ref<W>& writer, int32_t level) : writer_(writer), level_(level)
   {
      System::SystemFactory* factory = System::GetSystemFactory();
      factory->CreateMutex(factory->GetDefaultLockRank(), mutex_);
   }

   std::string ToString() const override
   {
      return level_ == 0 || writer_.IsNull() ? std::string() : writer_->ToString();
   }

   void Write(int32_t level, const void* data, int32_t length) override
   {
      // Higher numbers are more detailed: with level_ 4 a record of level 3 passes and one of
      // level 5 is dropped.
      if (level_ < level) {
         return;
      }
      try {
         WritePolicy::Write(*writer_, level, data, length);
      } catch (...) {
         HandleFailure();
      }
   }

   void Close() override { writer_->Close(); }
   Ref<Writer> GetWriter() override { return Ref<Writer>(writer_.Get()); }
   bool IsEnabled(int32_t level) override { return level_ >= level; }

   void Lock() override
   {
      // The mutex is locked once, however deep the nesting, and lockDepth_ goes up only after this
      // thread owns it, so the count needs no atomic.
      if (!mutex_->IsLockedByCurrentThread()) {
         mutex_->Lock();
      }
      ++lockDepth_;
   }

   void Unlock() override
   {
      if (--lockDepth_ == 0) {
         mutex_->Unlock();
      }
   }

private:
   void HandleFailure()
   {
      switch (failureAction) {
      case FAILURE_BREAK:
         // Without a debugger attached the process ends here.
         std::raise(SIGTRAP);
         break;
      case FAILURE_ABORT:
         try {
            writer_->Close();
         } catch (...) {
         }
         System::QuickAbort();
      // FAILURE_CONTINUE ends here: the record is lost for this writer and logging goes on.
      default:
         break;
      }
   }

   Ref<System::LockableObject> mutex_;
   Ref<W> writer_;
   int32_t lockDepth_ = 0;
   int32_t level_;
};

} // namespace Service
} // namespace Lattix

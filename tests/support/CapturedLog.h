#pragma once

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/Writer.h"
#include "lattix/system/SystemFactory.h"

#include <string>

namespace OvoTest {

// Collects what the default logger writes while it lives.
class CapturedLog {
public:
   CapturedLog()
      : text_(Lattix::CreateStringWriter()), writer_(Lattix::Service::CreateFileLogWriter(text_, 7))
   {
      Output()->AddWriter(kName, writer_);
   }
   ~CapturedLog()
   {
      Lattix::Ref<Lattix::Service::LogWriter> removed;
      Output()->RemoveWriter(kName, removed);
   }
   CapturedLog(const CapturedLog&) = delete;
   CapturedLog& operator=(const CapturedLog&) = delete;

   // Under the writer's lock: pool threads may be logging meanwhile.
   std::string Text()
   {
      writer_->Lock();
      std::string text = text_->GetString();
      writer_->Unlock();
      return text;
   }

   // For death tests: the default logger also writes to standard error.
   static void SendToStderr()
   {
      if (Output()->GetWriters().count("test-stderr") != 0) {
         return;
      }
      Lattix::Ref<Lattix::Writer> writer;
      Lattix::System::GetSystemFactory()->CreateErrorWriter(writer);
      Output()->AddWriter("test-stderr", Lattix::Service::CreateFileLogWriter(writer, 7));
   }

private:
   static constexpr const char* kName = "test-capture";

   static Lattix::Ref<Lattix::Service::LogOutput> Output()
   {
      return Lattix::Service::GetDefaultLoggerAtAnyStage()->GetOutput();
   }

   Lattix::Ref<Lattix::StringWriter> text_;
   Lattix::Ref<Lattix::Service::LogWriter> writer_;
};

// Raises a logger's level while it lives (the "IO" logger starts quiet).
class RaisedLogLevel {
public:
   RaisedLogLevel(Lattix::Service::Logger* logger, int32_t level) : logger_(logger), saved_(logger->level)
   {
      logger_->level = level;
   }
   ~RaisedLogLevel() { logger_->level = saved_; }
   RaisedLogLevel(const RaisedLogLevel&) = delete;
   RaisedLogLevel& operator=(const RaisedLogLevel&) = delete;

private:
   Lattix::Service::Logger* logger_;
   int32_t saved_;
};

} // namespace OvoTest

// The panic path writes its message through the default logger: show it to the death test.
#define OVO_EXPECT_PANIC(statement, regex)              \
   EXPECT_DEATH(                                        \
      {                                                 \
         ::OvoTest::CapturedLog::SendToStderr();        \
         statement;                                     \
      },                                                \
      regex)

#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/log/LogFacility.h"

namespace OvoLibTest {

// Collects the lines that the C library's log facility delivers in this process, from the
// first use on. The output stays registered for the life of the test program.
class LogCapture {
public:
   static LogCapture& Get()
   {
      static LogCapture* capture = Create();
      return *capture;
   }

   void Clear()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.clear();
   }

   std::vector<std::string> Lines()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return lines_;
   }

   bool Contains(const std::string& line)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const std::string& seen : lines_) {
         if (seen == line) {
            return true;
         }
      }
      return false;
   }

private:
   LogCapture() = default;

   // Registration replays the early buffer into the output, before Get() has returned.
   static LogCapture* Create()
   {
      Instance() = new LogCapture();
      LogFacility_RegisterOutput(LogCustomOutput_New("lib-test-capture", Collect, LOG_LEVEL_INFO));
      Instance()->Clear();
      return Instance();
   }

   static LogCapture*& Instance()
   {
      static LogCapture* instance = nullptr;
      return instance;
   }

   static void Collect(int, const char* line)
   {
      LogCapture* capture = Instance();
      std::lock_guard<std::mutex> hold(capture->mutex_);
      capture->lines_.push_back(line);
   }

   std::mutex mutex_;
   std::vector<std::string> lines_;
};

} // namespace OvoLibTest

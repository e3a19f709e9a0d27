#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"

namespace Lattix {

namespace System {
class ThreadPool;
}

namespace Http {

// One record when the logger wants the level; the HTTP/2 classes log through it.
template <typename... Arguments>
void Http2Log(Service::Logger* logger, int32_t level, const char* format,
              const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Service::Logger::Log(logger, level, format, arguments...);
   }
}

// The value of a header field as log lines show it: "(hidden)" for the fields
// that carry credentials or session keys.
std::string Http2LoggedFieldValue(const std::string& name, const std::string& value);

// The pool that runs the HTTP/2 completions and dispatch jobs: the calling
// thread's, else the application's.
System::ThreadPool* Http2ThreadPool();

} // namespace Http
} // namespace Lattix

#pragma once

#include <string>

// The shared library's part of process start.
namespace YoxEarlyInit {

// Once per process, after the application exists: settles "log.level" (an
// unknown level is written back as "verbose"), sets the default logger's level
// and creates the component loggers. Always true; name has no effect.
bool SetupLogging(const std::string& name);

} // namespace YoxEarlyInit

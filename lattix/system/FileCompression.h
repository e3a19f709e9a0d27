#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct FileIOHandle;

namespace Lattix {
namespace System {

// Receives the opened source and the opened intermediate file; answers an
// empty text on success, else the failure messages.
using FileTransform = std::function<std::string(FileIOHandle* source, FileIOHandle* destination)>;

// Runs transform from source into destination + ".part", then replaces the
// source by the result. Never throws for file problems: the answered text is
// either a one-line success report or the accumulated failure messages.
std::string TransformFile(const std::string& source, const std::string& destination,
                          const char* operationName, bool preserveMode,
                          const FileTransform& transform);

// gzip compression at level 0-9 (-1 means 9).
std::string CompressFile(const std::string& source, const std::string& destination,
                         int32_t level, bool preserveMode);
std::string CompressFileKeepDefaultMode(const std::string& source, const std::string& destination,
                                        int32_t level);

// The name the log file roller uses.
inline std::string CompressFileToGzip(const std::string& source, const std::string& destination,
                                      int32_t level, bool copyPermissions)
{
   return CompressFile(source, destination, level, copyPermissions);
}

} // namespace System
} // namespace Lattix

#pragma once

#include <string>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Reader.h"

namespace Lattix {
namespace System {

// Reads a file descriptor. Read answers -1 at the end of the file and 0
// after an interrupted call, so callers loop while it is 0.
class FileReaderPosix : public Reader, public LockableObjectImpl {
public:
   FileReaderPosix();

   void Open(const std::string& path);

   int32_t Read(void* buffer, int32_t size) override;
   void Close() override;

protected:
   ~FileReaderPosix() override;

   std::string path_;
   int descriptor_ = -1;
};

// Standard input; closing it only forgets the descriptor.
class ConsoleReaderPosix : public FileReaderPosix {
public:
   ConsoleReaderPosix();

   void Close() override { descriptor_ = -1; }

protected:
   ~ConsoleReaderPosix() override { descriptor_ = -1; }
};

} // namespace System
} // namespace Lattix

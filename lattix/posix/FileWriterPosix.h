#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace System {

// Writes straight to a file descriptor: no buffering; Flush is an fsync.
class FileWriterPosix : public Writer, public ObjectImpl {
public:
   static constexpr int DEFAULT_MODE = 0644;

   FileWriterPosix() = default;

   // modeText: permission bits as octal text; empty for DEFAULT_MODE.
   void Open(const std::string& path, const std::string& modeText, bool append);

   void Write(const void* data, int32_t length) override;
   void Close() override;
   void Flush() override;

protected:
   ~FileWriterPosix() override;

private:
   std::string path_;
   int descriptor_ = -1;
};

// Standard output (descriptor 1) and standard error (descriptor 2); Close
// and Flush leave them alone.
class ConsoleWriterPosix : public Writer, public ObjectImpl {
public:
   void Write(const void* data, int32_t length) override;
   void Close() override {}
   void Flush() override {}

protected:
   ~ConsoleWriterPosix() override = default;

   virtual int Descriptor() const { return 1; }
};

class ErrorWriterPosix : public ConsoleWriterPosix {
protected:
   ~ErrorWriterPosix() override = default;

   int Descriptor() const override { return 2; }
};

} // namespace System
} // namespace Lattix

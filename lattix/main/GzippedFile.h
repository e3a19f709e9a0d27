#pragma once

#include <zlib.h>

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace Service {

// Reads a gzip file; an uncompressed file is read as it is.
class GzippedFileReader : public Lattix::Reader, public Lattix::ObjectImpl {
public:
   explicit GzippedFileReader(const std::string& path);

   // -1 at the end; 0 after an interrupted system call.
   int32_t Read(void* destination, int32_t length) override;
   void Close() override;

protected:
   ~GzippedFileReader() override;

private:
   gzFile file_;
   std::string path_;
};

// Writes a gzip file at compression level 1.
class GzippedFileWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   explicit GzippedFileWriter(const std::string& path);

   void Write(const void* data, int32_t length) override;
   void Close() override;
   void Flush() override {}

protected:
   ~GzippedFileWriter() override;

private:
   gzFile file_;
   std::string path_;
};

} // namespace Service
} // namespace Lattix

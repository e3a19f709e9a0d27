#include "lattix/main/GzippedFile.h"

#include <cerrno>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Service {

namespace {

const char* ZlibCodeText(int code)
{
   switch (code) {
   case Z_STREAM_END: return "Stream end";
   case Z_NEED_DICT: return "Need dict";
   case Z_STREAM_ERROR: return "Stream error";
   case Z_DATA_ERROR: return "Data error";
   case Z_MEM_ERROR: return "Memory error";
   case Z_BUF_ERROR: return "Buffer error";
   case Z_VERSION_ERROR: return "Version error";
   default: return "Unknown error";
   }
}

bool IsRetryable(int code) { return code == Z_ERRNO && (errno == EINTR || errno == EAGAIN); }

[[noreturn]] void ThrowGzipError(int code, const char* operation, const std::string& path)
{
   if (code == Z_ERRNO) {
      int error = errno;
      LATTIX_ASSERT(error != EINTR && error != EAGAIN);
      throw Lattix::SystemException(std::string(operation) + " " + path, error);
   }
   throw Lattix::FileIOException(
      path, std::string(operation) + " " + path + " Zlib error " + ZlibCodeText(code));
}

int ErrorCode(gzFile file)
{
   int code = Z_OK;
   gzerror(file, &code);
   return code;
}

gzFile Open(const std::string& path, const char* mode, const char* operation)
{
   errno = 0;
   gzFile file = gzopen(path.c_str(), mode);
   if (file == nullptr) {
      ThrowGzipError(errno != 0 ? Z_ERRNO : Z_MEM_ERROR, operation, path);
   }
   return file;
}

} // namespace

GzippedFileReader::GzippedFileReader(const std::string& path)
   : file_(Open(path, "rb", "Failed to open read file")), path_(path)
{
}

GzippedFileReader::~GzippedFileReader() { Close(); }

int32_t GzippedFileReader::Read(void* destination, int32_t length)
{
   int read = gzread(file_, destination, static_cast<unsigned>(length));
   if (read > 0) {
      return read;
   }
   if (read == 0) {
      return -1;
   }
   int code = ErrorCode(file_);
   if (IsRetryable(code)) {
      return 0;
   }
   ThrowGzipError(code, "Failed to read file", path_);
}

void GzippedFileReader::Close()
{
   if (file_ != nullptr) {
      gzclose(file_);
      file_ = nullptr;
   }
}

GzippedFileWriter::GzippedFileWriter(const std::string& path)
   : file_(Open(path, "wb1", "Failed to open write file")), path_(path)
{
}

GzippedFileWriter::~GzippedFileWriter()
{
   if (file_ != nullptr) {
      gzclose(file_);
      file_ = nullptr;
   }
}

void GzippedFileWriter::Write(const void* data, int32_t length)
{
   int32_t written = 0;
   while (written < length) {
      int result = gzwrite(file_, static_cast<const char*>(data) + written,
                           static_cast<unsigned>(length - written));
      if (result > 0) {
         written += result;
         continue;
      }
      int code = ErrorCode(file_);
      if (!IsRetryable(code)) {
         ThrowGzipError(code, "Failed to write file", path_);
      }
   }
}

void GzippedFileWriter::Close()
{
   if (file_ == nullptr) {
      return;
   }
   gzFile file = file_;
   file_ = nullptr;
   errno = 0;
   int result = gzclose(file);
   if (result != Z_OK) {
      ThrowGzipError(result, "Failed to close file", path_);
   }
}

} // namespace Service
} // namespace Lattix

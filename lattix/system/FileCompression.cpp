#include "lattix/system/FileCompression.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <zlib.h>

#include <vector>

#include "lattix/main/Format.h"
#include "lib/file/File.h"
#include "lib/file/FileIO.h"

namespace Lattix {
namespace System {

namespace {

constexpr const char* OPERATION_NAME = "compression";
constexpr size_t BUFFER_SIZE = 49152;

bool GetTimeOfDayMicros(int64_t& out)
{
   struct timeval now;
   if (gettimeofday(&now, nullptr) != 0) {
      return false;
   }
   out = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
   return true;
}

// Writes what deflate produced into the buffer; an empty text on success.
std::string WriteDeflated(FileIOHandle* destination, const std::vector<unsigned char>& buffer,
                          size_t produced)
{
   if (produced == 0) {
      return std::string();
   }
   size_t written = 0;
   int result = FileIO_Write(destination, buffer.data(), produced, &written);
   if (result != FILEIO_SUCCESS) {
      return FormatToString("Failed to write to compressed file: %1, giving up on compression.",
                            result);
   }
   if (written != produced) {
      return "Failed to write every byte to compressed file, giving up on compression.";
   }
   return std::string();
}

std::string Deflate(z_stream& stream, FileIOHandle* source, FileIOHandle* destination)
{
   std::vector<unsigned char> input(BUFFER_SIZE);
   std::vector<unsigned char> output(BUFFER_SIZE);
   for (;;) {
      size_t bytesRead = 0;
      int result = FileIO_Read(source, input.data(), input.size(), &bytesRead);
      if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
         return FormatToString("Failed to read data from file: %1, giving up on compression.",
                               result);
      }
      int flush = bytesRead == 0 ? Z_FINISH : Z_NO_FLUSH;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(bytesRead);
      do {
         stream.next_out = output.data();
         stream.avail_out = static_cast<uInt>(output.size());
         deflate(&stream, flush);
         std::string failure = WriteDeflated(destination, output, output.size() - stream.avail_out);
         if (!failure.empty()) {
            return failure;
         }
      } while (stream.avail_out == 0);
      if (flush == Z_FINISH) {
         return std::string();
      }
   }
}

std::string GzipTransform(int32_t level, FileIOHandle* source, FileIOHandle* destination)
{
   if (level == -1) {
      level = 9;
   }
   if (level < 0 || level > 9) {
      return FormatToString("Invalid compression level %1, must be between 0 and 9\n", level);
   }
   z_stream stream;
   memset(&stream, 0, sizeof stream);
   int result = deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
   if (result != Z_OK) {
      return FormatToString("Deflate init failed with error: %1, giving up on compression.", result);
   }
   std::string report = Deflate(stream, source, destination);
   deflateEnd(&stream);
   return report;
}

} // namespace

std::string TransformFile(const std::string& source, const std::string& destination,
                          const char* operationName, bool preserveMode,
                          const FileTransform& transform)
{
   int64_t startMicros = 0;
   if (!GetTimeOfDayMicros(startMicros)) {
      return FormatToString("Couldnt get time of day; %1 not performed; %2\n", operationName, source);
   }
   FileIOHandle sourceFile;
   int result = FileIO_Open(&sourceFile, source.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      return FormatToString("Couldn't open source file %1 for %2: %3, giving up %2.\n", source,
                            operationName, result);
   }
   std::string part = destination + ".part";
   FileIOHandle partFile;
   result = FileIO_Open(&partFile, part.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
   if (result != FILEIO_SUCCESS) {
      FileIO_Close(&sourceFile);
      return FormatToString("Couldn't open destination file %1 for %2: %3, giving up %2.\n", part,
                            operationName, result);
   }
   mode_t mode;
   if (preserveMode && File_Permissions(source.c_str(), &mode)) {
      File_SetFilePermissions(part.c_str(), mode);
   }

   std::string report = transform(&sourceFile, &partFile);
   FileIO_Close(&sourceFile);
   if (FileIO_Close(&partFile) != FILEIO_SUCCESS) {
      int error = errno;
      FormatAppend(report, "Failed to cleanly close the destination file: %1 = %2\n", error,
                   strerror(error));
   }
   if (!report.empty()) {
      if (File_UnlinkIfExists(part.c_str()) != 0) {
         FormatAppend(report, "Failed to delete destination file during %1.\n", operationName);
      }
      return report;
   }
   // The result goes into place before the original is deleted, so a failed move
   // never leaves the data only in the intermediary file.
   bool byRename = false;
   if (!File_Move(part.c_str(), destination.c_str(), &byRename)) {
      FormatAppend(report, "Failed to rename intermediary file %1 to %2.\n", part, destination);
      if (File_UnlinkIfExists(part.c_str()) != 0) {
         FormatAppend(report, "Failed to delete intermediary file %1 during %2.\n", part,
                      operationName);
      }
      return report;
   }
   if (File_Unlink(source.c_str()) != 0) {
      FormatAppend(report, "Failed to delete original file during %1.\n", operationName);
      return report;
   }
   int64_t endMicros = 0;
   if (!GetTimeOfDayMicros(endMicros)) {
      FormatAppend(report, "Couldnt get time of day at end of %1 %2\n", operationName, source);
   } else {
      FormatAppend(report, "%1 of %2 to %3 took %4 ms\n", operationName, source, destination,
                   static_cast<int64_t>((endMicros - startMicros) / 1000));
   }
   return report;
}

std::string CompressFile(const std::string& source, const std::string& destination, int32_t level,
                         bool preserveMode)
{
   return TransformFile(source, destination, OPERATION_NAME, preserveMode,
                        [level](FileIOHandle* from, FileIOHandle* to) {
                           return GzipTransform(level, from, to);
                        });
}

std::string CompressFileKeepDefaultMode(const std::string& source, const std::string& destination,
                                        int32_t level)
{
   return CompressFile(source, destination, level, false);
}

} // namespace System
} // namespace Lattix

#include "agent/scripts/PellornReader.h"

#include "agent/scripts/Base64.h"
#include "lib/misc/FuzzReach.h"

#include <boost/regex.hpp>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace Pellorn {

namespace {

// The text is taken to be longer than its stream and at most this many times n.
constexpr int64_t kMaxExpansion = 1024;

int PrintUsage(const char* programName, std::ostream& out)
{
   out << "Usage: " << (programName != nullptr ? programName : "pellorn")
       << " [--expand-compatlist] FILE\n";
   return 1;
}

void PrintMask(const char* begin, const char* end, std::ostream& out)
{
   // The agent writes whole base64 groups; a damaged payload is shown as it stands.
   if ((end - begin) % 4 != 0) {
      out.write(begin, end - begin);
      return;
   }
   std::vector<uint8_t> bytes = Base64Decode(begin, end);
   bool first = true;
   for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      if ((bytes[bit / 8] >> (bit % 8) & 1) == 0) {
         continue;
      }
      if (!first) {
         out << ',';
      }
      out << bit;
      first = false;
   }
}

} // namespace

void PrintExpanded(const char* text, size_t length, std::ostream& out)
{
   static const boost::regex compatMask("<compatMask>([A-Za-z0-9+/=]+)</compatMask>");
   const char* end = text + length;
   const char* position = text;
   const char* searchFrom = text;
   boost::cmatch match;
   while (boost::regex_search(searchFrom, end, match, compatMask)) {
      out.write(position, match[1].first - position);
      PrintMask(match[1].first, match[1].second, out);
      position = match[1].second;
      searchFrom = match[0].second;
   }
   out.write(position, end - position);
}

int PrintState(const std::string& path, int32_t fileSize, const ReadFunction& read,
               bool expandCompatMasks, std::ostream& out, std::ostream& err)
{
   if (fileSize == 0) {
      out << "Empty file: " << path << '\n';
      return 0;
   }
   // A short read leaves the missing high bytes 0.
   int32_t length = 0;
   if (read(&length, sizeof length) <= 0) {
      out << "Failed to read first integer\n";
      return 1;
   }
   out << length << '\n';

   // One more than the length of the zlib stream.
   int64_t n = static_cast<int64_t>(fileSize) - 3;
   if (n <= 0) {
      out << "Invald data length: " << length << '\n';
      return 1;
   }
   if (length < n || length > kMaxExpansion * n) {
      out << "Invalid file size in first integer.\n";
      return 1;
   }

   FUZZ_REACHED("Pellorn::PrintState");
   std::unique_ptr<char[]> compressed(new char[n]);
   long got = read(compressed.get(), static_cast<size_t>(n));
   std::unique_ptr<char[]> text(new char[static_cast<size_t>(length) + 1]);
   uLongf produced = static_cast<uLongf>(length);
   int result = uncompress(reinterpret_cast<Bytef*>(text.get()), &produced,
                           reinterpret_cast<const Bytef*>(compressed.get()),
                           static_cast<uLong>(got > 0 ? got : 0));
   // What was decompressed is still printed, but the damage must not go unnoticed.
   if (result != Z_OK) {
      err << "Decompression stopped early: " << zError(result) << '\n';
   }
   text[produced] = '\0';

   if (!expandCompatMasks) {
      out << text.get() << '\n';
      return 0;
   }
   PrintExpanded(text.get(), produced, out);
   return 0;
}

int Run(int argc, const char* const argv[], std::ostream& out, std::ostream& err)
{
   bool expandCompatMasks = false;
   const char* path = nullptr;
   if (argc == 2) {
      path = argv[1];
   } else if (argc == 3 && (strcmp(argv[1], "--expand-compatlist") == 0 || strcmp(argv[1], "-e") == 0)) {
      expandCompatMasks = true;
      path = argv[2];
   } else {
      return PrintUsage(argc > 0 ? argv[0] : nullptr, out);
   }

   // A reader has no business writing: read-only files must print too.
   int fd = open(path, O_RDONLY);
   if (fd < 0) {
      out << "Cannot open file: " << path << '\n';
      return 1;
   }
   struct stat status;
   int statResult = fstat(fd, &status);
   if (statResult != 0) {
      out << "Fstat failed: " << statResult << '\n';
      close(fd);
      return 1;
   }
   auto readFile = [fd](void* buffer, size_t count) -> long { return ::read(fd, buffer, count); };
   int exitStatus = PrintState(path, static_cast<int32_t>(status.st_size), readFile,
                               expandCompatMasks, out, err);
   close(fd);
   return exitStatus;
}

} // namespace Pellorn

#include "agent/scripts/PellornReader.h"

#include "agent/scripts/Base64.h"
#include "lib/misc/FuzzReach.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <cctype>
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

// The exit status of a file whose stream ended before its text did: what was read is
// printed, but a damaged file must not pass for a good one.
constexpr int kDamagedStream = 2;

// The host list is stored as plain text, not as a length and a stream: this host's id (no
// white space), a line end, then the serialised list, which begins with '<'. The stream of
// a compressed file begins with a zlib header instead, never with printable text and a line
// end.
bool IsHostListText(const char* text, size_t length)
{
   const char* lineEnd = static_cast<const char*>(memchr(text, '\n', length));
   if (lineEnd == nullptr || lineEnd + 1 == text + length || lineEnd[1] != '<') {
      return false;
   }
   for (const char* c = text; c < lineEnd; ++c) {
      if (*c <= ' ' || *c > '~') {
         return false;
      }
   }
   return true;
}

// The host list's XML is whole when it ends with its root element's closing tag (or is one
// empty element): a file cut short would otherwise print as a shorter list.
bool IsWholeHostList(const char* text, size_t length)
{
   const char* xml = static_cast<const char*>(memchr(text, '\n', length)) + 1;
   const char* end = text + length;
   while (end > xml && isspace(static_cast<unsigned char>(end[-1]))) {
      --end;
   }
   const char* nameEnd = xml + 1;
   while (nameEnd < end && strchr(" \t\r\n/>", *nameEnd) == nullptr) {
      ++nameEnd;
   }
   const std::string name(xml + 1, nameEnd);
   if (name.empty()) {
      return false;
   }
   const char* tagEnd = static_cast<const char*>(memchr(nameEnd, '>', static_cast<size_t>(end - nameEnd)));
   if (tagEnd == end - 1 && tagEnd[-1] == '/') {
      return true;
   }
   const std::string closing = "</" + name + ">";
   return static_cast<size_t>(end - xml) >= 2 * name.size() + 5 &&
          std::equal(closing.begin(), closing.end(), end - closing.size());
}

// Whether the bytes after the length word begin a zlib stream (deflate, a header whose
// check bits hold), as every compressed state file does.
bool StartsZlibStream(const char* stream, size_t length)
{
   if (length < 2) {
      return false;
   }
   const unsigned method = static_cast<unsigned char>(stream[0]);
   const unsigned flags = static_cast<unsigned char>(stream[1]);
   return (method & 0x0f) == 8 && (method << 8 | flags) % 31 == 0;
}

// The decompressed or plain text, with the Part's layout: whole with a line end, or
// expanded without one.
void PrintText(const char* text, size_t length, bool expandCompatMasks, std::ostream& out)
{
   if (!expandCompatMasks) {
      // Up to the first zero byte, as a C string prints.
      out.write(text, static_cast<std::streamsize>(strnlen(text, length)));
      out << '\n';
      return;
   }
   PrintExpanded(text, length, out);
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
   long head = read(&length, sizeof length);
   if (head <= 0) {
      out << "Failed to read first integer\n";
      return 1;
   }

   // One more than the length of the zlib stream.
   int64_t n = static_cast<int64_t>(fileSize) - 3;
   // The whole file, the rest read before the length is judged: a host list has no length word.
   std::unique_ptr<char[]> whole(new char[sizeof length + static_cast<size_t>(n > 0 ? n : 0)]);
   memcpy(whole.get(), &length, sizeof length);
   char* rest = whole.get() + sizeof length;
   long got = n > 0 ? read(rest, static_cast<size_t>(n)) : 0;
   const size_t restLength = static_cast<size_t>(got > 0 ? got : 0);
   if (head == static_cast<long>(sizeof length) && !StartsZlibStream(rest, restLength) &&
       IsHostListText(whole.get(), sizeof length + restLength)) {
      PrintText(whole.get(), sizeof length + restLength, expandCompatMasks, out);
      if (!IsWholeHostList(whole.get(), sizeof length + restLength)) {
         err << "The host list ends before its root element's closing tag\n";
         return kDamagedStream;
      }
      return 0;
   }

   out << length << '\n';
   if (n <= 0) {
      out << "Invald data length: " << length << '\n';
      return 1;
   }
   if (length < n || length > kMaxExpansion * n) {
      out << "Invalid file size in first integer.\n";
      return 1;
   }

   FUZZ_REACHED("Pellorn::PrintState");
   std::unique_ptr<char[]> text(new char[static_cast<size_t>(length) + 1]);
   uLongf produced = static_cast<uLongf>(length);
   int result = uncompress(reinterpret_cast<Bytef*>(text.get()), &produced,
                           reinterpret_cast<const Bytef*>(rest), static_cast<uLong>(restLength));
   text[produced] = '\0';
   PrintText(text.get(), produced, expandCompatMasks, out);
   if (result != Z_OK) {
      err << "Decompression stopped early: " << zError(result) << '\n';
      return kDamagedStream;
   }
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

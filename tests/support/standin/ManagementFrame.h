#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

// The framing of the management stand-in's socket, shared by the harness's
// agent and the tests' client. A request is a 4-byte little-endian length and
// then that many bytes: the operation's name, a line end, its argument lines
// and the serialized object. An answer is framed the same way: "ok", "ok true",
// "ok false" or "fault <text>".
namespace OvoStandin {

// Where the socket lives in the host's private run directory.
constexpr const char* kManagementSocketName = "ovo-management.sock";
// A request or an answer longer than this is refused and the connection ended.
constexpr uint32_t kMaxManagementFrame = 16u * 1024 * 1024;

inline bool WriteAll(int fd, const void* data, size_t size)
{
   const char* bytes = static_cast<const char*>(data);
   while (size > 0) {
      ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) {
         continue;
      }
      if (written <= 0) {
         return false;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
   }
   return true;
}

inline bool ReadAll(int fd, void* data, size_t size)
{
   char* bytes = static_cast<char*>(data);
   while (size > 0) {
      ssize_t got = read(fd, bytes, size);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         return false;
      }
      bytes += got;
      size -= static_cast<size_t>(got);
   }
   return true;
}

inline bool WriteFrame(int fd, const std::string& body)
{
   if (body.size() > kMaxManagementFrame) {
      return false;
   }
   uint32_t length = static_cast<uint32_t>(body.size());
   unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                              static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
   return WriteAll(fd, header, sizeof header) && WriteAll(fd, body.data(), body.size());
}

// False at the end of the stream, on a short frame and on a length above the bound.
inline bool ReadFrame(int fd, std::string& body)
{
   unsigned char header[4];
   if (!ReadAll(fd, header, sizeof header)) {
      return false;
   }
   uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                     static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
   if (length > kMaxManagementFrame) {
      return false;
   }
   body.assign(length, '\0');
   return length == 0 || ReadAll(fd, &body[0], length);
}

} // namespace OvoStandin

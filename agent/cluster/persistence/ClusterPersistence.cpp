#include "agent/cluster/persistence/ClusterPersistence.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "agent/cluster/ClusterLog.h"
#include "agent/common/OvoConfigStore.h"
#include "common/InstallPaths.h"
#include "lattix/main/Panic.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;

namespace Ivex {
namespace Cluster {
namespace {

std::string ErrorText(int error)
{
   char buffer[256];
   return strerror_r(error, buffer, sizeof(buffer));
}

// Read-only, close-on-exec: what the cluster file I/O layer gives a reader
// that asks for no host lock.
int OpenForReading(const std::string& path, int& descriptor)
{
   do {
      descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   } while (descriptor < 0 && errno == EINTR);
   return descriptor < 0 ? errno : 0;
}

// Until length bytes or the end of the file.
int ReadFully(int descriptor, char* buffer, size_t length, size_t& bytesRead)
{
   bytesRead = 0;
   while (bytesRead < length) {
      ssize_t count = read(descriptor, buffer + bytesRead, length - bytesRead);
      if (count < 0 && errno == EINTR) {
         continue;
      }
      if (count < 0) {
         return errno;
      }
      if (count == 0) {
         break;
      }
      bytesRead += static_cast<size_t>(count);
   }
   return 0;
}

// 0 with all length bytes read; the error logged otherwise. A file that ends
// early reads as an I/O error.
int ReadPart(int descriptor, const std::string& path, char* buffer, size_t length)
{
   size_t bytesRead = 0;
   int error = ReadFully(descriptor, buffer, length, bytesRead);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Read of file %1 failed: %2", path, ErrorText(error));
      return error;
   }
   if (bytesRead < length) {
      ClusterLog(LOG_ERROR, "Short Read of file %1", path);
      return EIO;
   }
   return 0;
}

int ReadOpenFile(int descriptor, const std::string& path, bool compressed, bool& found,
                 Lattix::Ref<OVOData>& data)
{
   struct stat status;
   if (fstat(descriptor, &status) != 0) {
      int error = errno;
      ClusterLog(LOG_ERROR, "Stat of file %1 failed: %2", path, ErrorText(error));
      return error;
   }
   if (status.st_size == 0) {
      ClusterLog(LOG_INFO, "Empty persistent store file %1", path);
      return 0;
   }
   uint64_t size = static_cast<uint64_t>(status.st_size);
   if (size > std::numeric_limits<uint32_t>::max()) {
      ClusterLog(LOG_ERROR, "Read of file %1 failed: %2", path, ErrorText(EFBIG));
      return EFBIG;
   }
   uint32_t uncompressedLength = 0;
   if (compressed) {
      unsigned char word[4];
      int error = ReadPart(descriptor, path, reinterpret_cast<char*>(word), sizeof(word));
      if (error != 0) {
         return error;
      }
      uncompressedLength = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                           static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
      size -= sizeof(word);
   }
   Lattix::Ref<OVOData> value(new OVOData(static_cast<uint32_t>(size), compressed, uncompressedLength));
   int error = ReadPart(descriptor, path, value->GetBuffer(), static_cast<size_t>(size));
   if (error != 0) {
      return error;
   }
   data = value;
   found = true;
   return 0;
}

} // namespace

void ClusterPersistence::ReadFromFile(const std::string& fileName, bool compressed, bool& found, int32_t& error,
                                      Lattix::Ref<OVOData>& data)
{
   found = false;
   std::string path = GetInstallPath(fileName);
   int descriptor = -1;
   error = OpenForReading(path, descriptor);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Open of file %1 failed: %2", path, ErrorText(error));
      if (error == ENOENT || error == EBUSY) {
         error = 0;
      }
      return;
   }
   error = ReadOpenFile(descriptor, path, compressed, found, data);
   close(descriptor);
}

void ClusterPersistence::ReadFromConfigStore(int32_t /*type*/, bool /*compressed*/, bool& found,
                                             Lattix::Ref<OVOData>& /*data*/)
{
   found = false;
   // The agent does not bind the platform's store, so it is never in use.
   LATTIX_ASSERT(!OvoConfigStore::GetInstance()->IsEnabled());
}

} // namespace Cluster
} // namespace Ivex

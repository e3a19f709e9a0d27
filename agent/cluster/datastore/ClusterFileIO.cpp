#include "agent/cluster/datastore/ClusterFileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"

namespace {

using Lattix::Service::Logger;
using Ivex::Cluster::ClusterFileIO;

const char kReadsFailTag[] = "ClusterFileIO_ReadsFail";
const char kWritesFailTag[] = "ClusterFileIO_WritesFail";

std::atomic<ClusterFileIO::DebugTagSource*> debugTagSource{nullptr};

std::mutex& InstanceLock()
{
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<ClusterFileIO>& Instance()
{
   static Lattix::Ref<ClusterFileIO>* instance = new Lattix::Ref<ClusterFileIO>;
   return *instance;
}

Lattix::Ref<Logger> FileLogger()
{
   return Lattix::Service::CreateLogger("Cluster");
}

// File operations must never wait behind a module lock.
void AssertNoNamedMutexHeld()
{
   LATTIX_ASSERT(YoxMutex::NoneHeldByCurrentThread());
}

// Repeats the call while it is interrupted; 0 or the errno value.
template <class Call>
int Retrying(Call call)
{
   for (;;) {
      if (call() != -1) {
         return 0;
      }
      if (errno != EINTR) {
         return errno;
      }
   }
}

// EINVAL when the range does not fit the system's file offsets.
int CheckRange(uint64_t offset, int length)
{
   const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
   return length < 0 || offset > limit - static_cast<uint64_t>(length) ? EINVAL : 0;
}

int ErrorCodeOfName(const std::string& name)
{
   if (name == "ENOSPC") {
      return ENOSPC;
   }
   if (name == "EIO") {
      return EIO;
   }
   return 0;
}

// The code a fault tag asks this read or write to fail with; 0 when it does not fire.
int InjectedFault(bool write)
{
   ClusterFileIO::DebugTagSource* source = debugTagSource.load();
   const char* tag = write ? kWritesFailTag : kReadsFailTag;
   if (source == nullptr || !source->IsTagEnabled(tag)) {
      return 0;
   }
   Lattix::Ref<Ivex::DebugData> data;
   source->GetTagData(tag, data);
   auto* fileData = dynamic_cast<Ivex::ClusterFileIODebugData*>(data.Get());
   if (fileData == nullptr) {
      return 0;
   }
   bool set = write ? fileData->IsSetWriteErrorCode() : fileData->IsSetReadErrorCode();
   if (!set) {
      return 0;
   }
   const std::string& name = write ? fileData->GetWriteErrorCode() : fileData->GetReadErrorCode();
   int code = ErrorCodeOfName(name);
   if (code == 0) {
      return 0;
   }
   Lattix::Ref<Logger> logger = FileLogger();
   if (LATTIX_LOG_ENABLED(logger.Get(), Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger.Get(), Lattix::Service::LOG_ERROR,
                  write ? "Returning error code %1 (%2) on file write" : "Returning error code %1 (%2) on file read",
                  code, name);
   }
   return code;
}

} // namespace

namespace Ivex {
namespace Cluster {

ClusterFileIO::ClusterFileIO() : fileIOLock_(new YoxMutex("fileIOLock", 1))
{
}

ClusterFileIO::~ClusterFileIO() = default;

void ClusterFileIO::Create()
{
   Lattix::Ref<ClusterFileIO> created(new ClusterFileIO);
   std::lock_guard<std::mutex> guard(InstanceLock());
   Instance().Swap(created);
}

Lattix::Ref<ClusterFileIO> ClusterFileIO::GetInstance()
{
   std::lock_guard<std::mutex> guard(InstanceLock());
   return Instance();
}

void ClusterFileIO::SetDebugTagSource(DebugTagSource* source)
{
   debugTagSource.store(source);
}

bool ClusterFileIO::Register(const std::string& path)
{
   YoxMutex::ScopedLock hold(fileIOLock_.Get());
   return openPaths_.insert(path).second;
}

void ClusterFileIO::Unregister(const std::string& path)
{
   YoxMutex::ScopedLock hold(fileIOLock_.Get());
   LATTIX_ASSERT(openPaths_.erase(path) == 1);
}

bool ClusterFileIO::IsOpen(const std::string& path)
{
   YoxMutex::ScopedLock hold(fileIOLock_.Get());
   return openPaths_.count(path) != 0;
}

int ClusterFileIO::Lock(int descriptor, int operation)
{
   int result = Retrying([descriptor, operation] { return flock(descriptor, operation | LOCK_NB); });
   return result == EWOULDBLOCK ? EBUSY : result;
}

// Whether the path still names the open file: a rename onto the path or its
// removal between an open and its lock leaves the opener another file.
int ClusterFileIO::NamesFile(const std::string& path, int descriptor, bool& same)
{
   struct stat opened;
   struct stat named;
   same = false;
   int result = Retrying([&] { return fstat(descriptor, &opened); });
   if (result != 0) {
      return result;
   }
   result = Retrying([&] { return stat(path.c_str(), &named); });
   if (result == ENOENT) {
      return 0;
   }
   same = result == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
   return result;
}

int ClusterFileIO::OpenLocked(const std::string& path, int flags, int mode, bool truncate, int& descriptor)
{
   for (int attempt = 0; attempt < kLockedOpenAttempts; ++attempt) {
      int result = Retrying([&] { return descriptor = open(path.c_str(), flags, mode); });
      if (result != 0) {
         return result;
      }
      bool same = false;
      result = Lock(descriptor, LOCK_EX);
      if (result == 0) {
         result = NamesFile(path, descriptor, same);
      }
      if (result == 0 && !same) {
         close(descriptor);
         continue;
      }
      if (result == 0 && truncate) {
         result = Retrying([&] { return ftruncate(descriptor, 0); });
      }
      if (result != 0) {
         close(descriptor);
      }
      return result;
   }
   // The path keeps being replaced under the opener: someone else is at work on it.
   return EBUSY;
}

int ClusterFileIO::OpenFile(const std::string& path, int flags, int mode, Lattix::Ref<File>& out)
{
   AssertNoNamedMutexHeld();
   if (!Register(path)) {
      Lattix::Ref<Logger> logger = FileLogger();
      if (LATTIX_LOG_ENABLED(logger.Get(), Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger.Get(), Lattix::Service::LOG_ERROR, "ClusterFileIO::OpenFile: %1 is already open", path);
      }
      return EBUSY;
   }
   bool hostLock = (flags & kHostLockFlag) != 0;
   int systemFlags = (flags & ~kHostLockFlag) | O_CLOEXEC;
   int descriptor = -1;
   int result = 0;
   if (hostLock) {
      result = OpenLocked(path, systemFlags & ~O_TRUNC, mode, (flags & O_TRUNC) != 0, descriptor);
   } else {
      result = Retrying([&] { return descriptor = open(path.c_str(), systemFlags, mode); });
   }
   if (result != 0) {
      Unregister(path);
      return result;
   }
   out = new File(descriptor, path, this);
   return 0;
}

int ClusterFileIO::Stat(const std::string& path, struct stat& out)
{
   AssertNoNamedMutexHeld();
   return Retrying([&] { return stat(path.c_str(), &out); });
}

int ClusterFileIO::Mkdir(const std::string& path, int mode)
{
   AssertNoNamedMutexHeld();
   return Retrying([&] { return mkdir(path.c_str(), static_cast<mode_t>(mode)); });
}

int ClusterFileIO::Unlink(const std::string& path)
{
   AssertNoNamedMutexHeld();
   return Retrying([&] { return unlink(path.c_str()); });
}

// EBUSY when another holder has the path locked. Otherwise the path's file
// (when there is one) is held with a shared lock in 'held' until the caller
// closes it, so that no holder can take it between this check and the rename.
// A file this process holds through this layer is its own lock: not probed.
int ClusterFileIO::HoldAgainstHolders(const std::string& path, int& held)
{
   held = -1;
   int descriptor = -1;
   int opened = Retrying([&] {
      return descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
   });
   if (opened != 0) {
      return 0;
   }
   struct stat status;
   if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(descriptor);
      return 0;
   }
   int result = Lock(descriptor, LOCK_SH);
   if (result != 0) {
      close(descriptor);
      return result == EBUSY ? EBUSY : 0;
   }
   held = descriptor;
   return 0;
}

int ClusterFileIO::Rename(const std::string& oldPath, const std::string& newPath)
{
   AssertNoNamedMutexHeld();
   int held = -1;
   if (!IsOpen(newPath)) {
      int busy = HoldAgainstHolders(newPath, held);
      if (busy != 0) {
         return busy;
      }
   }
   int result = Retrying([&] { return rename(oldPath.c_str(), newPath.c_str()); });
   if (held != -1) {
      close(held);
   }
   return result;
}

int ClusterFileIO::SyncDirectoryOf(const std::string& path)
{
   AssertNoNamedMutexHeld();
   const size_t slash = path.rfind('/');
   const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   int descriptor = -1;
   int result = Retrying([&] { return descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
   if (result != 0) {
      return result;
   }
   result = Retrying([&] { return fsync(descriptor); });
   close(descriptor);
   return result == EINVAL ? 0 : result;
}

ClusterFileIO::File::File(int descriptor, const std::string& path, ClusterFileIO* owner)
   : descriptor_(descriptor), path_(path), owner_(owner)
{
}

ClusterFileIO::File::~File()
{
   CloseDescriptor();
}

int ClusterFileIO::File::ReadAt(uint64_t offset, void* buffer, int length, int& bytesRead)
{
   AssertNoNamedMutexHeld();
   int injected = InjectedFault(false);
   if (injected != 0) {
      return injected;
   }
   int invalid = CheckRange(offset, length);
   if (invalid != 0) {
      return invalid;
   }
   bytesRead = 0;
   char* bytes = static_cast<char*>(buffer);
   while (bytesRead < length) {
      ssize_t count = pread(descriptor_, bytes + bytesRead, static_cast<size_t>(length - bytesRead),
                            static_cast<off_t>(offset + static_cast<uint64_t>(bytesRead)));
      if (count == 0) {
         break;
      }
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         return errno;
      }
      bytesRead += static_cast<int>(count);
   }
   return 0;
}

int ClusterFileIO::File::WriteAt(uint64_t offset, const void* buffer, int length)
{
   AssertNoNamedMutexHeld();
   int injected = InjectedFault(true);
   if (injected != 0) {
      return injected;
   }
   int invalid = CheckRange(offset, length);
   if (invalid != 0) {
      return invalid;
   }
   const char* bytes = static_cast<const char*>(buffer);
   int written = 0;
   while (written < length) {
      ssize_t count = pwrite(descriptor_, bytes + written, static_cast<size_t>(length - written),
                             static_cast<off_t>(offset + static_cast<uint64_t>(written)));
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         return errno;
      }
      LATTIX_ASSERT(count != 0);
      written += static_cast<int>(count);
   }
   return 0;
}

int ClusterFileIO::File::Sync()
{
   AssertNoNamedMutexHeld();
   return Retrying([&] { return fsync(descriptor_); });
}

int ClusterFileIO::File::Stat(struct stat& out)
{
   AssertNoNamedMutexHeld();
   return Retrying([&] { return fstat(descriptor_, &out); });
}

int ClusterFileIO::File::Close()
{
   AssertNoNamedMutexHeld();
   return CloseDescriptor();
}

// Not retried: Linux releases the descriptor even when close is interrupted,
// and a second close could hit a descriptor another thread just opened.
int ClusterFileIO::File::CloseDescriptor()
{
   if (descriptor_ == -1) {
      return 0;
   }
   int result = close(descriptor_);
   if (result != 0) {
      char text[100] = "";
      const char* message = strerror_r(errno, text, sizeof text);
      Lattix::Ref<Logger> logger = FileLogger();
      if (LATTIX_LOG_ENABLED(logger.Get(), Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(logger.Get(), Lattix::Service::LOG_VERBOSE,
                     "ClusterFileIO::File::Close of %1 returned error %2 - still closed", path_, message);
      }
      result = -1;
   }
   descriptor_ = -1;
   owner_->Unregister(path_);
   return result;
}

} // namespace Cluster
} // namespace Ivex

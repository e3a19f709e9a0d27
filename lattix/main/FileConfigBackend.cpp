#include "lattix/main/FileConfigBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lattix/main/BufferedWriter.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/GzippedFile.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Service {

namespace {

const int32_t defaultBufferSize = 32768;

Logger* BackendLogger()
{
   // Never released: it may be used until the process ends.
   static Logger* logger = (Lattix::IsStaticInitCompleted()
      ? CreateLogger("Config")
      : GetNamedLoggerSafe("Config")).Detach();
   return logger;
}

bool FileExists(const std::string& path)
{
   struct stat info;
   return stat(path.c_str(), &info) == 0;
}

std::string MakeAbsolute(const std::string& path)
{
   if (!path.empty() && path[0] == '/') {
      return path;
   }
   char* directory = getcwd(nullptr, 0);
   if (directory == nullptr) {
      throw Lattix::SystemException();
   }
   std::string absolute = std::string(directory) + "/" + path;
   free(directory);
   return absolute;
}

std::string DirectoryOf(const std::string& path)
{
   size_t slash = path.rfind('/');
   return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// fsync of a file or directory by path; errno on failure, 0 on success.
int SyncPath(const std::string& path, int openFlags)
{
   int descriptor;
   do {
      descriptor = open(path.c_str(), openFlags | O_CLOEXEC);
   } while (descriptor < 0 && errno == EINTR);
   if (descriptor < 0) {
      return errno;
   }
   int error = fsync(descriptor) == 0 ? 0 : errno;
   close(descriptor);
   return error;
}

// The new file takes over the old file's permissions, then moves over it.
bool ReplaceFile(const std::string& target, const std::string& source)
{
   struct stat info;
   if (stat(target.c_str(), &info) == 0 && chmod(source.c_str(), info.st_mode & 07777) != 0) {
      return false;
   }
   return rename(source.c_str(), target.c_str()) == 0;
}

} // namespace

FileConfigBackend::FileConfigBackend(const std::string& path, int32_t bufferSize, uint32_t flags)
   : path_(MakeAbsolute(path)),
     flags_(flags),
     bufferSize_(bufferSize < 0 ? defaultBufferSize : bufferSize)
{
   if (IsGzip()) {
      if (path_.find(".gz") != std::string::npos) {
         throw Lattix::InvalidArgumentException("fileName (" + path_ + ") contains .gz extension");
      }
      fileName_ = path_ + ".gz";
   } else {
      fileName_ = path_;
   }
}

bool FileConfigBackend::IsGzip() const { return (flags_ & CONFIG_FILE_GZIP) != 0; }

void FileConfigBackend::CheckIdle() const
{
   if (reader_ || writer_) {
      throw Lattix::InProgressException();
   }
}

void FileConfigBackend::OpenReader(Lattix::Ref<Lattix::Reader>& reader)
{
   CheckIdle();
   if (!IsGzip()) {
      Lattix::System::GetSystemFactory()->OpenFileReader(fileName_, reader_);
   } else if (FileExists(fileName_)) {
      reader_ = new GzippedFileReader(fileName_);
      readUncompressed_ = false;
   } else if (FileExists(path_)) {
      reader_ = new GzippedFileReader(path_);
      readUncompressed_ = true;
   } else {
      throw Lattix::SystemException("Failed to open read file " + path_, errno);
   }
   reader = reader_;
}

void FileConfigBackend::OpenWriter(Lattix::Ref<Lattix::Writer>& writer)
{
   CheckIdle();
   temporaryName_ = fileName_ + ".tmp";
   Lattix::Ref<Lattix::Writer> target;
   if (IsGzip()) {
      target = new GzippedFileWriter(temporaryName_);
   } else {
      Lattix::System::GetSystemFactory()->OpenFileWriter(temporaryName_, false, target);
   }
   Lattix::Ref<Lattix::BufferedWriter> buffered;
   Lattix::CreateBufferedWriter(bufferSize_, target, buffered);
   writer_ = buffered;
   writer = writer_;
}

// The temporary file is synced before the rename and the directory after
// it, so that a crash leaves either the old or the new file in place.
void FileConfigBackend::Commit()
{
   LATTIX_ASSERT(writer_);
   Lattix::Ref<Lattix::Writer> writer = writer_;
   writer_ = nullptr;
   writer->Close();
   writer = nullptr;

   int error = SyncPath(temporaryName_, O_RDONLY);
   if (error != 0) {
      throw Lattix::SystemException("Failed to sync " + temporaryName_, error);
   }
   if (!ReplaceFile(fileName_, temporaryName_)) {
      throw Lattix::SystemException("Failed to replace " + fileName_ + " with " + temporaryName_,
                                    errno);
   }
   if (IsGzip() && readUncompressed_) {
      unlink(path_.c_str());
      readUncompressed_ = false;
   }
   std::string directory = DirectoryOf(fileName_);
   error = SyncPath(directory, O_RDONLY | O_DIRECTORY);
   if (error != 0) {
      Logger* logger = BackendLogger();
      if (LATTIX_LOG_ENABLED(logger, LOG_WARNING)) {
         Logger::Log(logger, LOG_WARNING, "Failed to sync directory %1 after replacing %2: %3",
                     directory, fileName_, Lattix::SystemException::ErrorText(error));
      }
   }
}

void FileConfigBackend::Close()
{
   if (reader_) {
      reader_->Close();
      reader_ = nullptr;
   } else {
      writer_ = nullptr;
   }
}

} // namespace Service
} // namespace Lattix

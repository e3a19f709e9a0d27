#include "lattix/system/FileRollerImpl.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/posix/SystemErrors.h"
#include "lattix/system/FileCompression.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "lib/file/File.h"
#include "lib/file/FileIO.h"

namespace Lattix {
namespace System {

namespace {

const char* const META_CHARACTERS = "[|()^$?*+{}[\\]\\\\]";

std::string EscapePiece(const std::string& piece)
{
   static const boost::regex meta(META_CHARACTERS);
   if (boost::regex_search(piece, meta)) {
      throw InvalidArgumentException(
         FormatToString("'%1' contains unexpected regex meta characters (it matches '%2')", piece,
                        META_CHARACTERS));
   }
   std::string escaped;
   for (char c : piece) {
      if (c == '.') {
         escaped += '\\';
      }
      escaped += c;
   }
   return escaped;
}

// The one loop of the process on which the background jobs of every roller
// run, one at a time: a single item on the pool's I/O queue runs it.
class BackgroundLoop {
public:
   static BackgroundLoop& Get()
   {
      // Never destroyed: jobs may still be posted while the process exits.
      static BackgroundLoop* loop = new BackgroundLoop;
      return *loop;
   }

   void Post(const FileRollerImpl::Job& job)
   {
      std::call_once(started_, [this] { Start(); });
      boost::asio::post(context_, [this, job] {
         std::lock_guard<std::mutex> running(jobMutex_);
         job();
      });
   }

private:
   BackgroundLoop() : guard_(context_.get_executor()) {}

   void Start()
   {
      ThreadPool* pool = GetThreadPool();
      if (pool == nullptr) {
         throw WrongThreadException();
      }
      pool->GetDefaultIOQueue()->Post([this] { context_.run(); });
      atexit([] { Get().Stop(); });
   }

   // The exit waits for a job that is running.
   void Stop()
   {
      context_.stop();
      std::lock_guard<std::mutex> running(jobMutex_);
   }

   boost::asio::io_context context_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
   std::once_flag started_;
   std::mutex jobMutex_;
};

bool ParseNumber(const std::string& text, int32_t& number)
{
   errno = 0;
   char* end = nullptr;
   long long value = strtoll(text.c_str(), &end, 10);
   if (errno != 0 || *end != '\0' || value > INT32_MAX) {
      return false;
   }
   number = static_cast<int32_t>(value);
   return true;
}

} // namespace

FileRollerImpl::Background FileRollerImpl::DefaultBackground()
{
   return Background{[] { return GetThreadPool() != nullptr; },
                     [](const Job& job) { BackgroundLoop::Get().Post(job); }};
}

FileRollerImpl::FileRollerImpl(const std::string& directory, const std::string& baseName,
                               const std::string& separator, const std::string& extension,
                               const std::string& modeText, int32_t maxFiles,
                               int32_t compressionLevel, int32_t flags, Background background)
   : directory_(directory),
     baseName_(baseName),
     separator_(separator),
     extension_(extension),
     maxFiles_(maxFiles),
     compressionLevel_(compressionLevel),
     flags_(flags),
     linkPath_(FormatToString("%1%2%3%4", directory, "/", baseName, extension)),
     modeText_(modeText),
     background_(std::move(background))
{
   if (maxFiles < 1 && maxFiles != -1) {
      throw InvalidArgumentException(
         FormatToString("Invalid value for the maximum number of files: %1", maxFiles));
   }
   std::string pattern = "^" + EscapePiece(baseName) + EscapePiece(separator) + "([1-9]\\d*)" +
                         EscapePiece(extension) + "(" + EscapePiece(".gz") + ")?$";
   namePattern_.assign(pattern);
   if (namePattern_.mark_count() != 2) {
      throw InvalidArgumentException(FormatToString(
         "Regular expression '%1' contains %2 subexpressions, expected 2 subexpressions.", pattern,
         static_cast<uint64_t>(namePattern_.mark_count())));
   }
   if (!File_IsDirectory(directory.c_str())) {
      throw InvalidArgumentException("'" + directory + "' is not a directory");
   }
   ListMatchingFiles([this](const std::string& path, int32_t number, bool) {
      knownFiles_.emplace_back(path, number);
      currentIndex_ = std::max(currentIndex_, number);
   });
   nextIndex_ = currentIndex_;
}

std::string FileRollerImpl::GetFilePath(int32_t number) const
{
   return FormatToString("%1%2%3%4%5%6", directory_, "/", baseName_, separator_, number,
                         extension_);
}

bool FileRollerImpl::MatchName(const std::string& name, int32_t& number, bool& compressed) const
{
   boost::smatch match;
   if (!boost::regex_match(name, match, namePattern_)) {
      return false;
   }
   compressed = match[2].matched;
   return ParseNumber(match[1].str(), number);
}

void FileRollerImpl::ListMatchingFiles(
   const std::function<void(const std::string&, int32_t, bool)>& visit) const
{
   std::error_code error;
   for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
        entry.increment(error)) {
      std::filesystem::file_status status = entry->symlink_status(error);
      if (error || std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) {
         error.clear();
         continue;
      }
      int32_t number = 0;
      bool compressed = false;
      std::string name = entry->path().filename().string();
      if (MatchName(name, number, compressed)) {
         visit(directory_ + "/" + name, number, compressed);
      }
   }
}

bool FileRollerImpl::IsToDelete(int32_t number, int32_t newest) const
{
   if (maxFiles_ == -1) {
      return false;
   }
   if (number > newest) {
      return true;
   }
   return newest > maxFiles_ && number < newest - maxFiles_ + 1;
}

int32_t FileRollerImpl::BeginRoll()
{
   LockGuard guard(*this);
   nextIndex_ = currentIndex_ + 1;
   return nextIndex_;
}

void FileRollerImpl::Roll(Ref<Writer>& out)
{
   int32_t number = BeginRoll();
   Ref<Writer> writer;
   GetSystemFactory()->OpenFileWriter(GetFilePath(number), modeText_, false, writer);
   if ((flags_ & SYNCHRONOUS_CLEANUP) != 0 || !background_.useBackground()) {
      try {
         CleanUpSynchronously();
      } catch (...) {
         writer->Close();
         throw;
      }
   } else {
      CleanUpInBackground(number, number - 1);
   }
   // A missing link is not worth failing the roll for.
   if ((flags_ & MAINTAIN_LINK) != 0) {
      UpdateLink(number);
   }
   LockGuard guard(*this);
   currentIndex_ = number;
   out = writer;
}

void FileRollerImpl::RollToDescriptor(int32_t& outDescriptor)
{
   int32_t number = BeginRoll();
   std::string path = GetFilePath(number);
   FileIOHandle handle;
   int result = FileIO_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN_CREATE_EMPTY);
   if (result != FILEIO_SUCCESS) {
      ThrowFileIOException(result, path);
   }
   // The caller owns the descriptor from here; only the handle's name is ours.
   free(handle.name);
   try {
      CleanUpSynchronously();
   } catch (...) {
      close(handle.descriptor);
      throw;
   }
   LockGuard guard(*this);
   currentIndex_ = number;
   outDescriptor = handle.descriptor;
}

void FileRollerImpl::CleanUpSynchronously()
{
   int32_t newest;
   {
      LockGuard guard(*this);
      newest = std::max(currentIndex_, nextIndex_.load());
   }
   // Listed first: compression adds files to the directory being read.
   std::vector<std::string> toDelete;
   std::vector<std::string> toCompress;
   ListMatchingFiles([&](const std::string& path, int32_t number, bool compressed) {
      if (IsToDelete(number, newest)) {
         toDelete.push_back(path);
      } else if ((flags_ & COMPRESS) != 0 && number != newest && !compressed) {
         toCompress.push_back(path);
      }
   });
   for (const std::string& path : toDelete) {
      File_UnlinkIfExists(path.c_str());
   }
   for (const std::string& path : toCompress) {
      CompressFileToGzip(path, path + ".gz", compressionLevel_, true);
   }
}

void FileRollerImpl::CleanUpInBackground(int32_t number, int32_t left)
{
   {
      LockGuard guard(*this);
      knownFiles_.emplace_back(GetFilePath(number), number);
      int32_t newest = nextIndex_;
      for (auto file = knownFiles_.begin(); file != knownFiles_.end();) {
         if (!IsToDelete(file->second, newest)) {
            ++file;
            continue;
         }
         bool removed = File_UnlinkIfExists(file->first.c_str()) == 0;
         removed = File_UnlinkIfExists((file->first + ".gz").c_str()) == 0 && removed;
         file = removed ? knownFiles_.erase(file) : std::next(file);
      }
   }
   if ((flags_ & COMPRESS) != 0 && left > 0) {
      Ref<FileRollerImpl> self(this);
      background_.post([self, left] { self->CompressLeftFile(left); });
   }
}

void FileRollerImpl::CompressLeftFile(int32_t number)
{
   std::string path = GetFilePath(number);
   CompressFileToGzip(path, path + ".gz", compressionLevel_, true);
   LockGuard guard(*this);
   if (IsToDelete(number, nextIndex_)) {
      File_UnlinkIfExists((path + ".gz").c_str());
   }
}

bool FileRollerImpl::UpdateLink(int32_t number)
{
   // Relative to the link's own directory, so it resolves however the directory was named.
   std::string target = FormatToString("%1%2%3%4", baseName_, separator_, number, extension_);
   if (unlink(linkPath_.c_str()) != 0 && errno != ENOENT) {
      return false;
   }
   return symlink(target.c_str(), linkPath_.c_str()) == 0;
}

} // namespace System
} // namespace Lattix

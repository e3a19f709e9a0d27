#include "lattix/posix/FileImpl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cstring>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/SystemErrors.h"
#include "lattix/system/SystemFactory.h"
#include "lib/file/File.h"

namespace Lattix {
namespace System {

namespace {

constexpr const char* TEMP_FILE_PREFIX = "lattix";

std::string CurrentDirectory()
{
   char buffer[4096];
   if (getcwd(buffer, sizeof buffer) == nullptr) {
      return std::string();
   }
   return buffer;
}

bool StatPath(const std::string& path, struct stat& info)
{
   return stat(path.c_str(), &info) == 0;
}

bool IsDirectoryPath(const std::string& path)
{
   struct stat info;
   return StatPath(path, info) && S_ISDIR(info.st_mode);
}

// The names in a directory without "." and ".."; false with errno set when
// the directory cannot be listed.
bool ListNames(const std::string& path, std::vector<std::string>& names)
{
   DIR* directory = opendir(path.c_str());
   if (directory == nullptr) {
      return false;
   }
   errno = 0;
   while (struct dirent* entry = readdir(directory)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
         names.push_back(entry->d_name);
      }
   }
   int error = errno;
   closedir(directory);
   errno = error;
   return error == 0;
}

bool CreateHierarchy(const std::string& path)
{
   if (IsDirectoryPath(path)) {
      return true;
   }
   size_t slash = path.find_last_of('/');
   if (slash != std::string::npos && slash > 0 && !CreateHierarchy(path.substr(0, slash))) {
      return false;
   }
   return mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && IsDirectoryPath(path));
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
   return remove(path);
}

// Renames, or copies over the destination and removes the source.
bool MovePath(const std::string& from, const std::string& to)
{
   return File_Move(from.c_str(), to.c_str(), nullptr);
}

// The last extension of path replaced, or a new name beside it.
std::string DeriveName(const std::string& path, const std::string& newName,
                       const std::string& newExtension)
{
   size_t slash = path.find_last_of('/');
   // The directory with its closing slash: "/" for a name directly under the root.
   std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
   std::string extension = newExtension.empty() ? std::string() : "." + newExtension;
   if (!newName.empty()) {
      if (newName[0] == '/' || directory.empty() || directory == "./") {
         return newName + extension;
      }
      return directory + newName + extension;
   }
   std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   size_t point = name.find_last_of('.');
   if (point != std::string::npos) {
      name.erase(point);
   }
   return directory + name + extension;
}

void LogBadSearchPath(const std::string& path, int error)
{
   Service::Logger* logger = Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
      std::string text = ErrnoText(error);
      Service::Logger::Log(logger, Service::LOG_WARNING, "Ignoring bad search path '%1' : %2 (%3)",
                           FormatArg(path), FormatArg(text), FormatArg(static_cast<int32_t>(error)));
   }
}

// A relative path joined to the current directory, when that can be read.
std::string AbsolutePath(const std::string& path)
{
   if (!path.empty() && path[0] == '/') {
      return path;
   }
   std::string current = CurrentDirectory();
   return current.empty() ? path : current + "/" + path;
}

} // namespace

FileImpl::FileImpl(const std::string& path) : givenPath_(path)
{
   SetPath(AbsolutePath(path));
}

void FileImpl::SetPath(const std::string& path)
{
   path_ = path;
   size_t slash = path.find_last_of('/');
   if (slash == std::string::npos) {
      directory_.clear();
      name_ = path;
      return;
   }
   directory_ = slash == 0 ? "/" : path.substr(0, slash);
   name_ = path.substr(slash + 1);
}

std::string FileImpl::ChildPath(const std::string& name) const
{
   bool endsWithSlash = !path_.empty() && path_.back() == '/';
   return path_ + (endsWithSlash ? "" : "/") + name;
}

bool FileImpl::Exists()
{
   return access(path_.c_str(), F_OK) == 0;
}

bool FileImpl::IsDirectory()
{
   return IsDirectoryPath(path_);
}

bool FileImpl::IsSymLink()
{
   struct stat info;
   return lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int64_t FileImpl::GetSize()
{
   struct stat info;
   return StatPath(path_, info) ? static_cast<int64_t>(info.st_size) : -1;
}

DateTime FileImpl::GetModificationTime()
{
   struct stat info;
   int64_t seconds = StatPath(path_, info) ? static_cast<int64_t>(info.st_mtime) : 0;
   return DateTime::FromMicros(seconds * 1000000, true);
}

std::string FileImpl::GetOwner()
{
   struct stat info;
   if (!StatPath(path_, info)) {
      ThrowFileErrnoException(path_, errno);
   }
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   std::vector<char> buffer(size > 0 ? size : 1024);
   struct passwd entry;
   struct passwd* found = nullptr;
   if (getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
       found != nullptr) {
      return found->pw_name;
   }
   return std::to_string(info.st_uid);
}

bool FileImpl::Delete()
{
   if (IsDirectory()) {
      throw InvalidArgumentException();
   }
   return unlink(path_.c_str()) == 0;
}

bool FileImpl::IsAbsolute()
{
   return !givenPath_.empty() && givenPath_[0] == '/';
}

std::string FileImpl::GetRealPath()
{
   char* resolved = realpath(path_.c_str(), nullptr);
   if (resolved == nullptr) {
      throw SystemException();
   }
   std::string text(resolved);
   free(resolved);
   return text;
}

std::string FileImpl::GetBaseName()
{
   size_t slash = path_.find_last_of('/');
   size_t start = slash == std::string::npos ? 0 : slash + 1;
   size_t point = path_.find_last_of('.');
   if (point != std::string::npos && point >= start) {
      return path_.substr(start, point - start);
   }
   return path_.substr(start);
}

std::string FileImpl::GetExtension()
{
   if (IsDirectory()) {
      return std::string();
   }
   size_t slash = path_.find_last_of('/');
   size_t point = path_.find_last_of('.');
   if (point == std::string::npos || (slash != std::string::npos && point < slash)) {
      return std::string();
   }
   return path_.substr(point + 1);
}

void FileImpl::ListEntries(uint64_t maxEntries, std::deque<Ref<File>>& entries,
                           std::shared_ptr<SystemException>& error)
{
   if (maxEntries == 0 || !IsDirectory()) {
      return;
   }
   std::vector<std::string> names;
   if (!ListNames(path_, names)) {
      error = std::make_shared<SystemException>(errno);
      return;
   }
   for (const std::string& name : names) {
      if (name.empty()) {
         continue;
      }
      entries.push_back(Ref<File>(new FileImpl(ChildPath(name))));
      if (--maxEntries == 0) {
         return;
      }
   }
}

bool FileImpl::CreateDirectory(bool withParents)
{
   if (Exists()) {
      return IsDirectory();
   }
   return withParents ? CreateHierarchy(path_) : mkdir(path_.c_str(), 0777) == 0;
}

bool FileImpl::CreatePrivateDirectory()
{
   return mkdir(path_.c_str(), 0700) == 0;
}

bool FileImpl::DeleteEmptyDirectory()
{
   if (!IsDirectory()) {
      throw InvalidArgumentException();
   }
   return rmdir(path_.c_str()) == 0;
}

bool FileImpl::DeleteTree()
{
   if (!IsDirectory()) {
      throw InvalidArgumentException();
   }
   return nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

Ref<File> FileImpl::GetParent()
{
   Ref<File> parent;
   GetSystemFactory()->CreateFile(directory_, parent);
   return parent;
}

void FileImpl::GetChild(const std::string& name, Ref<File>& file)
{
   file = new FileImpl(path_ + "/" + name);
}

Ref<File> FileImpl::DeriveFile(const std::string& newName, const std::string& newExtension)
{
   if (newName.empty() && newExtension.empty()) {
      throw InvalidArgumentException();
   }
   Ref<File> derived;
   GetSystemFactory()->CreateFile(DeriveName(GetRealPath(), newName, newExtension), derived);
   return derived;
}

void FileImpl::CreateTempFile(Ref<File>& file)
{
   std::string pattern = ChildPath(std::string(TEMP_FILE_PREFIX) + "XXXXXX");
   int descriptor = mkstemp(pattern.data());
   if (descriptor < 0) {
      throw SystemException();
   }
   close(descriptor);
   GetSystemFactory()->CreateFile(pattern, file);
}

bool FileImpl::MoveTo(const std::string& newPath)
{
   if (!MovePath(path_, newPath)) {
      return false;
   }
   SetPath(AbsolutePath(newPath));
   return true;
}

Ref<File> FileImpl::MoveToNew(const std::string& newPath)
{
   if (!MovePath(path_, newPath)) {
      return Ref<File>();
   }
   Ref<File> moved;
   GetSystemFactory()->CreateFile(newPath, moved);
   return moved;
}

bool FileImpl::CreateSymLink(const std::string& linkPath, bool replace)
{
   if (symlink(path_.c_str(), linkPath.c_str()) == 0) {
      return true;
   }
   if (errno != EEXIST || !replace) {
      return false;
   }
   unlink(linkPath.c_str());
   return symlink(path_.c_str(), linkPath.c_str()) == 0;
}

int64_t FileImpl::GetCapacity()
{
   struct statvfs info;
   if (statvfs(path_.c_str(), &info) != 0) {
      throw SystemException();
   }
   return static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize);
}

int64_t FileImpl::GetFreeSpace()
{
   struct statvfs info;
   if (statvfs(path_.c_str(), &info) != 0) {
      throw SystemException();
   }
   return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

void FileImpl::Search(const std::vector<std::string>& patterns, uint32_t flags,
                      uint64_t maxResults, std::vector<Ref<File>>& results)
{
   if (!IsDirectory() || patterns.empty()) {
      throw InvalidArgumentException();
   }
   std::vector<boost::regex> expressions;
   boost::regex::flag_type syntax = boost::regex::perl;
   if ((flags & SEARCH_CASE_SENSITIVE) == 0) {
      syntax |= boost::regex::icase;
   }
   for (const std::string& pattern : patterns) {
      if (pattern.empty()) {
         throw InvalidArgumentException();
      }
      expressions.emplace_back(WildcardToRegex(pattern), syntax);
   }
   auto matches = [&expressions](const std::string& name) {
      for (const boost::regex& expression : expressions) {
         if (boost::regex_match(name, expression)) {
            return true;
         }
      }
      return false;
   };
   if (maxResults == 0) {
      return;
   }

   bool walk = (flags & (SEARCH_RECURSIVE | SEARCH_DIRECTORIES_ONLY)) != 0;
   std::shared_ptr<SystemException> firstError;
   std::vector<std::string> stack(1, path_);
   uint64_t remaining = maxResults;
   while (!stack.empty() && remaining > 0) {
      std::string directory = stack.back();
      stack.pop_back();
      std::vector<std::string> names;
      if (!ListNames(directory, names)) {
         if (!firstError) {
            firstError = std::make_shared<SystemException>(errno);
         }
         continue;
      }
      for (const std::string& name : names) {
         if (name.empty()) {
            continue;
         }
         bool endsWithSlash = directory.back() == '/';
         Ref<FileImpl> child(new FileImpl(directory + (endsWithSlash ? "" : "/") + name));
         if (walk) {
            struct stat info;
            bool isDirectory = false;
            if (StatPath(child->path_, info)) {
               isDirectory = S_ISDIR(info.st_mode);
            } else if (errno != ENOENT && errno != EACCES) {
               LogBadSearchPath(child->path_, errno);
            }
            if ((flags & SEARCH_RECURSIVE) != 0 && isDirectory) {
               stack.push_back(child->path_);
            }
            if ((flags & SEARCH_DIRECTORIES_ONLY) != 0 && !isDirectory) {
               continue;
            }
         }
         if (matches(name)) {
            results.push_back(child);
            if (--remaining == 0) {
               break;
            }
         }
      }
      if (!walk) {
         break;
      }
   }
   if (firstError && results.empty()) {
      throw *firstError;
   }
   if ((flags & SEARCH_DIRECTORIES_FIRST) != 0) {
      std::vector<Ref<File>> directories;
      std::vector<Ref<File>> others;
      for (const Ref<File>& result : results) {
         if (result->IsDirectory()) {
            directories.push_back(result);
         } else if (result->Exists()) {
            others.push_back(result);
         }
      }
      directories.insert(directories.end(), others.begin(), others.end());
      results.swap(directories);
   }
}

} // namespace System
} // namespace Lattix

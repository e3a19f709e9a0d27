/*
 * Keeps three process-wide directory strings behind one mutex and builds paths by appending a name
 * to one of them. Every setter goes through Store, which normalizes the trailing slash, and every
 * getter through Read, which returns a copy made under the lock.
 */
#include "common/InstallPaths.h"

#include <mutex>

namespace {

struct Directories {
   std::mutex lock;
   std::string installRoot;
   std::string configRoot = "/etc/quandrel/";
   std::string defaultInstallRoot = "/opt/quandrel/ovo/ovo/";
};

Directories& GetDirectories()
{
   // Created on first use and not deleted, so the paths can still be read while other static
   // objects are destroyed at exit.
   static Directories* directories = new Directories;
   return *directories;
}

std::string WithSlash(const std::string& directory)
{
   // The empty test must come first, because back() is undefined on an empty string. An empty root
   // stays empty, so the name x gives x and not /x.
   if (directory.empty() || directory.back() == '/') {
      return directory;
   }
   return directory + "/";
}

void Store(std::string Directories::*field, const std::string& directory)
{
   Directories& directories = GetDirectories();
   std::lock_guard<std::mutex> guard(directories.lock);
   directories.*field = WithSlash(directory);
}

std::string Read(std::string Directories::*field)
{
   Directories& directories = GetDirectories();
   std::lock_guard<std::mutex> guard(directories.lock);
   return directories.*field;
}

} // namespace

void SetInstallRoot(const std::string& directory)
{
   Store(&Directories::installRoot, directory);
}

std::string GetInstallPath(const std::string& name)
{
   // With /opt/a set, the stored root is /opt/a/ and the name bin gives /opt/a/bin.
   return Read(&Directories::installRoot) + name;
}

std::string GetConfigPath(const std::string& name)
{
   return Read(&Directories::configRoot) + name;
}

std::string GetDefaultInstallRoot()
{
   return Read(&Directories::defaultInstallRoot);
}

void SetConfigRoot(const std::string& directory)
{
   Store(&Directories::configRoot, directory);
}

void SetDefaultInstallRoot(const std::string& directory)
{
   Store(&Directories::defaultInstallRoot, directory);
}

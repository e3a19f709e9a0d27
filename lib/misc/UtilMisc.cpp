#include "lib/misc/UtilMisc.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "lib/file/File.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/Posix.h"
#include "lib/string/Str.h"
#include "lib/user/Util.h"

namespace {

constexpr size_t kMaxChunks = 100;

// Directory (trailing '/' removed) and base name, as the file utilities split a path.
void SplitPath(const std::string& path, std::string& directory, std::string& base)
{
   char* directoryPart = nullptr;
   char* basePart = nullptr;
   File_GetPathName(path.c_str(), &directoryPart, &basePart);
   directory = directoryPart;
   base = basePart;
   free(directoryPart);
   free(basePart);
}

// A path in the root directory splits into an empty directory; joining must keep it absolute.
std::string Join(const std::string& path, const std::string& directory, const std::string& name)
{
   if (!directory.empty() && directory != ".") {
      return directory + "/" + name;
   }
   if (directory.empty() && !path.empty() && path[0] == '/') {
      return "/" + name;
   }
   return name;
}

char* Copy(const std::string& text)
{
   return Util_MustStrdup(text.c_str(), -1, __FILE__, __LINE__);
}

bool IsNameCharacter(char character)
{
   return isalnum(static_cast<unsigned char>(character)) || character == '_';
}

// "$NAME", "~user..." (first only, up to '/') or plain text up to the next '$'.
bool SplitChunks(const char* fileName, std::vector<std::string>& chunks)
{
   const char* cursor = fileName;
   while (*cursor != '\0') {
      if (chunks.size() == kMaxChunks) {
         return false;
      }
      const char* start = cursor;
      if (*cursor == '$') {
         cursor++;
         while (IsNameCharacter(*cursor)) {
            cursor++;
         }
      } else if (*cursor == '~' && chunks.empty()) {
         cursor = strchrnul(cursor, '/');
      } else {
         cursor = strchrnul(cursor, '$');
      }
      chunks.emplace_back(start, static_cast<size_t>(cursor - start));
   }
   return true;
}

bool HomeOfUser(const char* user, std::string& home)
{
   struct passwd entry;
   struct passwd* found = nullptr;
   char buffer[16384];
   if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
      LogFacility_Log("Could not get passwd for user '%s'.\n", user);
      return false;
   }
   if (found->pw_dir == nullptr) {
      LogFacility_Log("Could not get home directory for user.\n");
      return false;
   }
   home = found->pw_dir;
   return true;
}

void ExpandTilde(std::string& chunk)
{
   if (chunk == "~") {
      const char* home = Posix_Getenv("HOME");
      if (home == nullptr) {
         LogFacility_Log("Could not expand environment variable HOME.\n");
         return;
      }
      chunk = home;
      return;
   }
   std::string home;
   if (HomeOfUser(chunk.c_str() + 1, home)) {
      chunk = home;
   }
}

std::string RealUserName()
{
   struct passwd entry;
   struct passwd* found = nullptr;
   char buffer[16384];
   if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
       found->pw_name == nullptr) {
      return "unknown";
   }
   return found->pw_name;
}

void ExpandVariable(std::string& chunk, const char* fileName)
{
   std::string name = chunk.substr(1);
   if (name.empty()) {
      return;
   }
   const char* value = Posix_Getenv(name.c_str());
   if (value != nullptr) {
      chunk = value;
   } else if (strcasecmp(name.c_str(), "PID") == 0) {
      chunk = std::to_string(getpid());
   } else if (strcasecmp(name.c_str(), "USER") == 0) {
      chunk = RealUserName();
   } else {
      LogFacility_Log("Environment variable '%s' not defined in '%s'.\n", name.c_str(),
                      fileName);
      chunk.clear();
   }
}

} // namespace

bool Util_IsAbsolutePath(const char* path)
{
   return path != nullptr && path[0] == '/';
}

char* Util_GetCanonicalPath(const char* path)
{
   if (path == nullptr) {
      return nullptr;
   }
   return Posix_RealPath(path);
}

char* Util_DerivePath(const char* path, const char* name, const char* extension)
{
   if (path == nullptr || (name == nullptr && extension == nullptr)) {
      LogFacility_Warning("invalid use of function\n");
      return nullptr;
   }
   std::string directory;
   std::string base;
   SplitPath(path, directory, base);

   std::string result;
   if (name != nullptr) {
      result = Util_IsAbsolutePath(name) ? std::string(name) : Join(path, directory, name);
   } else {
      result = Join(path, directory, base.substr(0, base.rfind('.')));
   }
   if (extension != nullptr) {
      result += ".";
      result += extension;
   }
   return Copy(result);
}

char* Util_ExpandString(const char* fileName)
{
   ASSERT(fileName != nullptr);
   if (fileName[0] != '~' && strchr(fileName, '$') == nullptr) {
      return Util_MustStrdup(fileName, -1, __FILE__, __LINE__);
   }
   std::vector<std::string> chunks;
   if (!SplitChunks(fileName, chunks)) {
      LogFacility_Log("%s: Filename \"%s\" has too many chunks.\n", __func__, fileName);
      return nullptr;
   }
   std::string result;
   for (size_t index = 0; index < chunks.size(); index++) {
      std::string& chunk = chunks[index];
      if (index == 0 && chunk[0] == '~') {
         ExpandTilde(chunk);
      } else if (chunk[0] == '$') {
         ExpandVariable(chunk, fileName);
      }
      result += chunk;
   }
   char* expanded = strdup(result.c_str());
   if (expanded == nullptr) {
      LogFacility_Log("%s: Cannot allocate memory for the expansion of \"%s\".\n", __func__,
                      fileName);
   }
   return expanded;
}

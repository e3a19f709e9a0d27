#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include <boost/regex.hpp>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/system/FileRoller.h"

namespace Lattix {
namespace System {

class FileRollerImpl : public FileRoller, public LockableObjectImpl {
public:
   using Job = std::function<void()>;

   // Where the work around a roll goes. The default uses the background mode
   // on threads enlisted in the thread pool and runs its jobs, one at a time,
   // on the process's one background loop.
   struct Background {
      std::function<bool()> useBackground;
      std::function<void(const Job&)> post;
   };
   static Background DefaultBackground();

   // Performs the start-up scan; InvalidArgumentException for a bad maximum,
   // a directory that is not one, or a piece with regex meta characters.
   FileRollerImpl(const std::string& directory, const std::string& baseName,
                  const std::string& separator, const std::string& extension,
                  const std::string& modeText, int32_t maxFiles, int32_t compressionLevel,
                  int32_t flags, Background background = DefaultBackground());

   void RollToDescriptor(int32_t& outDescriptor) override;
   void Roll(Ref<Writer>& out) override;

   std::string GetFilePath(int32_t number) const;
   const std::string& GetLinkPath() const { return linkPath_; }

protected:
   ~FileRollerImpl() override = default;

private:
   using KnownFile = std::pair<std::string, int32_t>;

   // The number of a matching file name; false for any other name.
   bool MatchName(const std::string& name, int32_t& number, bool& compressed) const;
   // Calls visit(path, number, compressed) for every matching regular file.
   void ListMatchingFiles(
      const std::function<void(const std::string&, int32_t, bool)>& visit) const;
   bool IsToDelete(int32_t number, int32_t newest) const;
   int32_t BeginRoll();
   void CleanUpSynchronously();
   void CleanUpInBackground(int32_t number, int32_t left);
   void CompressLeftFile(int32_t number);
   bool UpdateLink(int32_t number);

   const std::string directory_;
   const std::string baseName_;
   const std::string separator_;
   const std::string extension_;
   const int32_t maxFiles_;
   const int32_t compressionLevel_;
   const int32_t flags_;
   int32_t currentIndex_ = 0;
   std::atomic<int32_t> nextIndex_{0};
   const std::string linkPath_;
   boost::regex namePattern_;
   const std::string modeText_;
   std::list<KnownFile> knownFiles_;
   const Background background_;
};

} // namespace System
} // namespace Lattix

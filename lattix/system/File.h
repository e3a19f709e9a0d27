#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"

namespace Lattix {

class SystemException;

namespace System {

// A path object: questions about one path, its relatives, and changes to it.
class File : public virtual Object {
public:
   // Search flags.
   static constexpr uint32_t SEARCH_RECURSIVE = 2;
   static constexpr uint32_t SEARCH_CASE_SENSITIVE = 4;
   static constexpr uint32_t SEARCH_DIRECTORIES_FIRST = 8;
   static constexpr uint32_t SEARCH_DIRECTORIES_ONLY = 16;

   virtual bool Exists() = 0;
   virtual bool IsDirectory() = 0;
   virtual bool IsSymLink() = 0;
   virtual int64_t GetSize() = 0;
   virtual DateTime GetModificationTime() = 0;
   virtual std::string GetOwner() = 0;
   virtual bool Delete() = 0;
   virtual std::string GetPath() = 0;
   virtual bool IsAbsolute() = 0;
   virtual std::string GetRealPath() = 0;
   virtual std::string GetName() = 0;
   virtual std::string GetBaseName() = 0;
   virtual std::string GetExtension() = 0;
   virtual void ListEntries(uint64_t maxEntries, std::deque<Ref<File>>& entries,
                            std::shared_ptr<SystemException>& error) = 0;
   virtual bool CreateDirectory(bool withParents) = 0;
   virtual bool CreatePrivateDirectory() = 0;
   virtual bool DeleteEmptyDirectory() = 0;
   virtual bool DeleteTree() = 0;
   virtual std::string GetDirectory() = 0;
   virtual Ref<File> GetParent() = 0;
   virtual void GetChild(const std::string& name, Ref<File>& file) = 0;
   // An empty argument counts as absent; with neither, InvalidArgumentException.
   virtual Ref<File> DeriveFile(const std::string& newName, const std::string& newExtension) = 0;
   virtual void CreateTempFile(Ref<File>& file) = 0;
   virtual bool MoveTo(const std::string& newPath) = 0;
   virtual Ref<File> MoveToNew(const std::string& newPath) = 0;
   virtual bool CreateSymLink(const std::string& linkPath, bool replace) = 0;
   virtual int64_t GetCapacity() = 0;
   virtual int64_t GetFreeSpace() = 0;
   virtual void Search(const std::vector<std::string>& patterns, uint32_t flags,
                       uint64_t maxResults, std::vector<Ref<File>>& results) = 0;
};

} // namespace System
} // namespace Lattix

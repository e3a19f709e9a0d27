#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/system/File.h"

namespace Lattix {
namespace System {

class FileImpl : public File, public ObjectImpl {
public:
   // A relative path is taken from the current directory when that can be read.
   explicit FileImpl(const std::string& path);

   bool Exists() override;
   bool IsDirectory() override;
   bool IsSymLink() override;
   int64_t GetSize() override;
   DateTime GetModificationTime() override;
   std::string GetOwner() override;
   bool Delete() override;
   std::string GetPath() override { return path_; }
   bool IsAbsolute() override;
   std::string GetRealPath() override;
   std::string GetName() override { return name_; }
   std::string GetBaseName() override;
   std::string GetExtension() override;
   void ListEntries(uint64_t maxEntries, std::deque<Ref<File>>& entries,
                    std::shared_ptr<SystemException>& error) override;
   bool CreateDirectory(bool withParents) override;
   bool CreatePrivateDirectory() override;
   bool DeleteEmptyDirectory() override;
   bool DeleteTree() override;
   std::string GetDirectory() override { return directory_; }
   Ref<File> GetParent() override;
   void GetChild(const std::string& name, Ref<File>& file) override;
   Ref<File> DeriveFile(const std::string& newName, const std::string& newExtension) override;
   void CreateTempFile(Ref<File>& file) override;
   bool MoveTo(const std::string& newPath) override;
   Ref<File> MoveToNew(const std::string& newPath) override;
   bool CreateSymLink(const std::string& linkPath, bool replace) override;
   int64_t GetCapacity() override;
   int64_t GetFreeSpace() override;
   void Search(const std::vector<std::string>& patterns, uint32_t flags, uint64_t maxResults,
               std::vector<Ref<File>>& results) override;

protected:
   ~FileImpl() override = default;

private:
   void SetPath(const std::string& path);
   std::string ChildPath(const std::string& name) const;

   std::string path_;
   std::string directory_;
   std::string name_;
   std::string givenPath_;
};

} // namespace System
} // namespace Lattix

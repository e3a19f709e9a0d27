#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/ConfigBackend.h"

namespace Lattix {
namespace Service {

// A configuration file. Writes go to the file name + ".tmp", which replaces
// the file at Commit. With the gzip flag the file is the path + ".gz"; an
// uncompressed file at the path is still read and is removed at the first save.
class FileConfigBackend : public ConfigBackend, public Lattix::ObjectImpl {
public:
   FileConfigBackend(const std::string& path, int32_t bufferSize, uint32_t flags);

   void OpenReader(Lattix::Ref<Lattix::Reader>& reader) override;
   void OpenWriter(Lattix::Ref<Lattix::Writer>& writer) override;
   void Commit() override;
   void Close() override;

   const std::string& GetFileName() const { return fileName_; }

protected:
   ~FileConfigBackend() override = default;

private:
   bool IsGzip() const;
   void CheckIdle() const;

   std::string path_;
   std::string fileName_;
   std::string temporaryName_;
   Lattix::Ref<Lattix::Reader> reader_;
   Lattix::Ref<Lattix::Writer> writer_;
   uint32_t flags_;
   bool readUncompressed_ = false;
   int32_t bufferSize_;
};

} // namespace Service
} // namespace Lattix

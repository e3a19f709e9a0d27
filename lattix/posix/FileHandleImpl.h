#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/system/FileHandle.h"

namespace Lattix {
namespace System {

class FileHandleImpl : public ObjectImpl, public FileHandle {
public:
   explicit FileHandleImpl(const std::string& path) : path_(path) {}

   void Open(int32_t action, int32_t access) override;
   // True when closing failed.
   bool Close() override;
   bool IsOpen() override { return descriptor_ >= 0; }
   uint64_t Read(void* buffer, uint64_t size) override;
   uint64_t Write(const void* buffer, uint64_t size) override;
   bool Sync() override;
   int64_t Seek(int64_t offset, int32_t origin) override;
   int64_t GetSize() override;
   bool Truncate(uint64_t size) override;

protected:
   // An open descriptor is not closed: callers close first.
   ~FileHandleImpl() override = default;

private:
   int descriptor_ = -1;
   std::string path_;
};

} // namespace System
} // namespace Lattix

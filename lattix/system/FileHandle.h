#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// An open file. Access and open action use the FileIO numbering.
class FileHandle : public virtual Object {
public:
   static constexpr int32_t ACCESS_READ = 1;
   static constexpr int32_t ACCESS_WRITE = 2;

   static constexpr int32_t OPEN = 0;              // an existing file
   static constexpr int32_t OPEN_EMPTY = 1;        // an existing file, emptied
   static constexpr int32_t OPEN_CREATE = 2;       // created when missing
   static constexpr int32_t OPEN_CREATE_SAFE = 3;  // a new file; fails when it exists
   static constexpr int32_t OPEN_CREATE_EMPTY = 4; // created or emptied

   static constexpr int32_t SEEK_FROM_START = 0;
   static constexpr int32_t SEEK_FROM_CURRENT = 1;
   static constexpr int32_t SEEK_FROM_END = 2;

   virtual void Open(int32_t action, int32_t access) = 0;
   virtual bool Close() = 0;
   virtual bool IsOpen() = 0;
   virtual uint64_t Read(void* buffer, uint64_t size) = 0;
   virtual uint64_t Write(const void* buffer, uint64_t size) = 0;
   virtual bool Sync() = 0;
   virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
   virtual int64_t GetSize() = 0;
   virtual bool Truncate(uint64_t size) = 0;
};

} // namespace System
} // namespace Lattix

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/common/OvoConfigStore.h"

// The store and record handles of one operation, each released when its
// holder goes; a release the library refuses is a broken invariant.
namespace OvoConfigStoreHandles {

[[noreturn]] void BrokenInvariant(int line);

class StoreHandle {
public:
   explicit StoreHandle(const OvoConfigStore::Library& library) : library_(library) {}
   ~StoreHandle() { Release(); }
   StoreHandle(const StoreHandle&) = delete;
   StoreHandle& operator=(const StoreHandle&) = delete;

   // The library's status; a library without the entry point fails with -1.
   int32_t Open();
   void* Get() const { return store_; }
   void Release();

private:
   const OvoConfigStore::Library& library_;
   void* store_ = nullptr;
};

class ObjectHandle {
public:
   explicit ObjectHandle(const OvoConfigStore::Library& library, void* object = nullptr)
      : library_(library), object_(object)
   {
   }
   ~ObjectHandle() { Release(); }
   ObjectHandle(const ObjectHandle&) = delete;
   ObjectHandle& operator=(const ObjectHandle&) = delete;

   void* Get() const { return object_; }
   void** Out() { return &object_; }
   // Hands the object over; the holder no longer releases it.
   void* Take();
   void Release();

private:
   const OvoConfigStore::Library& library_;
   void* object_ = nullptr;
};

// A new empty record object (key, "cluster", "ha", 0) for a write, the store
// left open for it.
enum class CreateResult { Created, NoStore, NoObject };
CreateResult CreateRecordObject(const OvoConfigStore::Library& library, const std::string& key, StoreHandle& store,
                                ObjectHandle& object);

// A signed decimal number and nothing else.
bool ParseDecimal(const std::string& text, int64_t& value);

extern const char* const kGroup;
extern const char* const kComponent;
extern const char* const kSource;
constexpr int32_t kNumber = 0;

// The options the store manages, by option name.
constexpr size_t kStoreManagedOptionCount = 14;
extern const char* const kStoreManagedOptions[kStoreManagedOptionCount];

} // namespace OvoConfigStoreHandles

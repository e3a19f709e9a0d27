// A stand-in for the host configuration store's client library: records kept
// as files in a directory ($OVO_FAKE_STORE_DIR or FakeStore_SetDirectory),
// every handle tracked, every call listed in "calls", and a failure injected
// into an entry point by a file "fail-<entry point>" holding "<status> [name]"
// (name: the key or field the failure applies to; none: every call). An
// injected status is answered without any output, 0 included; one in
// "fail-filled-<entry point>" comes with a field read's output all the same.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/agent/common/fakestore/FakeStoreRecords.h"

#define FAKE_STORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kNoValue = 7;
constexpr int32_t kBadHandle = 22;
constexpr int32_t kWrongType = 23;

struct Object {
   std::string key;
   std::string group;
   std::string component;
   int32_t number = 0;
   FakeStore::Record fields;
   bool live = true;
};

struct Store {
   bool live = true;
};

struct State {
   std::mutex mutex;
   std::string directory;
   // Released handles stay allocated, so a second release or a late use is
   // seen rather than meeting a new handle at the same address.
   std::vector<std::unique_ptr<Object>> objects;
   std::vector<std::unique_ptr<Store>> stores;
   int32_t badHandles = 0;
};

std::atomic<bool> stateMade{false};

State& GetState()
{
   static State* state = [] {
      stateMade.store(true);
      return new State;
   }();
   return *state;
}

std::string Directory(State& state)
{
   if (!state.directory.empty()) {
      return state.directory;
   }
   const char* directory = getenv("OVO_FAKE_STORE_DIR");
   return directory != nullptr ? directory : ".";
}

void Note(State& state, const std::string& line)
{
   std::ofstream out(Directory(state) + "/calls", std::ios::app);
   out << line << '\n';
}

// The injected status for this call, if any.
bool Injected(State& state, const char* entryPoint, const std::string& name, int32_t& status,
              const char* prefix = "/fail-")
{
   std::ifstream in(Directory(state) + prefix + entryPoint);
   if (!in) {
      return false;
   }
   int32_t injected = 0;
   std::string match;
   in >> injected >> match;
   if (!match.empty() && match != name) {
      return false;
   }
   status = injected;
   return true;
}

Object* LiveObject(State& state, void* handle)
{
   for (const auto& object : state.objects) {
      if (object.get() == handle && object->live) {
         return object.get();
      }
   }
   ++state.badHandles;
   return nullptr;
}

Store* LiveStore(State& state, void* handle)
{
   for (const auto& store : state.stores) {
      if (store.get() == handle && store->live) {
         return store.get();
      }
   }
   ++state.badHandles;
   return nullptr;
}

Object* NewObject(State& state, const char* key, const char* group, const char* component, int32_t number)
{
   state.objects.push_back(std::make_unique<Object>());
   Object* object = state.objects.back().get();
   object->key = key;
   object->group = group;
   object->component = component;
   object->number = number;
   return object;
}

std::string PathOf(State& state, const Object& object, bool defaults)
{
   return FakeStore::RecordPath(Directory(state), object.key, defaults, object.group, object.component,
                                object.number);
}

// Merges the object's fields into the record's user value.
int32_t Write(const char* entryPoint, void* storeHandle, void* objectHandle, const char* source)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   Object* object = LiveObject(state, objectHandle);
   Note(state, std::string(entryPoint) + " " + (object != nullptr ? object->key : "?") + " " + source);
   int32_t status = 0;
   if (object != nullptr && Injected(state, entryPoint, object->key, status)) {
      return status;
   }
   if (LiveStore(state, storeHandle) == nullptr || object == nullptr) {
      return kBadHandle;
   }
   FakeStore::Record record;
   FakeStore::ReadRecord(PathOf(state, *object, false), record);
   for (const auto& field : object->fields) {
      record[field.first] = field.second;
   }
   FakeStore::WriteRecord(PathOf(state, *object, false), record);
   return 0;
}

int32_t Read(const char* entryPoint, bool defaults, void* storeHandle, const char* key, const char* group,
             const char* component, int32_t number, void** out)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   Note(state, std::string(entryPoint) + " " + key);
   int32_t status = 0;
   if (Injected(state, entryPoint, key, status)) {
      return status;
   }
   if (LiveStore(state, storeHandle) == nullptr) {
      return kBadHandle;
   }
   FakeStore::Record record;
   if (!FakeStore::ReadRecord(FakeStore::RecordPath(Directory(state), key, defaults, group, component, number),
                              record)) {
      return kNoValue;
   }
   Object* object = NewObject(state, key, group, component, number);
   object->fields = record;
   *out = object;
   return 0;
}

// The field of a live object, or the status that says why there is none.
int32_t FindField(State& state, const char* entryPoint, void* handle, const char* field, char type,
                  FakeStore::Field*& found)
{
   found = nullptr;
   int32_t status = 0;
   if (Injected(state, entryPoint, field, status)) {
      return status;
   }
   Object* object = LiveObject(state, handle);
   if (object == nullptr) {
      return kBadHandle;
   }
   auto at = object->fields.find(field);
   if (at == object->fields.end()) {
      return kNoValue;
   }
   if (at->second.type != type) {
      return kWrongType;
   }
   found = &at->second;
   // A status the library gives with its output filled in all the same.
   Injected(state, entryPoint, field, status, "/fail-filled-");
   return status;
}

int32_t SetField(const char* entryPoint, void* handle, const char* field, const FakeStore::Field& value)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   int32_t status = 0;
   if (Injected(state, entryPoint, field, status)) {
      return status;
   }
   Object* object = LiveObject(state, handle);
   if (object == nullptr) {
      return kBadHandle;
   }
   object->fields[field] = value;
   return 0;
}

} // namespace

FAKE_STORE_EXPORT int32_t CreateObject(const char* key, const char* group, const char* component, int32_t number,
                                       const char* json, void** out)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   Note(state, std::string("CreateObject ") + key + " " + json);
   int32_t status = 0;
   if (Injected(state, "CreateObject", key, status)) {
      return status;
   }
   *out = NewObject(state, key, group, component, number);
   return 0;
}

FAKE_STORE_EXPORT int32_t DestroyConfigStoreObject(void* handle)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   int32_t status = 0;
   if (Injected(state, "DestroyConfigStoreObject", "", status)) {
      return status;
   }
   Object* object = LiveObject(state, handle);
   if (object == nullptr) {
      return kBadHandle;
   }
   // A value read from the object and not copied reads as garbage from here on.
   for (auto& field : object->fields) {
      field.second.bytes.assign(field.second.bytes.size(), '\xdd');
      field.second.number = -0x2222;
   }
   object->live = false;
   return 0;
}

#ifndef FAKE_STORE_WITHOUT_GET_VALUE_BOOL
FAKE_STORE_EXPORT int32_t GetValueBool(void* handle, const char* field, bool* value)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   FakeStore::Field* found = nullptr;
   int32_t status = FindField(state, "GetValueBool", handle, field, 'L', found);
   if (found != nullptr) {
      *value = found->number != 0;
   }
   return status;
}
#endif

FAKE_STORE_EXPORT int32_t GetValueStr(void* handle, const char* field, const char** text)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   FakeStore::Field* found = nullptr;
   int32_t status = FindField(state, "GetValueStr", handle, field, 'S', found);
   if (found != nullptr) {
      *text = found->bytes.c_str();
   }
   return status;
}

FAKE_STORE_EXPORT int32_t SetValueStr(void* handle, const char* field, const char* text)
{
   return SetField("SetValueStr", handle, field, FakeStore::Text(text));
}

FAKE_STORE_EXPORT int32_t GetValueLong(void* handle, const char* field, int64_t* value)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   FakeStore::Field* found = nullptr;
   int32_t status = FindField(state, "GetValueLong", handle, field, 'L', found);
   if (found != nullptr) {
      *value = found->number;
   }
   return status;
}

FAKE_STORE_EXPORT int32_t SetValueLong(void* handle, const char* field, int64_t value)
{
   return SetField("SetValueLong", handle, field, FakeStore::Long(value));
}

FAKE_STORE_EXPORT int32_t GetValueBinary(void* handle, const char* field, const void** data, uint32_t* length)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   FakeStore::Field* found = nullptr;
   int32_t status = FindField(state, "GetValueBinary", handle, field, 'B', found);
   if (found != nullptr) {
      *data = found->bytes.data();
      *length = static_cast<uint32_t>(found->bytes.size());
   }
   return status;
}

FAKE_STORE_EXPORT int32_t SetValueBinary(void* handle, const char* field, const void* data, uint32_t length)
{
   return SetField("SetValueBinary", handle, field,
                   FakeStore::Binary(std::string(static_cast<const char*>(data), length)));
}

FAKE_STORE_EXPORT int32_t GetStore(void* /*options*/, void** out)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   int32_t status = 0;
   if (Injected(state, "GetStore", "", status)) {
      return status;
   }
   state.stores.push_back(std::make_unique<Store>());
   *out = state.stores.back().get();
   return 0;
}

FAKE_STORE_EXPORT int32_t DestroyStore(void* handle)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   int32_t status = 0;
   if (Injected(state, "DestroyStore", "", status)) {
      return status;
   }
   Store* store = LiveStore(state, handle);
   if (store == nullptr) {
      return kBadHandle;
   }
   store->live = false;
   return 0;
}

FAKE_STORE_EXPORT int32_t Update(void* store, void* object, const char* source)
{
   return Write("Update", store, object, source);
}

#ifndef FAKE_STORE_WITHOUT_SET_USER_DATA
FAKE_STORE_EXPORT int32_t SetUserData(void* store, void* object, const char* source)
{
   return Write("SetUserData", store, object, source);
}
#endif

FAKE_STORE_EXPORT int32_t Get(void* store, const char* key, const char* group, const char* component,
                              int32_t number, void** out)
{
   return Read("Get", false, store, key, group, component, number, out);
}

FAKE_STORE_EXPORT int32_t GetDefaultConfig(void* store, const char* key, const char* group, const char* component,
                                           int32_t number, void** out)
{
   return Read("GetDefaultConfig", true, store, key, group, component, number, out);
}

FAKE_STORE_EXPORT int32_t SetBootStatus(const char* key, const char* /*group*/, const char* /*component*/,
                                        int32_t /*number*/, int32_t flag)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   Note(state, std::string("SetBootStatus ") + key + " " + std::to_string(flag));
   int32_t status = 0;
   Injected(state, "SetBootStatus", key, status);
   return status;
}

namespace {

int32_t CountLive(State& state)
{
   int32_t live = 0;
   for (const auto& object : state.objects) {
      live += object->live ? 1 : 0;
   }
   for (const auto& store : state.stores) {
      live += store->live ? 1 : 0;
   }
   return live;
}

// A process the tests cannot reach (a child program) leaves its account in "calls".
__attribute__((destructor)) void NoteUnload()
{
   // A library that was never called has nothing to tell, and made now its
   // state would outlive the unloaded library unreachable.
   if (!stateMade.load()) {
      return;
   }
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   if (state.directory.empty() && getenv("OVO_FAKE_STORE_DIR") == nullptr) {
      return;
   }
   Note(state, "unloaded live=" + std::to_string(CountLive(state)) + " bad=" + std::to_string(state.badHandles));
}

} // namespace

// ---- the tests' controls ----

FAKE_STORE_EXPORT void FakeStore_SetDirectory(const char* directory)
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   state.directory = directory;
}

// Handles handed out and not yet released.
FAKE_STORE_EXPORT int32_t FakeStore_LiveHandles()
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   return CountLive(state);
}

// Releases or uses of a handle that was already released or never handed out.
FAKE_STORE_EXPORT int32_t FakeStore_BadHandles()
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   return state.badHandles;
}

// Forgets every handle and count.
FAKE_STORE_EXPORT void FakeStore_Reset()
{
   State& state = GetState();
   std::lock_guard<std::mutex> hold(state.mutex);
   for (const auto& object : state.objects) {
      object->live = false;
   }
   for (const auto& store : state.stores) {
      store->live = false;
   }
   state.badHandles = 0;
}

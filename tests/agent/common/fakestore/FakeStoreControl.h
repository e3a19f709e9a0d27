#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/agent/common/fakestore/FakeStoreRecords.h"
#include "tests/support/TempDir.h"

namespace FakeStore {

// One build of the fake store library, opened for the tests' controls: it
// keeps its records, its call list ("calls") and its injected failures
// ("fail-<entry point>") in the directory.
class Control {
public:
   Control(const std::string& libraryPath, const std::string& directory)
      : handle_(dlopen(libraryPath.c_str(), RTLD_NOW)), directory_(directory)
   {
      if (handle_ == nullptr) {
         throw std::runtime_error(std::string("cannot open the fake store: ") + dlerror());
      }
      Function<void (*)(const char*)>("FakeStore_SetDirectory")(directory.c_str());
      Function<void (*)()>("FakeStore_Reset")();
   }
   ~Control() { dlclose(handle_); }
   Control(const Control&) = delete;
   Control& operator=(const Control&) = delete;

   int32_t LiveHandles() { return Function<int32_t (*)()>("FakeStore_LiveHandles")(); }
   int32_t BadHandles() { return Function<int32_t (*)()>("FakeStore_BadHandles")(); }
   void Reset() { Function<void (*)()>("FakeStore_Reset")(); }

   // Every call of entryPoint (only those naming the key or field, when given)
   // answers status without output.
   void Fail(const std::string& entryPoint, int32_t status, const std::string& name = "") const
   {
      OvoTest::TempDir::WriteFile(directory_ + "/fail-" + entryPoint, std::to_string(status) + " " + name);
   }
   // A field read of entryPoint fills in its output and answers status.
   void FailFilled(const std::string& entryPoint, int32_t status, const std::string& name = "") const
   {
      OvoTest::TempDir::WriteFile(directory_ + "/fail-filled-" + entryPoint, std::to_string(status) + " " + name);
   }
   void Heal(const std::string& entryPoint) const
   {
      std::remove((directory_ + "/fail-" + entryPoint).c_str());
      std::remove((directory_ + "/fail-filled-" + entryPoint).c_str());
   }

   void WriteUser(const std::string& key, const Record& record) const
   {
      WriteRecord(RecordPath(directory_, key, false), record);
   }
   void WriteDefault(const std::string& key, const Record& record) const
   {
      WriteRecord(RecordPath(directory_, key, true), record);
   }
   // False when the record has no user value.
   bool ReadUser(const std::string& key, Record& record) const
   {
      return ReadRecord(RecordPath(directory_, key, false), record);
   }
   std::string Calls() const { return OvoTest::TempDir::Read(directory_ + "/calls"); }
   void ClearCalls() const { std::remove((directory_ + "/calls").c_str()); }

   template <class Signature>
   Signature Function(const char* name)
   {
      void* symbol = dlsym(handle_, name);
      if (symbol == nullptr) {
         throw std::runtime_error(std::string("no ") + name + " in the fake store");
      }
      return reinterpret_cast<Signature>(symbol);
   }

private:
   void* handle_;
   std::string directory_;
};

} // namespace FakeStore

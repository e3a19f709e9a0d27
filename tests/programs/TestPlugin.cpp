// A plug-in library for the application's plug-in tests. It uses nothing of
// the framework beyond its headers, so any program can load it:
//   SamplePluginEntry  offers a plug-in named "sample"
//   LattixPluginEntry  offers a plug-in named "fallback"
//   EmptyPluginEntry   offers none
// Init and Start write "init NAME" and "start NAME" to standard error.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lattix/main/Plugin.h"
#include "lattix/main/Ref.h"

namespace {

class TestPlugin final : public Lattix::Service::Plugin {
public:
   explicit TestPlugin(const char* name) : name_(name) {}

   void IncRef() override { ++count_; }
   void DecRef() override
   {
      if (--count_ == 0) {
         delete this;
      }
   }
   std::string ToString() const override { return "TestPlugin " + name_; }
   int32_t GetRefCount() const override { return count_; }

   std::string GetName() override { return name_; }
   void Init() override { fprintf(stderr, "init %s\n", name_.c_str()); }
   void Start() override { fprintf(stderr, "start %s\n", name_.c_str()); }
   bool Stop(int64_t) override { return true; }

private:
   std::string name_;
   std::atomic<int32_t> count_{0};
};

} // namespace

extern "C" {
__attribute__((visibility("default"))) void SamplePluginEntry(void*, void*,
                                                              Lattix::Ref<Lattix::Service::Plugin>& out)
{
   out = new TestPlugin("sample");
}

__attribute__((visibility("default"))) void LattixPluginEntry(void*, void*,
                                                              Lattix::Ref<Lattix::Service::Plugin>& out)
{
   out = new TestPlugin("fallback");
}

__attribute__((visibility("default"))) void EmptyPluginEntry(void*, void*,
                                                             Lattix::Ref<Lattix::Service::Plugin>& out)
{
   out = nullptr;
}
}

// Feeds arbitrary bytes to the SOAP reader of stored objects over the test
// schema packages, and writes what it reads back out and reads it again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

// An initialised application without configuration whose scheduled work
// (the reference reaper) never runs.
class InertApp : public Plexo::AppAccess {
public:
   bool IsAppInitialized() override { return true; }
   void GetConfig(Lattix::Ref<Lattix::Service::Config>& out) override { out = nullptr; }
   void SetStaticInitHook(std::function<void()>) override {}
   void ScheduleOnce(int64_t, std::function<void()>) override {}
};

void StartTypeSystem()
{
   static bool started = [] {
      static InertApp app;
      Plexo::Schema::RegisterPandlPackage();
      Plexo::Schema::RegisterPlexotestPackage();
      Plexo::InitTypeSystem();
      Plexo::SetAppAccess(&app);
      if (!Plexo::IsMoRefTableInitialised()) {
         Plexo::InitMoRefTable(false);
      }
      return true;
   }();
   (void)started;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"Plexo::DeserializeFromXmlString"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   StartTypeSystem();
   std::string text(reinterpret_cast<const char*>(data), size);
   try {
      Lattix::Ref<Plexo::Any> value;
      Plexo::DeserializeFromXmlString(text, value, nullptr, nullptr, nullptr);
      if (value) {
         Plexo::Version* version = Plexo::Version::FindByNamespaceAndId("plexotest", "2.0");
         std::string written = Plexo::SerializeToXmlString(value.Get(), 4096, version);
         Lattix::Ref<Plexo::Any> again;
         Plexo::DeserializeFromXmlString(written, again, nullptr, nullptr, nullptr);
      }
   } catch (const Lattix::Exception&) {
      // Refused input: an orderly failure is all that is asked.
   }
   return 0;
}

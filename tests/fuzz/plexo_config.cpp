// Feeds arbitrary bytes, loaded as an XML configuration document, to the
// configuration deserializer over the test schema packages, and writes what
// it reads back out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Lattix::Ref;
using Lattix::Service::Config;

void StartTypeSystem()
{
   static bool started = [] {
      Plexo::Schema::RegisterPandlPackage();
      Plexo::Schema::RegisterPlexotestPackage();
      Plexo::InitTypeSystem();
      return true;
   }();
   (void)started;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"Plexo::DeserializeFromConfig"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   StartTypeSystem();
   std::string text(reinterpret_cast<const char*>(data), size);
   try {
      Ref<Config> config;
      Lattix::Service::CreateXmlConfigFromString(text, config, true);
      config->Load();
      Ref<Config::View> view;
      if (!config->GetView("val", view) && !config->GetRootView(view)) {
         return 0;
      }
      Ref<Plexo::Any> value;
      Plexo::DeserializeFromConfig(value, view.Get(), "", false, nullptr, nullptr, nullptr);
      if (value) {
         Ref<Config> scratch;
         Lattix::Service::CreateScratchConfig(scratch);
         Ref<Config::View> out;
         scratch->GetRootView(out);
         Plexo::SerializeToConfig(value.Get(), out.Get(), "", false);
         Ref<Plexo::Any> again;
         Plexo::DeserializeFromConfig(again, out.Get(), "", false, nullptr, nullptr, nullptr);
      }
   } catch (const Lattix::Exception&) {
      // Refused input: an orderly failure is all that is asked.
   }
   return 0;
}

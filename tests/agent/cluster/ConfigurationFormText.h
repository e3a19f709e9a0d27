#pragma once

#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/typeSystem/Any.h"

namespace OvoTest {

// The object in the configuration form the deserializer falls back to: each
// property a key under "val", each object beside its "_type". A null array
// entry is written without a type, and it reads back as null.
inline std::string ConfigurationFormText(const Plexo::Any* object)
{
   std::string text = "<ConfigRoot></ConfigRoot>";
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateXmlConfigFromString(text, config);
   config->Load();
   Lattix::Ref<Lattix::Service::Config::View> view;
   config->GetView("val", view);
   Plexo::SerializeToConfig(object, view.Get(), "", false);
   config->Save();
   return text;
}

} // namespace OvoTest

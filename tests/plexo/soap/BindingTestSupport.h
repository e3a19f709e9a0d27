#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "lattix/main/XmlParser.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace BindingTest {

// The test packages with the binding's own "bindtest" and the core
// "pandl.infra" and "pandl.reflect", started once per process (run each
// suite by itself, as ctest does).
inline void StartTypes()
{
   static bool started = false;
   if (!started) {
      started = true;
      Plexo::Schema::RegisterPandlInfraPackage();
      Plexo::Schema::RegisterPandlReflectPackage();
      Plexo::Schema::RegisterBindtestPackage();
      TypeOpsTest::EnsureTypeSystem();
   }
}

inline Plexo::Version* VersionNamed(const char* name)
{
   return Plexo::VersionMap::GetInstance()->GetVersion(name);
}

inline Lattix::Ref<Lattix::Xml::Document> Parse(const std::string& text)
{
   Lattix::Ref<Lattix::Xml::XMLHandler> handler;
   Lattix::Xml::CreateXMLDocHandler(handler);
   Lattix::Ref<Lattix::Xml::XMLParser> parser;
   Lattix::Xml::CreateXMLParser(handler.Get(), parser);
   Lattix::Ref<Lattix::Xml::Document> document;
   parser->Parse(text, document);
   return document;
}

// The namespace declarations a body element of a request needs.
constexpr const char* XSI = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                            " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

} // namespace BindingTest

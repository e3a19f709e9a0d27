#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace PandlTest {

// A value in the root form a peer of the wire namespace and version id sends.
inline Lattix::Ref<Plexo::Any> ReadDocument(const std::string& wire, const std::string& body,
                                            const std::string& wireNamespace = "zeb25",
                                            const std::string& versionId = "8.0.0.1")
{
   const std::string text = "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:" +
                            wireNamespace + "\" versionId=\"" + versionId + "\" xsi:type=\"" + wire + "\">" + body +
                            "</obj>";
   Lattix::Ref<Plexo::Any> read;
   Plexo::DeserializeFromXmlString(text, read, nullptr, nullptr, nullptr);
   return read;
}

// The version in a slot of a namespace's run-time table.
inline Plexo::Version* SlotOf(const std::string& key, int32_t slot)
{
   return Plexo::NamespaceMap::GetInstance()->FindByPackageName(key)->officialByOrdinal[slot];
}

// Written under one version and read back under it.
inline Lattix::Ref<Plexo::Any> ThroughSoapUnder(const Plexo::Any* value, Plexo::Version* version, std::string& text)
{
   text = Plexo::SerializeToXmlString(value, 4096, version);
   Lattix::Ref<Plexo::Any> read;
   Plexo::DeserializeFromXmlString(text, read, version, nullptr, nullptr);
   return read;
}

} // namespace PandlTest

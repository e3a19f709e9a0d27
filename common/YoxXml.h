#pragma once

#include <string>

#include "lattix/main/Ref.h"

namespace Plexo {
class DataObject;
class Version;
} // namespace Plexo

// The XML text form of the data objects the agent persists and exchanges.
namespace Yox {

// The version the text forms use when the caller names none: the agent
// package's current version.
Plexo::Version* GetDefaultVersion();

// The object's SOAP value text for the version; empty for a null object.
std::string SerializeObjectToXml(const Plexo::DataObject* object, Plexo::Version* version);
std::string SerializeObjectToXml(const Plexo::DataObject* object);

// Reads a SOAP value text, or else a configuration text holding the value
// under "val", patching pending properties through the installed result
// filter. Null for an empty text and for a text that holds no object; with
// rethrow a text that does not load or parse raises its exception instead.
Lattix::Ref<Plexo::DataObject> DeserializeObjectFromXml(const std::string& text, bool rethrow);

} // namespace Yox

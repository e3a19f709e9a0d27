#pragma once

#include <string>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/Deserializer.h"

namespace Plexo {

class Any;
class Version;

// A value stored as keys of a configuration tree: every property a slash
// path under the root, the type names beside the values ("_type", and
// "_length" for arrays). Reading follows the stored keys; writing is its mirror.
class ConfigSerializeVisitor : public SerializeVisitor {
public:
   ConfigSerializeVisitor(bool writing, Lattix::Service::Config::View* view, const std::string& rootPath,
                          bool serverGuids);

   void SerializeRootType(bool writing, Type*& type, bool& isSet) override;
   void EndRoot(bool writing) override;
   void BeginDataObject(const DeserializeField& key, DataObjectType*& type, bool& isSet) override;
   void EndDataObject(const DeserializeField& key) override;
   void BeginArray(const DeserializeField& key, Type* elementType, int32_t& length) override;
   void EndArray(const DeserializeField& key) override;
   void BeginAny(const DeserializeField& key, Type*& type, bool& isSet) override;
   void EndAny(const DeserializeField& key) override;
   void SerializeBool(const DeserializeField& key, bool& value, bool& isSet) override;
   void SerializeByte(const DeserializeField& key, int8_t& value, bool& isSet) override;
   void SerializeShort(const DeserializeField& key, int16_t& value, bool& isSet) override;
   void SerializeInt(const DeserializeField& key, int32_t& value, bool& isSet) override;
   void SerializeLong(const DeserializeField& key, int64_t& value, bool& isSet) override;
   void SerializeFloat(const DeserializeField& key, float& value, bool& isSet) override;
   void SerializeDouble(const DeserializeField& key, double& value, bool& isSet) override;
   void SerializeString(const DeserializeField& key, std::string& value, bool& isSet) override;
   void SerializeDateTime(const DeserializeField& key, Lattix::System::DateTime& value, bool& isSet) override;
   void SerializeUri(const DeserializeField& key, std::string& value, bool& isSet) override;
   void SerializeBinary(const DeserializeField& key, Binary& value, bool& isSet) override;
   void SerializeMoRef(const DeserializeField& key, std::string& typeName, std::string& id, std::string& serverGuid,
                       bool& isSet) override;
   void SerializeLink(const DeserializeField& key, std::string& typeName, std::string& linkKey, bool& isSet) override;
   void SerializeText(const DeserializeField& key, std::string& value, bool& isSet) override;

   // The path of the key's own node, and of its value, under the current one.
   static std::string ChildPath(const std::string& parent, const DeserializeField& key);
   std::string ValuePath(const DeserializeField& key) const;

private:
   const std::string& Current() const { return paths_.back(); }
   void Push(const DeserializeField& key);
   void Pop(const DeserializeField& key);
   bool ReadText(const std::string& path, std::string& value);
   template <class Stored, class T>
   void Number(const DeserializeField& key, T& value, bool& isSet);

   bool writing_;
   std::vector<std::string> paths_;
   Lattix::Service::Config::View* view_;
   std::string rootPath_;
   bool serverGuids_;
};

// The version key read from the view itself.
extern const char* const CONFIG_SERIALIZE_VERSION_KEY;

// Reads a value stored under rootPath; a stored version replaces the default one.
void DeserializeFromConfig(Lattix::Ref<Any>& out, Lattix::Service::Config::View* view, const std::string& rootPath,
                           bool serverGuids, ResultFilter* filter, Version* defaultVersion,
                           const std::string* defaultServerGuid);

// Writes a value under rootPath in the layout DeserializeFromConfig reads.
void SerializeToConfig(const Any* value, Lattix::Service::Config::View* view, const std::string& rootPath,
                       bool serverGuids);

} // namespace Plexo

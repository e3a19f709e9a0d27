#pragma once

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace SchemaTest {

// The real start-up over the generated core and test packages, once per
// process: the one every suite of the program shares.
inline void StartSchemaTypeSystem()
{
   TypeOpsTest::EnsureTypeSystem();
}

inline Plexo::DataObjectType* DataType(const char* name)
{
   return Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType(name));
}

inline Lattix::Ref<Plexo::Any> NewInstance(const char* name)
{
   Lattix::Ref<Plexo::Any> out;
   DataType(name)->CreateInstance(out);
   return out;
}

// A graph of two linkable nodes "k1" and "k2" with a link to "k2" and a
// link array "k2", "k1".
inline Lattix::Ref<Plexo::Any> NewLinkedGraph()
{
   Lattix::Ref<Plexo::Any> graph = NewInstance("plexotest.Graph");
   auto* object = static_cast<Plexo::DataObject*>(graph.Get());
   Plexo::DataObjectType* type = DataType("plexotest.Graph");
   Plexo::DataObjectType* nodeType = DataType("plexotest.Node");
   Lattix::Ref<Plexo::DataArrayBase> nodes(nodeType->GetDescriptor()->arrayFactory());
   for (const char* key : {"k1", "k2"}) {
      Lattix::Ref<Plexo::Any> node = NewInstance("plexotest.Node");
      nodeType->FindProperty("key")->SetString(static_cast<Plexo::DataObject*>(node.Get()), key);
      nodes->AppendElement(node.Get());
   }
   type->FindProperty("nodes")->SetObject(object, nodes.Get());
   type->FindProperty("first")->SetString(object, "k2");
   type->FindProperty("path")->SetObject(object, Plexo::Array<std::string>::FromList({"k2", "k1"}));
   return graph;
}

} // namespace SchemaTest

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

class Type;

// The type accessor of a managed type (the generated GetStaticType).
using ManagedTypeGetter = Type* (*)();

// Follows a path's names through the schema from a data-object or managed
// type; a name the current type lacks throws the localised InvalidProperty.
class PathValidatingVisitor : public PropertyPathVisitor {
public:
   PathValidatingVisitor(const std::string& path, Type* type);

   // A managed type's properties are looked up only at the root.
   void OnName(const std::string& name) override;
   // Selectors step into the element type of an array.
   void OnKey(const std::string& key) override;
   void OnIndex(int32_t index) override;

   Type* GetCurrentType() const { return currentType_; }
   const std::string& GetLastName() const { return lastName_; }

private:
   void StepIntoElement();

   const std::string& path_;
   std::string lastName_;
   Type* currentType_;
   bool atRoot_;
};

// The InvalidProperty fault for a name that the type does not have: its
// name the path, one "com.quandrel.zeb.propertyPath.error.notFound" message
// with the arguments "propName", "typeName" and "propPath".
[[noreturn]] void ThrowPropertyPathError(const std::string& name, const Type* type, const std::string& path);

// Returns when the one-name path is a property of the type.
void ValidatePropertyPath(Type* type, const std::string& path);

// Checks a constant path ("a.b", "list[]" for the elements of an array)
// against the schema: malformed paths are fatal, unknown names throw the
// localised InvalidProperty.
void ValidateStaticPropertyPath(Type* type, const std::string& path);

// Checks a constant property path of a managed type against the schema: at
// once when the types are ready, else when they become ready.
void RegisterStaticPropertyPath(ManagedTypeGetter getter, const std::string& path);

// RegisterStaticPropertyPath, answering the path.
std::string MakeStaticPropertyPath(ManagedTypeGetter getter, const std::string& path);

// The registered paths that have been checked, in registration order.
std::vector<std::pair<Type*, std::string>> GetStaticPropertyPaths();

} // namespace Plexo

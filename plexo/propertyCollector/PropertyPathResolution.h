#pragma once

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

namespace Plexo {

class Any;
class ManagedProperty;
class Type;
class Version;

// A path that steps through a property the caller's version does not know.
class InvisiblePropertyException : public Lattix::Exception {
public:
   // "InvisibleProperty: " and the path.
   explicit InvisiblePropertyException(const std::string& path);

   const std::string& GetPath() const { return path_; }
   LATTIX_EXCEPTION_CLONE_THROW(InvisiblePropertyException)

private:
   std::string path_;
};

// The value at the end of the path inside the value of its first component,
// the managed property. False when data on the way is absent (out: an empty
// array for an array type, else null) or no element matches a selector (out
// untouched). With forRemoval the path is checked for shape and visibility
// only: the last selector is not looked up and the answer is false, out
// untouched. Shape errors throw the InvalidProperty fault; a property the
// version does not know throws InvisiblePropertyException.
bool ResolvePathValue(Any* value, const ManagedProperty* property, const std::string& path, const Version* version,
                      Lattix::Ref<Any>& out, bool forRemoval);
bool ResolvePathValue(Any* value, const ManagedProperty* property, const std::string& path, Lattix::Ref<Any>& out);

// The type at the end of the path from the managed property, or null when
// the version does not know a type on the way. Shape errors throw the
// InvalidProperty fault.
Type* ResolvePathType(const ManagedProperty* property, const std::string& path, const Version* version);

} // namespace Plexo

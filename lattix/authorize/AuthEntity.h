#pragma once

#include <string>

namespace Lattix {
namespace Authorize {

// An entity as the privilege check sees it.
class AuthEntity {
public:
   virtual std::string GetId() const = 0;
   // True for an entity without parent.
   virtual bool IsRoot() const = 0;

protected:
   ~AuthEntity() = default;
};

} // namespace Authorize
} // namespace Lattix

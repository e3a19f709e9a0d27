#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"

namespace Lattix {
namespace Authorize {

class AuthEntity;

struct EntityLineage {
   std::string entityId;
   uint8_t entityKind = 0;
   std::vector<std::string> primaryParents;  // nearest first
   std::vector<std::string> secondaryParents;
};

// Knows every entity's parents; supplied by the embedding program.
class EntityProvider : public virtual Object {
public:
   // Fills the parent lists of each record.
   virtual void FillLineage(std::vector<EntityLineage>& lineages) = 0;
   // An audited check said no.
   virtual void ReportRefusal(const std::string& userName, const AuthEntity& entity,
                              const std::string& privilegeId) = 0;
};

} // namespace Authorize
} // namespace Lattix

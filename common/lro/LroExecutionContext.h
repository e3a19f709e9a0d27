#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/lro/LroExecutionElement.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Yox {
namespace Common {
namespace Lro {

// The execution elements of one LRO under unique keys, in the order they were
// added: activated first to last when the LRO is resumed on a thread,
// deactivated last to first when it leaves it. No lock: only the thread that
// runs the LRO uses its context.
class LroExecutionContext : public Lattix::ObjectImpl {
public:
   LroExecutionContext() = default;

   // A key already present is fatal.
   void Add(const std::string& key, LroExecutionElement* element);
   // False, leaving out alone, when the key was never added.
   bool Find(const std::string& key, Lattix::Ref<LroExecutionElement>& out) const;
   // A null element is fatal.
   void ActivateAll();
   void DeactivateAll();

protected:
   // Releases the elements last to first.
   ~LroExecutionContext() override;

private:
   using Entry = std::pair<std::string, Lattix::Ref<LroExecutionElement>>;

   std::vector<Entry> entries_;
};

} // namespace Lro
} // namespace Common
} // namespace Yox

#pragma once

#include <vector>

#include "common/lro/LroExecutionElement.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {
class DataArrayBase;
}

namespace Yox {
namespace Common {
namespace Lro {

// The key an LRO's message handler is added under in its execution context.
extern const char kNerlHandlerKey[];

// An LRO's message handler: the fault messages of the faults the LRO was
// given, in the order they came. Activation changes nothing.
class YoxNerlHandler : public LroExecutionElement {
public:
   void OnActivate() override {}
   void OnDeactivate() override {}

   // Appends every element of the array; null appends nothing.
   void AddMessages(const Plexo::DataArrayBase* messages);
   void ClearMessages() { messages_.clear(); }
   const std::vector<Lattix::Ref<Plexo::Any>>& GetMessages() const { return messages_; }

protected:
   ~YoxNerlHandler() override = default;

private:
   std::vector<Lattix::Ref<Plexo::Any>> messages_;
};

} // namespace Lro
} // namespace Common
} // namespace Yox

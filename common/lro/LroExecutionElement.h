#pragma once

#include "lattix/main/Object.h"

namespace Yox {
namespace Common {
namespace Lro {

// Something that wants to know when an LRO's body starts and stops running on
// a thread. Called only by the thread that runs the LRO at that moment.
class LroExecutionElement : public Lattix::ObjectImpl {
public:
   virtual void OnActivate() = 0;
   virtual void OnDeactivate() = 0;

protected:
   ~LroExecutionElement() override = default;
};

} // namespace Lro
} // namespace Common
} // namespace Yox

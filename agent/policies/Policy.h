#pragma once

#include <atomic>
#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Policies {

// A failure-response policy that the policy manager switches with the host's
// role. Every policy starts DISABLED; Enable and Disable call the hooks only
// on a change and keep the state when a hook answers false, so the next role
// change tries again.
class Policy : public virtual Lattix::Object {
public:
   enum PolicyState : int32_t {
      ENABLED = 0,
      DISABLED = 1,
   };

   bool Enable();
   bool Disable();
   bool IsEnabled() const { return _state == ENABLED; }

   // The policy's section of the debug dump; subclasses write the base's
   // lines too.
   virtual void Dump(Lattix::Writer* writer, int32_t indentation);

   // PolicyState. Switched on the role's publishing thread, read by dumps and
   // the policy's own work on others.
   std::atomic<int32_t> _state{DISABLED};

protected:
   virtual ~Policy() = default;

   virtual bool OnEnable() = 0;
   virtual bool OnDisable() = 0;
};

} // namespace Policies
} // namespace Ivex

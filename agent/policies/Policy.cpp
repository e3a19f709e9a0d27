/*
 * Switches a policy on and off around its subclass's hook. The state is stored only after the hook
 * answers true, so IsEnabled still gives the old answer while OnEnable or OnDisable runs.
 */
#include "agent/policies/Policy.h"

#include "agent/policies/DumpText.h"
#include "lattix/main/Format.h"

namespace Ivex {
namespace Policies {

bool Policy::Enable()
{
   if (_state != DISABLED) {
      return false;
   }
   bool enabled = OnEnable();
   if (enabled) {
      _state = ENABLED;
   }
   return enabled;
}

bool Policy::Disable()
{
   if (_state != ENABLED) {
      return false;
   }
   bool disabled = OnDisable();
   if (disabled) {
      _state = DISABLED;
   }
   return disabled;
}

void Policy::Dump(Lattix::Writer* writer, int32_t indentation)
{
   // The address line comes from the caller; this adds the object line and, four columns deeper,
   // the state.
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "Policy", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation + 4), "_state",
                          _state == ENABLED ? "ENABLED" : "DISABLED");
}

} // namespace Policies
} // namespace Ivex

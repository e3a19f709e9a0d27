#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace Service {

// Where a configuration's main tree is loaded from and saved to. A backend
// serves one read or one write at a time; Close returns it to idle.
class ConfigBackend : public virtual Lattix::Object {
public:
   virtual void OpenReader(Lattix::Ref<Lattix::Reader>& reader) = 0;
   virtual void OpenWriter(Lattix::Ref<Lattix::Writer>& writer) = 0;
   // Makes what was written the backend's content.
   virtual void Commit() = 0;
   virtual void Close() = 0;
};

} // namespace Service
} // namespace Lattix

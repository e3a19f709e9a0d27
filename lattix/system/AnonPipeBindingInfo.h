#pragma once

#include <cstdint>
#include <typeinfo>

#include "lattix/system/BindingInfo.h"

namespace Lattix {
namespace System {

// Both ends of an anonymous pipe: the descriptor the process holds.
class AnonPipeBindingInfo : public virtual BindingInfo {
public:
   const std::type_info& GetBindingKind() const final { return typeid(AnonPipeBindingInfo); }
   virtual int32_t GetFd() const = 0;
};

} // namespace System
} // namespace Lattix

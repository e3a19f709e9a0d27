#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/system/AnonPipeBindingInfo.h"

namespace Lattix {
namespace System {

// "<fd N>": the binding of a pipe stream's descriptor.
class FdBindingInfoAsio : public AnonPipeBindingInfo, public ObjectImpl {
public:
   explicit FdBindingInfoAsio(int32_t fd) : fd_(fd) {}

   int32_t GetFd() const override { return fd_; }
   std::string ToString() const override;

private:
   int32_t fd_;
};

} // namespace System
} // namespace Lattix

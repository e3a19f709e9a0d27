#include "lattix/main/ScratchConfigImpl.h"

#include "lattix/main/Exception.h"

namespace Lattix {
namespace Service {

void ScratchConfigImpl::Load() { throw Lattix::NotSupportedException(); }

void CreateScratchConfig(Lattix::Ref<Config>& config) { config = new ScratchConfigImpl(); }

} // namespace Service
} // namespace Lattix

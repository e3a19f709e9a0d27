#pragma once

#include "lattix/main/ConfigBase.h"

namespace Lattix {
namespace Service {

// A configuration in memory only, without backend.
class ScratchConfigImpl : public ConfigBase {
public:
   ScratchConfigImpl() : ConfigBase(nullptr) {}

   void Load() override;
   // Nothing to write to.
   bool Save() override { return false; }
   bool IsScratch() override { return true; }
   bool IsReadOnly() override { return false; }

protected:
   ~ScratchConfigImpl() override = default;
};

} // namespace Service
} // namespace Lattix

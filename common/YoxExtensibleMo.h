#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"

// The extensible-object operations of a served object that keeps no custom
// values: each throws Plexo::Fault::NotSupported.
class YoxExtensibleMo : public virtual Zeb::ExtensibleManagedObject {
public:
   Lattix::Ref<Plexo::DataArrayBase> GetValue() override;
   Lattix::Ref<Plexo::DataArrayBase> GetAvailableField() override;
   void SetCustomValue(const std::string& key, const std::string& value) override;

protected:
   ~YoxExtensibleMo() override = default;
};

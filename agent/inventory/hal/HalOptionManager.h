#pragma once

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/DataArray.h"

// The host agent's option manager: the host's advanced options.
class HalOptionManager {
public:
   using OptionValues = Plexo::DataArray<Zeb::Option::OptionValue>;

   virtual ~HalOptionManager() = default;

   // Sets the options' values. An unknown key throws Zeb::Fault::InvalidName,
   // a host without an option manager Plexo::Fault::NotSupported; without a
   // host agent Plexo::Fault::HostNotReachable.
   virtual void UpdateValues(OptionValues* values) = 0;

   // The installed manager; without a host agent every call throws.
   static HalOptionManager& GetInstance();
   // Null restores the default. The object must outlive every use of it.
   static void SetInstance(HalOptionManager* manager);
};

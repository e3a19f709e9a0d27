/*
 * Splits a configuration's options by value type and passes the text ones on as typed cluster
 * values. Options with other values go straight into the map of refusals; the rest are gathered in
 * an array that YoxQav::ValidateClusterConfig receives together with the same output and the same
 * map.
 */
#include "common/ClusterConfigValues.h"

#include "common/YoxQavOptions.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/Primitive.h"

namespace Ivex {
namespace Cluster {

namespace {

bool HasTextValue(const Zeb::Option::OptionValue& option)
{
   // A dynamic_cast of a null pointer gives null, so an option without a value counts as not text.
   return dynamic_cast<const Plexo::Primitive<std::string>*>(option.GetValue()) != nullptr;
}

} // namespace

void BuildClusterConfigValues(const Ivex::ConfigInfoEx* config, ClusterConfigValues& values,
                              std::map<std::string, std::string>& rejected)
{
   // Resetting first means that a reused object carries nothing over and that the early returns
   // leave plain defaults. Entries already in rejected stay.
   values = ClusterConfigValues();
   if (config == nullptr || config->GetQavConfig() == nullptr) {
      return;
   }
   const Plexo::DataArray<Zeb::Option::OptionValue>* options = config->GetQavConfig()->GetOption();
   if (options == nullptr) {
      return;
   }
   // The option table throws on a value that is not text; such an option is
   // rejected here so that the others still apply.
   Lattix::Ref<Plexo::DataArray<Zeb::Option::OptionValue>> textOptions(Zeb::Option::OptionValue::CreateArray());
   for (int32_t i = 0; i < options->GetLength(); ++i) {
      Zeb::Option::OptionValue* option = options->GetAt(i);
      if (option == nullptr) {
         continue;
      }
      if (!HasTextValue(*option)) {
         // There is no text to report, so the key maps to an empty string: an integer 5 under key
         // k gives k with "".
         rejected[option->GetKey()] = std::string();
         continue;
      }
      textOptions->Append(option);
   }
   YoxQav::ValidateClusterConfig(textOptions.Get(), values, rejected);
}

} // namespace Cluster
} // namespace Ivex

#include "plexo/misc/Validator.h"

#include <atomic>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/System.h"
#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

enum SwitchState : int32_t {
   UNDECIDED = 0,
   ENABLED = 1,
   DISABLED = 2,
};

const char* const ERROR_TEXT = "The string is not a valid UTF-8 string";

std::atomic<int32_t>& ValidationSwitch()
{
   static std::atomic<int32_t> state{UNDECIDED};
   return state;
}

bool ReadEnabledSetting()
{
   bool enabled = true;
   Lattix::Ref<Lattix::Service::Config> config;
   GetAppAccess()->GetConfig(config);
   Lattix::Ref<Lattix::Service::Config::View> view;
   if (config.Get() != nullptr && config->GetView("plexo/validation", view)) {
      view->Get("enabled", enabled);
   }
   return enabled;
}

// Undecided until the application is initialised; then decided once.
bool IsValidationEnabled()
{
   int32_t state = ValidationSwitch().load(std::memory_order_acquire);
   if (state != UNDECIDED) {
      return state == ENABLED;
   }
   if (!IsAppInitialized()) {
      return true;
   }
   bool enabled = ReadEnabledSetting();
   ValidationSwitch().store(enabled ? ENABLED : DISABLED, std::memory_order_release);
   Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
      Logger::Log(logger, Lattix::Service::LOG_INFO, "PLEXO Validation: %1", enabled ? "ENABLED" : "DISABLED");
   }
   return enabled;
}

void LogDataObjectFailure(Logger* logger, const std::string& value, const DataObject* owner, int32_t index)
{
   const std::vector<DataPropertyImpl*>& properties = owner->GetDataObjectType()->GetPropertyList();
   LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < properties.size());
   const DataPropertyImpl* property = properties[static_cast<size_t>(index)];
   LATTIX_ASSERT(property != nullptr);
   // A property named like a password is kept out of the log like a secret one.
   if (IsHiddenField(property)) {
      Logger::Log(logger, Lattix::Service::LOG_PANIC,
                  "\nValidation error: '%1'\nProperty: %2\nObject: %3\nNew (invalid) value: string<secret>\n",
                  ERROR_TEXT, property->GetName(), ValueArg(owner));
      return;
   }
   Logger::Log(logger, Lattix::Service::LOG_PANIC,
               "\nValidation error: '%1'\nProperty: %2\nObject: %3\nNew (invalid) value: '%4'\n", ERROR_TEXT,
               property->GetName(), ValueArg(owner), value);
}

void LogFailure(const std::string& value, const Any* owner, int32_t index)
{
   if (owner == nullptr) {
      return;
   }
   Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   if (!LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_PANIC)) {
      return;
   }
   int32_t kind = owner->GetType()->GetKind();
   if (kind == KIND_DATA_OBJECT) {
      LogDataObjectFailure(logger, value, NarrowToType<DataObject>(owner), index);
   } else if (kind == KIND_ARRAY) {
      Logger::Log(logger, Lattix::Service::LOG_PANIC,
                  "\nValidation error: '%1'\nElem index: %2\nThe whole array: %3\nNew (invalid) value: '%4'\n",
                  ERROR_TEXT, index, ValueArg(owner), value);
   }
}

} // namespace

void Validator::ValidateString(const std::string& value, const Any* owner, int32_t index)
{
   if (!IsValidationEnabled()) {
      return;
   }
   if (value.empty() || Lattix::System::IsValidUtf8(value)) {
      return;
   }
   LogFailure(value, owner, index);
   throw Lattix::InvalidArgumentException("Validation failure");
}

void Validator::ResetSwitchForTesting()
{
   ValidationSwitch().store(UNDECIDED, std::memory_order_release);
}

} // namespace Plexo

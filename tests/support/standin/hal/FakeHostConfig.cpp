// A fake host's VM configurations: the reconfiguration the host agent applies
// and the name of a lock's owner record.

#include <cstdio>
#include <set>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/standin/hal/FakeHostCore.h"

namespace OvoStandin {
namespace Hal {

namespace {

using Lattix::Ref;
using Zeb::Vm::Device::VirtualController;
using Zeb::Vm::Device::VirtualDevice;
using Zeb::Vm::Device::VirtualDeviceSpec;
using Zeb::Vm::Device::VirtualNVDIMM;

[[noreturn]] void RefuseDevice(int32_t index)
{
   Ref<Zeb::Fault::InvalidDeviceSpec> fault(Zeb::Fault::InvalidDeviceSpec::Create());
   fault->SetDeviceIndex(index);
   fault->SetProperty("deviceChange");
   Raise(fault);
}

std::string OptionText(const Plexo::Any* value)
{
   auto text = dynamic_cast<const Plexo::Primitive<std::string>*>(value);
   return text != nullptr ? text->GetValue() : std::string("?");
}

std::string Optional(bool set, int64_t value)
{
   return set ? std::to_string(value) : std::string("unset");
}

std::string DeviceLine(const char* operation, const VirtualDevice& device)
{
   std::string line = std::string(operation) + " " + device.GetType()->GetName() +
                      " key=" + std::to_string(device.GetKey()) +
                      " controller=" + Optional(device.IsSetControllerKey(), device.GetControllerKey()) +
                      " unit=" + Optional(device.IsSetUnitNumber(), device.GetUnitNumber());
   if (auto nvdimm = dynamic_cast<const VirtualNVDIMM*>(&device)) {
      line += " capacity=" + std::to_string(nvdimm->GetCapacityInMB());
   }
   return line;
}

// The devices after the changes, in order; throws for a change the host refuses.
Ref<Plexo::DataArray<VirtualDevice>> ChangedDevices(const Plexo::DataArray<VirtualDevice>* current,
                                                    const Plexo::DataArray<VirtualDeviceSpec>& changes,
                                                    std::vector<std::string>& lines)
{
   Ref<Plexo::DataArray<VirtualDevice>> devices(Plexo::DataArray<VirtualDevice>::Create());
   int32_t nextKey = 1;
   if (current != nullptr) {
      for (int32_t at = 0; at < current->GetLength(); ++at) {
         devices->Append(current->GetAt(at));
         nextKey = std::max(nextKey, current->GetAt(at)->GetKey() + 1);
      }
   }
   auto findKey = [&devices](int32_t key) {
      for (int32_t at = 0; at < devices->GetLength(); ++at) {
         if (devices->GetAt(at)->GetKey() == key) {
            return at;
         }
      }
      return -1;
   };
   for (int32_t index = 0; index < changes.GetLength(); ++index) {
      VirtualDeviceSpec* change = changes.GetAt(index);
      VirtualDevice* device = change->GetDevice();
      if (device == nullptr || !change->IsSetOperation()) {
         RefuseDevice(index);
      }
      if (change->GetOperation() == VirtualDeviceSpec::Operation::remove) {
         int32_t at = findKey(device->GetKey());
         if (at < 0) {
            RefuseDevice(index);
         }
         lines.push_back(DeviceLine("remove", *devices->GetAt(at)));
         devices->EraseAt(at);
         continue;
      }
      if (change->GetOperation() != VirtualDeviceSpec::Operation::add || !device->IsSetControllerKey()) {
         RefuseDevice(index);
      }
      int32_t controllerAt = findKey(device->GetControllerKey());
      if (controllerAt < 0 || dynamic_cast<VirtualController*>(devices->GetAt(controllerAt)) == nullptr) {
         RefuseDevice(index);
      }
      // A unit holds one device: an add before the remove of the unit's old one is refused.
      if (device->IsSetUnitNumber()) {
         for (int32_t at = 0; at < devices->GetLength(); ++at) {
            VirtualDevice* other = devices->GetAt(at);
            if (other->IsSetControllerKey() && other->GetControllerKey() == device->GetControllerKey() &&
                other->IsSetUnitNumber() && other->GetUnitNumber() == device->GetUnitNumber()) {
               RefuseDevice(index);
            }
         }
      }
      Ref<VirtualDevice> added(static_cast<VirtualDevice*>(device->Clone()));
      added->SetKey(nextKey++);
      lines.push_back(DeviceLine("add", *added));
      devices->Append(added.Get());
   }
   return devices;
}

} // namespace

void ApplyConfigSpec(Zeb::Vm::ConfigInfo& config, const Zeb::Vm::ConfigSpec& spec, std::vector<std::string>& lines)
{
   Ref<Plexo::DataArray<VirtualDevice>> devices;
   if (spec.GetDeviceChange() != nullptr && spec.GetDeviceChange()->GetLength() > 0) {
      Zeb::Vm::VirtualHardware* hardware = config.GetHardware();
      devices = ChangedDevices(hardware != nullptr ? hardware->GetDevice() : nullptr, *spec.GetDeviceChange(), lines);
   }
   if (devices) {
      if (config.GetHardware() == nullptr) {
         config.SetHardware(Ref<Zeb::Vm::VirtualHardware>(Zeb::Vm::VirtualHardware::Create()).Get());
      }
      config.GetHardware()->SetDevice(devices.Get());
   }
   if (spec.IsSetLocationId()) {
      config.SetLocationId(spec.GetLocationId());
      lines.push_back("locationId=" + spec.GetLocationId());
   }
   const Plexo::DataArray<Zeb::Option::OptionValue>* options = spec.GetExtraConfig();
   if (options == nullptr) {
      return;
   }
   if (config.GetExtraConfig() == nullptr) {
      config.SetExtraConfig(
         Ref<Plexo::DataArray<Zeb::Option::OptionValue>>(Plexo::DataArray<Zeb::Option::OptionValue>::Create()).Get());
   }
   Plexo::DataArray<Zeb::Option::OptionValue>* own = config.GetExtraConfig();
   for (int32_t index = 0; index < options->GetLength(); ++index) {
      Zeb::Option::OptionValue* option = options->GetAt(index);
      lines.push_back("extraConfig " + option->GetKey() + "=" + OptionText(option->GetValue()));
      bool replaced = false;
      for (int32_t at = 0; at < own->GetLength() && !replaced; ++at) {
         if (own->GetAt(at)->GetKey() == option->GetKey()) {
            own->SetAt(at, static_cast<Zeb::Option::OptionValue*>(option->Clone()));
            replaced = true;
         }
      }
      if (!replaced) {
         own->Append(static_cast<Zeb::Option::OptionValue*>(option->Clone()));
      }
   }
}

std::string OwnerRecordName(uint64_t inode)
{
   std::string name = "/.lck-";
   for (int byte = 0; byte < 8; ++byte) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>((inode >> (8 * byte)) & 0xff));
      name += digits;
   }
   return name;
}

} // namespace Hal
} // namespace OvoStandin

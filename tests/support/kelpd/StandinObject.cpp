#include "tests/support/kelpd/StandinObject.h"

#include <stdexcept>
#include <vector>

#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/types/DataField.h"
#include "tests/support/kelpd/StandinValues.h"

namespace KelpdStandin {

namespace {

Plexo::ManagedObjectType* Managed(Plexo::Type* type)
{
   auto* managed = dynamic_cast<Plexo::ManagedObjectType*>(type);
   if (managed == nullptr) {
      throw std::invalid_argument("not a managed type");
   }
   return managed;
}

} // namespace

StandinObject::StandinObject(Plexo::Type* type, const std::string& id, Handler handler)
   : Plexo::ManagedObjectImpl(id, 0), type_(Managed(type)), handler_(std::move(handler))
{
}

void StandinObject::Invoke(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                           Lattix::Ref<Plexo::Any>& result)
{
   Plexo::ManagedProperty* property = method->GetProperty();
   if (property != nullptr) {
      if (reader_ && reader_(property->GetName(), result)) {
         return;
      }
      result = Get(property->GetName());
      return;
   }
   handler_(*this, method, arguments, result);
   // The service content is whole as made: a manager switched off stays out.
   if (dynamic_cast<Zeb::ServiceInstanceContent*>(result.Get()) == nullptr) {
      FillRequired(result.Get());
   }
}

Lattix::Ref<Plexo::Any> StandinObject::Get(const std::string& name)
{
   std::lock_guard<std::mutex> hold(valuesLock_);
   auto found = values_.find(name);
   return found == values_.end() ? Lattix::Ref<Plexo::Any>() : found->second;
}

void StandinObject::Set(const std::string& name, Plexo::Any* value)
{
   Set(name, value, name);
}

void StandinObject::Set(const std::string& name, Plexo::Any* value, const std::string& changedPath)
{
   FillRequired(value);
   LockWrite();
   {
      std::lock_guard<std::mutex> hold(valuesLock_);
      if (value == nullptr) {
         values_.erase(name);
      } else {
         values_[name] = value;
      }
   }
   RecordAssign(changedPath);
   Unlock();
}

void StandinObject::SetPath(const std::string& path, Plexo::Any* value)
{
   std::vector<std::string> parts = SplitPath(path);
   Plexo::ManagedPropertyImpl* property = type_->FindProperty(parts[0]);
   if (property == nullptr) {
      throw std::invalid_argument("no property " + parts[0] + " of " + type_->GetName());
   }
   Lattix::Ref<Plexo::Any> top = Get(parts[0]);
   const size_t shown =
      SetAtPath(top, property->GetType(), std::vector<std::string>(parts.begin() + 1, parts.end()), value);
   std::string changed = parts[0];
   for (size_t i = 1; i <= shown; ++i) {
      changed += "." + parts[i];
   }
   Set(parts[0], top.Get(), changed);
}

void StandinObject::SetText(const std::string& path, const std::string& text)
{
   std::vector<std::string> parts = SplitPath(path);
   Plexo::ManagedPropertyImpl* property = type_->FindProperty(parts[0]);
   if (property == nullptr) {
      throw std::invalid_argument("no property " + parts[0] + " of " + type_->GetName());
   }
   Plexo::Type* type = TypeAtPath(property->GetType(), std::vector<std::string>(parts.begin() + 1, parts.end()));
   if (type == nullptr) {
      throw std::invalid_argument("no field at " + path);
   }
   Lattix::Ref<Plexo::Any> value = ValueFromText(type, text);
   SetPath(path, value.Get());
}

} // namespace KelpdStandin

/*
 * Checks property paths against the schema, both for callers that want an answer at once and for
 * constant paths registered while the types may not exist yet. RegisterStaticPropertyPath either
 * checks straight away or queues the path; the first path of a batch also arranges for
 * CheckQueuedPaths to run when the types are ready. Each constant path is split into names, and
 * every name is looked up by a visitor of its own. Paths that pass are kept with their type in one
 * shared, mutex-guarded registry.
 */
#include "plexo/propertyCollector/StaticPropertyPath.h"

#include <mutex>

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

struct Registrations {
   std::mutex lock;
   // Waiting for the types.
   std::vector<std::pair<ManagedTypeGetter, std::string>> queued;
   std::vector<std::pair<Type*, std::string>> checked;
   bool checkQueued = false;
};

Registrations& GetRegistrations()
{
   // Created on first use and never freed, so that static initialisers in other files can register
   // in any order and exit does not destroy it under a late caller.
   static Registrations* const registrations = new Registrations;
   return *registrations;
}

void CheckAndKeep(ManagedTypeGetter getter, const std::string& path)
{
   Type* type = getter();
   LATTIX_ASSERT(type != nullptr);
   // Runs before the lock is taken: it may throw, and then the path is not kept.
   ValidateStaticPropertyPath(type, path);
   Registrations& registrations = GetRegistrations();
   std::lock_guard<std::mutex> guard(registrations.lock);
   registrations.checked.emplace_back(type, path);
}

// Once the types are ready: the queued paths in registration order. A path
// that fails ends the check with its fault, which ends start-up.
void CheckQueuedPaths()
{
   Registrations& registrations = GetRegistrations();
   std::vector<std::pair<ManagedTypeGetter, std::string>> queued;
   {
      std::lock_guard<std::mutex> guard(registrations.lock);
      // Taken out as a whole so the checks run without the lock; CheckAndKeep locks the same
      // mutex, which is not recursive.
      queued.swap(registrations.queued);
      registrations.checkQueued = false;
   }
   for (const auto& entry : queued) {
      CheckAndKeep(entry.first, entry.second);
   }
}

Lattix::Ref<KeyAnyValue> MakeArgument(const char* key, const std::string& value)
{
   Lattix::Ref<KeyAnyValue> argument(KeyAnyValue::Create());
   argument->SetKey(key);
   argument->SetValue(BoxValue(value).Get());
   return argument;
}

// The type that a property of the type holds, or null when it has none of that name.
Type* FindPropertyType(Type* type, const std::string& name)
{
   if (DataObjectType* dataType = dynamic_cast<DataObjectType*>(type)) {
      DataPropertyImpl* property = dataType->FindProperty(name);
      return property != nullptr ? property->GetType() : nullptr;
   }
   ManagedPropertyImpl* property = NarrowToType<ManagedObjectType>(type)->FindProperty(name);
   return property != nullptr ? property->GetType() : nullptr;
}

bool IsDataOrManagedType(const Type* type)
{
   return type->GetKind() == KIND_DATA_OBJECT || type->GetKind() == KIND_FAULT ||
          type->GetKind() == KIND_MANAGED_OBJECT;
}

} // namespace

PathValidatingVisitor::PathValidatingVisitor(const std::string& path, Type* type)
   : path_(path), currentType_(type), atRoot_(true)
{
}

void PathValidatingVisitor::OnName(const std::string& name)
{
   Type* found = nullptr;
   if (DataObjectType* dataType = dynamic_cast<DataObjectType*>(currentType_)) {
      DataPropertyImpl* property = dataType->FindProperty(name);
      found = property != nullptr ? property->GetType() : nullptr;
   } else if (ManagedObjectType* managedType = dynamic_cast<ManagedObjectType*>(currentType_)) {
      // Only the first name may be looked up on a managed type; one reached further along counts
      // as a name not found.
      ManagedPropertyImpl* property = atRoot_ ? managedType->FindProperty(name) : nullptr;
      found = property != nullptr ? property->GetType() : nullptr;
   }
   if (found == nullptr) {
      ThrowPropertyPathError(name, currentType_, path_);
   }
   currentType_ = found;
   lastName_ = name;
   atRoot_ = false;
}

void PathValidatingVisitor::OnKey(const std::string&)
{
   StepIntoElement();
}

void PathValidatingVisitor::OnIndex(int32_t)
{
   StepIntoElement();
}

void PathValidatingVisitor::StepIntoElement()
{
   ArrayType* arrayType = dynamic_cast<ArrayType*>(currentType_);
   if (arrayType == nullptr) {
      PropertyPath::ThrowInvalidProperty(path_);
   }
   // An array of T becomes T, so a name after the selector is looked up in T.
   currentType_ = arrayType->GetElementType();
}

void ThrowPropertyPathError(const std::string& name, const Type* type, const std::string& path)
{
   const std::string& typeName = type != nullptr ? type->GetName() : std::string();
   Lattix::Ref<DataArray<KeyAnyValue>> arguments(KeyAnyValue::CreateArray());
   arguments->Append(MakeArgument("propName", name).Get());
   arguments->Append(MakeArgument("typeName", typeName).Get());
   arguments->Append(MakeArgument("propPath", path).Get());

   Lattix::Ref<LocalizableMessage> message(LocalizableMessage::Create());
   message->SetKey("com.quandrel.zeb.propertyPath.error.notFound");
   message->SetArg(arguments.Get());
   message->SetMessage(Lattix::FormatToString("Property '%1' not found in path '%2#%3'", name, typeName, path));
   Lattix::Ref<DataArray<LocalizableMessage>> messages(LocalizableMessage::CreateArray());
   messages->Append(message.Get());

   Lattix::Ref<Core::InvalidProperty> fault(Core::InvalidProperty::Create());
   fault->SetName(path);
   fault->SetFaultMessage(messages.Get());
   throw Core::InvalidProperty::Exception(fault.Get());
}

void ValidatePropertyPath(Type* type, const std::string& path)
{
   PathValidatingVisitor visitor(path, type);
   PropertyPath::Visit(path, visitor);
}

// Walks one name per turn. For "list[].name" the first turn finds '[' at 4, checks "list", takes
// the array's element type and moves the separator to 6; the next starts at 7, checks "name",
// finds no separator and returns.
void ValidateStaticPropertyPath(Type* type, const std::string& path)
{
   size_t start = 0;
   while (true) {
      size_t separator = path.find_first_of(".[", start);
      size_t end = separator == std::string::npos ? path.size() : separator;
      bool elements = separator != std::string::npos && path[separator] == '[';
      if (elements) {
         LATTIX_ASSERT(separator + 1 < path.size() && path[separator + 1] == ']');
         LATTIX_ASSERT(separator + 2 == path.size() || path[separator + 2] == '.');
      }
      // An array followed by '.' without its brackets ends here, since an array type is none of
      // the accepted kinds.
      LATTIX_ASSERT(type != nullptr && IsDataOrManagedType(type));
      std::string segment = path.substr(start, end - start);
      // A fresh visitor for each name starts at the root again, so a managed type reached midway
      // can still be searched.
      ValidatePropertyPath(type, segment);
      type = FindPropertyType(type, segment);
      if (elements) {
         ArrayType* arrayType = dynamic_cast<ArrayType*>(type);
         LATTIX_ASSERT(arrayType != nullptr);
         type = arrayType->GetElementType();
         // Steps over the brackets: for "list[]" this gives 6, the length of the path, and the
         // walk is done.
         separator += 2;
      }
      if (separator == std::string::npos || separator == path.size()) {
         return;
      }
      // A '.' that ends the path is malformed.
      LATTIX_ASSERT(separator + 1 < path.size());
      start = separator + 1;
   }
}

void RegisterStaticPropertyPath(ManagedTypeGetter getter, const std::string& path)
{
   LATTIX_ASSERT(getter != nullptr);
   if (AreTypesReady()) {
      CheckAndKeep(getter, path);
      return;
   }
   Registrations& registrations = GetRegistrations();
   bool queueCheck = false;
   {
      std::lock_guard<std::mutex> guard(registrations.lock);
      registrations.queued.emplace_back(getter, path);
      if (!registrations.checkQueued) {
         // Cleared again by CheckQueuedPaths, so one check serves every path queued before it
         // runs.
         registrations.checkQueued = true;
         queueCheck = true;
      }
   }
   if (queueCheck) {
      // Built after the lock is released, because CheckQueuedPaths takes the same lock and would
      // deadlock if it were run from here.
      RunWhenTypesReady check(&CheckQueuedPaths);
   }
}

std::string MakeStaticPropertyPath(ManagedTypeGetter getter, const std::string& path)
{
   RegisterStaticPropertyPath(getter, path);
   return path;
}

std::vector<std::pair<Type*, std::string>> GetStaticPropertyPaths()
{
   Registrations& registrations = GetRegistrations();
   // The caller gets a copy and can go through it without the lock.
   std::lock_guard<std::mutex> guard(registrations.lock);
   return registrations.checked;
}

} // namespace Plexo

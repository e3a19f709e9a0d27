#include "common/TaskUtil.h"

#include <unordered_map>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace {

template <class Value>
using Table = std::unordered_map<std::string, Value>;

// Made on first use and kept for the process.
Table<int32_t>& MethodValues()
{
   static Table<int32_t>* table = new Table<int32_t>;
   return *table;
}

Table<bool>& MethodFlags()
{
   static Table<bool>* table = new Table<bool>;
   return *table;
}

Table<bool>& KeyFlags()
{
   static Table<bool>* table = new Table<bool>;
   return *table;
}

std::string MethodKey(const Plexo::Type* managedType, const std::string& methodName)
{
   LATTIX_ASSERT(managedType != nullptr);
   return managedType->GetName() + "::" + methodName;
}

template <class Value>
bool Lookup(const Table<Value>& table, const std::string& key, Value& out)
{
   auto found = table.find(key);
   if (found == table.end()) {
      return false;
   }
   out = found->second;
   return true;
}

} // namespace

namespace TaskUtil {

void SetMethodValue(Plexo::Type* managedType, const std::string& methodName, int32_t value)
{
   std::string key = MethodKey(managedType, methodName);
   LATTIX_ASSERT(MethodValues().count(key) == 0);
   Plexo::ManagedObjectType* type = Plexo::NarrowToType<Plexo::ManagedObjectType>(managedType);
   const Plexo::ManagedMethodImpl* method = type->GetMethod(methodName);
   LATTIX_ASSERT(method != nullptr && method->GetProperty() == nullptr);
   MethodValues()[key] = value;
}

void SetMethodValue(Plexo::Type* managedType, const char* methodName, int32_t value)
{
   LATTIX_ASSERT(methodName != nullptr);
   SetMethodValue(managedType, std::string(methodName), value);
}

bool GetMethodValue(const std::string& key, int32_t& out)
{
   return Lookup(MethodValues(), key, out);
}

bool GetMethodFlag(const Plexo::Type* managedType, const std::string& methodName, bool& out)
{
   return Lookup(MethodFlags(), MethodKey(managedType, methodName), out);
}

bool IsMethodFlagged(const Plexo::Type* managedType, const std::string& methodName)
{
   bool flagged = false;
   GetMethodFlag(managedType, methodName, flagged);
   return flagged;
}

bool GetKeyFlag(const std::string& key, bool& out)
{
   return Lookup(KeyFlags(), key, out);
}

} // namespace TaskUtil

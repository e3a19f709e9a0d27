#pragma once

#include <cstdint>
#include <string>

namespace Plexo {
class Type;
} // namespace Plexo

// Process-wide task settings per API method, keyed "<type name>::<method
// name>", and yes/no flags per free key. Registration runs during start-up,
// before any lookup; afterwards the tables are only read, so nothing locks.
namespace TaskUtil {

// The type must be a managed-object type (another kind throws the type
// system's type mismatch) with a method of that name; a missing method and a
// key already registered are fatal.
void SetMethodValue(Plexo::Type* managedType, const std::string& methodName, int32_t value);
void SetMethodValue(Plexo::Type* managedType, const char* methodName, int32_t value);

// Each leaves out alone and answers false when nothing is registered.
bool GetMethodValue(const std::string& key, int32_t& out);
bool GetMethodFlag(const Plexo::Type* managedType, const std::string& methodName, bool& out);
bool GetKeyFlag(const std::string& key, bool& out);

// The method's flag; false when it has none.
bool IsMethodFlagged(const Plexo::Type* managedType, const std::string& methodName);

} // namespace TaskUtil

#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/PropertyChanges.h"

namespace Plexo {

class DataArrayBase;
class ManagedProperty;

// The key of one array element: two keys are the same when their texts are;
// the kind (4 integer, 8 string, 18 reference id) decides how it is written.
struct ArrayElementKey {
   std::string text;
   int32_t kind;
};

// Appends "[key]" to path: integer keys bare, others quoted with '"' and '\' escaped.
void AppendElementSelector(std::string& path, const ArrayElementKey& key);

// Element-wise equality; a null array counts as empty.
bool ArrayEquals(const DataArrayBase* a, const DataArrayBase* b, int32_t flags, bool partial);

// For generated DiffProperties, per counted field: prefix + name when they differ.
void DiffProperty(const Any* oldValue, const Any* newValue, const std::string& prefix, const char* name,
                  int32_t flags, PropertyChanges& changes);
// The diff of two distinct values at a path.
void DiffValues(const Any* oldValue, const Any* newValue, const std::string& path, int32_t flags,
                PropertyChanges& changes);
// Clears the lists and fills them with the changes of one managed-object
// property; TypeMismatchException for values that do not fit the property.
void DiffManagedProperty(const ManagedProperty* property, const Any* oldValue, const Any* newValue,
                         std::deque<std::string>& added, std::deque<std::string>& removed,
                         std::deque<std::string>& modified);

// The length of any array value (null: 0); TypeMismatchException for a value
// that is not one.
int32_t GetCollectionLength(const Any* value);

} // namespace Plexo

/*
 * Compares two values of the type system and records paths of what was added, removed or modified
 * in a PropertyChanges. DiffManagedProperty is the entry for a whole managed-object property and
 * DiffProperty the one for a single field; both drop identical pointers and hand the rest to
 * DiffValues. DiffValues picks a strategy by value: fields through the value's own DiffProperties,
 * keyed arrays by element key, link arrays as sorted sets, other arrays as a whole. Keyed elements
 * go back into DiffValues with a longer path, so the walk is recursive. AnyEquals and ArrayEquals
 * form a second recursion that gives just a yes or no.
 */
#include "plexo/typeSystem/ValueDiff.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

// These bits must keep the values of FIELD_ARRAY (1), FIELD_OPTIONAL (2) and FIELD_LINK (32) in
// DataField.h, because callers pass a field's flag word straight in.
constexpr int32_t FLAG_ARRAY = 1;
constexpr int32_t FLAG_OPTIONAL = 2;
constexpr int32_t FLAG_LINK = 0x20;

// Null comes back both for a null value and for an array of primitives, so callers that care must
// tell the two apart themselves.
const DataArrayBase* AsDataArray(const Any* value)
{
   return dynamic_cast<const DataArrayBase*>(value);
}

// The flag covers fields declared as arrays; the type's kind covers an array held where no array
// was declared, such as in a field of any type. The value must not be null.
bool IsArrayCase(const Any* value, int32_t flags)
{
   return (flags & FLAG_ARRAY) != 0 || value->GetType()->GetKind() == KIND_ARRAY;
}

// Arrays of primitives compare by their own Equals; arrays of counted values
// element by element here.
bool ArrayValuesEqual(const Any* a, const Any* b, int32_t flags, bool partial)
{
   const DataArrayBase* first = AsDataArray(a);
   const DataArrayBase* second = AsDataArray(b);
   if (first != nullptr && second != nullptr) {
      return ArrayEquals(first, second, flags, partial);
   }
   // AnyEquals has already found both types equal, so one counted array beside one primitive array
   // would break that rule.
   LATTIX_ASSERT(first == nullptr && second == nullptr);
   return a->Equals(b, partial);
}

using ElementMap = std::unordered_map<std::string, std::pair<ArrayElementKey, const Any*>>;

// The element's key, or false when it has none (an unset optional key).
bool GetElementKey(const Any* element, const Type* elementType, const DataPropertyImpl* keyProperty,
                   ArrayElementKey& key)
{
   int32_t kind = elementType->GetKind();
   // A reference is its own key through its id. keyProperty is not touched on this path and is
   // null when DiffKeyedArray calls for such arrays.
   if (kind == KIND_MANAGED_OBJECT) {
      key = ArrayElementKey{NarrowToType<MoRef>(element)->GetId(), KIND_MANAGED_OBJECT};
      return true;
   }
   LATTIX_ASSERT(kind == KIND_DATA_OBJECT);
   const DataObject* object = NarrowToType<DataObject>(element);
   // The check comes before the typed getters below, which throw NotInitializedException on an
   // unset field.
   if (keyProperty->IsOptional() && !keyProperty->IsSet(object)) {
      return false;
   }
   int32_t keyKind = keyProperty->GetType()->GetKind();
   if (keyKind == KIND_STRING) {
      key = ArrayElementKey{keyProperty->GetString(object), KIND_STRING};
   } else if (keyKind == KIND_MANAGED_OBJECT) {
      // The Ref keeps the key object alive until its id has been copied into the key.
      Lattix::Ref<Any> reference;
      keyProperty->GetObject(object, reference);
      key = ArrayElementKey{NarrowToType<MoRef>(reference.Get())->GetId(), KIND_MANAGED_OBJECT};
   } else {
      // Any other key kind is read as an integer, so 4000 becomes the text "4000"; GetInt throws
      // TypeMismatchException if the field is of another kind.
      key = ArrayElementKey{std::to_string(keyProperty->GetInt(object)), KIND_INT};
   }
   return true;
}

// Reports a repeated key in two parts: the key and map size at verbose level, the two competing
// values at warning level. mapName becomes part of the format string, so it must hold no '%'
// sequences; the callers pass "old" and "new".
void LogDuplicate(const char* mapName, const std::string& path, const ArrayElementKey& key, size_t mapSize,
                  const Any* current, const Any* replacement)
{
   Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      std::string format = std::string("Duplicate in ") + mapName + " map. Key: %1, map-size: %2";
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE, format.c_str(), key.text, static_cast<uint64_t>(mapSize));
   }
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
      Logger::Log(logger, Lattix::Service::LOG_WARNING, "Values for the duplicate keys at '%1': Current: %2, New: %3",
                  path, AnyArg(current), AnyArg(replacement));
   }
}

// False when an element has no key.
bool BuildElementMap(const DataArrayBase* array, const Type* elementType, const DataPropertyImpl* keyProperty,
                     const char* mapName, const std::string& path, ElementMap& map)
{
   map.max_load_factor(1.0f);
   // A null array gives an empty map and still succeeds, so each key on the other side comes out
   // as added or removed.
   if (array == nullptr) {
      return true;
   }
   for (int32_t i = 0; i < array->GetLength(); ++i) {
      const Any* element = array->GetElement(i);
      ArrayElementKey key;
      // One null or keyless element makes the whole array unfit for matching by key; the caller
      // then drops the half-filled map.
      if (element == nullptr || !GetElementKey(element, elementType, keyProperty, key)) {
         return false;
      }
      auto found = map.find(key.text);
      if (found != map.end()) {
         LogDuplicate(mapName, path, key, map.size(), found->second.second, element);
         // The last element with a given key wins, and the map does not grow.
         found->second.second = element;
         continue;
      }
      // The text is copied first because make_pair moves the key, and its string with it, before
      // emplace would read key.text.
      std::string text = key.text;
      map.emplace(std::move(text), std::make_pair(std::move(key), element));
   }
   return true;
}

std::string ElementPath(const std::string& path, const ArrayElementKey& key)
{
   std::string elementPath = path;
   AppendElementSelector(elementPath, key);
   return elementPath;
}

// Matches elements by key, so a mere reordering is no change. With old keys a, b and new keys b, c
// at path "p", p["a"] is removed, b is compared in depth under p["b"], and p["c"] is added. One of
// the arrays may be null, not both. The maps are unordered, so the order of the reported paths is
// not fixed.
void DiffKeyedArray(const DataArrayBase* oldArray, const DataArrayBase* newArray, const std::string& path,
                    int32_t flags, PropertyChanges& changes)
{
   const DataArrayBase* typed = oldArray != nullptr ? oldArray : newArray;
   const Type* elementType = NarrowToType<ArrayType>(typed->GetType())->GetElementType();
   const DataPropertyImpl* keyProperty = nullptr;
   bool keyed = elementType->GetKind() == KIND_MANAGED_OBJECT;
   if (elementType->GetKind() == KIND_DATA_OBJECT) {
      // A data-object type takes part in key matching when it has a property named "key"; elements
      // of other kinds, such as faults, fall through to the comparison by position.
      keyProperty = NarrowToType<DataObjectType>(elementType)->FindProperty("key");
      keyed = keyProperty != nullptr;
   }
   ElementMap oldMap;
   ElementMap newMap;
   if (keyed && BuildElementMap(oldArray, elementType, keyProperty, "old", path, oldMap) &&
       BuildElementMap(newArray, elementType, keyProperty, "new", path, newMap)) {
      for (const auto& entry : oldMap) {
         std::string elementPath = ElementPath(path, entry.second.first);
         auto found = newMap.find(entry.first);
         if (found == newMap.end()) {
            changes.removed.push_back(elementPath);
            continue;
         }
         // DiffValues asserts that its two pointers differ, so a shared element has to be skipped
         // here. The array flag is cleared because it describes the array, not the element.
         if (entry.second.second != found->second.second) {
            DiffValues(entry.second.second, found->second.second, elementPath, flags & ~FLAG_ARRAY, changes);
         }
         // Erasing each match leaves newMap with just the added elements for the loop below.
         newMap.erase(found);
      }
      for (const auto& entry : newMap) {
         changes.added.push_back(ElementPath(path, entry.second.first));
      }
      return;
   }
   // Without usable keys the arrays are compared by position, and a difference marks the whole
   // array as modified; here a reordering does count.
   if (!ArrayEquals(oldArray, newArray, flags, false)) {
      changes.modified.push_back(path);
   }
}

// Null stays null and later counts as an empty list; any other value must be an array of strings,
// the form in which links are held.
const Array<std::string>* AsLinkArray(const Any* value)
{
   if (value == nullptr) {
      return nullptr;
   }
   const Array<std::string>* array = dynamic_cast<const Array<std::string>*>(value);
   LATTIX_ASSERT(array != nullptr);
   return array;
}

// Link keys are strings, so the selector is written with quotes.
void AppendQuoted(std::deque<std::string>& list, const std::string& path, const std::string& value)
{
   list.push_back(ElementPath(path, ArrayElementKey{value, KIND_STRING}));
}

// Both lists sorted; each distinct value reported once.
void DiffLinkArray(const Any* oldValue, const Any* newValue, const std::string& path, PropertyChanges& changes)
{
   if (oldValue == newValue) {
      return;
   }
   const Array<std::string>* oldArray = AsLinkArray(oldValue);
   const Array<std::string>* newArray = AsLinkArray(newValue);
   std::vector<std::string> oldKeys = oldArray != nullptr ? oldArray->GetElements() : std::vector<std::string>();
   std::vector<std::string> newKeys = newArray != nullptr ? newArray->GetElements() : std::vector<std::string>();
   std::sort(oldKeys.begin(), oldKeys.end());
   std::sort(newKeys.begin(), newKeys.end());
   size_t i = 0;
   size_t j = 0;
   // Moves the index past all copies of the value it stands on. The index must be inside the list
   // on entry; the reference stays valid because the list is not changed.
   auto skip = [](const std::vector<std::string>& keys, size_t& index) {
      const std::string& value = keys[index];
      while (index < keys.size() && keys[index] == value) {
         ++index;
      }
   };
   while (i < oldKeys.size() || j < newKeys.size()) {
      // The end tests stand before the comparisons so that neither list is indexed past its end.
      // When the second branch is reached, j is known to be in range.
      if (j == newKeys.size() || (i < oldKeys.size() && oldKeys[i] < newKeys[j])) {
         AppendQuoted(changes.removed, path, oldKeys[i]);
         skip(oldKeys, i);
      } else if (i == oldKeys.size() || newKeys[j] < oldKeys[i]) {
         AppendQuoted(changes.added, path, newKeys[j]);
         skip(newKeys, j);
      } else {
         skip(oldKeys, i);
         skip(newKeys, j);
      }
   }
}

// Handles the case where exactly one value is null; present is the other one. For array fields
// null means empty, so null against an empty array reports nothing.
void DiffOneSided(const Any* present, const Any* oldValue, const Any* newValue, const std::string& path,
                  int32_t flags, PropertyChanges& changes)
{
   if ((flags & FLAG_ARRAY) == 0) {
      changes.modified.push_back(path);
      return;
   }
   const DataArrayBase* dataArray = AsDataArray(present);
   if (dataArray != nullptr) {
      DiffKeyedArray(AsDataArray(oldValue), AsDataArray(newValue), path, flags, changes);
   } else if ((flags & FLAG_LINK) != 0) {
      DiffLinkArray(oldValue, newValue, path, changes);
   } else if (GetCollectionLength(present) > 0) {
      changes.modified.push_back(path);
   }
}

void ThrowTypeMismatch(const Any* value)
{
   throw Lattix::TypeMismatchException(value->GetType()->GetName());
}

// Whether the value's type is the data-object type or derives from it.
bool IsOfDataType(const Any* value, const DataObjectType* type)
{
   const DataObjectType* valueType = dynamic_cast<const DataObjectType*>(value->GetType());
   return valueType != nullptr && (valueType == type || valueType->IsSubtypeOf(type));
}

// Both values must be non-null. For a reference property any reference passes; otherwise each
// value must have the property's exact type or, for a data-object property, a type derived from
// it.
void CheckManagedPropertyTypes(const ManagedProperty* property, const Any* oldValue, const Any* newValue)
{
   Type* propertyType = property->GetType();
   if (propertyType->GetKind() == KIND_MANAGED_OBJECT) {
      for (const Any* value : {oldValue, newValue}) {
         if (value->GetType()->GetKind() != KIND_MANAGED_OBJECT) {
            ThrowTypeMismatch(value);
         }
      }
      return;
   }
   if (propertyType == oldValue->GetType() && propertyType == newValue->GetType()) {
      return;
   }
   const DataObjectType* dataType = dynamic_cast<const DataObjectType*>(propertyType);
   if (dataType == nullptr) {
      ThrowTypeMismatch(oldValue);
   }
   for (const Any* value : {oldValue, newValue}) {
      if (!IsOfDataType(value, dataType)) {
         ThrowTypeMismatch(value);
      }
   }
}

} // namespace

int32_t GetCollectionLength(const Any* value)
{
   const Collection* collection = NarrowToType<Collection>(value);
   return collection != nullptr ? collection->GetLength() : 0;
}

// Escaping keeps a quote inside a key from ending the selector early: the key a"b is written as
// ["a\"b"], while the integer key 4000 gives [4000].
void AppendElementSelector(std::string& path, const ArrayElementKey& key)
{
   path += '[';
   if (key.kind == KIND_INT) {
      path += key.text;
   } else {
      path += '"';
      for (char c : key.text) {
         if (c == '"' || c == '\\') {
            path += '\\';
         }
         path += c;
      }
      path += '"';
   }
   path += ']';
}

bool AnyEquals(const Any* a, const Any* b, int32_t flags, bool partial)
{
   if (a == b) {
      return true;
   }
   // In a partial comparison b acts as the pattern: an optional field left unset in b matches
   // whatever a holds. The rule is one-sided, so swapping a and b can change the answer.
   if (b == nullptr && partial && (flags & FLAG_OPTIONAL) != 0) {
      return true;
   }
   if (a == nullptr || b == nullptr) {
      if ((flags & FLAG_ARRAY) == 0) {
         return false;
      }
      // For an array field, null equals an empty array but not one with elements.
      return GetCollectionLength(a != nullptr ? a : b) == 0;
   }
   if (a->GetType() != b->GetType()) {
      return false;
   }
   if (IsArrayCase(a, flags)) {
      return ArrayValuesEqual(a, b, flags, partial);
   }
   return a->Equals(b, partial);
}

bool ArrayEquals(const DataArrayBase* a, const DataArrayBase* b, int32_t flags, bool partial)
{
   int32_t length = a != nullptr ? a->GetLength() : 0;
   if (length != (b != nullptr ? b->GetLength() : 0)) {
      return false;
   }
   for (int32_t i = 0; i < length; ++i) {
      // The array flag is dropped for the elements; with it, a null element would be treated as an
      // empty array.
      if (!AnyEquals(a->GetElement(i), b->GetElement(i), flags & ~FLAG_ARRAY, partial)) {
         return false;
      }
   }
   return true;
}

void DiffProperty(const Any* oldValue, const Any* newValue, const std::string& prefix, const char* name,
                  int32_t flags, PropertyChanges& changes)
{
   // Also covers two unset fields, and keeps the precondition of DiffValues.
   if (oldValue == newValue) {
      return;
   }
   DiffValues(oldValue, newValue, prefix + name, flags, changes);
}

void DiffValues(const Any* oldValue, const Any* newValue, const std::string& path, int32_t flags,
                PropertyChanges& changes)
{
   LATTIX_ASSERT(oldValue != newValue);
   if (oldValue == nullptr || newValue == nullptr) {
      DiffOneSided(oldValue != nullptr ? oldValue : newValue, oldValue, newValue, path, flags, changes);
      return;
   }
   // Values of different types are not compared field by field; the path as a whole is modified.
   if (oldValue->GetType() != newValue->GetType()) {
      changes.modified.push_back(path);
      return;
   }
   if (!IsArrayCase(oldValue, flags)) {
      oldValue->DiffProperties(newValue, path, changes);
      return;
   }
   const DataArrayBase* oldArray = AsDataArray(oldValue);
   const DataArrayBase* newArray = AsDataArray(newValue);
   if (oldArray != nullptr && newArray != nullptr) {
      DiffKeyedArray(oldArray, newArray, path, flags, changes);
      return;
   }
   LATTIX_ASSERT(oldArray == nullptr && newArray == nullptr);
   if ((flags & FLAG_LINK) != 0) {
      DiffLinkArray(oldValue, newValue, path, changes);
   } else if (!oldValue->Equals(newValue, false)) {
      // An array of primitives that is not a link has no element keys, so any difference marks the
      // whole array.
      changes.modified.push_back(path);
   }
}

void DiffManagedProperty(const ManagedProperty* property, const Any* oldValue, const Any* newValue,
                         std::deque<std::string>& added, std::deque<std::string>& removed,
                         std::deque<std::string>& modified)
{
   added.clear();
   removed.clear();
   modified.clear();
   if (oldValue == newValue) {
      return;
   }
   const std::string& path = property->GetName();
   // At this level a null on one side marks the whole property as modified, without a look at the
   // elements, even for arrays.
   if (oldValue == nullptr || newValue == nullptr) {
      modified.push_back(path);
      return;
   }
   // This runs before the type comparison below, so a value that does not fit the property throws,
   // while two fitting values of different derived types count as modified.
   CheckManagedPropertyTypes(property, oldValue, newValue);
   if (oldValue->GetType() != newValue->GetType()) {
      modified.push_back(path);
      return;
   }
   int32_t flags = (property->IsArray() ? FLAG_ARRAY : 0) | (property->IsLink() ? FLAG_LINK : 0);
   // Changes are gathered locally and moved out at the end, so if the diff throws, the caller's
   // lists stay empty.
   PropertyChanges changes;
   DiffValues(oldValue, newValue, path, flags, changes);
   added = std::move(changes.added);
   removed = std::move(changes.removed);
   modified = std::move(changes.modified);
}

} // namespace Plexo

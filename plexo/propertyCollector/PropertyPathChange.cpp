/*
 * Applies one add, remove or assign, addressed by a property path, to a value in place.
 * ApplyPathChange walks the path component by component, through data object fields, links and
 * array elements, while a Cursor holds the value reached. At the last component it hands over to a
 * helper for a field, an appended element or a selected element. A path that does not fit the
 * value's structure throws, while a missing element, an unresolved link or an unsuitable operation
 * or value returns false with a text in error. Assigning an equal value succeeds and leaves
 * changed false.
 */
#include "plexo/propertyCollector/PropertyPathChange.h"

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathSelection.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/LinkResolver.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

using Change = Core::PropertyCollector::Change;
using Op = Change::Op;
using Lattix::Service::Logger;

// Returns false so that a caller can set the text and leave in one statement.
bool Fail(std::string& error, std::string text)
{
   error = std::move(text);
   return false;
}

// The text is logged before it is moved into error, since its content is unspecified after the
// move.
bool FailLogged(std::string& error, std::string text)
{
   Logger* logger = GetPropertyCacheLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1", text);
   }
   return Fail(error, std::move(text));
}

bool FailUnsupported(std::string& error, Op op, const std::string& path)
{
   return Fail(error, Lattix::FormatToString("Operation %1 does not apply at %2", GetChangeOpName(op), path));
}

// Accepts null because a change may carry no value, and the error texts must still be able to name
// it.
std::string TypeNameOf(const Any* value)
{
   return value != nullptr ? value->GetType()->GetName() : std::string("(null)");
}

// The walk's state: the value reached and the field it was read from.
struct Cursor {
   // Holds a reference because the walk may stand on a freshly boxed value that nothing else keeps
   // alive.
   Lattix::Ref<Any> value;
   // Null at the start and after a followed link; otherwise the last field crossed, whose link
   // flag tells whether the value is a key to resolve.
   const DataField* field = nullptr;
};

// A link field holds the key of a data object elsewhere in the top-level value.
bool FollowLink(Any* top, Cursor& cursor, std::string& error)
{
   const Primitive<std::string>* key = dynamic_cast<const Primitive<std::string>*>(cursor.value.Get());
   if (key == nullptr) {
      return Fail(error, Lattix::FormatToString("Link %1 is not a key", AnyArg(cursor.value.Get())));
   }
   // The resolver is built over the top-level value, not the object holding the link, because the
   // key may name an object anywhere in it.
   LoggingLinkErrorHandler handler;
   Lattix::Ref<LinkResolver> resolver;
   LinkResolver::Create(top, &handler, resolver);
   DataObject* linked = resolver->Resolve(key->GetValue());
   if (linked == nullptr) {
      return Fail(error, Lattix::FormatToString("Link %1 does not resolve", key->GetValue()));
   }
   cursor.value = linked;
   cursor.field = nullptr;
   return true;
}

bool AssignField(DataObject* object, const DataPropertyImpl* field, const Change* change, bool& changed,
                 std::string& error)
{
   const std::string& path = change->GetName();
   // A single field can only be assigned; add and remove need an array element as their target.
   if (change->GetOp() != Op::assign) {
      return FailUnsupported(error, change->GetOp(), path);
   }
   Any* newValue = change->GetVal();
   Lattix::Ref<Any> current;
   field->GetAny(object, current);
   // Assigning 5 to a field that already holds 5 ends here: the call succeeds, nothing is written
   // and changed stays false.
   if (AnyEquals(current.Get(), newValue, field->GetFlags(), false)) {
      return true;
   }
   // SetAny does the type check by throwing. A mismatch becomes a false result here, while other
   // exceptions pass on to the caller.
   try {
      field->SetAny(object, newValue);
   } catch (const Lattix::TypeMismatchException& mismatch) {
      return FailLogged(error, Lattix::FormatToString("Wrong property type %1 for %2 (%3):\n%4", TypeNameOf(newValue),
                                                      path, mismatch, AnyArg(change)));
   }
   changed = true;
   return true;
}

template <class T>
bool AppendPlain(Array<T>* array, const Any* value, const std::string& path, bool& changed, std::string& error)
{
   // The boxed type must match exactly, with no widening: a boxed int32_t is refused by an array
   // of int64_t. A null value fails the cast too and is reported as a wrong type.
   const Primitive<T>* boxed = dynamic_cast<const Primitive<T>*>(value);
   if (boxed == nullptr) {
      return Fail(error, Lattix::FormatToString("Wrong element type %1 for %2", TypeNameOf(value), path));
   }
   array->Append(boxed->GetValue());
   changed = true;
   return true;
}

// Finds the array class of the first representation that fits and appends there.
template <class T, class... Others>
bool AppendToPlainArray(Any* array, const Any* value, const std::string& path, bool& changed, std::string& error)
{
   if (Array<T>* typed = dynamic_cast<Array<T>*>(array)) {
      return AppendPlain(typed, value, path, changed, error);
   }
   // Each level tries one type and passes on the rest. The compile-time test ends the recursion,
   // as an empty pack would leave no T to instantiate.
   if constexpr (sizeof...(Others) > 0) {
      return AppendToPlainArray<Others...>(array, value, path, changed, error);
   } else {
      return Fail(error, Lattix::FormatToString("Cannot add to %1 at %2", TypeNameOf(array), path));
   }
}

bool AppendElement(Any* array, const Type* elementType, const Change* change, bool& changed, std::string& error)
{
   const std::string& path = change->GetName();
   Any* newValue = change->GetVal();
   DataArrayBase* elements = dynamic_cast<DataArrayBase*>(array);
   // Arrays outside DataArrayBase hold plain values, so the element class has to be found by
   // trial. A type left out of the list below cannot be added to and ends in an error.
   if (elements == nullptr) {
      return AppendToPlainArray<bool, int8_t, int16_t, int32_t, int64_t, float, double, std::string,
                                Lattix::System::DateTime, Binary, TypeName, MethodName, PropertyPath>(
         array, newValue, path, changed, error);
   }
   // Null has no type to test, so the array's element kind decides: an array of data objects takes
   // a null element, an array of managed object references does not.
   bool fits = newValue == nullptr ? elementType->GetKind() == KIND_DATA_OBJECT : elements->IsElementOfType(newValue);
   if (!fits) {
      return Fail(error, Lattix::FormatToString("Wrong element type %1 for %2", TypeNameOf(newValue), path));
   }
   elements->AppendElement(newValue);
   changed = true;
   return true;
}

// Words a failed lookup by the way the component selects: index 3 in an int array gives "No int
// found for 3", while key a in a string array gives "No string found for key a".
std::string MissingElementText(int32_t elementKind, bool isKey, const std::string& path, int64_t position)
{
   if (!isKey) {
      int32_t number = PropertyPath::GetIndexAt(path, position);
      return elementKind == KIND_INT ? Lattix::FormatToString("No int found for %1", number)
                                     : Lattix::FormatToString("No data object found for %1", number);
   }
   std::string key = PropertyPath::GetKeyAt(path, position);
   switch (elementKind) {
   case KIND_DATA_OBJECT:
      return Lattix::FormatToString("No data object found for key %1", key);
   case KIND_STRING:
      return Lattix::FormatToString("No string found for key %1", key);
   default:
      return Lattix::FormatToString("Moref %1 not found", key);
   }
}

// The last branch casts without a check, so an array that is neither a DataArrayBase nor a string
// array must be an Array<int32_t>. Making another array class selectable needs a branch here and
// in the walk of ApplyPathChange.
void EraseElement(Any* array, int32_t index)
{
   if (DataArrayBase* elements = dynamic_cast<DataArrayBase*>(array)) {
      elements->EraseAt(index);
   } else if (Array<std::string>* texts = dynamic_cast<Array<std::string>*>(array)) {
      texts->EraseAt(index);
   } else {
      static_cast<Array<int32_t>*>(array)->EraseAt(index);
   }
}

bool ReplaceElement(DataArrayBase* elements, int32_t index, Any* newValue, const std::string& path, bool& changed,
                    std::string& error)
{
   // Both callers have already refused null and values of the wrong kind. This catches the
   // narrower case of a right kind whose type the array does not accept.
   if (!elements->IsElementOfType(newValue)) {
      return Fail(error, Lattix::FormatToString("Wrong element type %1 for %2", TypeNameOf(newValue), path));
   }
   elements->SetElement(index, newValue);
   changed = true;
   return true;
}

// The last component picked an element: the operation applies to it.
bool ApplyAtElement(Any* array, int32_t index, int32_t elementKind, const Change* change, bool& changed,
                    std::string& error)
{
   const std::string& path = change->GetName();
   Op op = change->GetOp();
   // Removal comes first because it works for every selectable element kind, whereas assignment is
   // limited to data objects and references. Assigning to a string or int element is therefore
   // refused.
   if (op == Op::remove) {
      EraseElement(array, index);
      changed = true;
      return true;
   }
   if (op != Op::assign || (elementKind != KIND_DATA_OBJECT && elementKind != KIND_MANAGED_OBJECT)) {
      return FailUnsupported(error, op, path);
   }
   // The cast relies on the kind test above: both remaining kinds are kept in a DataArrayBase.
   DataArrayBase* elements = static_cast<DataArrayBase*>(array);
   Any* element = elements->GetElement(index);
   Any* newValue = change->GetVal();
   if (elementKind == KIND_MANAGED_OBJECT) {
      const MoRef* moRef = dynamic_cast<const MoRef*>(newValue);
      if (moRef == nullptr) {
         return Fail(error, Lattix::FormatToString("Object must be a managed object reference, but it is %1",
                                                   TypeNameOf(newValue)));
      }
      // The same reference again counts as no change, so changed stays false.
      if (MoRefEquals(static_cast<const MoRef*>(element), moRef)) {
         return true;
      }
      return ReplaceElement(elements, index, newValue, path, changed, error);
   }
   // Faults are data objects too.
   if (dynamic_cast<const DataObject*>(newValue) == nullptr) {
      std::string kind = newValue != nullptr ? std::to_string(newValue->GetType()->GetKind()) : "(null)";
      return FailLogged(error,
                        Lattix::FormatToString("Object must be either a data object or a fault, but it is %1", kind));
   }
   if (AnyEquals(element, newValue, 0, false)) {
      return true;
   }
   return ReplaceElement(elements, index, newValue, path, changed, error);
}

// The field's value as the walk goes on: object kinds as held (an array is
// created in place when the field has none), other kinds as a new value.
Lattix::Ref<Any> ReadField(DataObject* object, const DataPropertyImpl* field)
{
   Lattix::Ref<Any> value;
   // Later steps write into what is returned, so an object must be the held instance; a change
   // made to a copy would be lost. For the other kinds a new value is enough, since the walk can
   // go on from one only by reading it as a link key.
   if (IsObjectKind(field->GetType()->GetKind())) {
      field->GetObject(object, value);
   } else {
      field->GetAny(object, value);
   }
   return value;
}

} // namespace

const char* GetChangeOpName(Op op)
{
   switch (op) {
   case Op::add:
      return "add";
   case Op::remove:
      return "remove";
   case Op::assign:
      return "assign";
   case Op::indirectRemove:
      return "indirectRemove";
   }
   // Reached only by a value outside the four enumerators.
   return "(unknown)";
}

bool ApplyPathChange(Any* value, const Change* change, bool& changed, std::string& error)
{
   // Both outputs are reset first, so results left from an earlier call cannot be mistaken for
   // this one's.
   changed = false;
   error.clear();
   const std::string& path = change->GetName();
   // The first component names the property whose value was passed in, so the walk starts at the
   // second. For a.b.c it looks up b in the value of a, then applies the operation at c. A path of
   // one component has nothing to walk and throws.
   int64_t position = PropertyPath::FindComponentEnd(path, 0);
   if (position == -1) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   Cursor cursor;
   cursor.value = value;
   std::string name;
   while (true) {
      // Catches a null argument as well as an unset field or null element in the middle of the
      // path.
      if (!cursor.value) {
         PropertyPath::ThrowInvalidProperty(path);
      }
      int64_t next = PropertyPath::FindComponentEnd(path, position);
      bool last = next == -1;
      if (cursor.value->GetType()->GetKind() != KIND_ARRAY) {
         // A link is followed only when the path goes on beyond it; a path that ends at the link
         // field assigns the key itself. Arrays are excluded by the test above, because an array
         // of links is not itself a key.
         if (cursor.field != nullptr && cursor.field->IsLink() && !FollowLink(value, cursor, error)) {
            return false;
         }
         DataObject* object = dynamic_cast<DataObject*>(cursor.value.Get());
         if (object == nullptr || !PropertyPath::IsNameAt(path, position)) {
            PropertyPath::ThrowInvalidProperty(path);
         }
         DataPropertyImpl* field =
            object->GetDataObjectType()->FindProperty(PropertyPath::CopyComponentAt(path, position, name));
         if (field == nullptr) {
            PropertyPath::ThrowInvalidProperty(path);
         }
         if (last) {
            return AssignField(object, field, change, changed, error);
         }
         // The object pointer must not be used after this assignment, which may release the
         // reference that kept it alive.
         cursor.value = ReadField(object, field);
         cursor.field = field;
         position = next;
         continue;
      }
      // The one name an array accepts is length, and only as the last component; other components
      // select an element by key or index.
      if (PropertyPath::IsNameAt(path, position)) {
         if (PropertyPath::CopyComponentAt(path, position, name) != "length" || !last) {
            PropertyPath::ThrowInvalidProperty(path);
         }
         // Nothing is applied at an array's length.
         return true;
      }
      Type* elementType = static_cast<ArrayType*>(cursor.value->GetType())->GetElementType();
      // Tested before the lookup because an add needs no existing element: the new one goes to the
      // end, whatever the component selects.
      if (last && change->GetOp() == Op::add) {
         return AppendElement(cursor.value.Get(), elementType, change, changed, error);
      }
      int32_t index = Detail::FindSelectedElement(cursor.value.Get(), elementType, path, position);
      // The path is well formed but the element is absent, so this is reported through error
      // instead of thrown.
      if (index < 0) {
         return Fail(error, MissingElementText(elementType->GetKind(), PropertyPath::IsKeyAt(path, position), path,
                                               position));
      }
      if (last) {
         return ApplyAtElement(cursor.value.Get(), index, elementType->GetKind(), change, changed, error);
      }
      // The element of a link array is still a key: the field stays.
      if (DataArrayBase* elements = dynamic_cast<DataArrayBase*>(cursor.value.Get())) {
         cursor.value = elements->GetElement(index);
      } else if (Array<std::string>* texts = dynamic_cast<Array<std::string>*>(cursor.value.Get())) {
         // The box is a copy and is only read from here on. A string may serve as the key of a
         // link; an int has nothing below it, so the next step ends in an error.
         cursor.value = BoxValue(texts->GetAt(index));
      } else {
         cursor.value = BoxValue(static_cast<Array<int32_t>*>(cursor.value.Get())->GetAt(index));
      }
      position = next;
   }
}

} // namespace Plexo

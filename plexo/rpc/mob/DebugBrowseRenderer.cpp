#include "plexo/rpc/mob/DebugBrowseRenderer.h"

#include <algorithm>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

namespace {

using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::Logger;

const char* const LIST_START = "<table class=\"clean\"><tbody>";
const char* const LIST_FOLD =
   "</tbody><tfoot><tr><td class=\"clean\"><a href=\"\" onclick=\"moreLessPropertyArray(this); return false\">"
   "(more...)</a></td></tr></tfoot><tbody style=\"display:none;\">";
const char* const LIST_END = "</tbody></table>";
const char* const NESTED_TABLE_START =
   "<table summary=\"Table of properties for this Data Object\">"
   "<tr><th>Name</th><th>Type</th><th>Value</th></tr>";
const char* const NESTED_TABLE_END = "</table>";
const char* const REFERENCE_LINK = "<a href=\"%1/?moid=%2\">%3</a>%4";
const char* const REFERENCE_LINK_PANDL = "<a href=\"%1/?moid=%2&amp;pandl=1\">%3</a>%4";
const char* const DATA_OBJECT_LINK = "<a href=\"%1/?moid=%2&amp;doPath=%3\">%4</a>";
const char* const DATA_OBJECT_LINK_PANDL = "<a href=\"%1/?moid=%2&amp;doPath=%3&amp;pandl=1\">%4</a>";
const char* const SECRET_MASK =
   "<span onclick=\"showHideSecretField(this, '%1');\">(not shown) (click to show)</span>";
const char* const INTEGER_KEY_LABEL = "%1[%2]";
const char* const UNSET_KEY_LABEL = "%1[<Unset>]";
const char* const MANAGED_TYPE_NAME = "ManagedObjectReference:%1";
// Arrays show this many elements before the fold.
const int32_t FOLD_INDEX = 5;

void WriteText(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

std::string JoinPath(const std::string& prefix, const std::string& name)
{
   return prefix.empty() ? name : prefix + "." + name;
}

// The text as the content of a single-quoted script string inside a
// double-quoted attribute. Markup texts (arrays, data objects) carry raw
// double quotes that would end the attribute; line breaks would end the string.
std::string EscapeForSecretMask(const std::string& text)
{
   std::string escaped;
   escaped.reserve(text.size() + 8);
   for (char octet : text) {
      switch (octet) {
      case '\\':
      case '\'':
         escaped += '\\';
         escaped += octet;
         break;
      case '\n':
         escaped += "\\n";
         break;
      case '\r':
         escaped += "\\r";
         break;
      case '"':
         escaped += "&quot;";
         break;
      default:
         escaped += octet;
         break;
      }
   }
   return escaped;
}

// "%1["%2"]" with the key escaped as in a path selector, so that the label
// is also the path of its element.
std::string TextKeyLabel(const std::string& name, const std::string& key)
{
   PropertyPath label(name + "[]");
   return PropertyPath::GetPropertyName(PropertyPath::AppendKey(label, key));
}

// The label of an element of an array whose element type has a "key" property.
std::string KeyLabel(const std::string& name, const DataPropertyImpl* keyProperty, const Any* element)
{
   const DataObject* object = NarrowToType<DataObject>(element);
   if (object == nullptr || !keyProperty->IsSet(object)) {
      return Lattix::FormatToString(UNSET_KEY_LABEL, name);
   }
   switch (keyProperty->GetType()->GetKind()) {
   case KIND_INT:
      return Lattix::FormatToString(INTEGER_KEY_LABEL, name, keyProperty->GetInt(object));
   case KIND_STRING:
      return TextKeyLabel(name, keyProperty->GetString(object));
   case KIND_MANAGED_OBJECT: {
      Lattix::Ref<Any> key;
      keyProperty->GetObject(object, key);
      const MoRef* reference = NarrowToType<MoRef>(key.Get());
      if (reference == nullptr) {
         return Lattix::FormatToString(UNSET_KEY_LABEL, name);
      }
      return TextKeyLabel(name, reference->GetId());
   }
   default:
      return std::string();
   }
}

} // namespace

DebugBrowseRenderer::DebugBrowseRenderer(bool pandlMode, bool displayObjectName, Version* version,
                                         const ResolveFn& resolve, Lattix::Service::Logger* logger,
                                         Lattix::Session* session, const std::string& basePath)
   : pandlMode_(pandlMode),
     displayObjectName_(displayObjectName),
     version_(version),
     resolve_(resolve),
     logger_(logger),
     session_(session),
     basePath_(basePath)
{
}

void DebugBrowseRenderer::LogVerbose(const char* format, const std::string& argument) const
{
   if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), LOG_VERBOSE, format, argument);
   }
}

std::string DebugBrowseRenderer::GetMappedName(const Type* type) const
{
   if (type == nullptr) {
      return std::string();
   }
   if (pandlMode_) {
      return type->GetName();
   }
   try {
      bool isArray = type->GetKind() == KIND_ARRAY;
      const Type* named = isArray ? NarrowToType<ArrayType>(type)->GetElementType() : type;
      std::string name = named->GetWsdlName();
      if (dynamic_cast<const ManagedObjectType*>(named) != nullptr) {
         name = Lattix::FormatToString(MANAGED_TYPE_NAME, name);
      }
      if (isArray) {
         name += "[]";
      }
      return name;
   } catch (const Lattix::Exception&) {
      LogVerbose("Caught in GetMappedName for type: %1", type->GetName());
      return type->GetName();
   }
}

std::string DebugBrowseRenderer::GetNameStringFromMORef(const MoRef* reference) const
{
   if (!displayObjectName_ || reference == nullptr) {
      return std::string();
   }
   const std::string& id = reference->GetId();
   Lattix::Ref<ManagedObject> object;
   try {
      if (!resolve_(id, object) || object.Get() == nullptr) {
         return std::string();
      }
   } catch (const Lattix::Exception&) {
      LogVerbose("Caught in in GetNameStringFromMORef while resolving moid: %1", id);
      return std::string();
   }
   Lattix::Ref<Any> name;
   try {
      ManagedObjectType* type = object->GetManagedType();
      ManagedPropertyImpl* property = type != nullptr ? type->FindProperty("name") : nullptr;
      if (property == nullptr) {
         return std::string();
      }
      property->GetAccessor()->Invoke(object.Get(), MethodArguments(), name);
   } catch (const Lattix::Exception&) {
      LogVerbose("Caught in in GetNameStringFromMORef while getting name: %1", id);
      return std::string();
   }
   // An unset name, or one that is not text, shows nothing.
   const Primitive<std::string>* text = dynamic_cast<const Primitive<std::string>*>(name.Get());
   if (text == nullptr) {
      return std::string();
   }
   return " (" + text->GetValue() + ")";
}

void DebugBrowseRenderer::RenderValue(const std::string& name, const Type* declaredType, const Any* value,
                                      const MoRef* parent, const std::string& pathPrefix,
                                      const std::string& rowFormat, Lattix::Writer* writer, bool linkMode,
                                      bool secret) const
{
   bool declaredAny = declaredType == nullptr || declaredType->GetKind() == KIND_ANY;
   if (value != nullptr && declaredAny && value->GetType()->GetKind() != KIND_ANY) {
      RenderValue(name, value->GetType(), value, parent, pathPrefix, rowFormat, writer, linkMode, secret);
      return;
   }
   std::string text = UNSET;
   const Type* shownType = declaredType;
   if (value != nullptr) {
      text = RenderSetValue(name, declaredType, value, parent, pathPrefix, linkMode, shownType);
   }
   if (secret) {
      text = Lattix::FormatToString(SECRET_MASK, EscapeForSecretMask(text));
   }
   Lattix::FormatToWriter(writer, rowFormat.c_str(), GetMappedName(shownType), name, text);
}

std::string DebugBrowseRenderer::RenderSetValue(const std::string& name, const Type* declaredType,
                                                const Any* value, const MoRef* parent,
                                                const std::string& pathPrefix, bool linkMode,
                                                const Type*& shownType) const
{
   switch (declaredType->GetKind()) {
   case KIND_STRING:
      return Lattix::Http::HtmlEscapeWithBreaks(SerializeAsText(value, TEXT_SINGLE_LINE));
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
      return RenderDataObjectValue(name, declaredType, value, parent, pathPrefix, linkMode, shownType);
   case KIND_MANAGED_OBJECT:
      return RenderReference(value, shownType);
   case KIND_ARRAY: {
      std::string list;
      Lattix::ScratchStringWriter listWriter(list);
      RenderArray(name, NarrowToType<ArrayType>(declaredType)->GetElementType(), value, parent, pathPrefix,
                  &listWriter, linkMode);
      return list;
   }
   default:
      return Lattix::Http::HtmlEscape(SerializeAsText(value, TEXT_SINGLE_LINE));
   }
}

std::string DebugBrowseRenderer::RenderDataObjectValue(const std::string& name, const Type* declaredType,
                                                       const Any* value, const MoRef* parent,
                                                       const std::string& pathPrefix, bool linkMode,
                                                       const Type*& shownType) const
{
   std::string subPath = JoinPath(pathPrefix, name);
   // Without a parent there is no page to link to.
   if (linkMode && parent != nullptr) {
      shownType = declaredType;
      return DataObjectLink(parent, subPath, Lattix::Http::HtmlEscape(name));
   }
   shownType = value->GetType();
   return RenderDataObjectTable(parent, NarrowToType<DataObject>(value), subPath);
}

std::string DebugBrowseRenderer::RenderReference(const Any* value, const Type*& shownType) const
{
   const MoRef* reference = NarrowToType<MoRef>(value);
   if (reference->GetManagedType() != nullptr) {
      shownType = reference->GetManagedType();
   }
   const std::string& id = reference->GetId();
   return Lattix::FormatToString(pandlMode_ ? REFERENCE_LINK_PANDL : REFERENCE_LINK, basePath_,
                                 Lattix::Http::PercentEncode(id), Lattix::Http::HtmlEscape(id),
                                 Lattix::Http::HtmlEscape(GetNameStringFromMORef(reference)));
}

std::string DebugBrowseRenderer::DataObjectLink(const MoRef* parent, const std::string& path,
                                                const std::string& text) const
{
   return Lattix::FormatToString(pandlMode_ ? DATA_OBJECT_LINK_PANDL : DATA_OBJECT_LINK, basePath_,
                                 Lattix::Http::PercentEncode(parent->GetId()), Lattix::Http::PercentEncode(path),
                                 text);
}

void DebugBrowseRenderer::RenderArray(const std::string& name, const Type* elementType, const Any* array,
                                      const MoRef* parent, const std::string& pathPrefix, Lattix::Writer* writer,
                                      bool linkMode) const
{
   int32_t kind = elementType->GetKind();
   if (kind == KIND_ANY || kind == KIND_DATA_OBJECT || kind == KIND_FAULT) {
      RenderObjectArray(name, elementType, array, parent, pathPrefix, writer, linkMode);
   } else if (IsPrimitiveKind(kind)) {
      RenderPrimitiveArray(elementType, array, writer);
   } else if (kind == KIND_ENUM) {
      Lattix::Ref<Any> names;
      NarrowToType<EnumType>(elementType)->ToNameArray(array, names);
      RenderPrimitiveArray(GetStringType(), names.Get(), writer);
   } else if (kind == KIND_MANAGED_OBJECT) {
      RenderReferenceArray(elementType, array, parent, pathPrefix, writer, linkMode);
   }
}

void DebugBrowseRenderer::RenderObjectArray(const std::string& name, const Type* elementType, const Any* array,
                                            const MoRef* parent, const std::string& pathPrefix,
                                            Lattix::Writer* writer, bool linkMode) const
{
   const DataArrayBase* elements = NarrowToType<DataArrayBase>(array);
   if (elements->GetLength() == 0) {
      return;
   }
   // Elements of Any have neither a key nor a path of their own: they are
   // shown one by one and expanded in place.
   bool ofAny = elementType->GetKind() == KIND_ANY;
   const DataPropertyImpl* keyProperty =
      ofAny ? nullptr : NarrowToType<DataObjectType>(elementType)->FindProperty("key");
   if (!ofAny && keyProperty == nullptr && linkMode && parent != nullptr) {
      WriteText(writer, DataObjectLink(parent, JoinPath(pathPrefix, name), Lattix::Http::HtmlEscape(name)));
      return;
   }
   WriteText(writer, LIST_START);
   for (int32_t i = 0; i < elements->GetLength(); ++i) {
      const Any* element = elements->GetElement(i);
      std::string label = keyProperty != nullptr ? KeyLabel(name, keyProperty, element) : std::string();
      std::string rowFormat = LIST_ROW;
      if (linkMode) {
         rowFormat = Lattix::FormatToString(TYPED_LIST_ROW,
                                            GetMappedName(element != nullptr ? element->GetType() : elementType));
      }
      if (i == FOLD_INDEX) {
         WriteText(writer, LIST_FOLD);
      }
      RenderValue(label, elementType, element, parent, pathPrefix, rowFormat, writer, linkMode && !ofAny, false);
   }
   WriteText(writer, LIST_END);
}

void DebugBrowseRenderer::RenderReferenceArray(const Type* elementType, const Any* array, const MoRef* parent,
                                               const std::string& pathPrefix, Lattix::Writer* writer,
                                               bool linkMode) const
{
   const DataArrayBase* elements = NarrowToType<DataArrayBase>(array);
   if (elements->GetLength() == 0) {
      return;
   }
   WriteText(writer, LIST_START);
   for (int32_t i = 0; i < elements->GetLength(); ++i) {
      if (i == FOLD_INDEX) {
         WriteText(writer, LIST_FOLD);
      }
      RenderValue(std::string(), elementType, elements->GetElement(i), parent, pathPrefix, LIST_ROW, writer,
                  linkMode, false);
   }
   WriteText(writer, LIST_END);
}

template <class Stored, class Boxed>
void DebugBrowseRenderer::RenderPrimitiveElements(const Type* kindType, const Any* array,
                                                  Lattix::Writer* writer) const
{
   const Array<Stored>* elements = NarrowToType<Array<Stored>>(array);
   if (elements->GetLength() == 0) {
      return;
   }
   WriteText(writer, LIST_START);
   for (int32_t i = 0; i < elements->GetLength(); ++i) {
      if (i == FOLD_INDEX) {
         WriteText(writer, LIST_FOLD);
      }
      Lattix::Ref<Any> boxed = BoxValue<Boxed>(Boxed(elements->GetAt(i)));
      RenderValue(std::string(), kindType, boxed.Get(), nullptr, std::string(), LIST_ROW, writer, true, false);
   }
   WriteText(writer, LIST_END);
}

void DebugBrowseRenderer::RenderPrimitiveArray(const Type* elementType, const Any* array,
                                               Lattix::Writer* writer) const
{
   switch (elementType->GetKind()) {
   case KIND_BOOLEAN:
      return RenderPrimitiveElements<bool, bool>(GetBoolType(), array, writer);
   case KIND_BYTE:
      return RenderPrimitiveElements<int8_t, int8_t>(GetByteType(), array, writer);
   case KIND_SHORT:
      return RenderPrimitiveElements<int16_t, int16_t>(GetShortType(), array, writer);
   case KIND_INT:
      return RenderPrimitiveElements<int32_t, int32_t>(GetIntType(), array, writer);
   case KIND_LONG:
      return RenderPrimitiveElements<int64_t, int64_t>(GetLongType(), array, writer);
   case KIND_FLOAT:
      return RenderPrimitiveElements<float, float>(GetFloatType(), array, writer);
   case KIND_DOUBLE:
      return RenderPrimitiveElements<double, double>(GetDoubleType(), array, writer);
   case KIND_STRING:
      return RenderPrimitiveElements<std::string, std::string>(GetStringType(), array, writer);
   case KIND_DATE_TIME:
      return RenderPrimitiveElements<Lattix::System::DateTime, Lattix::System::DateTime>(GetDateTimeType(), array,
                                                                                          writer);
   case KIND_URI:
      // URI arrays hold their elements as plain strings.
      return RenderPrimitiveElements<std::string, Uri>(GetUriType(), array, writer);
   case KIND_BINARY:
      return RenderPrimitiveElements<Binary, Binary>(GetBinaryType(), array, writer);
   case KIND_TYPE_NAME:
      return RenderPrimitiveElements<TypeName, TypeName>(GetTypeNameType(), array, writer);
   case KIND_METHOD_NAME:
      return RenderPrimitiveElements<MethodName, MethodName>(GetMethodNameType(), array, writer);
   case KIND_PROPERTY_PATH:
      return RenderPrimitiveElements<PropertyPath, PropertyPath>(GetPropertyPathType(), array, writer);
   default:
      return;
   }
}

std::string DebugBrowseRenderer::RenderDataObjectTable(const MoRef* parent, const DataObject* object,
                                                       const std::string& pathPrefix) const
{
   std::string table = NESTED_TABLE_START;
   Lattix::ScratchStringWriter tableWriter(table);
   RenderDataObjectRows(parent, object, pathPrefix, &tableWriter, false);
   table += NESTED_TABLE_END;
   return table;
}

void DebugBrowseRenderer::RenderDataObjectRows(const MoRef* parent, const DataObject* object,
                                               const std::string& pathPrefix, Lattix::Writer* writer,
                                               bool linkMode) const
{
   if (object == nullptr) {
      return;
   }
   std::vector<const DataPropertyImpl*> shown;
   for (const DataPropertyImpl* property : object->GetDataObjectType()->GetPropertyList()) {
      if (pandlMode_ || property->IsVisibleIn(version_.Get())) {
         shown.push_back(property);
      }
   }
   if (!pandlMode_) {
      std::stable_sort(shown.begin(), shown.end(), [](const DataPropertyImpl* a, const DataPropertyImpl* b) {
         return a->GetName() < b->GetName();
      });
   }
   for (const DataPropertyImpl* property : shown) {
      Lattix::Ref<Any> value;
      property->GetAny(object, value);
      RenderValue(property->GetName(), property->GetType(), value.Get(), parent, pathPrefix, PROPERTY_ROW, writer,
                  linkMode, IsHiddenField(property));
   }
}

} // namespace Plexo

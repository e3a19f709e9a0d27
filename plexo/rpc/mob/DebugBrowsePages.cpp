#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/propertyCollector/PropertyProvider.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/rpc/mob/DebugBrowseRenderer.h"
#include "plexo/rpc/mob/DebugBrowseText.h"
#include "plexo/rpc/mob/SampleValue.h"
#include "plexo/rpc/mob/SessionNonce.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/SoapSerializationVisitor.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

namespace {

using Lattix::Service::LOG_INFO;
using Lattix::Service::Logger;

const char* const METHODS_TABLE_START =
   "<p class=\"table-title\">Methods</p><table>  <tr>     <th>Return Type</th>     <th>Name</th>  </tr>";
const char* const METHOD_ROW = "<tr><td class=\"c1\" nowrap=\"nowrap\">%1</td><td nowrap=\"nowrap\">%2</td></tr>";
const char* const METHOD_LINK = "<a href=\"javascript:openMethodInvocationWindow('%1','%2','%3', %4)\">%5</a>";
const char* const PARAMETER_ROW =
   "<tr><td class=\"c1\" nowrap=\"nowrap\"><strong>%1</strong> (%2)</td><td class=\"c2\" nowrap=\"nowrap\">%3</td>"
   "<td>%4</td></tr>";
const char* const PARAMETER_INPUT = "<input name=\"%1\" value=\"%2\" type=\"text\" />";
const char* const PARAMETER_TEXT_AREA = "<textarea cols=\"10\" rows=\"5\" name=\"%1\">%2</textarea>";
const char* const VOID_TYPE = "void";
const char* const RESULT_TITLE = "<p class=\"table-title\">Method Invocation Result: %1</p>";
const char* const RETURN_VALUE_NAME = "Return value";
const char* const HOME_ADDRESS_PANDL = "%1/&amp;pandl=1";
const char* const METHOD_HEADER =
   "<table><tbody><tr class=\"title\"><td colspan=\"3\"><span class=\"object\">Managed Object Type: "
   "<strong>%1</strong></span><br /><span class=\"property\">Managed Object ID: <strong>%2</strong></span><br />"
   "<span class=\"property\">Method: <strong>%3</strong></span></td></tr></tbody></table><br /><h1>%4 %3</h1>";
const char* const METHOD_FORM =
   "<form name=\"method\" action=\"%1\" method=\"post\"><input name=\"%3\" type=\"hidden\" value=\"%4\">"
   "<p class=\"table-title\">Parameters</p><table cellspacing=\"0\"><tr><th>Name</th><th>Type</th><th>Value</th>"
   "</tr>%2<tr><td colspan=\"3\"></td></tr></table></form><br /><table><tr><td class=\"c1\" align=\"right\">"
   "<a href=\"javascript:invokeMethod()\">Invoke Method</a></td></tr></table>";
// Wrap faults, indent, annotate.
const int32_t SAMPLE_XML_FLAGS = Soap::SoapSerializationVisitor::WRAP_FAULTS | Soap::SoapSerializationVisitor::INDENT |
                                 Soap::SoapSerializationVisitor::ANNOTATE;

void WriteText(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

bool IsSimpleKind(int32_t kind)
{
   return kind >= KIND_BOOLEAN && kind <= KIND_ENUM;
}

} // namespace

std::string DebugBrowseRenderer::GetMethodDisplayName(const ManagedMethod* method) const
{
   return pandlMode_ ? method->GetName() : method->GetWsdlName();
}

std::string DebugBrowseRenderer::GetReturnTypeName(const ManagedMethod* method) const
{
   DataField* result = method->GetResult();
   return result == nullptr ? std::string(VOID_TYPE) : GetMappedName(result->GetType());
}

std::string DebugBrowseRenderer::GetHomeAddress() const
{
   return pandlMode_ ? Lattix::FormatToString(HOME_ADDRESS_PANDL, basePath_) : basePath_;
}

void DebugBrowseRenderer::RenderObjectBody(ManagedObject* object, Lattix::Writer* writer,
                                           DebugCollectedValues& values) const
{
   PropertyProvider* provider = dynamic_cast<PropertyProvider*>(object);
   if (provider == nullptr) {
      ManagedObject& found = *object;
      Lattix::ThrowTypeMismatch(typeid(PropertyProvider), typeid(found));
   }
   ManagedObjectType* type = object->GetManagedType();
   Lattix::Ref<MoRef> reference = object->GetMoRef();
   std::vector<ManagedPropertyImpl*> shown;
   for (ManagedPropertyImpl* property : type->GetPropertyList()) {
      if (pandlMode_ || property->IsVisibleIn(version_.Get())) {
         shown.push_back(property);
      }
   }
   if (!pandlMode_) {
      std::stable_sort(shown.begin(), shown.end(), [](const ManagedPropertyImpl* a, const ManagedPropertyImpl* b) {
         return a->GetName() < b->GetName();
      });
   }
   for (const ManagedPropertyImpl* property : shown) {
      const std::string& name = property->GetName();
      Lattix::Ref<Any> value;
      try {
         if (!provider->_FetchPropertyPath(name, false, nullptr, false, value)) {
            value = nullptr;
         }
      } catch (const Lattix::Exception& error) {
         if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_INFO)) {
            Logger::Log(logger_.Get(), LOG_INFO, "_FetchPropertyPath %1 exception %2", name, error);
         }
         value = nullptr;
      }
      values[name] = value;
      RenderValue(name, property->GetType(), value.Get(), reference.Get(), std::string(), PROPERTY_ROW, writer, true,
                  false);
   }
   WriteText(writer, "</table>");
   WriteText(writer, "<br />");
   WriteText(writer, METHODS_TABLE_START);
   // The map is ordered by method name, byte-wise.
   for (const auto& entry : type->GetMethodMap()) {
      const ManagedMethodImpl* method = entry.second.Get();
      if (method->GetProperty() != nullptr) {
         continue;
      }
      if (!pandlMode_ && (!method->IsVisibleIn(version_.Get()) || method->IsInternal())) {
         continue;
      }
      std::string link = Lattix::FormatToString(
         METHOD_LINK, basePath_, EscapeForScriptAttribute(reference->GetId()), method->GetName(),
         pandlMode_ ? "true" : "false", GetMethodDisplayName(method));
      Lattix::FormatToWriter(writer, METHOD_ROW, GetReturnTypeName(method), link);
   }
}

void DebugBrowseRenderer::RenderMethodPage(const MoRef* reference, const ManagedMethod* method, const Any* result,
                                           Lattix::Writer* writer, const DebugFormValues* formValues) const
{
   if (reference == nullptr || method == nullptr) {
      return;
   }
   const std::string& id = reference->GetId();
   std::string displayName = GetMethodDisplayName(method);
   Lattix::FormatToWriter(writer, METHOD_HEADER, GetMappedName(reference->GetManagedType()),
                          Lattix::Http::HtmlEscape(id), displayName, GetReturnTypeName(method));
   std::string rows;
   for (const DataField* parameter : method->GetParameters()) {
      if (!pandlMode_ && !parameter->IsVisibleIn(version_.Get())) {
         continue;
      }
      const std::string& name = parameter->GetName();
      std::string valueText;
      auto submitted = formValues != nullptr ? formValues->find(name) : DebugFormValues::const_iterator();
      if (formValues != nullptr && submitted != formValues->end()) {
         valueText = submitted->second;
      } else {
         valueText = MakeSampleXml(parameter);
      }
      bool oneLine = IsSimpleKind(parameter->GetType()->GetKind()) && !parameter->IsArray();
      std::string input = Lattix::FormatToString(oneLine ? PARAMETER_INPUT : PARAMETER_TEXT_AREA, name,
                                                 Lattix::Http::HtmlEscape(valueText));
      rows += Lattix::FormatToString(PARAMETER_ROW, name, parameter->IsOptional() ? "optional" : "required",
                                     GetMappedName(parameter->GetType()), input);
   }
   LATTIX_ASSERT(session_.Get() != nullptr);
   Lattix::FormatToWriter(writer, METHOD_FORM, MethodPageAddress(basePath_, id, method->GetName(), pandlMode_), rows,
                          SESSION_NONCE_FIELD, GetSessionNonce(session_.Get()));
   WriteText(writer, "<br />");
   if (result != nullptr) {
      RenderMethodResult(reference, result, writer);
   }
}

void DebugBrowseRenderer::RenderMethodResult(const MoRef* reference, const Any* result, Lattix::Writer* writer) const
{
   if (result == nullptr) {
      return;
   }
   Lattix::FormatToWriter(writer, RESULT_TITLE, GetMappedName(result->GetType()));
   if (const DataObject* object = dynamic_cast<const DataObject*>(result)) {
      WriteText(writer, RenderDataObjectTable(reference, object, std::string()));
      return;
   }
   Lattix::Ref<DynamicProperty> wrapped(DynamicProperty::Create());
   wrapped->SetName(RETURN_VALUE_NAME);
   // The wrapper only reads the result.
   wrapped->SetVal(const_cast<Any*>(result));
   WriteText(writer, RenderDataObjectTable(reference, wrapped.Get(), std::string()));
}

std::string DebugBrowseRenderer::MakeSampleXml(const DataField* parameter) const
{
   Type* type = parameter->GetType();
   if (IsSimpleKind(type->GetKind())) {
      return std::string();
   }
   Lattix::Ref<Any> sample = MakeSampleValue(type, 0);
   std::string text;
   Lattix::ScratchStringWriter writer(text);
   Soap::SoapSerializationVisitor visitor(&writer, version_.Get(), nullptr, &parameter->GetName(), SAMPLE_XML_FLAGS);
   SerializeNamed(parameter, sample.Get(), &visitor, 0);
   return text;
}

} // namespace Plexo

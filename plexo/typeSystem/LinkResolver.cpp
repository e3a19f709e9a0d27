#include "plexo/typeSystem/LinkResolver.h"

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

const char* const LINK_SOURCE = "plexo/typeSystem/link";
const char* const KEY_PROPERTY = "key";

// Whether the linkable's key is set; its text then goes to key.
bool ReadKey(const DataObject* linkable, std::string& key)
{
   DataPropertyImpl* property = linkable->GetDataObjectType()->FindProperty(KEY_PROPERTY);
   if (property == nullptr || !property->IsSet(linkable)) {
      return false;
   }
   key = property->GetString(linkable);
   return true;
}

std::string TypeNameOf(const Any* value)
{
   return value->GetType()->GetName();
}

void LogScope(Logger* logger, int32_t level, const Any* scope)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, "Link resolution scope:\n%1", ValueArg(scope));
   }
}

// The record of one problem, after the scope, at the handler's level.
template <typename... Arguments>
void LogProblem(int32_t level, const Any* scope, const char* format, const Arguments&... arguments)
{
   Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   LogScope(logger, level, scope);
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

void LogProblem(int32_t level, const Any* scope, const char* format)
{
   Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   LogScope(logger, level, scope);
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format);
   }
}

// The messages are shared by both handlers; only the level and the ending differ.
void ReportUnsetKey(int32_t level, const Any* scope, const DataField* field, const DataObject* linkable)
{
   LogProblem(level, scope, "Unset key in linkable %1 referenced by field %2 (wsdl name %3)", TypeNameOf(linkable),
              field->GetName(), field->GetWsdlName());
}

void ReportEmptyKey(int32_t level, const Any* scope, const DataField* field, const DataObject* linkable)
{
   LogProblem(level, scope, "Empty key in linkable %1 referenced by field %2 (wsdl name %3)", TypeNameOf(linkable),
              field->GetName(), field->GetWsdlName());
}

void ReportDuplicateKey(int32_t level, const Any* scope, const std::string& key, const DataField* field,
                        const DataObject* linkable)
{
   LogProblem(level, scope, "Duplicate key '%1' in linkable %2 referenced by field %3 (wsdl name %4)", key,
              TypeNameOf(linkable), field->GetName(), field->GetWsdlName());
}

void ReportEmptyLink(int32_t level, const Any* scope, const DataField* field, int32_t index)
{
   if (field == nullptr && index < 0) {
      LogProblem(level, scope, "Empty link");
   } else if (field == nullptr) {
      LogProblem(level, scope, "Empty link at %1", index);
   } else if (index < 0) {
      LogProblem(level, scope, "Empty link in field %1 (wsdl name %2, data type %3)", field->GetName(),
                 field->GetWsdlName(), field->GetType()->GetName());
   } else {
      LogProblem(level, scope, "Empty link in field %1[%2] (wsdl name %3, data type %4)", field->GetName(), index,
                 field->GetWsdlName(), field->GetType()->GetName());
   }
}

void ReportUnresolvedLink(int32_t level, const Any* scope, const std::string& key, int32_t index)
{
   if (index < 0) {
      LogProblem(level, scope, "Unable to resolve link '%1'", key);
   } else {
      LogProblem(level, scope, "Unable to resolve link '%1' at array index %2", key, index);
   }
}

void ReportTypeMismatchProblem(int32_t level, const Any* scope, const Type* expected, const DataObject* linkable)
{
   Logger* logger = Lattix::Service::GetDefaultLoggerAtAnyStage();
   LogScope(logger, level, scope);
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, "Linkable:\n%1", ValueArg(linkable));
      Logger::Log(logger, level, "Type mis-match when resolving link. Expected %1 found %2", expected->GetName(),
                  TypeNameOf(linkable));
   }
}

constexpr int32_t PANIC_LEVEL = Lattix::Service::LOG_PANIC;
constexpr int32_t ERROR_LEVEL = Lattix::Service::LOG_ERROR;

#define PLEXO_LINK_VERIFY_FAILED() ::Lattix::Panic("VERIFY %s:%d\n", LINK_SOURCE, __LINE__)

} // namespace

// Collects the linkables of a value: only data objects met in a linkable field count.
class FindLinkablesVisitor : public SerializationVisitor {
public:
   FindLinkablesVisitor(const Any* scope, LinkErrorHandler* errorHandler,
                        std::unordered_map<std::string, Lattix::Ref<DataObject>>& linkables)
      : scope_(scope), errorHandler_(errorHandler), linkables_(linkables)
   {
   }

   Version* BeginSerialize(const FieldContext*, const Any*) override { return nullptr; }
   void EndSerialize(const FieldContext*) override {}
   void BeginDataObject(const FieldContext* context, const Any* object) override
   {
      if (context == nullptr || context->field == nullptr || !context->field->IsLinkable()) {
         return;
      }
      const DataObject* linkable = NarrowToType<DataObject>(object);
      std::string key;
      if (!ReadKey(linkable, key)) {
         errorHandler_->OnUnsetKey(scope_, context->field, linkable);
         return;
      }
      if (key.empty()) {
         errorHandler_->OnEmptyKey(scope_, context->field, linkable);
         return;
      }
      auto found = linkables_.find(key);
      if (found != linkables_.end()) {
         errorHandler_->OnDuplicateKey(scope_, key, context->field, linkable, found->second.Get());
         return;
      }
      linkables_.emplace(key, Lattix::Ref<DataObject>(const_cast<DataObject*>(linkable)));
   }
   void EndDataObject(const FieldContext*) override {}
   void BeginArray(const FieldContext*, const Any*) override {}
   void EndArray(const FieldContext*) override {}
   void BeginFault(const FieldContext*, const MethodFault*) override {}
   void EndFault(const FieldContext*) override {}
   void SerializeBool(const FieldContext*, bool) override {}
   void SerializeByte(const FieldContext*, int8_t) override {}
   void SerializeShort(const FieldContext*, int16_t) override {}
   void SerializeInt(const FieldContext*, int32_t) override {}
   void SerializeLong(const FieldContext*, int64_t) override {}
   void SerializeFloat(const FieldContext*, float) override {}
   void SerializeDouble(const FieldContext*, double) override {}
   void SerializeString(const FieldContext*, const std::string&) override {}
   void SerializeDateTime(const FieldContext*, const Lattix::System::DateTime&) override {}
   void SerializeUri(const FieldContext*, const std::string&) override {}
   void SerializeBinary(const FieldContext*, const Binary&) override {}
   void SerializeMoRef(const FieldContext*, const MoRef*) override {}
   void SerializeLink(const FieldContext*, const std::string&) override {}
   void SerializeEnum(const FieldContext*, const EnumType*, const std::string&) override {}
   void SerializePropertyPath(const FieldContext*, const std::string&) override {}
   void SerializeTypeName(const FieldContext*, const std::string&) override {}
   void SerializeMethodName(const FieldContext*, const std::string&) override {}
   void SerializeUnset(const FieldContext*) override {}

private:
   const Any* scope_;
   LinkErrorHandler* errorHandler_;
   std::unordered_map<std::string, Lattix::Ref<DataObject>>& linkables_;
};

void PanicLinkErrorHandler::OnUnsetKey(const Any* scope, const DataField* field, const DataObject* linkable)
{
   ReportUnsetKey(PANIC_LEVEL, scope, field, linkable);
   PLEXO_LINK_VERIFY_FAILED();
}

void PanicLinkErrorHandler::OnEmptyKey(const Any* scope, const DataField* field, const DataObject* linkable)
{
   ReportEmptyKey(PANIC_LEVEL, scope, field, linkable);
   PLEXO_LINK_VERIFY_FAILED();
}

void PanicLinkErrorHandler::OnDuplicateKey(const Any* scope, const std::string& key, const DataField* field,
                                           const DataObject* linkable, const DataObject*)
{
   ReportDuplicateKey(PANIC_LEVEL, scope, key, field, linkable);
   PLEXO_LINK_VERIFY_FAILED();
}

void PanicLinkErrorHandler::OnEmptyLink(const Any* scope, const DataField* field, int32_t index)
{
   ReportEmptyLink(PANIC_LEVEL, scope, field, index);
   PLEXO_LINK_VERIFY_FAILED();
}

void PanicLinkErrorHandler::OnUnresolvedLink(const Any* scope, const std::string& key, int32_t index)
{
   ReportUnresolvedLink(PANIC_LEVEL, scope, key, index);
   PLEXO_LINK_VERIFY_FAILED();
}

void PanicLinkErrorHandler::OnTypeMismatch(const Any* scope, const Type* expected, const DataObject* linkable,
                                           int32_t)
{
   ReportTypeMismatchProblem(PANIC_LEVEL, scope, expected, linkable);
   PLEXO_LINK_VERIFY_FAILED();
}

void LoggingLinkErrorHandler::OnUnsetKey(const Any* scope, const DataField* field, const DataObject* linkable)
{
   ReportUnsetKey(ERROR_LEVEL, scope, field, linkable);
}

void LoggingLinkErrorHandler::OnEmptyKey(const Any* scope, const DataField* field, const DataObject* linkable)
{
   ReportEmptyKey(ERROR_LEVEL, scope, field, linkable);
}

void LoggingLinkErrorHandler::OnDuplicateKey(const Any* scope, const std::string& key, const DataField* field,
                                             const DataObject* linkable, const DataObject*)
{
   ReportDuplicateKey(ERROR_LEVEL, scope, key, field, linkable);
}

void LoggingLinkErrorHandler::OnEmptyLink(const Any* scope, const DataField* field, int32_t index)
{
   ReportEmptyLink(ERROR_LEVEL, scope, field, index);
}

void LoggingLinkErrorHandler::OnUnresolvedLink(const Any* scope, const std::string& key, int32_t index)
{
   ReportUnresolvedLink(ERROR_LEVEL, scope, key, index);
}

void LoggingLinkErrorHandler::OnTypeMismatch(const Any* scope, const Type* expected, const DataObject* linkable,
                                             int32_t)
{
   ReportTypeMismatchProblem(ERROR_LEVEL, scope, expected, linkable);
}

void LinkResolver::Create(const Any* scope, LinkErrorHandler* errorHandler, Lattix::Ref<LinkResolver>& out)
{
   out = new LinkResolverImpl(scope, errorHandler);
}

LinkResolverImpl::LinkResolverImpl(const Any* scope, LinkErrorHandler* errorHandler)
   : scope_(const_cast<Any*>(scope)), errorHandler_(errorHandler)
{
   linkables_.max_load_factor(1.0f);
   FindLinkablesVisitor visitor(scope, errorHandler, linkables_);
   Serialize(scope, &visitor, SERIALIZE_LENIENT);
}

std::string LinkResolverImpl::KeyOf(const DataObject* linkable)
{
   std::string key;
   if (!ReadKey(linkable, key)) {
      Lattix::Panic("ASSERT %s:%d\n", LINK_SOURCE, __LINE__);
   }
   if (key.empty()) {
      Lattix::Panic("ASSERT %s:%d\n", LINK_SOURCE, __LINE__);
   }
   return key;
}

void LinkResolverImpl::AddLinkable(DataObject* linkable)
{
   std::string key = KeyOf(linkable);
   auto found = linkables_.find(key);
   if (found == linkables_.end()) {
      linkables_.emplace(key, Lattix::Ref<DataObject>(linkable));
      return;
   }
   if (found->second.Get() != linkable) {
      Lattix::Panic("ASSERT %s:%d\n", LINK_SOURCE, __LINE__);
   }
}

void LinkResolverImpl::RemoveLinkable(DataObject* linkable)
{
   std::string key = KeyOf(linkable);
   auto found = linkables_.find(key);
   if (found == linkables_.end() || found->second.Get() != linkable) {
      Lattix::Panic("ASSERT %s:%d\n", LINK_SOURCE, __LINE__);
   }
   linkables_.erase(found);
}

DataObject* LinkResolverImpl::Resolve(const std::string& key)
{
   if (key.empty()) {
      errorHandler_->OnEmptyLink(scope_.Get(), nullptr, -1);
      return nullptr;
   }
   auto found = linkables_.find(key);
   if (found != linkables_.end()) {
      return found->second.Get();
   }
   errorHandler_->OnUnresolvedLink(scope_.Get(), key, -1);
   return nullptr;
}

void LinkResolverImpl::ResolveArray(const std::vector<std::string>& keys, std::vector<DataObject*>& out)
{
   out.clear();
   out.reserve(keys.size());
   for (size_t i = 0; i < keys.size(); ++i) {
      DataObject* linkable = Resolve(keys[i]);
      if (linkable == nullptr) {
         errorHandler_->OnUnresolvedLink(scope_.Get(), keys[i], static_cast<int32_t>(i));
      }
      out.push_back(linkable);
   }
}

void LinkResolverImpl::ReportTypeMismatch(const Type* expected, const DataObject* linkable, int32_t passThrough)
{
   errorHandler_->OnTypeMismatch(scope_.Get(), expected, linkable, passThrough);
}

} // namespace Plexo

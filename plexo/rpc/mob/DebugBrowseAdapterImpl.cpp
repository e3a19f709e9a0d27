#include "plexo/rpc/mob/DebugBrowseAdapterImpl.h"

#include <cstring>
#include <map>
#include <typeinfo>

#include "lattix/authorize/AuthorizeCheck.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/http/SessionResolution.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/XmlNode.h"
#include "plexo/misc/ValueText.h"
#include "plexo/propertyCollector/PropertyProvider.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/rpc/mob/DebugActivationResponse.h"
#include "plexo/rpc/mob/DebugBrowsePage.h"
#include "plexo/rpc/mob/DebugBrowseText.h"
#include "plexo/rpc/mob/SessionNonce.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/SoapDeserializationVisitor.h"
#include "plexo/soap/SoapSerializationVisitor.h"
#include "plexo/soap/service/LogoutPage.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::Logger;

const char* const SESSION_COOKIE = "quandrel_debug_session";
const char* const QUERY_ID = "moid";
const char* const QUERY_PATH = "doPath";
const char* const QUERY_METHOD = "method";
const char* const QUERY_PANDL = "pandl";
const char* const REALM = "Quandrel Palisor API Browser";
const char* const ROOT_ACCESS_PRIVILEGE = "System.View";
const char* const HTML_TYPE = "text/html";
const char* const UTF8 = "utf-8";
const int64_t DEFAULT_MAX_POST_SIZE_KB = 1024;
const int32_t BODY_PIECE_SIZE = 512;
const char* const HIDDEN_DATA_START = "<textarea style=\"visibility:hidden;\">\n<xml id=\"objData\">\n<object>\n";
const char* const HIDDEN_DATA_END = "</object>\n</xml>\n</textarea>";
const char* const HIDDEN_DATA_OBJECT_NAME = "dataObject";
const char* const OBJECT_HEADER =
   "<table id=\"header-table\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr>"
   "<td class=\"header-cont\"><span class=\"nav-button\" onclick=\"window.location='%1'\">Home</span></td>"
   "<td class=\"header-cont\" align=\"right\" width=\"100%%\"><span class=\"nav-button logout-button\""
   " onclick=\"window.location='%1/logout'\">Logout</span></td></tr>"
   "<tr><td class=\"header-cont\" colspan=\"2\"><table summary=\"Table of properties for this Managed Object\">"
   "<tr class=\"title\"><td colspan=\"3\"><span class=\"object\">Managed Object Type: <strong>%2</strong></span>"
   "<br /><span class=\"property\">Managed Object ID: <strong>%3</strong></span><br />"
   "<span class=\"property\">&nbsp;</span></td></tr></table></td></tr></table>";
const char* const DATA_OBJECT_HEADER =
   "<span class=\"nav-button\" onclick=\"window.location='%1'\">Home</span>"
   "<span class=\"nav-button logout-button\" onclick=\"window.location='%1/logout'\">Logout</span>"
   "<table summary=\"Table of properties for this Data Object\"><tr class=\"title\"><td colspan=\"3\">"
   "<span class=\"object\">Data Object Type: <strong>%2</strong></span><br />"
   "<span class=\"property\">Parent Managed Object ID: <strong>%3</strong></span><br />"
   "<span class=\"property\">Property Path: <strong>%4</strong></span></td></tr></table>";
const char* const PROPERTIES_TABLE_START =
   "<p class=\"table-title\">Properties</p><table><tr><th>Name</th><th>Type</th><th>Value</th></tr>";
const char* const DATA_OBJECT_ARRAY_ROW = "<tr><td class=\"c2\">%2</td><td class=\"c1\">%1</td><td>%3</td></tr>";
const char* const FORGERY_PAGE =
   "<h1>403: Forbidden</h1><h3>Possible XSRF (Cross-Site Request Forgery) detected.</h3>If you believe you have "
   "received this in error, follow the link <a href=\"%1\">here</a>, and resubmit your request.  If you continue "
   "to receive this error, please be sure you have cookies enabled.";
const char* const FORGERY_LOG =
   "The nonce is a unique ID you should have with every session. In this case it is missing/wrong/from an old "
   "session and the error message you will get is \n%1";
const Lattix::Http::HttpStatus FORGERY_STATUS = {403, "Forbidden: Possible Cross-Site Request Forgery"};

// The authorization service's root entity.
class RootEntity : public Lattix::Authorize::AuthEntity {
public:
   std::string GetId() const override { return "root"; }
   bool IsRoot() const override { return true; }
};

const RootEntity& GetRootEntity()
{
   static const RootEntity* root = new RootEntity();
   return *root;
}

void WriteText(Lattix::Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(std::strlen(text)));
}

void WriteText(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void LogVerbose(Logger* logger, const char* format, const std::string& first, const std::string& second)
{
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, LOG_VERBOSE)) {
      Logger::Log(logger, LOG_VERBOSE, format, first, second);
   }
}

bool IsSimpleKind(int32_t kind)
{
   return kind >= KIND_BOOLEAN && kind <= KIND_ENUM;
}

[[noreturn]] void ThrowInvalidArgument(const std::string& name)
{
   Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
   fault->SetInvalidProperty(name);
   fault->Throw();
}

void WriteManagedObjectHeader(Lattix::Writer* writer, const std::string& homeAddress, const std::string& typeName,
                              const std::string& id)
{
   Lattix::FormatToWriter(writer, OBJECT_HEADER, homeAddress, typeName, Lattix::Http::HtmlEscape(id));
   WriteText(writer, PROPERTIES_TABLE_START);
}

// A copy of the value in which every secret field, at any depth, is unset.
Lattix::Ref<Any> WithoutSecrets(const Any* value)
{
   if (value == nullptr) {
      return Lattix::Ref<Any>();
   }
   if (const DataArrayBase* array = dynamic_cast<const DataArrayBase*>(value)) {
      Lattix::Ref<Any> copy(array->Clone());
      DataArrayBase* elements = static_cast<DataArrayBase*>(copy.Get());
      for (int32_t i = 0; i < elements->GetLength(); ++i) {
         Lattix::Ref<Any> element = WithoutSecrets(elements->GetElement(i));
         elements->SetElement(i, element.Get());
      }
      return copy;
   }
   const DataObject* object = dynamic_cast<const DataObject*>(value);
   if (object == nullptr) {
      return Lattix::Ref<Any>(const_cast<Any*>(value));
   }
   Lattix::Ref<Any> copy(object->Clone());
   DataObject* masked = static_cast<DataObject*>(copy.Get());
   for (const DataPropertyImpl* property : masked->GetDataObjectType()->GetPropertyList()) {
      if (!property->IsSet(masked)) {
         continue;
      }
      if (IsHiddenField(property)) {
         property->Unset(masked);
         continue;
      }
      if (IsObjectKind(property->GetType()->GetKind())) {
         Lattix::Ref<Any> field;
         property->GetAny(masked, field);
         Lattix::Ref<Any> fieldCopy = WithoutSecrets(field.Get());
         property->SetAny(masked, fieldCopy.Get());
      }
   }
   return copy;
}

} // namespace

void CreateDebugBrowseAdapter(Lattix::Service::Logger* logger, AdapterServer* adapterServer,
                              Lattix::System::ServerSocket* socket, Version* version, const std::string& basePath,
                              Lattix::Ref<DebugBrowseAdapter>& out)
{
   out = new DebugBrowseAdapterImpl(logger, adapterServer, socket, version, basePath);
}

DebugBrowseAdapterImpl::DebugBrowseAdapterImpl(Lattix::Service::Logger* logger, AdapterServer* adapterServer,
                                               Lattix::System::ServerSocket* socket, Version* version,
                                               const std::string& basePath)
   : RequestHandlerMixin(Lattix::Ref<Lattix::Service::Logger>(logger)),
     logger_(logger),
     adapterServer_(adapterServer),
     httpSvc_(Lattix::Http::CreateHttpSvc(Lattix::Ref<Lattix::System::ServerSocket>(socket),
                                          Lattix::Ref<Lattix::Service::Logger>(logger),
                                          Lattix::Http::GetEnabledSecurityHeaders())),
     version_(version),
     displayObjectName_(true),
     basePath_(basePath),
     maxPostRequestSizeKb_(DEFAULT_MAX_POST_SIZE_KB),
     logoutPath_(basePath + "/" + "logout"),
     logoutFinishedPath_(basePath + "/" + "logout/finish")
{
   Lattix::Xml::CreateXMLParserPool(parserPool_);
}

DebugBrowseAdapterImpl::~DebugBrowseAdapterImpl() = default;

void DebugBrowseAdapterImpl::Init(const std::vector<Lattix::Ref<MoRef>>& roots, const LoginFn& login,
                                  const LogoutFn& logout, const ResolveFn& resolve,
                                  const HasRootAccessFn& hasRootAccess)
{
   LATTIX_ASSERT(!roots.empty());
   login_ = login;
   logout_ = logout;
   resolve_ = resolve;
   hasRootAccess_ = hasRootAccess;
   roots_ = roots;
   AppAccess* access = GetAppAccess();
   if (access != nullptr && access->IsAppInitialized()) {
      Lattix::Ref<Lattix::Service::Config> config;
      access->GetConfig(config);
      Lattix::Ref<Lattix::Service::Config::View> view;
      if (config && config->GetView("plexo/mob", view)) {
         view->Get("displayObjectName", displayObjectName_);
         view->Get("maxPostRequestSizeKB", maxPostRequestSizeKb_);
      }
   }
   if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), LOG_VERBOSE, "Max POST request size: %1 KB", maxPostRequestSizeKb_);
   }
}

void DebugBrowseAdapterImpl::Init(const std::vector<Lattix::Ref<MoRef>>& roots, const LoginFn& login,
                                  const LogoutFn& logout, const ResolveFn& resolve)
{
   Lattix::Ref<Lattix::Authorize::AuthorizeManager> manager;
   Lattix::Authorize::GetAuthorizeManager(manager);
   Lattix::Ref<Lattix::Service::Logger> logger = logger_;
   HasRootAccessFn hasRootAccess = [logger, manager](Lattix::Session* session) {
      return DefaultHasRootAccess(logger.Get(), manager.Get(), &GetRootEntity(), session);
   };
   Init(roots, login, logout, resolve, hasRootAccess);
}

bool DebugBrowseAdapterImpl::DefaultHasRootAccess(Lattix::Service::Logger* logger,
                                                  Lattix::Authorize::AuthorizeManager* manager,
                                                  const Lattix::Authorize::AuthEntity* rootEntity,
                                                  Lattix::Session* session)
{
   // Without an installed authorization service nobody has root access.
   if (manager == nullptr || rootEntity == nullptr || !manager->HasService()) {
      return false;
   }
   try {
      return Lattix::Authorize::HasPrivilege(manager, session, *rootEntity, ROOT_ACCESS_PRIVILEGE);
   } catch (const Lattix::Exception& error) {
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, LOG_VERBOSE)) {
         Logger::Log(logger, LOG_VERBOSE, "DebugBrowseAdapterImpl::DefaultHasRootAccess threw exception %1", error);
      }
      return false;
   }
}

void DebugBrowseAdapterImpl::ShareConnectionTable(const std::shared_ptr<Lattix::Http::ConnectionTable>& table)
{
   httpSvc_->ShareConnectionTable(table);
}

void DebugBrowseAdapterImpl::Start()
{
   httpSvc_->SetDefaultRequestHandler(Lattix::Ref<Lattix::Http::RequestHandler>(this));
   httpSvc_->Start();
}

void DebugBrowseAdapterImpl::Stop()
{
   httpSvc_->Stop();
   // A stopped service takes a handler again; dropping this one ends the
   // reference cycle between browser and service.
   httpSvc_->SetDefaultRequestHandler(Lattix::Ref<Lattix::Http::RequestHandler>());
}

DebugBrowseAdapterImpl::RequestUrl DebugBrowseAdapterImpl::ParseRequestUrl(const std::string& target)
{
   RequestUrl url;
   size_t question = target.find('?');
   if (question == std::string::npos) {
      return url;
   }
   size_t fragment = target.find('#', question + 1);
   std::string query =
      target.substr(question + 1, fragment == std::string::npos ? std::string::npos : fragment - question - 1);
   std::map<std::string, std::string> parameters;
   Lattix::Http::ParseFormParameters(query, parameters);
   url.pandlMode = parameters.count(QUERY_PANDL) != 0;
   auto id = parameters.find(QUERY_ID);
   if (id == parameters.end()) {
      return url;
   }
   url.id = id->second;
   auto path = parameters.find(QUERY_PATH);
   if (path != parameters.end()) {
      url.propertyPath = path->second;
   }
   auto method = parameters.find(QUERY_METHOD);
   if (method != parameters.end()) {
      url.methodName = method->second;
   }
   return url;
}

bool DebugBrowseAdapterImpl::ResolveObject(const std::string& id, Lattix::Ref<ManagedObject>& out)
{
   try {
      Lattix::Ref<ManagedObject> found;
      if (!resolve_(id, found)) {
         return false;
      }
      LATTIX_ASSERT(found.Get() != nullptr);
      out = found;
      return true;
   } catch (const Lattix::Exception& error) {
      if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_VERBOSE)) {
         Logger::Log(logger_.Get(), LOG_VERBOSE, "Exception in ResolveObject for moid: %1 : %2", id, error);
      }
      return false;
   }
}

bool DebugBrowseAdapterImpl::CheckAccess(Lattix::Http::Request* request, Lattix::Http::Response* response,
                                         Lattix::Session* session)
{
   if (hasRootAccess_(session)) {
      return true;
   }
   std::string userName;
   std::string password;
   if (Lattix::Http::GetBasicAuthCredentials(request, userName, password) && login_(userName, password)) {
      return true;
   }
   response->RequestBasicAuth(REALM);
   return false;
}

Lattix::Ref<DebugBrowseRenderer> DebugBrowseAdapterImpl::MakeRenderer(const RequestUrl& url, Lattix::Session* session)
{
   return Lattix::Ref<DebugBrowseRenderer>(new DebugBrowseRenderer(
      url.pandlMode, displayObjectName_, version_.Get(), resolve_, logger_.Get(), session, basePath_));
}

void DebugBrowseAdapterImpl::HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response)
{
   if (request->GetUri() == logoutFinishedPath_) {
      Soap::Service::SendLogoutPage(logger_.Get(), request, response, true);
      return;
   }
   Lattix::Ref<Lattix::Session> session;
   if (Lattix::Http::ResolveSession(request, SESSION_COOKIE, response, session) < 0) {
      response->SendStatus(Lattix::Http::GetHttpStatus(503));
      return;
   }
   Lattix::Ref<Activation> current(new Activation(nullptr, nullptr, MethodArguments(), session.Get(), nullptr,
                                                  nullptr, version_.Get()));
   CurrentSessionScope scope(current.Get());
   if (request->GetUri() == logoutPath_) {
      logout_(session.Get());
      response->Redirect(logoutFinishedPath_);
      return;
   }
   if (!CheckAccess(request, response, session.Get())) {
      return;
   }
   ServeGet(request, response, session.Get());
}

void DebugBrowseAdapterImpl::ServeGet(Lattix::Http::Request* request, Lattix::Http::Response* response,
                                      Lattix::Session* session)
{
   RequestUrl url = ParseRequestUrl(request->GetRawUri());
   Lattix::Ref<DebugBrowseRenderer> renderer = MakeRenderer(url, session);
   if (url.id.empty()) {
      RenderRootPage(renderer.Get(), response);
      return;
   }
   Lattix::Ref<ManagedObject> object;
   if (!ResolveObject(url.id, object)) {
      response->SendStatus(Lattix::Http::GetHttpStatus(404));
      return;
   }
   if (url.methodName.empty() && !url.propertyPath.empty()) {
      WriteDataObjectPage(renderer.Get(), object.Get(), url.propertyPath, response);
      return;
   }
   response->SetContentType(HTML_TYPE, UTF8);
   WriteDebugPageHead(response);
   if (!url.methodName.empty()) {
      ManagedMethod* method = object->GetManagedType()->GetMethod(url.methodName);
      if (method != nullptr) {
         Lattix::Ref<MoRef> reference = object->GetMoRef();
         renderer->RenderMethodPage(reference.Get(), method, nullptr, response, nullptr);
      }
   } else {
      WriteObjectPage(renderer.Get(), object.Get(), response);
   }
   WriteDebugPageEnd(response);
   response->Complete();
}

void DebugBrowseAdapterImpl::WriteObjectPage(DebugBrowseRenderer* renderer, ManagedObject* object,
                                             Lattix::Http::Response* response)
{
   Lattix::Ref<MoRef> reference = object->GetMoRef();
   WriteManagedObjectHeader(response, renderer->GetHomeAddress(), renderer->GetMappedName(object->GetManagedType()),
                            reference->GetId());
   DebugCollectedValues values;
   renderer->RenderObjectBody(object, response, values);
   WriteText(response, "</table>");
   if (!renderer->IsPandlMode()) {
      WriteHiddenObjectXml(values, response);
   }
}

// The value is fetched before any of the page is written, so that a failed
// fetch is answered with its status alone.
void DebugBrowseAdapterImpl::WriteDataObjectPage(DebugBrowseRenderer* renderer, ManagedObject* object,
                                                 const std::string& path, Lattix::Http::Response* response)
{
   PropertyProvider* provider = dynamic_cast<PropertyProvider*>(object);
   Lattix::Ref<Any> value;
   bool fetched = false;
   if (provider != nullptr) {
      try {
         fetched = provider->_FetchPropertyPath(path, false, nullptr, false, value);
      } catch (const Lattix::Exception& error) {
         LogVerbose(logger_.Get(), "_FetchPropertyPath %1 exception %2", path, error.GetMessage());
      }
   }
   const DataArrayBase* array = dynamic_cast<const DataArrayBase*>(value.Get());
   bool dataObjects = value.Get() == nullptr || dynamic_cast<const DataObject*>(value.Get()) != nullptr;
   if (array != nullptr) {
      dataObjects = true;
      for (int32_t i = 0; i < array->GetLength(); ++i) {
         const Any* element = array->GetElement(i);
         dataObjects = dataObjects && (element == nullptr || dynamic_cast<const DataObject*>(element) != nullptr);
      }
   }
   if (!fetched || !dataObjects) {
      response->SendStatus(Lattix::Http::GetHttpStatus(500));
      return;
   }
   Lattix::Ref<MoRef> reference = object->GetMoRef();
   response->SetContentType(HTML_TYPE, UTF8);
   WriteDebugPageHead(response);
   Lattix::FormatToWriter(response, DATA_OBJECT_HEADER, renderer->GetHomeAddress(),
                          value.Get() != nullptr ? renderer->GetMappedName(value->GetType()) : std::string(),
                          Lattix::Http::HtmlEscape(reference->GetId()), Lattix::Http::HtmlEscape(path));
   WriteText(response, PROPERTIES_TABLE_START);
   if (array != nullptr) {
      for (int32_t i = 0; i < array->GetLength(); ++i) {
         const DataObject* element = static_cast<const DataObject*>(array->GetElement(i));
         Lattix::FormatToWriter(response, DATA_OBJECT_ARRAY_ROW,
                                renderer->GetMappedName(element != nullptr ? element->GetType() : nullptr),
                                Lattix::FormatToString("[%1]", i),
                                renderer->RenderDataObjectTable(reference.Get(), element, path));
      }
   } else if (value.Get() != nullptr) {
      renderer->RenderDataObjectRows(reference.Get(), static_cast<const DataObject*>(value.Get()), path, response,
                                     true);
   }
   WriteText(response, "</table>");
   if (!renderer->IsPandlMode() && value.Get() != nullptr) {
      WriteHiddenObjectXml(value.Get(), response);
   }
   WriteDebugPageEnd(response);
   response->Complete();
}

void DebugBrowseAdapterImpl::RenderRootPage(DebugBrowseRenderer* renderer, Lattix::Http::Response* response)
{
   response->SetContentType(HTML_TYPE, UTF8);
   WriteDebugPageHead(response);
   DebugCollectedValues values;
   for (const Lattix::Ref<MoRef>& root : roots_) {
      Lattix::Ref<ManagedObject> object;
      if (!ResolveObject(root->GetId(), object)) {
         if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_VERBOSE)) {
            Logger::Log(logger_.Get(), LOG_VERBOSE, "MO %1: not found; left out of the root page", root->GetId());
         }
         continue;
      }
      std::string typeName = renderer->GetMappedName(object->GetManagedType());
      std::string homeAddress = renderer->GetHomeAddress();
      if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_VERBOSE)) {
         Logger::Log(logger_.Get(), LOG_VERBOSE, "MO %1: typeName: %2, homeUrl: %3", root->GetId(), typeName,
                     homeAddress);
      }
      WriteManagedObjectHeader(response, homeAddress, typeName, root->GetId());
      renderer->RenderObjectBody(object.Get(), response, values);
      WriteText(response, "</table>");
      WriteText(response, "<br />");
   }
   if (!renderer->IsPandlMode()) {
      WriteHiddenObjectXml(values, response);
   }
   WriteDebugPageEnd(response);
   response->Complete();
}

void DebugBrowseAdapterImpl::WriteHiddenValue(const std::string& name, const Any* value, Lattix::Writer* writer)
{
   // Secrets stay out of the page; an unset required secret is written as unset.
   Lattix::Ref<Any> shown = WithoutSecrets(value);
   Soap::SoapSerializationVisitor visitor(writer, version_.Get(), nullptr, &name,
                                          Soap::SoapSerializationVisitor::WRAP_FAULTS);
   Serialize(shown.Get(), &visitor, SERIALIZE_LENIENT);
}

void DebugBrowseAdapterImpl::WriteHiddenObjectXml(const DebugCollectedValues& values, Lattix::Writer* writer)
{
   if (values.empty()) {
      return;
   }
   WriteText(writer, HIDDEN_DATA_START);
   for (const auto& entry : values) {
      if (entry.second.Get() != nullptr) {
         WriteHiddenValue(entry.first, entry.second.Get(), writer);
      }
   }
   WriteText(writer, HIDDEN_DATA_END);
}

void DebugBrowseAdapterImpl::WriteHiddenObjectXml(const Any* object, Lattix::Writer* writer)
{
   WriteText(writer, HIDDEN_DATA_START);
   WriteHiddenValue(HIDDEN_DATA_OBJECT_NAME, object, writer);
   WriteText(writer, HIDDEN_DATA_END);
}

void DebugBrowseAdapterImpl::HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response)
{
   Lattix::Ref<Lattix::Session> session;
   if (Lattix::Http::ResolveSession(request, SESSION_COOKIE, response, session) < 0) {
      response->SendStatus(Lattix::Http::GetHttpStatus(503));
      return;
   }
   Lattix::Ref<Activation> current(new Activation(nullptr, nullptr, MethodArguments(), session.Get(), nullptr,
                                                  nullptr, version_.Get()));
   CurrentSessionScope scope(current.Get());
   if (!CheckAccess(request, response, session.Get())) {
      return;
   }
   ServePost(request, response, session.Get());
}

bool DebugBrowseAdapterImpl::ReadBody(Lattix::Http::Request* request, std::string& body)
{
   uint64_t limit = static_cast<uint64_t>(maxPostRequestSizeKb_ < 0 ? 0 : maxPostRequestSizeKb_) * 1024;
   char piece[BODY_PIECE_SIZE];
   while (true) {
      int32_t count = request->Read(piece, BODY_PIECE_SIZE);
      if (count < 0) {
         return true;
      }
      body.append(piece, static_cast<size_t>(count));
      if (body.size() > limit) {
         return false;
      }
   }
}

void DebugBrowseAdapterImpl::ServePost(Lattix::Http::Request* request, Lattix::Http::Response* response,
                                       Lattix::Session* session)
{
   RequestUrl url = ParseRequestUrl(request->GetRawUri());
   Lattix::Ref<ManagedObject> object;
   if (!ResolveObject(url.id, object)) {
      response->SendStatus(Lattix::Http::GetHttpStatus(404));
      return;
   }
   Lattix::Ref<ManagedMethod> method(object->GetManagedType()->GetMethod(url.methodName));
   if (method.Get() == nullptr) {
      response->SendStatus(Lattix::Http::GetHttpStatus(404));
      return;
   }
   std::string body;
   if (!ReadBody(request, body)) {
      response->SendStatus(Lattix::Http::GetHttpStatus(400));
      return;
   }
   DebugFormValues fields;
   Lattix::Http::ParseFormParameters(body, fields);
   Lattix::Ref<DebugBrowseRenderer> renderer = MakeRenderer(url, session);
   auto nonce = fields.find(SESSION_NONCE_FIELD);
   if (nonce == fields.end() || nonce->second != GetSessionNonce(session)) {
      SendForgeryPage(url, response);
      return;
   }
   Lattix::Ref<MoRef> reference = object->GetMoRef();
   MethodArguments arguments;
   Lattix::Ref<MethodFault> failure;
   try {
      BuildArguments(method.Get(), fields, arguments);
   } catch (const MethodFault::Exception& fault) {
      failure = fault.GetFault();
   } catch (const Lattix::Exception& error) {
      Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
      fault->SetReason(error.GetMessage());
      failure = fault.Get();
   }
   if (failure.Get() != nullptr) {
      response->SetContentType(HTML_TYPE, UTF8);
      WriteDebugPageHead(response);
      renderer->RenderMethodPage(reference.Get(), method.Get(), failure.Get(), response, &fields);
      WriteDebugPageEnd(response);
      response->Complete();
      return;
   }
   Lattix::Ref<DebugActivationResponse> answer(
      new DebugActivationResponse(reference.Get(), method.Get(), response, renderer.Get(), fields));
   Lattix::Ref<Activation> activation(new Activation(reference.Get(), method.Get(), arguments, session, nullptr,
                                                     answer.Get(), version_.Get()));
   adapterServer_->RunActivationPlainResult(activation.Get());
}

void DebugBrowseAdapterImpl::SendForgeryPage(const RequestUrl& url, Lattix::Http::Response* response)
{
   std::string page = Lattix::FormatToString(
      FORGERY_PAGE, MethodPageAddress(basePath_, url.id, url.methodName, url.pandlMode));
   if (logger_.Get() != nullptr && LATTIX_LOG_ENABLED(logger_.Get(), LOG_ERROR)) {
      Logger::Log(logger_.Get(), LOG_ERROR, FORGERY_LOG, page);
   }
   response->SetStatus(FORGERY_STATUS);
   response->SetContentType(HTML_TYPE, "");
   WriteText(response, page);
   response->Complete();
}

void DebugBrowseAdapterImpl::BuildArguments(const ManagedMethod* method, const DebugFormValues& fields,
                                            MethodArguments& arguments)
{
   for (const DataField* parameter : method->GetParameters()) {
      const std::string& name = parameter->GetName();
      auto field = fields.find(name);
      if (field != fields.end() && !field->second.empty()) {
         arguments.push_back(ReadArgument(parameter, field->second));
         continue;
      }
      if (!parameter->IsOptional()) {
         ThrowInvalidArgument(name);
      }
      Lattix::Ref<Any> missing;
      if (parameter->GetType()->GetKind() == KIND_ARRAY) {
         NarrowToType<ArrayType>(parameter->GetType())->CreateInstance(missing);
      }
      arguments.push_back(missing);
   }
}

Lattix::Ref<Any> DebugBrowseAdapterImpl::ReadArgument(const DataField* parameter, const std::string& text)
{
   const std::string& name = parameter->GetName();
   std::string document = text;
   if (IsSimpleKind(parameter->GetType()->GetKind()) && !parameter->IsArray()) {
      document = Lattix::FormatToString("<%1>%2</%1>", name, text);
   }
   document = Lattix::FormatToString("<root>%1</root>", document);
   try {
      Lattix::Ref<Lattix::Xml::Document> parsed;
      {
         Lattix::Ref<Lattix::Xml::XMLParserPool::ParserLease> lease;
         parserPool_->GetParser(lease);
         // The form's text is the caller's: limits on, entity declarations refused.
         lease->GetParser()->Parse(document, true, parsed);
      }
      Lattix::Xml::ElementNode* element = Lattix::Xml::GetFirstChildElement(parsed->GetRootElement());
      while (element != nullptr && Lattix::Xml::IsElementNil(element)) {
         element = Lattix::Xml::GetNextSiblingElement(element);
      }
      if (element == nullptr) {
         ThrowInvalidArgument(name);
      }
      Lattix::Ref<SoapDeserializationVisitor> visitor;
      Soap::CreateSoapDeserializationVisitor(version_.Get(), element, visitor, parameter->GetType(), false);
      Lattix::Ref<Any> value;
      Deserialize(visitor.Get(), value, nullptr);
      return value;
   } catch (const Lattix::Xml::XMLParseException&) {
      ThrowInvalidArgument(name);
   }
}

} // namespace Plexo

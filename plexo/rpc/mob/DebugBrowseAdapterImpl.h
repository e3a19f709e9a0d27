#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/authorize/AuthEntity.h"
#include "lattix/authorize/AuthorizeManager.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/main/Writer.h"
#include "lattix/main/XmlParser.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/rpc/mob/DebugBrowseAdapter.h"
#include "plexo/rpc/mob/DebugBrowseRenderer.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

class DataObject;

// The browser's request handling: access and logout, the pages of GET, and
// for POST the form fields turned into arguments of a call that the adapter
// server runs.
class DebugBrowseAdapterImpl : public virtual DebugBrowseAdapter,
                               public virtual Lattix::Http::RequestHandler,
                               public Lattix::ObjectImpl,
                               public Lattix::Http::RequestHandlerMixin {
public:
   // What a request target asks for.
   struct RequestUrl {
      std::string id;
      std::string propertyPath;
      std::string methodName;
      bool pandlMode = false;
   };

   DebugBrowseAdapterImpl(Lattix::Service::Logger* logger, AdapterServer* adapterServer,
                          Lattix::System::ServerSocket* socket, Version* version, const std::string& basePath);

   void Init(const std::vector<Lattix::Ref<MoRef>>& roots, const LoginFn& login, const LogoutFn& logout,
             const ResolveFn& resolve, const HasRootAccessFn& hasRootAccess) override;
   void Init(const std::vector<Lattix::Ref<MoRef>>& roots, const LoginFn& login, const LogoutFn& logout,
             const ResolveFn& resolve) override;
   void ShareConnectionTable(const std::shared_ptr<Lattix::Http::ConnectionTable>& table) override;
   void Start() override;
   void Stop() override;

   void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override;
   void HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response) override;
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

   // The query of a request target, as it stood on the request line.
   static RequestUrl ParseRequestUrl(const std::string& target);
   // "System.View" on the root entity; false when the check cannot be made.
   static bool DefaultHasRootAccess(Lattix::Service::Logger* logger, Lattix::Authorize::AuthorizeManager* manager,
                                    const Lattix::Authorize::AuthEntity* rootEntity, Lattix::Session* session);

   void RenderRootPage(DebugBrowseRenderer* renderer, Lattix::Http::Response* response);
   // Secret fields are left out of the copy that is written.
   void WriteHiddenObjectXml(const DebugCollectedValues& values, Lattix::Writer* writer);
   void WriteHiddenObjectXml(const Any* object, Lattix::Writer* writer);

   const std::string& GetLogoutPath() const { return logoutPath_; }
   const std::string& GetLogoutFinishedPath() const { return logoutFinishedPath_; }
   int64_t GetMaxPostRequestSizeKb() const { return maxPostRequestSizeKb_; }

protected:
   ~DebugBrowseAdapterImpl() override;

private:
   // Session, current-session scope and access: false when answered already.
   bool ResolveObject(const std::string& id, Lattix::Ref<ManagedObject>& out);
   bool CheckAccess(Lattix::Http::Request* request, Lattix::Http::Response* response, Lattix::Session* session);
   Lattix::Ref<DebugBrowseRenderer> MakeRenderer(const RequestUrl& url, Lattix::Session* session);
   void ServeGet(Lattix::Http::Request* request, Lattix::Http::Response* response, Lattix::Session* session);
   void ServePost(Lattix::Http::Request* request, Lattix::Http::Response* response, Lattix::Session* session);
   void WriteObjectPage(DebugBrowseRenderer* renderer, ManagedObject* object, Lattix::Http::Response* response);
   void WriteDataObjectPage(DebugBrowseRenderer* renderer, ManagedObject* object, const std::string& path,
                            Lattix::Http::Response* response);
   // False (and the body unread) when it exceeds the limit.
   bool ReadBody(Lattix::Http::Request* request, std::string& body);
   void SendForgeryPage(const RequestUrl& url, Lattix::Http::Response* response);
   void BuildArguments(const ManagedMethod* method, const DebugFormValues& fields, MethodArguments& arguments);
   Lattix::Ref<Any> ReadArgument(const DataField* parameter, const std::string& text);
   void WriteHiddenValue(const std::string& name, const Any* value, Lattix::Writer* writer);

   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<AdapterServer> adapterServer_;
   Lattix::Ref<Lattix::Http::HttpSvc> httpSvc_;
   std::vector<Lattix::Ref<MoRef>> roots_;
   Lattix::Ref<Version> version_;
   LoginFn login_;
   ResolveFn resolve_;
   HasRootAccessFn hasRootAccess_;
   LogoutFn logout_;
   bool displayObjectName_;
   std::string basePath_;
   int64_t maxPostRequestSizeKb_;
   std::string logoutPath_;
   std::string logoutFinishedPath_;
   Lattix::Ref<Lattix::Xml::XMLParserPool> parserPool_;
};

} // namespace Plexo

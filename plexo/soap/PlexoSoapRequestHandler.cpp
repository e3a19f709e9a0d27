#include "plexo/soap/PlexoSoapRequestHandler.h"

#include <atomic>
#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Session.h"
#include "lattix/main/StringUtils.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/RequestDispatcher.h"
#include "plexo/soap/SoapRequest.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "lib/misc/FuzzReach.h"

namespace Plexo {
namespace Soap {

namespace {

using Lattix::Service::Logger;

Lattix::Ref<Version> NoFeatureStateVersion(const std::string&)
{
   return nullptr;
}

std::atomic<FeatureStateVersionLookup>& FeatureStateLookup()
{
   static std::atomic<FeatureStateVersionLookup> lookup{&NoFeatureStateVersion};
   return lookup;
}

// "urn:" before the namespace of a version-URI key.
const size_t URI_PREFIX_LENGTH = 4;

template <typename... Args>
void LogAt(Logger* logger, int32_t level, const char* format, const Args&... args)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, args...);
   }
}

} // namespace

void SetFeatureStateVersionLookup(FeatureStateVersionLookup lookup)
{
   FeatureStateLookup().store(lookup != nullptr ? lookup : &NoFeatureStateVersion);
}

PlexoSoapRequestHandler::PlexoSoapRequestHandler(Logger* logger, const std::string& serverGuid,
                                                 AdapterServer* adapterServer)
   : logger_(logger), serverGuid_(serverGuid), adapterServer_(adapterServer)
{
   LATTIX_ASSERT(logger != nullptr);
   ReadConfiguration();
}

PlexoSoapRequestHandler::~PlexoSoapRequestHandler() = default;

void PlexoSoapRequestHandler::ReadConfiguration()
{
   AppAccess* access = GetAppAccess();
   if (access == nullptr || !access->IsAppInitialized()) {
      return;
   }
   Lattix::Ref<Lattix::Service::Config> config;
   access->GetConfig(config);
   if (!config) {
      return;
   }
   Lattix::Ref<Lattix::Service::Config::View> view;
   if (config->GetView("plexo/soapRequest", view)) {
      view->Get("maxDocSize", maxDocSize_);
      view->Get("maxDepth", maxDepth_);
      view->Get("maxElements", maxElements_);
   } else if (config->GetView("lattix/xml/doc", view)) {
      view->Get("maxChars", maxDocSize_);
      view->Get("maxDepth", maxDepth_);
      view->Get("maxNodes", maxElements_);
   }
   // Read past the node test: a program may give its own bound in the
   // configuration's defaults, which the loaded file overrides.
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   root->Get("plexo/soapRequest/maxUnauthenticatedDocSize", maxUnauthenticatedDocSize_);
   if (config->GetView("plexo/sso", view)) {
      ReadClockTolerance(view.Get());
   }
}

void PlexoSoapRequestHandler::ReadClockTolerance(Lattix::Service::Config::View* view)
{
   int64_t tolerance = 0;
   try {
      if (!view->Get("clockTolerance", tolerance)) {
         return;
      }
   } catch (const Lattix::NumberFormatException&) {
      LogAt(logger_.Get(), Lattix::Service::LOG_WARNING,
            "Invalid plexo/sso/clockTolerance (must be integer value)");
      return;
   }
   if (tolerance < 1) {
      LogAt(logger_.Get(), Lattix::Service::LOG_WARNING,
            "Invalid plexo/sso/clockTolerance (should be positive integer)");
      return;
   }
   clockTolerance_ = tolerance;
}

void PlexoSoapRequestHandler::SetDispatcherStarter(DispatcherStarter starter)
{
   dispatcherStarter_ = std::move(starter);
}

void PlexoSoapRequestHandler::HandleRequest(SoapRequest* request, Reply* reply, Lattix::Session* session,
                                            const std::string& clientDescription)
{
   FUZZ_REACHED("PlexoSoapRequestHandler::HandleRequest");
   // A request without a session counts as unauthenticated.
   bool authenticated = session != nullptr && session->IsAuthenticated();
   int64_t limit = maxUnauthenticatedDocSize_ > 0 && !authenticated ? maxUnauthenticatedDocSize_ : maxDocSize_;
   if (dispatcherStarter_) {
      dispatcherStarter_(request, reply, session, clientDescription, this, limit);
      return;
   }
   // The dispatcher keeps itself alive through its pending read until the answer is sent.
   Lattix::Ref<RequestDispatcher> dispatcher(
      new RequestDispatcher(request, reply, session, clientDescription, this, limit));
   dispatcher->Start();
}

void PlexoSoapRequestHandler::Register(VersionTable& table, const std::string& key, SupportedVersion* version)
{
   if (!table.emplace(key, Lattix::Ref<SupportedVersion>(version)).second) {
      throw Lattix::AlreadyExistsException(key);
   }
}

void PlexoSoapRequestHandler::AddSupportedVersion(SupportedVersion* version)
{
   std::string key;
   if (version->GetNamespaceKey(key)) {
      Register(namespaces_, key, version);
   }
   if (version->GetVersionUri(key)) {
      Register(versionUris_, key, version);
   }
}

void PlexoSoapRequestHandler::AddDefaultVersion(SupportedVersion* version)
{
   std::string key;
   version->GetNamespaceKey(key);
   Register(defaults_, key, version);
}

std::string PlexoSoapRequestHandler::ReceivedVersionUri(const VersionUriChoice& choice, SoapRequest* request) const
{
   if (choice.fromHeader) {
      return choice.uri;
   }
   std::string action;
   if (!request->GetSoapAction(action)) {
      return std::string();
   }
   if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
      return action.substr(1, action.size() - 2);
   }
   return action;
}

bool PlexoSoapRequestHandler::Select(SupportedVersion* supported, Lattix::Ref<Version>& version,
                                     Lattix::Ref<Logger>& logger)
{
   version = supported->GetVersion();
   logger = supported->GetLogger();
   return true;
}

bool PlexoSoapRequestHandler::SelectByNamespace(const std::string& bodyNamespace, Lattix::Ref<Version>& version,
                                                Lattix::Ref<Logger>& logger, std::string& log) const
{
   if (bodyNamespace.empty()) {
      log += "Unspecified namespace in content of SOAP Body";
      return false;
   }
   auto found = namespaces_.find(bodyNamespace);
   if (found == namespaces_.end()) {
      Lattix::FormatAppend(log, "Unsupported namespace \"%1\" in content of SOAP body", bodyNamespace);
      return false;
   }
   LogAt(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Using SOAP envelope handler for namespace \"%1\"",
         bodyNamespace);
   return Select(found->second.Get(), version, logger);
}

bool PlexoSoapRequestHandler::SelectFeatureStateVersion(Version* featureVersion, Lattix::Ref<Logger>& logger) const
{
   const std::string prefix = featureVersion->GetEffectiveName() + "/";
   for (const auto& entry : versionUris_) {
      const std::string& key = entry.first;
      if (key.size() >= URI_PREFIX_LENGTH && Lattix::StartsWith(key.substr(URI_PREFIX_LENGTH), prefix)) {
         logger = CreateVersionLogger(logger_.Get(), featureVersion);
         return true;
      }
   }
   return false;
}

bool PlexoSoapRequestHandler::SelectVersion(const VersionUriChoice& choice, const std::string& bodyNamespace,
                                            SoapRequest* request, Reply* reply, Lattix::Ref<Version>& version,
                                            Lattix::Ref<Logger>& logger, std::string& log, bool& unsupported)
{
   const std::string uri = ReceivedVersionUri(choice, request);
   if (uri.empty()) {
      return SelectByNamespace(bodyNamespace, version, logger, log);
   }
   LogAt(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Received version URI \"%1\"", uri);
   if (IsFeatureStateFilteringEnabled() && !choice.fromHeader) {
      version = FeatureStateLookup().load()(uri);
      if (version) {
         return SelectFeatureStateVersion(version.Get(), logger);
      }
   }
   auto found = versionUris_.find(uri);
   if (found != versionUris_.end()) {
      LogAt(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Using SOAP envelope handler for version URI \"%1\"", uri);
      return Select(found->second.Get(), version, logger);
   }
   auto fallback = defaults_.find(bodyNamespace);
   if (!choice.fromHeader && fallback != defaults_.end()) {
      std::string defaultUri;
      fallback->second->GetVersionUri(defaultUri);
      static Lattix::Service::LineThrottle unrecognized;
      Lattix::Service::LogThrottled(unrecognized, logger_.Get(), Lattix::Service::LOG_VERBOSE,
                                    "Unrecognized version URI; using default handler; %1, action: %2, %3", uri,
                                    defaultUri, static_cast<const Lattix::Object*>(request));
      reply->SetAppliedSoapAction(defaultUri);
      return Select(fallback->second.Get(), version, logger);
   }
   static Lattix::Service::LineThrottle unsupportedUris;
   Lattix::Service::LogThrottled(unsupportedUris, logger_.Get(), Lattix::Service::LOG_WARNING,
                                 "Unsupported version URI; %1, %2", uri, static_cast<const Lattix::Object*>(request));
   unsupported = true;
   Lattix::FormatAppend(log, "Unsupported version URI \"%1\"", uri);
   return false;
}

} // namespace Soap
} // namespace Plexo

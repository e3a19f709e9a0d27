#include <map>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/common/OvoConfigStore.h"
#include "common/ClusterConfigValues.h"
#include "common/YoxConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

Ref<Lattix::Service::Config::View> AppConfigRoot()
{
   Ref<Lattix::Service::Config::View> root;
   Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
   return root;
}

} // namespace

void ClusterManagerImpl::ApplyClusterConfig(const Ref<Ivex::ConfigInfoEx>& config)
{
   ClusterConfigValues values;
   std::map<std::string, std::string> rejected;
   BuildClusterConfigValues(config.Get(), values, rejected);
   // The management server sends only valid options; a set that is not is
   // applied without the options it refuses.
   for (const auto& entry : rejected) {
      ClusterLog(LOG_WARNING, "Ignoring invalid advanced option %1=%2", entry.first, entry.second);
   }

   ClusterLog(LOG_TRIVIA, "Test only option injectErrorCode set to %1", values.injectErrorCode);
   SetFailoverTestMode(values.injectErrorCode);

   if (!values.xmlConfig.empty()) {
      ApplyXmlConfig(values.xmlConfig);
   }
   for (const auto& parameter : values.configParameters) {
      ApplyConfigParameter(parameter.first, parameter.second);
   }
   // The application configuration's readers read it afresh on every call,
   // so they see the new values without being told.
   settings_.RefreshSettings();

   Ref<Notifications::ClusterConfigChange> change(new Notifications::ClusterConfigChange);
   change->config = config;
   change->values = values;
   Ref<Notifications::Notification<Notifications::ClusterConfigChange>> notification(
      new Notifications::Notification<Notifications::ClusterConfigChange>(change));
   notification->Dispatch();
}

void ClusterManagerImpl::ApplyXmlConfig(const std::string& text)
{
   ClusterLog(LOG_VERBOSE, "config is %1", text);
   // The built configuration reads the text when loaded and keeps it.
   std::string source = text;
   Ref<Lattix::Service::Config> xmlConfig;
   Ref<Lattix::Service::Config::View> xmlRoot;
   try {
      Lattix::Service::CreateXmlConfigFromString(source, xmlConfig);
      xmlConfig->Load();
      xmlConfig->GetRootView(xmlRoot);
   } catch (const Lattix::Exception& error) {
      ClusterLog(LOG_ERROR, "Failed to load qav.xmlConfig: %1 - ignoring change", error);
      return;
   }
   try {
      YoxConfig::Change([&xmlRoot]() { AppConfigRoot()->Merge(xmlRoot.Get(), false); });
   } catch (const Lattix::Exception& error) {
      ClusterLog(LOG_ERROR, "Failed to merge %1 into existing config: %2 - ignoring change", text, error);
   }
}

void ClusterManagerImpl::ApplyConfigParameter(const std::string& name, const std::string& value)
{
   OvoConfigStore* store = OvoConfigStore::GetInstance();
   const bool storeInUse = store->IsEnabled();
   std::string path = name;
   std::string property;
   for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
      // An option the store manages lives there only.
      if (storeInUse && store->GetCachedProperty(name.substr(dot + 1), property)) {
         WriteStoreParameter(property, value);
         return;
      }
      path[dot] = '/';
   }
   SetConfigPath(path, value);
}

void ClusterManagerImpl::WriteStoreParameter(const std::string& property, const std::string& value)
{
   ClusterLog(LOG_VERBOSE, "Set configParameter %1 to %2", property, value);
   if (OvoConfigStore::GetInstance()->SetProperty(property, value)) {
      ClusterLog(LOG_VERBOSE, "Successfully wrote configParameter=%1 with value=%2.", property, value);
   } else {
      ClusterLog(LOG_ERROR, "Failed to write configParameter=%1 with value=%2.", property, value);
   }
}

void ClusterManagerImpl::SetConfigPath(const std::string& path, const std::string& value)
{
   try {
      bool same = false;
      YoxConfig::Change([&path, &value, &same]() {
         std::string current;
         same = AppConfigRoot()->Get(path, current) && current == value;
      });
      if (same) {
         return;
      }
      ClusterLog(LOG_VERBOSE, "Set configParameter %1 to %2", path, value);
      YoxConfig::Change([&path, &value]() { AppConfigRoot()->Set(path, value); });
   } catch (const Lattix::Exception& error) {
      ClusterLog(LOG_ERROR, "Failed to set key %1, value %2 - ignoring: %3", path, value, error);
   }
}

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification)
{
   ClusterLog(LOG_VERBOSE, "Processing cluster config");
   const Notifications::ClusterConfigChange* change = notification->GetChange();
   if (inventory_->IsHostAgentConnected()) {
      UpdateIsolationAddresses(change->values);
      CreateIsolationPinger();
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   clusterConfigValues_ = change->values;
}

Ref<Ivex::ConfigInfoEx> ClusterManagerImpl::GetCurrentClusterConfig()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return clusterConfig_;
}

ClusterConfigValues ClusterManagerImpl::GetClusterConfigValues()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return clusterConfigValues_;
}

} // namespace Cluster
} // namespace Ivex

#include <algorithm>
#include <cctype>

#include "lattix/main/AppImpl.h"
#include "lattix/main/AppLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Plugin.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/File.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SharedLibrary.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Service {

namespace {

const char* const FALLBACK_ENTRY_POINT = "LattixPluginEntry";

std::string PluginKey(const std::string& name, const char* key)
{
   return "plugins/" + name + key;
}

std::string DefaultEntryPointName(const std::string& name)
{
   std::string entry = name + "PluginEntry";
   entry[0] = static_cast<char>(toupper(static_cast<unsigned char>(entry[0])));
   return entry;
}

} // namespace

void AppImpl::LoadPlugins()
{
   if (!ReadBool("lattix/loadPlugins", true)) {
      return;
   }
   bool loadDynamic = ReadBool("lattix/loadDynamicPlugins", true);
   std::list<std::string> names;
   rootView_->GetChildren("plugins", names);
   if (names.empty()) {
      return;
   }
   Ref<System::File> baseDirectory;
   std::string baseDirectoryPath;
   rootView_->Get("lattix/pluginBaseDir", baseDirectoryPath);
   if (!baseDirectoryPath.empty()) {
      System::GetSystemFactory()->CreateFile(baseDirectoryPath, baseDirectory);
      AppLog(LOG_VERBOSE, "Plugin base directory: %1", baseDirectory->GetPath());
   }
   std::vector<std::string> visiting;
   std::vector<std::string> order;
   for (const std::string& name : names) {
      OrderPlugin(name, names, visiting, order);
   }
   for (size_t position = 0; position < order.size(); ++position) {
      LoadListedPlugin(order[position], position, baseDirectory.Get(), loadDynamic);
   }
}

void AppImpl::OrderPlugin(const std::string& name, const std::list<std::string>& listed,
                          std::vector<std::string>& visiting, std::vector<std::string>& order)
{
   if (std::find(visiting.begin(), visiting.end(), name) != visiting.end()) {
      AppLog(LOG_ERROR, "Cyclic dependency detected for plugin: %1", name);
      throw Exception("Cyclic plugin dependency detected.");
   }
   visiting.push_back(name);
   std::string requiredText;
   rootView_->Get(PluginKey(name, "/requires"), requiredText);
   std::vector<std::string> required;
   Split(requiredText, " \r\n\t\f", required);
   for (const std::string& dependency : required) {
      if (std::find(listed.begin(), listed.end(), dependency) == listed.end()) {
         AppLog(LOG_ERROR, "Missing dependency [%1] for plugin [%2]", dependency, name);
         throw NotFoundException("Missing required plugin.");
      }
      OrderPlugin(dependency, listed, visiting, order);
   }
   if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
   }
   visiting.pop_back();
}

void AppImpl::LoadListedPlugin(const std::string& name, size_t position,
                               System::File* baseDirectory, bool loadDynamic)
{
   AppLog(LOG_INFO, "Trying %1", name);
   bool enabled = true;
   rootView_->Get(PluginKey(name, "/enabled"), enabled);
   if (!enabled) {
      return;
   }
   bool isStatic = false;
   bool isDynamic = false;
   std::string path;
   rootView_->Get(PluginKey(name, "/static"), isStatic);
   rootView_->Get(PluginKey(name, "/dynamic"), isDynamic);
   if (loadDynamic || isDynamic) {
      rootView_->Get(PluginKey(name, "/path"), path);
   }
   uint64_t index = position;
   if (isStatic || path.empty()) {
      AppLog(LOG_VERBOSE, "Plugin %1 statically linked", index);
      path.clear();
   } else {
      AppLog(LOG_VERBOSE, "Plugin %1 path: %2", index, path);
      Ref<System::File> file;
      if (baseDirectory == nullptr || path[0] == '/') {
         System::GetSystemFactory()->CreateFile(path, file);
      } else {
         baseDirectory->GetChild(path, file);
      }
      path = file->GetPath();
      AppLog(LOG_VERBOSE, "Plugin %1 absolute path: %2", index, path);
   }
   std::string entryPointName = DefaultEntryPointName(name);
   rootView_->Get(PluginKey(name, "/entry"), entryPointName);

   Ref<Plugin> plugin;
   try {
      LoadPlugin(path, entryPointName, plugin);
   } catch (const NotFoundException&) {
      if (path.empty()) {
         throw;
      }
      AppLog(LOG_VERBOSE, "NotFound, reload: Plugin %1 absolute path: %2", FALLBACK_ENTRY_POINT, path);
      LoadPlugin(path, FALLBACK_ENTRY_POINT, plugin);
   }
   if (!plugin.IsNull()) {
      pluginsInLoadOrder_.push_back(plugin);
   }
}

void AppImpl::LoadPlugin(const std::string& path, const std::string& entryPointName,
                         Ref<Plugin>& out)
{
   Ref<System::SharedLibrary> library;
   System::GetSystemFactory()->LoadSharedLibrary(path, library);
   library->Load();
   auto entryPoint = reinterpret_cast<PluginEntryPoint>(library->GetEntryPoint(entryPointName));
   Ref<Plugin> plugin;
   entryPoint(nullptr, nullptr, plugin);
   if (plugin.IsNull()) {
      return;
   }
   std::string name = plugin->GetName();
   {
      System::LockGuard guard(*this);
      if (pluginsByName_.count(name) != 0) {
         throw AlreadyExistsException();
      }
      pluginsByName_[name] = PluginEntry{plugin, library};
   }
   out = plugin;
}

void AppImpl::InitPlugins()
{
   for (const Ref<Plugin>& plugin : pluginsInLoadOrder_) {
      if (LATTIX_LOG_ENABLED(GetLogger(), LOG_INFO)) {
         Logger::Log(GetLogger(), LOG_INFO, "Initializing plugin %1", plugin->GetName());
      }
      plugin->Init();
   }
   SetPluginInitCompleted();
}

void AppImpl::StartPlugins()
{
   for (const Ref<Plugin>& plugin : pluginsInLoadOrder_) {
      if (LATTIX_LOG_ENABLED(GetLogger(), LOG_INFO)) {
         Logger::Log(GetLogger(), LOG_INFO, "Starting plugin %1", plugin->GetName());
      }
      plugin->Start();
   }
}

void AppImpl::GetPlugins(PluginMap& out)
{
   if (&out == &pluginsByName_) {
      return;
   }
   System::LockGuard guard(*this);
   out = pluginsByName_;
}

void AppImpl::RegisterService(const std::string& name, Lattix::Object* object)
{
   LATTIX_ASSERT(!name.empty());
   System::LockGuard guard(*this);
   if (servicesByName_.count(name) != 0) {
      throw AlreadyExistsException();
   }
   servicesByName_[name] = object;
}

bool AppImpl::UnregisterService(const std::string& name)
{
   LATTIX_ASSERT(!name.empty());
   Ref<Lattix::Object> released;
   {
      System::LockGuard guard(*this);
      auto found = servicesByName_.find(name);
      if (found == servicesByName_.end()) {
         return false;
      }
      released = std::move(found->second);
      servicesByName_.erase(found);
   }
   return true;
}

bool AppImpl::GetService(const std::string& name, Ref<Lattix::Object>& out)
{
   System::LockGuard guard(*this);
   auto found = servicesByName_.find(name);
   if (found == servicesByName_.end()) {
      out = nullptr;
      return false;
   }
   out = found->second;
   return true;
}

void AppImpl::GetServices(ServiceMap& out)
{
   System::LockGuard guard(*this);
   out = servicesByName_;
}

} // namespace Service
} // namespace Lattix

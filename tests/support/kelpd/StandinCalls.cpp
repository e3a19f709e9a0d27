// The stand-in's wire hooks, its metadata manager and datastore system, and
// the control commands that drive them.

#include <dirent.h>

#include <filesystem>

#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/PlexoCoreSchema/pandl.infra.h"
#include "plexo/service/PandlNsImpl.h"
#include "plexo/typeSystem/versions/Version.h"
#include "plexo/typeSystem/TypeMap.h"
#include "tests/support/kelpd/StandinHost.h"

namespace KelpdStandin {

namespace {

constexpr char kMetadataOwner[] = "ComQuandrelPalisorHA";
constexpr char kVolumesRoot[] = "/ulmo/volumes";
constexpr char kMetadataDir[] = "/.ovo-metadata";

bool OnOffWord(const std::string& word)
{
   if (word != "on" && word != "off") {
      throw std::invalid_argument("expected on or off");
   }
   return word == "on";
}

std::vector<std::string> Words(const std::string& text)
{
   std::vector<std::string> words;
   std::istringstream in(text);
   std::string word;
   while (in >> word) {
      words.push_back(word);
   }
   return words;
}

std::string Hex(const std::string& bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string text;
   for (unsigned char c : bytes) {
      text += digits[c >> 4];
      text += digits[c & 0xf];
   }
   return text;
}

// The bytes of Hex's text; false for a text Hex never wrote.
bool Unhex(const std::string& text, std::string& bytes)
{
   if (text.size() % 2 != 0) {
      return false;
   }
   bytes.clear();
   for (size_t i = 0; i < text.size(); i += 2) {
      int value = 0;
      for (char c : text.substr(i, 2)) {
         int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
         if (digit < 0) {
            return false;
         }
         value = value * 16 + digit;
      }
      bytes += static_cast<char>(value);
   }
   return true;
}

std::string ReadWhole(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// Written through a temporary name, so a reader sees the old text or the new.
void WriteWhole(const std::string& path, const std::string& text)
{
   std::string temporary = path + ".tmp";
   {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) {
         throw std::runtime_error("cannot write " + temporary);
      }
   }
   if (rename(temporary.c_str(), path.c_str()) != 0) {
      unlink(temporary.c_str());
      throw std::runtime_error("cannot rename " + temporary);
   }
}

[[noreturn]] void ThrowNotSupportedHere()
{
   Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
   fault->Throw();
   std::abort();
}

template <class Fault>
Ref<Fault> MakeFault()
{
   return Ref<Fault>(Fault::Create());
}

} // namespace

void Standin::ServeVersionSelector()
{
   // With feature-state filtering on the adapter serves its own.
   if (Plexo::IsFeatureStateFilteringEnabled()) {
      return;
   }
   using Ns0 = Plexo::Infra::PandlNs0;
   Make(Plexo::Infra::GetPandlNs0Type(), Plexo::Infra::PANDL_NS0_OBJECT_ID,
        [](StandinObject&, const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
           Ref<Any>& result) {
           if (method->GetWsdlName() != "SelectCommonVersions") {
              ThrowNotSupportedHere();
           }
           // The first offered version this process knows, alone.
           auto* offer = arguments.empty() ? nullptr : dynamic_cast<Plexo::DataArray<Ns0::VersionId>*>(arguments[0].Get());
           for (int32_t i = 0; offer != nullptr && i < offer->GetLength(); ++i) {
              Ns0::VersionId* offered = offer->GetAt(i);
              if (offered == nullptr || Plexo::Version::FindByNamespaceAndId(offered->GetNs(), offered->GetId()) == nullptr) {
                 continue;
              }
              Ref<Ns0::SelectedVersions> selected(Ns0::SelectedVersions::Create());
              Ref<Plexo::DataArray<Ns0::VersionId>> list(Plexo::DataArray<Ns0::VersionId>::Create());
              list->Append(offered);
              selected->SetVersionList(list.Get());
              selected->SetCompositeVersionId(offered);
              result = selected.Get();
              return;
           }
        });
}

void Standin::InstallWire(Lattix::Http::HttpSvc* service, Plexo::Soap::Adapter* adapter, bool started,
                          const FrontHandler& front)
{
   if (!wire_) {
      wire_ = std::make_shared<WireHooks>();
      wire_->captureDir = options_.captureDir;
      if (!wire_->captureDir.empty()) {
         std::filesystem::create_directories(wire_->captureDir);
      }
      wire_->serviceStateMissing = [this] {
         std::lock_guard<std::mutex> hold(lock_);
         return noServiceState_;
      };
      wire_->servedGet = [this](const std::string& path, bool answered) {
         Journal({"", "", "GET:" + path, "", answered ? "ok" : "404"});
      };
      wire_->handWritten = [this](const std::string& operation, const std::string& space, Lattix::Session* session) {
         return HandWritten(operation, space, session);
      };
   }
   if (started) {
      WrapSoapHandler(service, adapter, wire_);
   } else {
      WrapHttpService(service, wire_, front);
   }
}

std::string Standin::HandWritten(const std::string& operation, const std::string& space, Lattix::Session* session)
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (!noAbout_ || operation != "RetrieveServiceContent") {
         return std::string();
      }
   }
   CountCall(operation, session);
   Journal({"", "ServiceInstance", operation, "", "ok no-about"});
   // The content a schema-valid writer cannot send: every manager, no about.
   std::string text = "<RetrieveServiceContentResponse xmlns=\"" + (space.empty() ? std::string("urn:zeb") : space) +
                      "\"><returnval>"
                      "<rootFolder type=\"Folder\" xsi:type=\"ManagedObjectReference\">group-d1</rootFolder>"
                      "<propertyCollector type=\"PropertyCollector\" xsi:type=\"ManagedObjectReference\">"
                      "propertyCollector</propertyCollector>";
   // In the schema's order, about left out.
   const char* const managers[][3] = {{"sessionManager", "SessionManager", "SessionManager"},
                                      {"serviceManager", "ServiceManager", "ServiceMgr"},
                                      {"perfManager", "PerformanceManager", "PerfMgr"},
                                      {"taskManager", "TaskManager", "TaskManager"}};
   for (const auto& manager : managers) {
      if (ManagerOn(manager[0])) {
         text += std::string("<") + manager[0] + " type=\"" + manager[1] + "\" xsi:type=\"ManagedObjectReference\">" +
                 manager[2] + "</" + manager[0] + ">";
      }
   }
   text += "</returnval></RetrieveServiceContentResponse>";
   return text;
}

bool Standin::AnswerHostConnectFault(Plexo::Activation* activation, const std::string& operation)
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (hostConnectFaults_.count(operation) == 0) {
         return false;
      }
   }
   const std::string& moId = activation->GetTarget()->GetId();
   CountCall(operation, activation->GetSession());
   std::string path = VmPathOf(moId);
   if (activation->GetMethod()->IsTask()) {
      Ref<StandinObject> entity;
      {
         std::lock_guard<std::mutex> hold(lock_);
         auto found = objects_.find(moId);
         if (found != objects_.end()) {
            entity = found->second;
         }
      }
      Ref<MoRef> task = StartTask(operation, entity.Get(), path, []() -> Ref<Any> {
         MakeFault<Zeb::Fault::HostConnectFault>()->Throw();
         return Ref<Any>();
      });
      activation->GetResponse()->SetResult(task.Get());
      return true;
   }
   Journal({path, moId, operation, "", "zeb.fault.HostConnectFault"});
   activation->GetResponse()->SetFault(MakeFault<Zeb::Fault::HostConnectFault>().Get());
   return true;
}

bool Standin::ResolveFile(const std::string& path, std::string& datastore, std::string& relative)
{
   std::string name, rest;
   // The agent's name of the volumes, or where this stand-in keeps them.
   std::string root = std::string(kVolumesRoot) + "/";
   if (path.rfind(root, 0) != 0) {
      root = options_.volumesDir + "/";
   }
   if (path.rfind(root, 0) == 0) {
      std::string below = path.substr(root.size());
      size_t slash = below.find('/');
      if (slash == std::string::npos || slash == 0) {
         return false;
      }
      name = below.substr(0, slash);
      rest = below.substr(slash + 1);
   } else if (path.size() > 3 && path[0] == '[') {
      size_t close = path.find("] ");
      if (close == std::string::npos || close == 1) {
         return false;
      }
      name = path.substr(1, close - 1);
      rest = path.substr(close + 2);
   } else {
      return false;
   }
   // Both parts stay below the volumes.
   if (rest.empty() || rest[0] == '/' || rest.find("..") != std::string::npos || name.find("..") != std::string::npos) {
      return false;
   }
   std::lock_guard<std::mutex> hold(lock_);
   if (std::find(datastores_.begin(), datastores_.end(), name) == datastores_.end()) {
      return false;
   }
   datastore = name;
   relative = rest;
   return true;
}

void Standin::MetadataCall(StandinObject& self, const Plexo::ManagedMethod* method,
                           const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   using Manager = Zeb::Vm::MetadataManager;
   const std::string& operation = method->GetWsdlName();
   if (operation != "UpdateMetadata" && operation != "RetrieveAllMetadata") {
      PlainCall(self, method, arguments, result);
      return;
   }
   CountCall(operation);
   auto* owner = arguments.empty() ? nullptr : dynamic_cast<Manager::VmMetadataOwner*>(arguments[0].Get());
   if (owner == nullptr || owner->GetName() != kMetadataOwner) {
      Journal({"", self.Id(), operation, "", "pandl.fault.InvalidArgument"});
      Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
      fault->SetInvalidProperty("owner");
      fault->Throw();
   }
   // Kept on the datastore itself, so every host of it reads the same.
   auto directoryOf = [this](const std::string& datastore) {
      return options_.volumesDir + "/" + datastore + kMetadataDir + "/" + kMetadataOwner;
   };
   Ref<Plexo::DataArray<Manager::VmMetadataResult>> results(Plexo::DataArray<Manager::VmMetadataResult>::Create());
   if (operation == "RetrieveAllMetadata") {
      auto* datastore = arguments.size() > 1 ? dynamic_cast<MoRef*>(arguments[1].Get()) : nullptr;
      std::string id = datastore != nullptr ? datastore->GetId() : std::string();
      std::string name = id.rfind("datastore-", 0) == 0 ? id.substr(10) : std::string();
      bool known;
      {
         std::lock_guard<std::mutex> hold(lock_);
         known = !name.empty() && std::find(datastores_.begin(), datastores_.end(), name) != datastores_.end();
      }
      if (!known) {
         Journal({"", self.Id(), operation, "", "pandl.fault.ManagedObjectNotFound"});
         Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
         fault->SetObj(datastore);
         fault->Throw();
      }
      std::vector<std::string> files;
      std::string directory = directoryOf(name);
      if (DIR* listing = opendir(directory.c_str())) {
         while (struct dirent* entry = readdir(listing)) {
            std::string file = entry->d_name;
            if (file.size() > 3 && file.compare(file.size() - 3, 3, ".md") == 0) {
               files.push_back(file);
            }
         }
         closedir(listing);
      }
      std::sort(files.begin(), files.end());
      for (const std::string& file : files) {
         std::string key;
         if (!Unhex(file.substr(0, file.size() - 3), key)) {
            continue;
         }
         Ref<Manager::VmMetadata> metadata(Manager::VmMetadata::Create());
         metadata->SetVmId(key);
         metadata->SetMetadata(ReadWhole(directory + "/" + file));
         Ref<Manager::VmMetadataResult> entry(Manager::VmMetadataResult::Create());
         entry->SetVmMetadata(metadata.Get());
         results->Append(entry.Get());
      }
      Journal({"", self.Id(), operation, "", "ok " + name + " " + std::to_string(results->GetLength())});
      result = results.Get();
      return;
   }
   auto* inputs = arguments.size() > 1 ? dynamic_cast<Plexo::DataArray<Manager::VmMetadataInput>*>(arguments[1].Get())
                                       : nullptr;
   int32_t failed = 0;
   for (int32_t i = 0; inputs != nullptr && i < inputs->GetLength(); ++i) {
      Manager::VmMetadataInput* input = inputs->GetAt(i);
      Manager::VmMetadata* given = input != nullptr ? input->GetVmMetadata() : nullptr;
      Ref<Manager::VmMetadata> echoed(Manager::VmMetadata::Create());
      echoed->SetVmId(given != nullptr ? given->GetVmId() : std::string());
      Ref<Manager::VmMetadataResult> entry(Manager::VmMetadataResult::Create());
      entry->SetVmMetadata(echoed.Get());
      results->Append(entry.Get());
      // The key is "[]" and the VM's path; the datastore is the path's.
      std::string key = echoed->GetVmId();
      std::string datastore, relative;
      bool resolved = key.rfind("[]", 0) == 0 && ResolveFile(key.substr(2), datastore, relative);
      bool remove = input != nullptr && input->GetOperation() == "Remove";
      if (!resolved || input == nullptr || (!remove && input->GetOperation() != "Update")) {
         Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
         fault->SetInvalidProperty(resolved ? "operation" : "vmId");
         entry->SetError(fault.Get());
         ++failed;
         continue;
      }
      std::string directory = directoryOf(datastore);
      std::string file = directory + "/" + Hex(key) + ".md";
      try {
         if (remove) {
            if (unlink(file.c_str()) != 0) {
               entry->SetError(MakeFault<Zeb::Fault::NotFound>().Get());
               ++failed;
            }
            continue;
         }
         std::filesystem::create_directories(directory);
         WriteWhole(file, given->IsSetMetadata() ? given->GetMetadata() : std::string());
         echoed->SetMetadata(given->IsSetMetadata() ? given->GetMetadata() : std::string());
      } catch (const std::exception& failure) {
         Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
         fault->SetReason(failure.what());
         entry->SetError(fault.Get());
         ++failed;
      }
   }
   Journal({"", self.Id(), operation, "",
            "ok " + std::to_string(results->GetLength()) + " failed=" + std::to_string(failed)});
   result = results.Get();
}

void Standin::DatastoreSystemCall(StandinObject& self, const Plexo::ManagedMethod* method,
                                  const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   using Result = Zeb::Host::DatastoreSystem::VmFileAccessibilityResult;
   const std::string& operation = method->GetWsdlName();
   if (operation != "CheckVmFileAccessibility") {
      PlainCall(self, method, arguments, result);
      return;
   }
   CountCall(operation);
   auto* paths = arguments.empty() ? nullptr : dynamic_cast<Plexo::Array<std::string>*>(arguments[0].Get());
   Ref<Plexo::DataArray<Result>> results(Plexo::DataArray<Result>::Create());
   int32_t accessible = 0;
   for (int32_t i = 0; paths != nullptr && i < paths->GetLength(); ++i) {
      std::string path = paths->GetAt(i);
      Ref<Result> entry(Result::Create());
      entry->SetVmId(path);
      entry->SetAccessible(false);
      results->Append(entry.Get());
      std::string datastore, relative;
      if (!ResolveFile(path, datastore, relative)) {
         Ref<Zeb::Fault::InvalidDatastore> fault(Zeb::Fault::InvalidDatastore::Create());
         entry->SetError(fault.Get());
         continue;
      }
      Ref<Any> summary = Find("datastore-" + datastore)->Get("summary");
      auto* state = dynamic_cast<Zeb::Datastore::Summary*>(summary.Get());
      if (state != nullptr && !state->GetAccessible()) {
         Ref<Zeb::Fault::InaccessibleDatastore> fault(Zeb::Fault::InaccessibleDatastore::Create());
         fault->SetName(datastore);
         entry->SetError(fault.Get());
         continue;
      }
      struct stat status;
      if (stat((options_.volumesDir + "/" + datastore + "/" + relative).c_str(), &status) != 0) {
         Ref<Zeb::Fault::FileNotFound> fault(Zeb::Fault::FileNotFound::Create());
         fault->SetFile(path);
         entry->SetError(fault.Get());
         continue;
      }
      entry->SetAccessible(true);
      ++accessible;
   }
   Journal({"", self.Id(), operation, "",
            "ok " + std::to_string(results->GetLength()) + " accessible=" + std::to_string(accessible)});
   result = results.Get();
}

bool Standin::WireCommand(const std::string& verb, const std::string& rest, std::string& answer)
{
   std::vector<std::string> words = Words(rest);
   answer = "ok";
   if (verb == "no-about" || verb == "no-service-state") {
      bool on = OnOffWord(rest);
      std::lock_guard<std::mutex> hold(lock_);
      (verb == "no-about" ? noAbout_ : noServiceState_) = on;
      return true;
   }
   if (verb == "negotiation") {
      if (rest != "answer" && rest != "fail" && rest != "absent") {
         throw std::invalid_argument("expected answer, fail or absent");
      }
      std::lock_guard<std::mutex> hold(lock_);
      negotiation_ = rest;
      return true;
   }
   if (verb == "host-connect-fault") {
      if (words.size() != 2) {
         throw std::invalid_argument("expected OPERATION on|off");
      }
      bool on = OnOffWord(words[1]);
      std::lock_guard<std::mutex> hold(lock_);
      if (on) {
         hostConnectFaults_.insert(words[0]);
      } else {
         hostConnectFaults_.erase(words[0]);
      }
      return true;
   }
   if (verb != "vm-device" && verb != "vm-devices-clear" && verb != "vm-ft") {
      return false;
   }
   if (words.empty()) {
      throw std::invalid_argument("missing VM");
   }
   Ref<StandinObject> vm;
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = vms_.find(words[0]);
      if (found == vms_.end()) {
         throw std::invalid_argument("no VM " + words[0]);
      }
      vm = found->second.object;
   }
   using Device = Zeb::Vm::Device::VirtualDevice;
   if (verb == "vm-devices-clear") {
      vm->SetPath("config.hardware.device", Plexo::DataArray<Device>::Create());
      return true;
   }
   if (verb == "vm-ft") {
      // vm-ft MOID ROLE [PATH|PATH...]: role 1 the primary; another role the
      // plain info (a secondary's would need its primary VM here).
      if (words.size() < 2) {
         throw std::invalid_argument("expected MOID ROLE [PATH|PATH...]");
      }
      int32_t role = std::stoi(words[1]);
      std::string paths = rest.substr(rest.find(words[1], words[0].size()) + words[1].size());
      paths.erase(0, std::min(paths.size(), paths.find_first_not_of(' ')));
      Ref<Zeb::Vm::FaultToleranceConfigInfo> info;
      if (role == 1) {
         info = Zeb::Vm::FaultTolerancePrimaryConfigInfo::Create();
      } else {
         info = Zeb::Vm::FaultToleranceConfigInfo::Create();
      }
      FillRequired(info.Get());
      info->SetRole(role);
      Ref<Plexo::Array<std::string>> configPaths(Plexo::Array<std::string>::Create());
      Ref<Plexo::Array<std::string>> uuids(Plexo::Array<std::string>::Create());
      std::stringstream split(paths);
      std::string path;
      while (std::getline(split, path, '|')) {
         if (!path.empty()) {
            configPaths->Append(path);
            uuids->Append(words[0] + "-" + std::to_string(configPaths->GetLength()));
         }
      }
      info->SetConfigPaths(configPaths.Get());
      info->SetInstanceUuids(uuids.Get());
      vm->SetPath("config.ftInfo", info.Get());
      return true;
   }
   // vm-device MOID TYPE KEY [FILE]: one more device, file-backed with FILE
   // (the rest of the line).
   if (words.size() < 3) {
      throw std::invalid_argument("expected MOID TYPE KEY [FILE]");
   }
   std::string file;
   {
      std::istringstream in(rest);
      std::string skip;
      in >> skip >> skip >> skip;
      std::getline(in, file);
      file.erase(0, std::min(file.size(), file.find_first_not_of(' ')));
   }
   Plexo::Type* type = nullptr;
   try {
      type = Plexo::TypeMap::GetType("zeb.vm.device." + words[1]);
   } catch (const Lattix::Exception&) {
      type = nullptr;
   }
   auto* dataType = dynamic_cast<Plexo::DataObjectType*>(type);
   Ref<Any> made;
   if (dataType != nullptr) {
      dataType->CreateInstance(made);
   }
   Ref<Device> device(dynamic_cast<Device*>(made.Get()));
   if (device.IsNull()) {
      throw std::invalid_argument("no device type " + words[1]);
   }
   FillRequired(device.Get());
   device->SetKey(std::stoi(words[2]));
   if (!file.empty()) {
      Ref<Device::FileBackingInfo> backing(Device::FileBackingInfo::Create());
      FillRequired(backing.Get());
      backing->SetFileName(file);
      device->SetBacking(backing.Get());
   }
   Ref<Any> config = vm->Get("config");
   auto* info = dynamic_cast<Zeb::Vm::ConfigInfo*>(config.Get());
   Plexo::DataArray<Device>* old =
      info != nullptr && info->GetHardware() != nullptr ? info->GetHardware()->GetDevice() : nullptr;
   Ref<Plexo::DataArray<Device>> list(Plexo::DataArray<Device>::Create());
   for (int32_t i = 0; old != nullptr && i < old->GetLength(); ++i) {
      if (old->GetAt(i)->GetKey() == device->GetKey()) {
         throw std::invalid_argument("VM " + words[0] + " has a device " + words[2]);
      }
      list->Append(old->GetAt(i));
   }
   list->Append(device.Get());
   vm->SetPath("config.hardware.device", list.Get());
   return true;
}

} // namespace KelpdStandin

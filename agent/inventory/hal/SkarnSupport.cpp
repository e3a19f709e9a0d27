#include "agent/inventory/hal/SkarnSupport.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/SkarnStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "common/WorkItem.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lib/misc/MsgList.h"

namespace {

using Ivex::Inventory::Vm;
using Ivex::Notifications::InvtLog;
using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr int64_t kDefaultPollTimeoutMicros = 60 * 1000000LL;
constexpr int32_t kStatusDone = 0;
constexpr int32_t kStatusPending = 1;
constexpr int32_t kStatusError = 2;

using SkarnCallback = void (*)(void* clientData, SkarnCmdStatus* status);
using PollInitAndAllocFn = void* (*)();
using PollLoopFn = int (*)(int, int, int);
using OfflineAllocFn = void* (*)();
using OfflineInitFn = bool (*)(void*, void*, const char*, const char*, int, void*, void*, void*);
using OnlineInitNewExFn = void* (*)(void*, void*, int);
using OnlineConnectLocalFn = void (*)(void*, SkarnCallback, void*, const char*);
using OnlineReleaseFn = void (*)(void*);
using OnlineIsConnectedFn = bool (*)(void*);
using OnlineSetDisconnectCbFn = bool (*)(void*, SkarnCallback, void*);
// The poll object's second field: called with the poll object when polling ends.
using PollEndFn = void (*)(void*);

struct PollObject {
   void* first;
   PollEndFn end;
};

std::atomic<bool> enabled{false};
std::atomic<int64_t> pollTimeoutMicros{kDefaultPollTimeoutMicros};

struct Observers {
   std::mutex lock;
   std::function<void()> init;
   std::function<void()> close;
};

Observers& GetObservers()
{
   static Observers* observers = new Observers;
   return *observers;
}

void Notify(std::function<void()> Observers::*which)
{
   std::function<void()> observer;
   {
      Observers& observers = GetObservers();
      std::lock_guard<std::mutex> hold(observers.lock);
      observer = observers.*which;
   }
   if (observer) {
      observer();
   }
}

struct Seams {
   std::mutex lock;
   std::string directory;
   std::function<bool()> reachable;
};

Seams& GetSeams()
{
   static Seams* seams = new Seams;
   return *seams;
}

// Everything below but the poll generation changes only under the lock.
struct Module {
   Ref<YoxMutex> lock{new YoxMutex("SkarnSupport", 6)};
   void* library = nullptr;
   PollInitAndAllocFn pollInitAndAlloc = nullptr;
   void* pollWait = nullptr;
   PollLoopFn pollLoop = nullptr;
   // The poll object and the address of "SkarnPoll_Wait", handed to every connection.
   struct {
      void* pollObject = nullptr;
      void* pollWait = nullptr;
   } pollStructure;
   OfflineAllocFn offlineAlloc = nullptr;
   OfflineInitFn offlineInit = nullptr;
   OnlineInitNewExFn onlineInitNewEx = nullptr;
   OnlineConnectLocalFn onlineConnectLocal = nullptr;
   OnlineReleaseFn onlineRelease = nullptr;
   OnlineIsConnectedFn onlineIsConnected = nullptr;
   void* onlineGetState = nullptr;
   OnlineSetDisconnectCbFn onlineSetDisconnectCb = nullptr;
   bool resolved = false;
   std::unordered_map<std::string, Ref<Vm>> connectedVms;
   // Poll runs of an earlier load end without touching the library.
   uint64_t generation = 0;
   bool polling = false;
};

Module& GetModule()
{
   static Module* module = new Module;
   return *module;
}

std::string LoaderError()
{
   const char* error = dlerror();
   return error != nullptr ? error : "unknown loader error";
}

// Clears the loader's error first; an error afterwards is NotFoundException.
void* LookUp(void* library, const char* name)
{
   dlerror();
   void* address = dlsym(library, name);
   const char* error = dlerror();
   if (error != nullptr) {
      throw Lattix::NotFoundException(std::string(error));
   }
   return address;
}

template <class Function>
void LookUpAs(void* library, const char* name, Function& out)
{
   out = reinterpret_cast<Function>(LookUp(library, name));
}

void* OpenLibrary(std::string& error)
{
   std::string directory;
   {
      Seams& seams = GetSeams();
      std::lock_guard<std::mutex> hold(seams.lock);
      directory = seams.directory;
   }
   for (const char* name : {"libskarn.so", "libzam.so"}) {
      std::string path = directory.empty() ? std::string(name) : directory + "/" + name;
      void* library = dlopen(path.c_str(), RTLD_LAZY);
      if (library != nullptr) {
         return library;
      }
      error = LoaderError();
   }
   return nullptr;
}

bool IsHostAgentReachable()
{
   std::function<bool()> probe;
   {
      Seams& seams = GetSeams();
      std::lock_guard<std::mutex> hold(seams.lock);
      probe = seams.reachable;
   }
   return probe ? probe() : HalCnx::IsHostAgentReachable();
}

// Lock held: the library goes with everything that points into it.
void CloseLibrary(Module& module)
{
   if (module.library != nullptr) {
      dlclose(module.library);
   }
   module.library = nullptr;
   module.resolved = false;
   module.polling = false;
   module.pollStructure.pollObject = nullptr;
   module.pollStructure.pollWait = nullptr;
   ++module.generation;
}

void DefaultLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

void DefaultLog(int32_t level, const char* format, const std::string& argument)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, argument);
   }
}

// The status's messages belong to the callback, whatever the status.
class TakenMessages {
public:
   explicit TakenMessages(SkarnCmdStatus* status) : messages_(status->messages) { status->messages = nullptr; }
   ~TakenMessages() { MsgList_Free(messages_); }
   TakenMessages(const TakenMessages&) = delete;
   TakenMessages& operator=(const TakenMessages&) = delete;

   std::string Text() const
   {
      char* text = MsgList_ToString(messages_);
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }

private:
   MsgList* messages_;
};

void SchedulePoll(uint64_t generation, bool timed);

// Lock held: one poll run of the current load.
void PollLocked(Module& module)
{
   module.pollLoop(0, 0, 0);
   bool anyConnected = false;
   for (auto& entry : module.connectedVms) {
      Vm* vm = entry.second.Get();
      if (!vm->skarnSupport) {
         continue;
      }
      if (!vm->skarnSupport->IsConnected()) {
         InvtLog(LOG_VERBOSE, "vm %1 not skarn connected", vm->id);
         vm->DisconnectSkarn();
      } else {
         anyConnected = true;
      }
   }
   if (anyConnected) {
      SchedulePoll(module.generation, true);
      return;
   }
   InvtLog(LOG_VERBOSE, "Not in compromized anymore");
   module.polling = false;
   auto* poll = static_cast<PollObject*>(module.pollStructure.pollObject);
   if (poll != nullptr && poll->end != nullptr) {
      poll->end(poll);
   }
   module.pollStructure.pollObject = nullptr;
}

void RunScheduledPoll(uint64_t generation)
{
   Module& module = GetModule();
   YoxMutex::ScopedLock hold(module.lock.Get());
   // Closed, or loaded again since: this run ends here.
   if (module.library == nullptr || !module.polling || module.generation != generation) {
      return;
   }
   PollLocked(module);
}

void SchedulePoll(uint64_t generation, bool timed)
{
   auto run = [generation]() { RunScheduledPoll(generation); };
   if (!timed) {
      ScheduleWorkItem(run);
      return;
   }
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem(run, static_cast<uint64_t>(SkarnSupport::GetPollTimeoutMicros()), timer, true);
}

} // namespace

bool SkarnSupport::IsEnabled()
{
   return enabled.load();
}

void SkarnSupport::SetEnabled(bool value)
{
   enabled.store(value);
}

int64_t SkarnSupport::GetPollTimeoutMicros()
{
   return pollTimeoutMicros.load();
}

void SkarnSupport::SetPollTimeoutMicros(int64_t micros)
{
   pollTimeoutMicros.store(micros);
}

void SkarnSupport::SetObservers(const std::function<void()>& init, const std::function<void()>& close)
{
   Observers& observers = GetObservers();
   std::lock_guard<std::mutex> hold(observers.lock);
   observers.init = init;
   observers.close = close;
}

void SkarnSupport::SetLibraryDirectory(const std::string& directory)
{
   Seams& seams = GetSeams();
   std::lock_guard<std::mutex> hold(seams.lock);
   seams.directory = directory;
}

void SkarnSupport::SetReachableProbe(const std::function<bool()>& probe)
{
   Seams& seams = GetSeams();
   std::lock_guard<std::mutex> hold(seams.lock);
   seams.reachable = probe;
}

bool SkarnSupport::IsLibraryLoaded()
{
   Module& module = GetModule();
   YoxMutex::ScopedLock hold(module.lock.Get());
   return module.library != nullptr;
}

bool SkarnSupport::IsPolling()
{
   Module& module = GetModule();
   YoxMutex::ScopedLock hold(module.lock.Get());
   return module.polling;
}

bool SkarnSupport::Init()
{
   Notify(&Observers::init);
   if (IsHostAgentReachable()) {
      InvtLog(LOG_WARNING, "Host reconnected");
      return false;
   }
   if (IsLibraryLoaded()) {
      InvtLog(LOG_WARNING, "Lib zam is already opened");
      return false;
   }
   Ivex::Inventory::VmList vms;
   Ref<Ivex::Inventory::InventoryManager> inventory = Ivex::Inventory::GetInventoryManager();
   if (inventory) {
      inventory->GetVmsOfHost(inventory->GetLocalHostKey(), vms);
   }

   Module& module = GetModule();
   YoxMutex::ScopedLock hold(module.lock.Get());
   // Another start got here first.
   if (module.library != nullptr) {
      hold.Release();
      InvtLog(LOG_WARNING, "Lib zam is already opened");
      return false;
   }
   std::string error;
   module.library = OpenLibrary(error);
   if (module.library == nullptr) {
      hold.Release();
      InvtLog(LOG_WARNING, "dlopen error: %1 won't monitor vms via skarn support", error);
      return false;
   }
   bool anyConnected = false;
   try {
      LookUpAs(module.library, "SkarnPoll_InitAndAlloc", module.pollInitAndAlloc);
      module.pollWait = LookUp(module.library, "SkarnPoll_Wait");
      LookUpAs(module.library, "Poll_Loop", module.pollLoop);
      module.pollStructure.pollObject = module.pollInitAndAlloc();
      module.pollStructure.pollWait = module.pollWait;
      for (const Ref<Vm>& vm : vms) {
         if (!vm->ConnectSkarn()) {
            InvtLog(LOG_VERBOSE, "Vm %1 not connected to hyl", vm->id);
            vm->DisconnectSkarn();
            continue;
         }
         InvtLog(LOG_VERBOSE, "Vm %1 connected to hyl", vm->id);
         module.connectedVms[vm->id] = vm;
         anyConnected = true;
      }
   } catch (const Lattix::NotFoundException& failure) {
      InvtLog(LOG_ERROR, "dlsym error: %1. Closing library and hyl connections", failure.GetMessage());
      for (auto& entry : module.connectedVms) {
         entry.second->DisconnectSkarn();
      }
      module.connectedVms.clear();
      // The VM whose connect failed holds an object too.
      for (const Ref<Vm>& vm : vms) {
         vm->DisconnectSkarn();
      }
      CloseLibrary(module);
      return false;
   }
   if (!anyConnected) {
      return false;
   }
   module.polling = true;
   uint64_t generation = module.generation;
   hold.Release();

   Ref<Ivex::Notifications::SkarnStateChange> change(new Ivex::Notifications::SkarnStateChange);
   change->state = 1;
   Ref<Ivex::Notifications::Notification<Ivex::Notifications::SkarnStateChange>> notification(
      new Ivex::Notifications::Notification<Ivex::Notifications::SkarnStateChange>(change));
   notification->Dispatch();
   SchedulePoll(generation, false);
   return true;
}

void SkarnSupport::RunSkarnPoll()
{
   Module& module = GetModule();
   YoxMutex::ScopedLock hold(module.lock.Get());
   if (module.library == nullptr || !module.polling) {
      return;
   }
   PollLocked(module);
}

void SkarnSupport::Close()
{
   Notify(&Observers::close);
   Module& module = GetModule();
   YoxMutex::ScopedLock hold(module.lock.Get());
   if (module.library == nullptr) {
      return;
   }
   for (auto& entry : module.connectedVms) {
      if (entry.second->skarnSupport) {
         entry.second->DisconnectSkarn();
      }
   }
   module.connectedVms.clear();
   InvtLog(LOG_INFO, "SkarnSupport got kelpd connected closing handle.");
   CloseLibrary(module);
}

SkarnSupport::SkarnSupport(Ivex::Inventory::Vm* vm) : vm_(vm) {}

SkarnSupport::~SkarnSupport()
{
   Module& module = GetModule();
   if (module.resolved && onlineHandle_ != nullptr) {
      module.onlineRelease(onlineHandle_);
   }
}

bool SkarnSupport::Connect()
{
   Module& module = GetModule();
   // A null handle would search the whole process.
   if (module.library == nullptr) {
      throw Lattix::NotFoundException("no control-channel library is loaded");
   }
   dlerror();
   if (!module.resolved) {
      LookUpAs(module.library, "SkarnOffline_Alloc", module.offlineAlloc);
      LookUpAs(module.library, "SkarnOffline_Init", module.offlineInit);
      LookUpAs(module.library, "SkarnOnline_InitNewEx", module.onlineInitNewEx);
      LookUpAs(module.library, "SkarnOnline_ConnectOnlineLocal", module.onlineConnectLocal);
      LookUpAs(module.library, "SkarnOnline_Release", module.onlineRelease);
      LookUpAs(module.library, "SkarnOnline_IsConnected", module.onlineIsConnected);
      module.onlineGetState = LookUp(module.library, "SkarnOnline_GetState");
      LookUpAs(module.library, "SkarnOnline_SetDisconnectCb", module.onlineSetDisconnectCb);
      module.resolved = true;
   }
   offlineContext_ = module.offlineAlloc();
   if (offlineContext_ == nullptr) {
      InvtLog(LOG_ERROR, "Unable to allocate offline");
      return false;
   }
   if (!module.offlineInit(offlineContext_, nullptr, "init connection data", vm_->id.c_str(), 0, nullptr, nullptr,
                           nullptr)) {
      InvtLog(LOG_ERROR, "Unable to init offline");
      return false;
   }
   onlineHandle_ = module.onlineInitNewEx(&module.pollStructure, offlineContext_, 0);
   if (onlineHandle_ == nullptr) {
      InvtLog(LOG_ERROR, "Unable init online");
      return false;
   }
   module.onlineConnectLocal(onlineHandle_, &SkarnSupport::ConnectCallback, this, vm_->id.c_str());
   if (!connected_.load()) {
      InvtLog(LOG_ERROR, "Skarn not connected");
      return false;
   }
   return true;
}

bool SkarnSupport::IsConnected()
{
   if (onlineHandle_ == nullptr) {
      return false;
   }
   Module& module = GetModule();
   if (module.resolved && module.onlineIsConnected(onlineHandle_)) {
      return true;
   }
   return !disconnectError_.load();
}

void SkarnSupport::ConnectCallback(void* clientData, SkarnCmdStatus* status)
{
   auto* self = static_cast<SkarnSupport*>(clientData);
   TakenMessages messages(status);
   switch (status->status) {
   case kStatusDone:
      if (!GetModule().onlineSetDisconnectCb(self->onlineHandle_, &SkarnSupport::DisconnectCallback, self)) {
         DefaultLog(LOG_ERROR, "ConnectCallback Unable to set disconnect callback");
      }
      self->connected_.store(true);
      break;
   case kStatusPending:
      break;
   case kStatusError:
      DefaultLog(LOG_ERROR, "ConnectCallback %1", messages.Text());
      self->connected_.store(false);
      break;
   default:
      DefaultLog(LOG_ERROR, "ConnectCallback unknown result: %1", std::to_string(status->status));
      break;
   }
}

void SkarnSupport::DisconnectCallback(void* clientData, SkarnCmdStatus* status)
{
   auto* self = static_cast<SkarnSupport*>(clientData);
   TakenMessages messages(status);
   switch (status->status) {
   case kStatusDone:
      DefaultLog(LOG_ERROR, "DisconnectCallback SKARN_CMD_STATUS_DONE");
      break;
   case kStatusPending:
      break;
   case kStatusError: {
      DefaultLog(LOG_ERROR, "DisconnectCallback SKARN_CMD_STATUS_ERROR %1", messages.Text());
      Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(self->vm_->id));
      change->moId = self->vm_->moId;
      change->pwrState = Ivex::Inventory::POWERED_OFF;
      change->cleanPwrOff = std::optional<bool>(false);
      Ref<Ivex::Inventory::InventoryManagerImpl> inventory = Ivex::Inventory::GetInventoryManagerImpl();
      if (inventory) {
         inventory->QueueVmChanges(Ivex::Inventory::VmChangeList{change});
      }
      std::string text;
      change->Serialize(text);
      self->disconnectError_.store(true);
      break;
   }
   default:
      DefaultLog(LOG_ERROR, "DisconnectCallback unknown result %1", std::to_string(status->status));
      break;
   }
}

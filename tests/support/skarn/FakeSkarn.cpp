// A control-channel library for the tests: connections to VMs whose outcomes
// come from a script file, and a calls file the test reads back.
//
// "SKARN_TEST_SCRIPT" names the script: one line per VM,
//    <vm id> [connect=<status>] [disconnect=<status>] [at=<poll run>]
//            [noinit] [noonline] [nocb]
// and "alloc-fail <n>": the n-th offline allocation (the first is 1) fails.
// A VM without a line connects with status 0 and never disconnects. At the
// poll run numbered `at` (the first is 1) a connection ends and its
// disconnect callback gets the scripted status.
// "SKARN_TEST_CALLS" names the calls file: one line per call the agent made.
// The test ends a connection between poll runs, as the library's own thread
// would, with "FakeSkarn_Disconnect".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/misc/MsgList.h"

#define SKARN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Status {
   int32_t status;
   MsgList* messages;
};

using Callback = void (*)(void* clientData, Status* status);

struct Script {
   int32_t connect = 0;
   int32_t disconnect = -1;
   int32_t at = 0;
   bool noInit = false;
   bool noOnline = false;
   bool noCallback = false;
};

struct Offline {
   std::string vmId;
};

struct Online {
   std::string vmId;
   Script script;
   bool connected = false;
   bool ended = false;
   Callback disconnect = nullptr;
   void* disconnectData = nullptr;
};

struct PollObject {
   void* owner;
   void (*end)(PollObject* poll);
};

#ifndef FAKE_SKARN_NAME
#define FAKE_SKARN_NAME "skarn"
#endif

// The agent's calls and the test's disconnects come from different threads.
std::recursive_mutex lock;
int32_t pollRuns = 0;
std::map<Online*, bool> handles;
int32_t allocations = 0;
// The agent never frees offline contexts, and a close may come before a poll
// object is ended: the library owns both until it is unloaded.
std::vector<std::unique_ptr<Offline>> offlines;
std::vector<std::unique_ptr<PollObject>> polls;

void Record(const std::string& line)
{
   const char* path = getenv("SKARN_TEST_CALLS");
   if (path == nullptr) {
      return;
   }
   FILE* out = fopen(path, "a");
   if (out != nullptr) {
      fprintf(out, "%s\n", line.c_str());
      fclose(out);
   }
}

int32_t FailingAllocation()
{
   const char* path = getenv("SKARN_TEST_SCRIPT");
   if (path == nullptr) {
      return 0;
   }
   std::ifstream in(path);
   std::string word;
   int32_t number = 0;
   while (in >> word) {
      if (word == "alloc-fail" && in >> number) {
         return number;
      }
   }
   return 0;
}

Script ReadScript(const std::string& vmId)
{
   Script script;
   const char* path = getenv("SKARN_TEST_SCRIPT");
   if (path == nullptr) {
      return script;
   }
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string id;
      if (!(words >> id) || id != vmId) {
         continue;
      }
      std::string word;
      while (words >> word) {
         size_t equals = word.find('=');
         std::string key = word.substr(0, equals);
         int32_t value = equals == std::string::npos ? 0 : atoi(word.c_str() + equals + 1);
         if (key == "connect") {
            script.connect = value;
         } else if (key == "disconnect") {
            script.disconnect = value;
         } else if (key == "at") {
            script.at = value;
         } else if (key == "noinit") {
            script.noInit = true;
         } else if (key == "noonline") {
            script.noOnline = true;
         } else if (key == "nocb") {
            script.noCallback = true;
         }
      }
   }
   return script;
}

// One message node, laid out as the agent reads it; the agent frees it.
MsgList* MakeMessage(const std::string& text)
{
   auto* node = static_cast<MsgList*>(calloc(1, sizeof(MsgList)));
   node->id = strdup("msg.skarn.test");
   node->format = strdup(text.c_str());
   return node;
}

void EndPoll(PollObject* poll)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   Record("poll-end");
   for (auto it = polls.begin(); it != polls.end(); ++it) {
      if (it->get() == poll) {
         polls.erase(it);
         break;
      }
   }
}

} // namespace

SKARN_EXPORT void* SkarnPoll_InitAndAlloc()
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   Record(std::string("poll-alloc ") + FAKE_SKARN_NAME);
   // Once per load; the loader may keep the library mapped after a close.
   pollRuns = 0;
   allocations = 0;
   polls.emplace_back(new PollObject{nullptr, EndPoll});
   return polls.back().get();
}

SKARN_EXPORT int SkarnPoll_Wait(void*)
{
   return 0;
}

SKARN_EXPORT int Poll_Loop(int, int, int)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   ++pollRuns;
   Record("poll " + std::to_string(pollRuns));
   for (auto& entry : handles) {
      Online* online = entry.first;
      if (online->ended || online->script.disconnect < 0 || online->script.at != pollRuns) {
         continue;
      }
      online->ended = true;
      online->connected = false;
      if (online->disconnect != nullptr) {
         Status status{online->script.disconnect, MakeMessage("connection to " + online->vmId + " lost")};
         online->disconnect(online->disconnectData, &status);
      }
   }
   return 0;
}

SKARN_EXPORT void* SkarnOffline_Alloc()
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   ++allocations;
   if (allocations == FailingAllocation()) {
      Record("offline-alloc failed");
      return nullptr;
   }
   offlines.emplace_back(new Offline);
   return offlines.back().get();
}

SKARN_EXPORT bool SkarnOffline_Init(void* context, void*, const char* what, const char* vmId, int, void*, void*,
                                    void*)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   auto* offline = static_cast<Offline*>(context);
   offline->vmId = vmId;
   Record(std::string("offline-init ") + vmId + " " + what);
   return !ReadScript(vmId).noInit;
}

SKARN_EXPORT void* SkarnOnline_InitNewEx(void* pollStructure, void* context, int)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   auto* offline = static_cast<Offline*>(context);
   Script script = ReadScript(offline->vmId);
   if (script.noOnline || pollStructure == nullptr) {
      return nullptr;
   }
   auto* online = new Online;
   online->vmId = offline->vmId;
   online->script = script;
   handles[online] = true;
   return online;
}

SKARN_EXPORT void SkarnOnline_ConnectOnlineLocal(void* handle, Callback callback, void* clientData, const char* vmId)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   auto* online = static_cast<Online*>(handle);
   Record(std::string("connect ") + vmId);
   online->connected = online->script.connect == 0;
   Status status{online->script.connect,
                 online->script.connect == 2 ? MakeMessage("cannot reach " + online->vmId) : nullptr};
   callback(clientData, &status);
}

SKARN_EXPORT void SkarnOnline_Release(void* handle)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   auto* online = static_cast<Online*>(handle);
   Record("release " + online->vmId);
   handles.erase(online);
   delete online;
}

SKARN_EXPORT bool SkarnOnline_IsConnected(void* handle)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   return static_cast<Online*>(handle)->connected;
}

#ifndef FAKE_SKARN_WITHOUT_GET_STATE
SKARN_EXPORT int SkarnOnline_GetState(void* handle)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   return static_cast<Online*>(handle)->connected ? 1 : 0;
}
#endif

SKARN_EXPORT bool SkarnOnline_SetDisconnectCb(void* handle, Callback callback, void* clientData)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   auto* online = static_cast<Online*>(handle);
   if (online->script.noCallback) {
      return false;
   }
   online->disconnect = callback;
   online->disconnectData = clientData;
   return true;
}

// Ends the VM's connection now with the status; false when it has none up.
SKARN_EXPORT bool FakeSkarn_Disconnect(const char* vmId, int status)
{
   std::lock_guard<std::recursive_mutex> hold(lock);
   for (auto& entry : handles) {
      Online* online = entry.first;
      if (online->vmId != vmId || online->ended) {
         continue;
      }
      online->ended = true;
      online->connected = false;
      Record(std::string("disconnect ") + vmId);
      if (online->disconnect != nullptr) {
         Status record{status, MakeMessage("connection to " + online->vmId + " lost")};
         online->disconnect(online->disconnectData, &record);
      }
      return true;
   }
   return false;
}

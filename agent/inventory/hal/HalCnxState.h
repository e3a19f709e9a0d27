#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "common/YoxMutex.h"
#include "lattix/main/Logger.h"
#include "plexo/typeSystem/versions/Version.h"

// The real connection's process-wide state, shared by its source files.
namespace HalCnxState {

struct ListenerEntry {
   Lattix::Ref<Plexo::MoRef> filter;
   Lattix::Ref<OvoHalPropertyListener> listener;
};

struct State {
   State();

   Lattix::Ref<YoxMutex> connectLock;
   Lattix::Ref<YoxMutex> listenerLock;

   // Under the connect lock.
   std::string host = "localhost";
   int32_t port = 443;
   std::string lastHost;
   int32_t lastPort = -1;
   Lattix::Ref<Plexo::StubAdapter> adapter;
   Lattix::Ref<Plexo::Version> negotiatedVersion;

   // Copied and replaced whole under their own short lock.
   std::mutex managersLock;
   HalCnx::Managers managers;
   Lattix::Ref<Zeb::AboutInfo> about;

   std::atomic<int32_t> httpProxyPort{80};

   // Under the listener lock.
   std::vector<ListenerEntry> registry;
   bool waitPending = false;
   std::atomic<bool> listening{false};
   std::string currentVersion;
   std::string sentVersion;

   std::mutex publisherLock;
   Lattix::Ref<OvoTaskInfoPublisher> publisher;
};

State& Get();
// The "HalCnx" logger, a child of the default logger.
Lattix::Service::Logger* Logger();

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = Logger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void Log(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = Logger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

// Made by the connection's constructor; hands the adapter (null: none) to the publisher.
void SetPublisherAdapter(OvoTaskInfoPublisher* publisher, Plexo::StubAdapter* adapter);
Lattix::Ref<OvoTaskInfoPublisher> MakePublisher();

} // namespace HalCnxState

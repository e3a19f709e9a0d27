/*
 * Follows the control word for the host agent's connection and spreads each change. A detached
 * thread compares the word with the shared state and, when they differ, stores it, journals it,
 * publishes it on the bus and then calls the registered listeners, in that order.
 */
#include "tests/support/standin/StandinInventory.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterNotifications.h"
#include "agent/inventory/notifications/Notification.h"
#include "common/YoxTls.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

// The lock guards the listeners and the started flag; the state is atomic, so it can be read
// without the lock.
struct HostAgent {
   std::mutex lock;
   std::vector<HostAgentListener> listeners;
   std::atomic<int32_t> state{0};
   bool started = false;
};

HostAgent& Agent()
{
   static HostAgent* agent = new HostAgent;
   return *agent;
}

void Publish(int32_t connectState)
{
   Lattix::Ref<Ivex::Notifications::HostAgentCnxChange> change(
      new Ivex::Notifications::HostAgentCnxChange(connectState));
   Lattix::Ref<Ivex::Notifications::Notification<Ivex::Notifications::HostAgentCnxChange>> notification(
      new Ivex::Notifications::Notification<Ivex::Notifications::HostAgentCnxChange>(change));
   notification->Dispatch();
}

int32_t ReadWord()
{
   std::string word = ReadControl("hostagent");
   // Any word other than "2", including an absent one, counts as 0.
   return word == "2" ? 2 : 0;
}

void Follow(int notifyFd)
{
   // The listeners take the agent's ranked locks, which need the thread's record.
   YoxTls::OnThreadStart();
   HostAgent& agent = Agent();
   for (;;) {
      int32_t word = ReadWord();
      // The state begins at 0, so a start without the word announces nothing.
      if (word != agent.state.load()) {
         // Stored before anyone is told, so a handler that asks for the state gets the new value.
         agent.state.store(word);
         Journal("HostAgentCnxChange state=" + std::to_string(word));
         Publish(word);
         std::vector<HostAgentListener> listeners;
         {
            std::lock_guard<std::mutex> guard(agent.lock);
            // Copied so that the listeners run without the lock and may themselves add a listener.
            listeners = agent.listeners;
         }
         for (const HostAgentListener& listener : listeners) {
            listener(word);
         }
      }
      // The harness renames its files into place; a missed event is caught within a second.
      pollfd entry{notifyFd, POLLIN, 0};
      if (poll(&entry, notifyFd >= 0 ? 1 : 0, 1000) > 0) {
         char buffer[4096];
         ssize_t ignored = read(notifyFd, buffer, sizeof buffer);
         (void)ignored;
      }
   }
}

} // namespace

// A listener hears only later changes; for the present state the caller must ask
// GetHostAgentConnectState.
void AddHostAgentListener(HostAgentListener listener)
{
   HostAgent& agent = Agent();
   std::lock_guard<std::mutex> guard(agent.lock);
   agent.listeners.push_back(std::move(listener));
}

int32_t GetHostAgentConnectState()
{
   return Agent().state.load();
}

void StartHostAgentWatch()
{
   HostAgent& agent = Agent();
   {
      std::lock_guard<std::mutex> guard(agent.lock);
      if (agent.started) {
         return;
      }
      agent.started = true;
   }
   int notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
   std::string directory = ControlDirectory();
   if (notifyFd >= 0 && !directory.empty()) {
      // Deletion is watched as well, because removing the file also changes the state.
      inotify_add_watch(notifyFd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
   }
   std::thread(Follow, notifyFd).detach();
}

} // namespace OvoStandin

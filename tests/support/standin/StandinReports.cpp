#include "tests/support/standin/StandinReports.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "agent/common/OvoEvents.h"
#include "agent/notifications/Notification.h"
#include "agent/interfaces/EventManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

// The set is already sorted, so equal sets give equal text: "b" and "a" give "a,b", and an empty
// set gives an empty string.
std::string Joined(const std::set<std::string>& values)
{
   std::string text;
   for (const std::string& value : values) {
      text += (text.empty() ? "" : ",") + value;
   }
   return text;
}

struct OwnId {
   std::mutex lock;
   std::string hostId;
};

// Not destroyed, so a thread still reporting while the process exits finds the lock intact.
OwnId& Own()
{
   static OwnId* own = new OwnId;
   return *own;
}

class JournalClusterStateSink final : public ClusterStateSink {
public:
   void ReportClusterState(int32_t clusterState, int32_t electionState) override
   {
      Journal("ClusterState state=" + std::to_string(clusterState) + " election=" + std::to_string(electionState));
   }

   void ReportSlaveState(const std::string& hostId, int32_t slaveState) override
   {
      // Copied under the lock, which is released before Journal takes its own.
      std::string own;
      {
         std::lock_guard<std::mutex> guard(Own().lock);
         own = Own().hostId;
      }
      Journal("SlaveState host=" + hostId + " state=" + std::to_string(slaveState));
      // A host must not be reported as its own slave, and the process ends if it is. Both lines
      // are written before abort, so the journal shows the cause. While no own id is set, the test
      // is off.
      if (!own.empty() && hostId == own) {
         Journal("SlaveState own host reported");
         abort();
      }
   }
};

class JournalThumbprintSink final : public ThumbprintSink {
public:
   void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) override
   {
      Journal("ThumbprintPush add=" + Joined(add) + " remove=" + Joined(remove));
   }
};

class JournalEventSink final : public EventSink {
public:
   void PostEvent(const std::string& eventTypeId, const std::string& severity,
                  const std::vector<std::pair<std::string, std::string>>& arguments) override
   {
      // Type "T", severity "info" and the argument "key" with value "7" give "Event type=T
      // severity=info key=7"; the arguments keep the order they were given in.
      std::string line = "Event type=" + eventTypeId + " severity=" + severity;
      for (const auto& argument : arguments) {
         line += " " + argument.first + "=" + argument.second;
      }
      Journal(line);
   }
};

// The agent's posted events, journalled like the election's.
class JournalOvoEventSink final : public Ivex::OvoEventSink {
public:
   void PostOvoEvent(const Ivex::OvoEvent& event) override
   {
      GetEventSink().PostEvent(event.typeId, event.severity, event.arguments);
   }
};

// An event as the journal shows it: an agent event by its type id, severity
// and arguments (a text as its text, any other value by its type); an API
// event by its type's name, with the isolation address of a ping failure.
void DescribeForJournal(Zeb::Event::Event* event, std::string& type, std::string& severity,
                        std::vector<std::pair<std::string, std::string>>& arguments)
{
   // Arguments are appended and the list is not cleared, so callers pass an empty one and may add
   // their own afterwards. For an event that is not an EventEx, severity stays as the caller
   // passed it, here empty.
   auto* described = dynamic_cast<Zeb::Event::EventEx*>(event);
   if (described == nullptr) {
      type = event->GetType()->GetName();
      if (auto* failed = dynamic_cast<Zeb::Event::HostIsolationIpPingFailedEvent*>(event)) {
         arguments.emplace_back("isolationIp", failed->GetIsolationIp());
      }
      return;
   }
   type = described->GetEventTypeId();
   severity = described->IsSetSeverity() ? described->GetSeverity() : "";
   if (described->IsSetArguments()) {
      Plexo::DataArray<Plexo::KeyAnyValue>* list = described->GetArguments();
      for (int32_t index = 0; index < list->GetLength(); ++index) {
         Plexo::KeyAnyValue* argument = list->GetAt(index);
         Plexo::Any* value = argument->GetValue();
         auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value);
         // A text value shows as itself, another value as its type's name, and a missing value as
         // an empty string; value is tested for null before its type is asked for.
         std::string shown = text != nullptr ? text->GetValue() : value != nullptr ? value->GetType()->GetName() : "";
         arguments.emplace_back(argument->GetKey(), shown);
      }
   }
}

// The event manager's posted events, journalled the same way. The harness
// reads no host from them, so logging stamps nothing.
class JournalEventManager final : public EventManager, public Lattix::ObjectImpl {
public:
   void SetLocalHostId(const std::string&) override {}
   void LogEvent(Zeb::Event::Event*) override {}
   void PostEvent(Zeb::Event::Event* event) override
   {
      std::string type;
      std::string severity;
      std::vector<std::pair<std::string, std::string>> arguments;
      DescribeForJournal(event, type, severity, arguments);
      GetEventSink().PostEvent(type, severity, arguments);
   }
};

// The events the real event manager publishes on this host, with the key and
// change tag it gave them.
class PublishedEventJournal final : public Ivex::Notifications::NotificationHandler<Zeb::Event::Event>,
                                    public Lattix::ObjectImpl {
public:
   void Handle(const Ivex::Notifications::Notification<Zeb::Event::Event>* notification) override
   {
      Zeb::Event::Event* event = notification->GetChange();
      std::string type;
      std::string severity;
      std::vector<std::pair<std::string, std::string>> arguments;
      DescribeForJournal(event, type, severity, arguments);
      // Added after the event's own arguments, so these two stand at the end of the line; an unset
      // change tag leaves "tag=" empty.
      arguments.emplace_back("key", std::to_string(event->GetKey()));
      arguments.emplace_back("tag", event->IsSetChangeTag() ? event->GetChangeTag() : "");
      GetEventSink().PostEvent(type, severity, arguments);
   }
};

} // namespace

// This sink and the two below are made on first use and never deleted, so a reference to one stays
// good for the process's life, even during exit.
ClusterStateSink& GetClusterStateSink()
{
   static JournalClusterStateSink* sink = new JournalClusterStateSink;
   return *sink;
}

ThumbprintSink& GetThumbprintSink()
{
   static JournalThumbprintSink* sink = new JournalThumbprintSink;
   return *sink;
}

EventSink& GetEventSink()
{
   static JournalEventSink* sink = new JournalEventSink;
   return *sink;
}

// Until this is called the id is empty, and ReportSlaveState makes no check against it.
void SetOwnHostId(const std::string& hostId)
{
   std::lock_guard<std::mutex> guard(Own().lock);
   Own().hostId = hostId;
}

std::string GetOwnHostId()
{
   std::lock_guard<std::mutex> guard(Own().lock);
   return Own().hostId;
}

void InstallPublishedEventJournal()
{
   // The static's initialiser runs once, even with several threads calling, so later calls add no
   // second listener and an event is not journalled twice. Detach gives up the Ref without
   // releasing the object, which therefore outlives this function.
   static PublishedEventJournal* journal = [] {
      // Kept for the process.
      PublishedEventJournal* made = Lattix::Ref<PublishedEventJournal>(new PublishedEventJournal).Detach();
      Ivex::Notifications::Notification<Zeb::Event::Event>::AddListener(made);
      return made;
   }();
   (void)journal;
}

void InstallOvoEventSink()
{
   static JournalOvoEventSink* sink = new JournalOvoEventSink;
   Ivex::SetOvoEventSink(sink);
   // The sink is one object that can be set again without effect, but each run of this block would
   // make a new manager, so a static guards it.
   static const bool managerInstalled = [] {
      Ivex::SetEventManager(new JournalEventManager);
      return true;
   }();
   (void)managerInstalled;
}

std::set<std::string> ReadNameWord(const std::string& name)
{
   std::set<std::string> names;
   std::string word = ReadControl(name);
   // Commas become spaces so that the stream can split on both: "ds1, ds2,,ds1" gives the set of
   // "ds1" and "ds2". A name therefore cannot hold a space or a comma. An absent or empty control
   // file gives an empty set.
   for (char& c : word) {
      if (c == ',') {
         c = ' ';
      }
   }
   std::istringstream fields(word);
   std::string field;
   while (fields >> field) {
      names.insert(field);
   }
   return names;
}

std::vector<std::string> ListDatastores()
{
   // Read once before the loop, so one listing goes by one state of the word even if the harness
   // changes it meanwhile.
   const std::set<std::string> removed = ReadNameWord(kDatastoresRemovedWord);
   std::vector<std::string> names;
   DIR* directory = opendir(kDatastoreRoot);
   if (directory == nullptr) {
      return names;
   }
   while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || removed.count(name) != 0) {
         continue;
      }
      struct stat status;
      // stat follows symbolic links, so a link to a directory is listed as well; an entry that
      // vanished since readdir, or a dangling link, fails here and is left out.
      if (stat((std::string(kDatastoreRoot) + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
         names.push_back(name);
      }
   }
   closedir(directory);
   // readdir promises no order, so the names are sorted to give the same list for the same
   // directories.
   std::sort(names.begin(), names.end());
   return names;
}

bool IsDatastoreAccessible(const std::string& name)
{
   // The harness's word overrides the file system: a name listed there is inaccessible whatever
   // its directory allows. Otherwise the directory must exist and grant both reading and entering.
   return ReadNameWord(kDatastoresInaccessibleWord).count(name) == 0 &&
          access((std::string(kDatastoreRoot) + "/" + name).c_str(), R_OK | X_OK) == 0;
}

} // namespace OvoStandin

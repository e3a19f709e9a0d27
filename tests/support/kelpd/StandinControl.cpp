#include "tests/support/kelpd/StandinHost.h"
#include "tests/support/kelpd/StandinPerf.h"

namespace KelpdStandin {

namespace {

bool OnOff(const std::string& word)
{
   if (word != "on" && word != "off") {
      throw std::invalid_argument("expected on or off");
   }
   return word == "on";
}


} // namespace

void Standin::RunControl()
{
   // The select wakes after at most 200 ms, so a stop request is noticed without a client. Clients
   // are served one after the other: while one stays connected, the next waits and the stop flag
   // is not looked at.
   while (!stopRequested.load()) {
      struct timeval timeout = {0, 200000};
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(controlFd_, &readable);
      if (select(controlFd_ + 1, &readable, nullptr, nullptr, &timeout) <= 0) {
         continue;
      }
      int client = accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
         continue;
      }
      std::string pending;
      char buffer[4096];
      ssize_t count;
      while ((count = read(client, buffer, sizeof buffer)) > 0) {
         pending.append(buffer, static_cast<size_t>(count));
         size_t end;
         // A read may hold half a line or several lines. Complete ones are cut off and answered in
         // order, and the remainder stays in pending: "cou" followed by "nt Login\n" gives the
         // single command "count Login".
         while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::string answer;
            try {
               answer = Command(line);
            } catch (const std::exception& failure) {
               answer = std::string("error ") + failure.what();
            }
            answer += "\n";
            if (write(client, answer.data(), answer.size()) < 0) {
               break;
            }
         }
      }
      close(client);
   }
}

std::string Standin::Command(const std::string& line)
{
   std::istringstream words(line);
   std::string verb;
   words >> verb;
   std::string rest;
   std::getline(words, rest);
   // For a line with no argument find_first_not_of gives npos, and the erase then empties rest.
   rest.erase(0, rest.find_first_not_of(' '));
   // Moves the first word of rest into its parameter and keeps what follows, inner spaces
   // included. With rest "ha-host name my host", two calls give "ha-host" and "name" and leave "my
   // host" as the value.
   auto next = [&](std::string& word) {
      std::istringstream part(rest);
      part >> word;
      std::string after;
      std::getline(part, after);
      after.erase(0, std::min(after.size(), after.find_first_not_of(' ')));
      rest = after;
      if (word.empty()) {
         throw std::invalid_argument("missing argument");
      }
   };
   // Only the verb reaches the journal, so the password of a "user" command is not written there.
   Journal({"", "", "control", "", verb});
   std::string answer;
   if (WireCommand(verb, rest, answer)) {
      return answer;
   }
   if (verb == "delay") {
      // Text that is no number, or too large a one, makes std::stoi throw, which the client sees
      // as an "error" line like any other refusal.
      int32_t millis = std::stoi(rest);
      if (millis < 1) {
         throw std::invalid_argument("a delay is at least 1 ms");
      }
      taskDelay_ = millis;
      return "ok";
   }
   if (verb == "perf") {
      return StandinPerf::Instance().Command(rest);
   }
   if (verb == "firewall") {
      return FirewallCommand(rest);
   }
   if (verb == "add-vm") {
      return "ok " + AddVm(rest, true);
   }
   if (verb == "remove-vm") {
      RemoveVm(rest);
      return "ok";
   }
   if (verb == "power-on") {
      return PowerOnLocally(rest);
   }
   // Powers the VM off at once, with neither a task nor a guest shutdown. The property is set
   // after lock_ is released, because listeners on an object must not run under it.
   if (verb == "crash-vm") {
      Ref<StandinObject> object;
      {
         std::lock_guard<std::mutex> hold(lock_);
         auto found = vms_.find(rest);
         if (found == vms_.end()) {
            throw std::invalid_argument("no VM " + rest);
         }
         ReleaseLock(found->second);
         found->second.running = false;
         object = found->second.object;
      }
      object->SetText("runtime.powerState", "poweredOff");
      return "ok";
   }
   if (verb == "set" || verb == "set-raw" || verb == "unset") {
      std::string moId, path;
      next(moId);
      next(path);
      Ref<StandinObject> object;
      {
         std::lock_guard<std::mutex> hold(lock_);
         auto found = objects_.find(moId);
         if (found == objects_.end()) {
            throw std::invalid_argument("no object " + moId);
         }
         object = found->second;
      }
      if (verb == "set") {
         object->SetText(path, rest);
      } else if (verb == "set-raw") {
         object->SetPath(path, Plexo::BoxValue<std::string>(rest).Get());
      } else {
         object->SetPath(path, nullptr);
      }
      return "ok";
   }
   if (verb == "datastore-rename" || verb == "datastore-remove" || verb == "datastore-inaccessible") {
      std::string name;
      next(name);
      Ref<StandinObject> datastore;
      {
         std::lock_guard<std::mutex> hold(lock_);
         // The id keeps the name the datastore was created with. After "datastore-rename ds1 new"
         // the object is still "datastore-ds1", and later commands must go on saying ds1.
         auto found = objects_.find("datastore-" + name);
         if (found == objects_.end()) {
            throw std::invalid_argument("no datastore " + name);
         }
         datastore = found->second;
         if (verb == "datastore-remove") {
            datastores_.erase(std::remove(datastores_.begin(), datastores_.end(), name), datastores_.end());
         }
      }
      if (verb == "datastore-rename") {
         datastore->SetText("summary.name", rest);
         datastore->SetText("info.name", rest);
         datastore->SetText("name", rest);
      } else if (verb == "datastore-inaccessible") {
         datastore->SetText("summary.accessible", "false");
      } else {
         // Takes lock_ itself, so it has to stay outside the block above. A removed datastore
         // leaves the published lists, while its object stays in objects_ and can still be
         // changed.
         RefreshDatastoreLists();
      }
      return "ok";
   }
   if (verb == "ticket-bytes") {
      // With 0 the tickets issued from then on are empty, and LoginUserLocked accepts no login
      // with an empty ticket.
      int32_t bytes = std::stoi(rest);
      if (bytes < 0 || bytes > 65536) {
         throw std::invalid_argument("a ticket holds 0 to 65536 bytes");
      }
      std::lock_guard<std::mutex> hold(lock_);
      ticketBytes_ = static_cast<size_t>(bytes);
      return "ok";
   }
   if (verb == "fail-wait") {
      failNextWait_ = true;
      return "ok";
   }
   if (verb == "drop-wait") {
      dropNextWait_ = true;
      return "ok";
   }
   if (verb == "stall") {
      std::istringstream words(rest);
      std::string operation;
      int32_t millis = 0;
      if (!(words >> operation >> millis) || millis < 1) {
         throw std::invalid_argument("stall takes an operation and a number of ms, at least 1");
      }
      // There is one slot for a stall: a second command replaces the operation and time of the
      // first.
      std::lock_guard<std::mutex> hold(lock_);
      stallOperation_ = operation;
      stallMillis_ = millis;
      return "ok";
   }
   if (verb == "refusal-delay") {
      const int64_t millis = std::stoll(rest);
      if (millis < 0) {
         throw std::invalid_argument("a refusal delay is a number of ms, 0 for none");
      }
      std::lock_guard<std::mutex> hold(lock_);
      refusalDelayMillis_ = millis;
      return "ok";
   }
   if (verb == "fail-filter") {
      failNextFilter_ = true;
      return "ok";
   }
   if (verb == "shutdown-delay") {
      // "never" is stored as -1, for which VmCall schedules no power-off. Other negative numbers
      // are refused, so the -2 that VmCall reads as "use the task delay" cannot be set from here.
      int32_t millis = rest == "never" ? -1 : std::stoi(rest);
      if (millis < 0 && rest != "never") {
         throw std::invalid_argument("a shutdown delay is a number of ms or never");
      }
      shutdownDelay_ = millis;
      return "ok";
   }
   if (verb == "question") {
      std::string moId, id;
      next(moId);
      next(id);
      Ref<StandinObject> vm = Find(moId);
      if (vm->GetManagedType() != ManagedType(Zeb::VirtualMachine::GetStaticType())) {
         throw std::invalid_argument("not a VM " + moId);
      }
      vm->SetText("runtime.question.id", id);
      vm->SetText("runtime.question.text", rest);
      return "ok";
   }
   if (verb == "refuse-login" || verb == "bad-ticket" || verb == "no-sdk") {
      bool on = OnOff(rest);
      std::lock_guard<std::mutex> hold(lock_);
      (verb == "refuse-login" ? refuseLogin_ : verb == "bad-ticket" ? badTicket_ : noSdk_) = on;
      return "ok";
   }
   if (verb == "manager-off" || verb == "manager-on") {
      bool known = false;
      for (Plexo::Type* type : {Zeb::ServiceInstanceContent::GetStaticType(),
                                Zeb::InternalServiceInstanceContent::GetStaticType(),
                                Zeb::Host::ConfigManager::GetStaticType(),
                                Zeb::Host::InternalConfigManager::GetStaticType()}) {
         // The name is tried against all four content types before anything changes. One type that
         // requires the field is enough to refuse manager-off, while manager-on needs just one
         // type that knows it.
         Plexo::DataProperty* field = Plexo::NarrowToType<Plexo::DataObjectType>(type)->FindProperty(rest);
         if (field != nullptr && !field->IsOptional() && verb == "manager-off") {
            // The writer refuses an answer without a required field.
            throw std::invalid_argument(rest + " is required in " + type->GetName() + " and cannot be left out");
         }
         known = known || field != nullptr;
      }
      if (!known) {
         throw std::invalid_argument("no manager field " + rest);
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (verb == "manager-off") {
         managersOff_.insert(rest);
      } else {
         managersOff_.erase(rest);
      }
      return "ok";
   }
   if (verb == "version") {
      {
         std::lock_guard<std::mutex> hold(lock_);
         version_ = rest;
      }
      Find("ha-host")->SetText("summary.config.product.version", rest);
      return "ok";
   }
   if (verb == "product-line") {
      if (rest.empty()) {
         throw std::invalid_argument("missing argument");
      }
      std::lock_guard<std::mutex> hold(lock_);
      productLine_ = rest;
      return "ok";
   }
   if (verb == "user") {
      std::string name, password;
      next(name);
      next(password);
      PutUser(name, password, rest);
      return "ok";
   }
   if (verb == "ticket-lifetime" || verb == "session-idle") {
      // Both times are read when they are put to use: the lifetime when a ticket is issued, the
      // idle time at login. Tickets and sessions that already exist keep their old values.
      const int64_t millis = std::stoll(rest);
      if (millis < 1) {
         throw std::invalid_argument(verb + " is at least 1 ms");
      }
      std::lock_guard<std::mutex> hold(lock_);
      (verb == "ticket-lifetime" ? ticketLifetimeMillis_ : sessionIdleMillis_) = millis;
      return "ok";
   }
   if (verb == "end-sessions") {
      return "ok " + std::to_string(EndSessions());
   }
   if (verb == "count") {
      std::lock_guard<std::mutex> hold(lock_);
      // An operation that was never counted answers "ok 0", so a misspelled name looks the same as
      // one that was not called.
      auto found = counts_.find(rest);
      return "ok " + std::to_string(found == counts_.end() ? 0 : found->second);
   }
   throw std::invalid_argument("unknown command " + verb);
}


} // namespace KelpdStandin

// The management stand-in's calls into the cluster manager, as the agent's
// service makes them: the object read from its text, the manager's operation
// called on a thread of the pool's long tasks (where the API runs its
// long-running operations) while the request's thread waits, its result or
// its fault answered.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <typeinfo>

#include "agent/interfaces/ClusterManager.h"
#include "common/YoxXml.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/standin/StandinManagement.h"

namespace OvoStandin {

namespace {

// The demangled name comes in a malloc'd buffer, hence std::free as the deleter; the returned
// string is a copy made before the buffer goes. "St13runtime_error" becomes "std::runtime_error",
// and a name that cannot be demangled is returned as it is.
std::string TypeName(const std::type_info& type)
{
   int status = 0;
   std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
   return status == 0 && name ? name.get() : type.name();
}

template <class T>
Lattix::Ref<T> Read(const std::string& text)
{
   Lattix::Ref<Plexo::DataObject> object = Yox::DeserializeObjectFromXml(text, true);
   // The cast gives null when the text describes an object of another type; the exception below
   // then becomes a fault answer in CallOnPool.
   Lattix::Ref<T> typed(dynamic_cast<T*>(object.Get()));
   if (!typed) {
      throw Lattix::InvalidArgumentException("the text holds no " + TypeName(typeid(T)));
   }
   return typed;
}

bool CallOnPool(const std::string& operation, const std::vector<std::string>& arguments, const std::string& text,
                std::string& answer)
{
   Lattix::Ref<Ivex::Cluster::ClusterManager> manager = Ivex::Cluster::GetClusterManager();
   // The name is tested before the manager, so an unknown operation returns false, and is answered
   // "fault unknown operation", even while there is no manager.
   if (operation != "SetHostList" && operation != "SetClusterConfig" && operation != "SetVmMetadata" &&
       operation != "SetKvStore") {
      return false;
   }
   if (!manager) {
      answer = "fault no cluster manager";
      return true;
   }
   // What the manager or Read throws has to end as an answer, because an exception leaving this
   // function would skip set_value in Call. The first handler that matches is taken, so the
   // specific types stand before std::exception.
   try {
      if (operation == "SetHostList") {
         manager->SetHostList(Read<Ivex::HostList>(text));
         answer = "ok";
      } else if (operation == "SetClusterConfig") {
         manager->SetClusterConfig(Read<Ivex::ConfigInfoEx>(text));
         answer = "ok";
      } else if (operation == "SetVmMetadata") {
         // If the flag's line is left out of the request, the first line of the XML lands in
         // arguments and is refused here.
         if (arguments.size() != 1 || (arguments[0] != "0" && arguments[0] != "1")) {
            answer = "fault skipUnprotectingVMs must be 0 or 1";
            return true;
         }
         manager->SetVmMetadata(Read<Ivex::VirtualMachineMetadata>(text), arguments[0] == "1");
         answer = "ok";
      } else {
         bool stored = manager->SetKvStore(Read<Ivex::KvStore>(text), "", false);
         answer = stored ? "ok true" : "ok false";
      }
   } catch (const Plexo::MethodFault::Exception& error) {
      // The fault as the API would carry it.
      answer = "fault " + TypeName(typeid(error)) + ": " + Yox::SerializeObjectToXml(error.GetFault());
   } catch (const Lattix::Exception& error) {
      answer = "fault " + TypeName(typeid(error)) + ": " + error.GetMessage();
   } catch (const std::exception& error) {
      answer = "fault " + TypeName(typeid(error)) + ": " + error.what();
   }
   return true;
}

bool Call(const std::string& operation, const std::vector<std::string>& arguments, const std::string& text,
          std::string& answer)
{
   // Held by a shared pointer because a std::promise cannot be copied, while a lambda capturing
   // this pointer can.
   auto result = std::make_shared<std::promise<std::pair<bool, std::string>>>();
   std::future<std::pair<bool, std::string>> done = result->get_future();
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post(
      [result, operation, arguments, text]() {
         std::string reply;
         bool known = CallOnPool(operation, arguments, text, reply);
         result->set_value(std::make_pair(known, reply));
      });
   std::pair<bool, std::string> outcome = done.get();
   answer = outcome.second;
   return outcome.first;
}

struct Registration {
   Registration() { SetManagementCall(Call); }
};

// Its constructor sets Call during static initialisation, ahead of any request. The unit's own
// names are all in an unnamed namespace, so a linker would find no symbol to pull it from a static
// library for; it has to be linked as an object.
const Registration registration;

} // namespace

} // namespace OvoStandin

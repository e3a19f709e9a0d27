#include "agent/cluster/msg/MsgLib.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgListeners.h"
#include "agent/cluster/msg/MsgLog.h"
#include "common/YoxConfig.h"
#include "agent/common/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;

namespace MsgLib {

namespace {

struct TransportState {
   std::atomic<bool> useSSL{false};
   std::mutex queueLock;  // a leaf: held only to copy the reference
   Ref<Ivex::WorkQueue> sslHandshakeQueue;
   std::shared_ptr<const std::vector<std::string>> bindZuknics = std::make_shared<std::vector<std::string>>();
};

TransportState& State()
{
   static TransportState* state = new TransportState;
   return *state;
}

MsgTypeListener* Listeners()
{
   static MsgTypeListener* listeners = new MsgTypeListener[kMaxMsgTypes];
   return listeners;
}

} // namespace

void SetBindZuknics(const std::vector<std::string>& zuknics)
{
   std::atomic_store(&State().bindZuknics,
                     std::shared_ptr<const std::vector<std::string>>(std::make_shared<std::vector<std::string>>(zuknics)));
}

Lattix::Service::Logger* GetLogger()
{
   static Lattix::Service::Logger* logger = Lattix::Service::CreateLogger("Message").Detach();
   return logger;
}

const MsgTypeListener& GetMsgTypeListener(uint32_t type)
{
   return Listeners()[type];
}

void Initialize(bool useSSL)
{
   GetLogger();
   TransportState& state = State();
   state.useSSL = useSSL;
   Ref<Ivex::WorkQueue> queue;
   if (useSSL) {
      queue = new Ivex::WorkQueue("SSLHandshake", static_cast<int32_t>(YoxConfig::GetLong(3, "ovo.sslHandshakeThreads")));
   }
   {
      std::lock_guard<std::mutex> guard(state.queueLock);
      state.sslHandshakeQueue.Swap(queue);
   }
   std::vector<std::string> zuknics;
   Lattix::Split(YoxConfig::GetString("ovo.bindToZuknic", ""), ",", zuknics);
   SetBindZuknics(zuknics);
}

void Start()
{
   Ref<Ivex::WorkQueue> queue = GetSslHandshakeQueue();
   if (UseSSL() && !queue.IsNull()) {
      queue->Start(true);
   }
}

bool UseSSL()
{
   return State().useSSL;
}

Ref<Ivex::WorkQueue> GetSslHandshakeQueue()
{
   TransportState& state = State();
   std::lock_guard<std::mutex> guard(state.queueLock);
   return state.sslHandshakeQueue;
}

void DumpState(Lattix::Writer* writer, const std::string& indent)
{
   std::string text = indent + "MsgLib:\n" + indent + "useSSL=" + (UseSSL() ? "1" : "0");
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
   Ref<Ivex::WorkQueue> queue = GetSslHandshakeQueue();
   if (UseSSL() && !queue.IsNull()) {
      writer->Write("\n", 1);
      queue->Dump(writer, static_cast<int32_t>(indent.size()) + 3);
   }
}

std::vector<std::string> GetBindZuknics()
{
   return *std::atomic_load(&State().bindZuknics);
}

} // namespace MsgLib

void RegisterMsgTypeListener(uint32_t type, const MsgTypeListener& listener)
{
   if (type >= MsgLib::kMaxMsgTypes) {
      MsgLib::Log(LOG_ERROR, "RegisterMsgTypeListener: Msg type too large (%1 >= %2)", type, MsgLib::kMaxMsgTypes);
      throw Lattix::InvalidArgumentException("Invalid argument");
   }
   MsgLib::Listeners()[type] = listener;
}

namespace Ivex {
namespace Cluster {

void SetLocalLodexZuknics(const std::vector<std::string>& zuknics)
{
   MsgLib::Log(LOG_VERBOSE, "Setting local Lodex zuknics to size:%1", static_cast<uint32_t>(zuknics.size()));
   std::vector<std::string> current = MsgLib::GetBindZuknics();
   if (current.size() == zuknics.size()) {
      return;
   }
   MsgLib::Log(LOG_VERBOSE, "Existing Lodex zuknic(s) of size:%1 are cleared.", static_cast<uint32_t>(current.size()));
   for (const std::string& name : zuknics) {
      MsgLib::Log(LOG_VERBOSE, "Adding Lodex zuk:%1 for bind.", name);
   }
   MsgLib::SetBindZuknics(zuknics);
}

} // namespace Cluster
} // namespace Ivex

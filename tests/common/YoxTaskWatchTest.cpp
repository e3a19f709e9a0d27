#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxMoBase.h"
#include "common/YoxPlexo.h"
#include "common/YoxSoapAdapters.h"
#include "common/YoxTask.h"
#include "common/YoxXml.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/misc/ValueText.h"
#include "plexo/propertyCollector/PropertyCollectorSingleton.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/common/ServingTestSupport.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/LroWorkers.h"

namespace {

using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using State = Zeb::TaskInfo::State;

// An operation whose body waits at a gate until the test opens it.
class HeldLro : public YoxLRO {
public:
   explicit HeldLro(const std::string& key)
      : YoxLRO("", true, "TestLRO", "", ScheduleKey("watch", key), TASK_SYSTEM, false, nullptr,
               QUEUE_SHORT_RUNNING)
   {
   }

   void Open()
   {
      std::lock_guard<std::mutex> guard(gateLock_);
      open_ = true;
      gateChanged_.notify_all();
   }
   // True once the body waits at the gate (at most ten seconds).
   bool WaitEntered()
   {
      std::unique_lock<std::mutex> guard(gateLock_);
      return gateChanged_.wait_for(guard, std::chrono::seconds(10), [this] { return entered_; });
   }

protected:
   void Run() override
   {
      std::unique_lock<std::mutex> guard(gateLock_);
      entered_ = true;
      gateChanged_.notify_all();
      gateChanged_.wait(guard, [this] { return open_; });
   }

private:
   std::mutex gateLock_;
   std::condition_variable gateChanged_;
   bool entered_ = false;
   bool open_ = false;
};

// Where a call's answer goes; a waiting call answers later, from another thread.
class Answer : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   void SetResult(Plexo::Any* value) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      result_ = value;
      answered_ = true;
      changed_.notify_all();
   }
   void SetFault(Plexo::MethodFault* value) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      fault_ = value;
      answered_ = true;
      changed_.notify_all();
   }
   bool Wait()
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return answered_; });
   }
   Ref<PropertyCollector::UpdateSet> Updates()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return Ref<PropertyCollector::UpdateSet>(dynamic_cast<PropertyCollector::UpdateSet*>(result_.Get()));
   }
   std::string FaultType()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return fault_ ? fault_->GetType()->GetName() : std::string("none");
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   bool answered_ = false;
   Ref<Plexo::Any> result_;
   Ref<Plexo::MethodFault> fault_;
};

// A client session whose collector calls are served on the calling thread.
class WatchingClient {
public:
   explicit WatchingClient(PropertyCollector* collector) : collector_(collector)
   {
      Lattix::CreateSession("task-watch-session", -1, session_);
   }

   Ref<Answer> Call(const std::function<Ref<Plexo::Any>(PropertyCollector&)>& body)
   {
      Ref<Answer> answer(new Answer);
      Ref<Plexo::Activation> activation(new Plexo::Activation(collector_->GetMoRef().Get(), nullptr,
                                                              Plexo::MethodArguments(), session_.Get(), nullptr,
                                                              answer.Get(), Yox::GetDefaultVersion()));
      Plexo::CurrentSessionScope scope(activation.Get());
      try {
         Ref<Plexo::Any> result = body(*collector_);
         if (!activation->IsResponseDeferred()) {
            answer->SetResult(result.Get());
         }
      } catch (const Plexo::MethodFault::Exception& exception) {
         answer->SetFault(exception.GetFault());
      }
      return answer;
   }

   // The task's "info.state" and "info.description".
   std::string Watch(Plexo::MoRef* task)
   {
      Ref<Plexo::Array<Plexo::PropertyPath>> paths(Plexo::Array<Plexo::PropertyPath>::Create());
      paths->Append(Plexo::PropertyPath("info.state"));
      paths->Append(Plexo::PropertyPath("info.description"));
      Ref<PropertyCollector::PropertySpec> property(PropertyCollector::PropertySpec::Create());
      property->SetTypeField(Zeb::Task::GetStaticType()->GetName());
      property->SetPathSet(paths.Get());
      Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
      object->SetObj(task);
      Ref<PropertyCollector::FilterSpec> filter(PropertyCollector::FilterSpec::Create());
      filter->SetPropSet(Plexo::DataArray<PropertyCollector::PropertySpec>::Create());
      filter->GetPropSet()->Append(property.Get());
      filter->SetObjectSet(Plexo::DataArray<PropertyCollector::ObjectSpec>::Create());
      filter->GetObjectSet()->Append(object.Get());
      Ref<Answer> made = Call([&](PropertyCollector& collector) -> Ref<Plexo::Any> {
         return Ref<Plexo::Any>(collector.CreateFilter(filter.Get(), false).Get());
      });
      return made->FaultType();
   }

   // One WaitForUpdatesEx round from the last version; a limit of 0 does not wait.
   Ref<PropertyCollector::UpdateSet> Next(int32_t maxWait = -1)
   {
      Ref<Answer> answer = Call([&](PropertyCollector& collector) -> Ref<Plexo::Any> {
         Ref<PropertyCollector::WaitOptions> options(PropertyCollector::WaitOptions::Create());
         if (maxWait >= 0) {
            options->SetMaxWaitSeconds(maxWait);
         }
         Plexo::Schema::OptionalValue<std::string> from{version_, true};
         return Ref<Plexo::Any>(collector.WaitForUpdatesEx(from, options.Get()).Get());
      });
      EXPECT_TRUE(answer->Wait());
      EXPECT_EQ("none", answer->FaultType());
      Ref<PropertyCollector::UpdateSet> set = answer->Updates();
      if (set) {
         version_ = set->GetVersion();
      }
      return set;
   }

private:
   Ref<PropertyCollector> collector_;
   Ref<Lattix::Session> session_;
   std::string version_;
};

// "kind name=value" of each change of the set, in order.
std::vector<std::string> Changes(const PropertyCollector::UpdateSet* set)
{
   std::vector<std::string> text;
   for (int32_t f = 0; set != nullptr && f < set->GetFilterSet()->GetLength(); ++f) {
      auto* objects = set->GetFilterSet()->GetAt(f)->GetObjectSet();
      for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
         auto* update = objects->GetAt(i);
         using Kind = PropertyCollector::ObjectUpdate::Kind;
         const char* kind = update->GetKind() == Kind::enter ? "enter" : update->GetKind() == Kind::leave ? "leave"
                                                                                                          : "modify";
         for (int32_t c = 0; update->IsSetChangeSet() && c < update->GetChangeSet()->GetLength(); ++c) {
            auto* change = update->GetChangeSet()->GetAt(c);
            std::string value = change->IsSetVal() ? Plexo::SerializeAsText(change->GetVal(), 0) : "(unset)";
            text.push_back(std::string(kind) + " " + change->GetName() + "=" + value);
         }
      }
   }
   return text;
}

Ref<Plexo::LocalizableMessage> Message(const std::string& key)
{
   Ref<Plexo::LocalizableMessage> message(Plexo::LocalizableMessage::Create());
   message->SetKey(key);
   return message;
}

// One operation at a time, so that the second waits in its queue behind the
// first; every gate is opened and the pool put back whatever the test did.
class YoxTaskWatchTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::StartTaskModule();
      YoxPlexo::SetServerStarted(false);
      YoxLroList::LroThreadUseDescriptor descriptor;
      descriptor.minRootLros = 1;
      descriptor.maxRootLros = 1;
      for (uint32_t& reserved : descriptor.reservedThreads) {
         reserved = 0;
      }
      OvoTest::CommonTestApp::Get().Rewrite("");
      YoxLroList::Init(descriptor);
      YoxLRO::ReadTaskTimeouts();
      YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
   }

   void TearDown() override
   {
      for (HeldLro* lro : {first_.Get(), watched_.Get()}) {
         if (lro != nullptr) {
            lro->Open();
         }
      }
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      if (started_) {
         YoxPlexo::StopSoapAdapters();
      }
      YoxPlexo::SetServerStarted(false);
      OvoTest::CommonTestApp::Get().Rewrite("");
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   }

   void StartServer()
   {
      const int32_t port = ServingTest::FreeLoopbackPort();
      YoxPlexo::StartAgentSoapAdapters(port, -1, "", "",
                                       [](Plexo::Soap::Adapter*) { ++ServingTest::adaptersStarted; });
      started_ = true;
   }

   Ref<HeldLro> first_;
   Ref<HeldLro> watched_;
   bool started_ = false;
};

// A client watching a task through the collector sees each state the task
// goes through; a change recorded before the server has started never
// reaches it, not even once the server starts.
TEST_F(YoxTaskWatchTest, AWatcherSeesQueuedRunningSuccessAndNothingRecordedBeforeTheStart)
{
   Ref<ServingTest::TestAdapterServer> server(new ServingTest::TestAdapterServer);
   YoxPlexo::Init(server.Get());
   Ref<Plexo::PropertyCollectorInt::PropertyCollectorSingleton> collector;
   Plexo::PropertyCollectorInt::CreatePropertyCollectorSingleton("propertyCollector", server.Get(), collector);

   first_ = new HeldLro("first");
   first_->Start();
   ASSERT_TRUE(first_->WaitEntered());
   watched_ = new HeldLro("watched");
   watched_->Start();
   YoxTask* task = watched_->GetTask();
   ASSERT_NE(nullptr, task);
   EXPECT_EQ(YoxMoBase::REGISTERED, task->GetRegistrationState());
   EXPECT_EQ(State::queued, task->GetState());

   WatchingClient client(collector.Get());
   ASSERT_EQ("none", client.Watch(task->GetMoRef().Get()));
   using Seen = std::vector<std::string>;
   EXPECT_EQ((Seen{"enter info.description=(unset)", "enter info.state=\"queued\""}), Changes(client.Next().Get()));

   // Recorded before the start: no update now, none once the server runs.
   task->SetDescription(Message("com.quandrel.zeb.yoxd.beforeStart").Get());
   EXPECT_EQ(Seen{}, Changes(client.Next(0).Get()));
   StartServer();
   ASSERT_TRUE(YoxPlexo::IsServerStarted());
   EXPECT_EQ(Seen{}, Changes(client.Next(0).Get()));

   first_->Open();
   ASSERT_TRUE(watched_->WaitEntered());
   EXPECT_EQ((Seen{"modify info.state=\"running\""}), Changes(client.Next().Get()));

   // The same path recorded after the start does reach the watcher.
   task->SetDescription(Message("com.quandrel.zeb.yoxd.afterStart").Get());
   Seen described = Changes(client.Next().Get());
   ASSERT_EQ(1u, described.size());
   EXPECT_EQ(0u, described[0].find("modify info.description=")) << described[0];
   EXPECT_NE(std::string::npos, described[0].find("com.quandrel.zeb.yoxd.afterStart")) << described[0];
   EXPECT_EQ(std::string::npos, described[0].find("beforeStart")) << described[0];

   watched_->Open();
   EXPECT_EQ((Seen{"modify info.state=\"success\""}), Changes(client.Next().Get()));
   EXPECT_EQ(State::success, task->GetState());

}

} // namespace

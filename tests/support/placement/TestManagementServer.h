#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/OvoServiceImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/YoxThreadContext.h"

namespace OvoTest {

// The management server as the agent sees it: a thread that waits for each
// new publication of vmPlacementRequest and answers it by the next step of
// the test's script through the agent's API calls. Publications beyond the
// script get no answer. Several publications that land before the thread
// reads the property count as one (only the last is seen).
class TestManagementServer {
public:
   struct Step {
      // SetHeartBeat before anything else.
      bool heartBeat = false;
      // Builds the SetPlacementUpdate answer from the request seen; empty: no answer.
      std::function<Lattix::Ref<Ivex::PlacementUpdate>(const Lattix::Ref<Ivex::PlacementRequest>&)> answer;
      // Hands the request back (SetFallbackToSPE with this reason).
      bool fallBack = false;
      std::string reason = "Management server gave up";
   };

   static Step Silent() { return Step(); }
   static Step Answer(const std::function<Lattix::Ref<Ivex::PlacementUpdate>(const Lattix::Ref<Ivex::PlacementRequest>&)>& answer)
   {
      Step step;
      step.answer = answer;
      return step;
   }
   static Step FallBack(const std::string& reason)
   {
      Step step;
      step.fallBack = true;
      step.reason = reason;
      return step;
   }

   explicit TestManagementServer(const Lattix::Ref<OvoServiceImpl>& agent)
      : agent_(agent), seenVersion_(agent->GetPlacementRequestVersion()), thread_([this]() { Run(); })
   {
   }
   ~TestManagementServer()
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         stopping_ = true;
      }
      changed_.notify_all();
      thread_.join();
   }
   TestManagementServer(const TestManagementServer&) = delete;
   TestManagementServer& operator=(const TestManagementServer&) = delete;

   void Script(const std::vector<Step>& steps)
   {
      std::lock_guard<std::mutex> guard(lock_);
      script_.insert(script_.end(), steps.begin(), steps.end());
   }

   // Runs the call on the server's thread (a late answer, a lone heartbeat)
   // and waits until it returned.
   void Call(const std::function<void(OvoServiceImpl&)>& call)
   {
      std::unique_lock<std::mutex> guard(lock_);
      size_t ticket = ++callsQueued_;
      calls_.push_back(call);
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(20), [&]() { return callsDone_ >= ticket; });
   }

   // True once count publications were seen and their steps carried out.
   bool WaitForHandled(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(20), [&]() { return handled_ >= count; });
   }

   // The requests seen, as the property read gave them.
   std::vector<Lattix::Ref<Ivex::PlacementRequest>> Seen()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return seen_;
   }

private:
   void Run()
   {
      YoxThreadContext context;
      for (;;) {
         std::function<void(OvoServiceImpl&)> call;
         {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
               return;
            }
            if (!calls_.empty()) {
               call = calls_.front();
               calls_.pop_front();
            }
         }
         if (call) {
            call(*agent_);
            {
               std::lock_guard<std::mutex> guard(lock_);
               ++callsDone_;
            }
            changed_.notify_all();
            continue;
         }
         // The publisher is another thread: wait in short slices so calls and
         // the stop request are served too.
         if (!agent_->WaitForPlacementRequestVersion(seenVersion_, 20)) {
            continue;
         }
         seenVersion_ = agent_->GetPlacementRequestVersion();
         Lattix::Ref<Ivex::PlacementRequest> request = agent_->GetVmPlacementRequest();
         Step step;
         {
            std::lock_guard<std::mutex> guard(lock_);
            seen_.push_back(request);
            if (!script_.empty()) {
               step = script_.front();
               script_.pop_front();
            }
         }
         if (step.heartBeat) {
            agent_->SetHeartBeat();
         }
         if (step.answer) {
            Lattix::Ref<Ivex::PlacementUpdate> update = step.answer(request);
            agent_->SetPlacementUpdate(update.Get());
         }
         if (step.fallBack) {
            agent_->SetFallbackToSPE(step.reason);
         }
         {
            std::lock_guard<std::mutex> guard(lock_);
            ++handled_;
         }
         changed_.notify_all();
      }
   }

   Lattix::Ref<OvoServiceImpl> agent_;
   uint64_t seenVersion_;
   std::mutex lock_;
   std::condition_variable changed_;
   std::deque<Step> script_;
   std::deque<std::function<void(OvoServiceImpl&)>> calls_;
   size_t callsQueued_ = 0;
   size_t callsDone_ = 0;
   std::vector<Lattix::Ref<Ivex::PlacementRequest>> seen_;
   size_t handled_ = 0;
   bool stopping_ = false;
   std::thread thread_;
};

} // namespace OvoTest

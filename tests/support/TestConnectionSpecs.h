#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

// The connection specs the system has no implementation of: a proxy tunnel
// over a lower spec, and a custom spec whose opening a test drives.

namespace OvoTest {

// A proxy tunnel as the pools would be given one.
class TestTunneledSpec : public Lattix::Http::TunneledConnectionSpec, public Lattix::Http::LayeredConnectionSpecImpl {
public:
   TestTunneledSpec(Lattix::Http::ConnectionSpec* lower, const std::string& target, const std::string& authorization)
      : LayeredConnectionSpecImpl(lower), target_(target), authorization_(authorization)
   {
   }
   std::string GetTunnelTarget() const override { return target_; }
   std::string GetProxyAuthorization() const override { return authorization_; }

private:
   ~TestTunneledSpec() override = default;
   const std::string target_;
   const std::string authorization_;
};

// A cancellable opening: it completes once, either by Complete or by Cancel,
// which hands the completion "Operation was canceled".
class TestOpening : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
public:
   using Completion = Lattix::Http::CustomConnectionSpec::OpenStreamCompletion;

   explicit TestOpening(const Completion& completion) : completion_(completion) {}

   bool Cancel() override
   {
      Completion completion = Take();
      if (!completion) {
         return false;
      }
      Lattix::CanceledException canceled;
      completion(nullptr, &canceled);
      return true;
   }

   // False when the opening had already ended.
   bool Complete(Lattix::System::Stream* stream, Lattix::Exception* error)
   {
      Completion completion = Take();
      if (!completion) {
         return false;
      }
      completion(stream, error);
      return true;
   }

private:
   ~TestOpening() override = default;

   Completion Take()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      Completion taken;
      taken.swap(completion_);
      return taken;
   }

   std::mutex mutex_;
   Completion completion_;
};

// A destination that opens its own stream: the opener (if any) is given each
// new opening; without one, an opening ends only when canceled.
class TestCustomSpec : public Lattix::Http::CustomConnectionSpec, public Lattix::Http::ConnectionSpecImpl {
public:
   using Opener = std::function<void(TestOpening*)>;

   TestCustomSpec(const std::string& host, bool flag, Opener opener = Opener())
      : ConnectionSpecImpl(flag), host_(host), opener_(std::move(opener))
   {
   }
   std::string GetHost() const override { return host_; }
   std::string GetHostAndPort() const override { return host_; }
   Lattix::Ref<Lattix::System::ScheduledItem> OpenStream(const OpenStreamCompletion& completion) override
   {
      Lattix::Ref<TestOpening> opening(new TestOpening(completion));
      if (opener_) {
         opener_(opening.Get());
      }
      return opening;
   }

private:
   ~TestCustomSpec() override = default;
   const std::string host_;
   const Opener opener_;
};

} // namespace OvoTest

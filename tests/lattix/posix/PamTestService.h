#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/PamAuthentication.h"

namespace OvoTest {

// A PAM service of the test's own under a unique name in /etc/pam.d, named in
// "lattix/pamServiceName" while it lives.
class PamTestService {
public:
   explicit PamTestService(const std::string& stack)
   {
      static std::atomic<int> counter{0};
      name_ = "ovo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
      std::ofstream(Path()) << stack;
      Lattix::Service::CreateScratchConfig(config_);
      Lattix::Ref<Lattix::Service::Config::View> root;
      config_->GetRootView(root);
      root->Set("lattix/pamServiceName", name_);
      Lattix::System::SetPamConfig(config_.Get());
   }
   ~PamTestService()
   {
      Lattix::System::SetPamConfig(nullptr);
      std::remove(Path().c_str());
   }
   PamTestService(const PamTestService&) = delete;
   PamTestService& operator=(const PamTestService&) = delete;

   const std::string& Name() const { return name_; }

private:
   std::string Path() const { return "/etc/pam.d/" + name_; }

   std::string name_;
   Lattix::Ref<Lattix::Service::Config> config_;
};

} // namespace OvoTest

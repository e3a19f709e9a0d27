#include "lattix/ssl/SSLSettingsView.h"

#include "lattix/main/App.h"

namespace Lattix {
namespace Ssl {

void GetSettingsView(Ref<Service::Config::View>& out)
{
   if (Service::IsAppInitialized()) {
      Service::GetApp()->GetConfig()->GetView("lattix/ssl", out);
      return;
   }
   // Views live only as long as their configuration: this one is kept for the process.
   static Service::Config* empty = [] {
      Ref<Service::Config> config;
      Service::CreateScratchConfig(config);
      return config.Detach();
   }();
   empty->GetView("lattix/ssl", out);
}

} // namespace Ssl
} // namespace Lattix

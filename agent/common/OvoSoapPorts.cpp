#include "agent/common/OvoSoapPorts.h"

#include <atomic>

#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

namespace {

constexpr int32_t kDefaultSoapPort = 9089;
constexpr int32_t kDefaultMobPort = 9090;

std::atomic<int32_t> soapPort{kDefaultSoapPort};
std::atomic<int32_t> mobPort{kDefaultMobPort};

Lattix::Ref<Zeb::ProxyService::LocalServiceSpec> MakeSpec(const char* serverNamespace, int32_t port,
                                                         const char* accessMode)
{
   LATTIX_ASSERT(port >= 1);
   Lattix::Ref<Zeb::ProxyService::LocalServiceSpec> spec(Zeb::ProxyService::LocalServiceSpec::Create());
   spec->SetServerNamespace(serverNamespace);
   spec->SetPort(port);
   spec->SetAccessMode(accessMode);
   return spec;
}

} // namespace

bool OvoSoapPortsInit()
{
   soapPort.store(static_cast<int32_t>(YoxConfig::GetLong(kDefaultSoapPort, "ovo.soapAdapterPort")));
   mobPort.store(static_cast<int32_t>(YoxConfig::GetLong(kDefaultMobPort, "ovo.mobPort")));
   return true;
}

int32_t OvoGetSoapPort()
{
   return soapPort.load();
}

int32_t OvoGetMobPort()
{
   return mobPort.load();
}

void OvoGetSoapServiceSpec(Lattix::Ref<Zeb::ProxyService::LocalServiceSpec>& out)
{
   const bool useSsl = YoxConfig::GetBool(true, "ovo.useSsl");
   out = MakeSpec("/ovo", soapPort.load(), useSsl ? "httpsOnly" : "httpAndHttps");
}

void OvoGetMobServiceSpec(Lattix::Ref<Zeb::ProxyService::LocalServiceSpec>& out)
{
   out = MakeSpec("/mobovo", mobPort.load(), "httpsWithRedirect");
}

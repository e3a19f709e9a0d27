#pragma once

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"

// Reads "ovo.soapAdapterPort" (9089) and "ovo.mobPort" (9090); true.
bool OvoSoapPortsInit();
int32_t OvoGetSoapPort();
int32_t OvoGetMobPort();

// The host proxy's entry for the agent's API: "/ovo" on the SOAP port,
// "httpsOnly" with "ovo.useSsl" (default true), else "httpAndHttps".
void OvoGetSoapServiceSpec(Lattix::Ref<Zeb::ProxyService::LocalServiceSpec>& out);
// The object browser's entry: "/mobovo" on its port, "httpsWithRedirect".
void OvoGetMobServiceSpec(Lattix::Ref<Zeb::ProxyService::LocalServiceSpec>& out);

#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/YoxActivationLRO.h"
#include "common/YoxPlexoAdapterServer.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/typeSystem/ManagedObject.h"

// The agent's side of its own API: the adapter server that runs every admitted
// call as a long-running operation, the two request validators, the SOAP
// listener on "localhost", the property collector and the optional object
// browser. The host's reverse proxy forwards "/ovo" and "/mobovo" to them.

// Method key ("<type name>::<method name>") -> the call may run while the host
// agent is not connected.
using ConnectedMethodTable = std::unordered_map<std::string, bool>;

class OvoAdapterServer : public YoxPlexo::AdapterServer {
public:
   OvoAdapterServer() = default;

   // The operation of an admitted call, made under the call's session.
   Lattix::Ref<YoxActivationLRO> CreateActivationLRO(Step continuation, Plexo::Activation* request,
                                                     bool flag) override;
   // The application's registered object of the id; Lattix::NotFoundException
   // "id: <id>" when there is none, a type mismatch when it is no managed object.
   void FindObjectById(const std::string& id, Lattix::Ref<Plexo::ManagedObject>& out);

protected:
   ~OvoAdapterServer() override;
};

// One admitted call: its body runs the dispatcher's continuation for it.
class OvoActivationLRO : public YoxActivationLRO {
public:
   OvoActivationLRO(const std::string& description, const std::string& opId, Plexo::Activation* request,
                    int32_t taskKind, int32_t queueKind, const std::string& name, const std::string& userName,
                    Plexo::AdapterServer* server, Plexo::AdapterServer::Step continuation, bool flag);

protected:
   ~OvoActivationLRO() override;
   void Run() override;

private:
   Lattix::Ref<Plexo::AdapterServer> server_;
   Plexo::AdapterServer::Step continuation_;
   bool flag_;
};

// Refuses, with HostNotReachable, every call while the host agent is not
// connected, except the property collector's and those the table admits.
class ConnectedValidator : public Plexo::ActivationValidator, public Lattix::ObjectImpl {
public:
   explicit ConnectedValidator(std::shared_ptr<const ConnectedMethodTable> connectedMethods);

   bool Validate(Plexo::Activation* request) override;

protected:
   ~ConnectedValidator() override;

private:
   const std::shared_ptr<const ConnectedMethodTable> connectedMethods_;
};

// The start-up and shut-down steps, on the thread that runs them.
// The adapter server, the property collector and the connected-method table;
// false (logged) on failure.
bool OvoPlexoInit();
// The validators, the SOAP listener on the SOAP port, the collector's
// registration and, with "ovo.enableDebugBrowse", the object browser; false
// (logged) on failure. A browser that fails is logged and left out.
bool OvoPlexoStart();
// Stops the browser and the SOAP adapters and releases what OvoPlexoInit and
// OvoPlexoStart made; OvoPlexoInit may run again afterwards.
void OvoPlexoStop();

// The object browser's callbacks, each called from the browser's request threads.
bool OvoMobLogin(const std::string& userName, const std::string& password);
void OvoMobLogout();
// Always false: the browser asks every session to log in.
bool OvoMobAuthorize(Lattix::Session* session);
// The registered object of the identifier the browser names.
bool OvoMobResolve(const std::string& id, Lattix::Ref<Plexo::ManagedObject>& out);

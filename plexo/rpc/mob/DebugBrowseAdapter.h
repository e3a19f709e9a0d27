#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lattix/http/ConnectionTable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/ServerSocket.h"
#include "plexo/rpc/mob/DebugBrowseFunctions.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

class AdapterServer;
class Version;

// The HTML object browser: an HTTP service of its own on which an operator
// looks at the served objects and invokes their methods. Made, initialised
// once, then started; requests arrive only after the start.
class DebugBrowseAdapter : public virtual Lattix::Object {
public:
   // The roots (not empty) are the objects of the root page, in this order.
   virtual void Init(const std::vector<Lattix::Ref<MoRef>>& roots, const LoginFn& login, const LogoutFn& logout,
                     const ResolveFn& resolve, const HasRootAccessFn& hasRootAccess) = 0;
   // Root access is "System.View" on the authorization service's root entity.
   virtual void Init(const std::vector<Lattix::Ref<MoRef>>& roots, const LoginFn& login, const LogoutFn& logout,
                     const ResolveFn& resolve) = 0;
   // Counts the browser's open connections in another service's table,
   // against that service's bound; before Start.
   virtual void ShareConnectionTable(const std::shared_ptr<Lattix::Http::ConnectionTable>& table) = 0;
   virtual void Start() = 0;
   virtual void Stop() = 0;

protected:
   virtual ~DebugBrowseAdapter() = default;
};

// A browser serving on the socket under the base path; out's earlier content is released.
void CreateDebugBrowseAdapter(Lattix::Service::Logger* logger, AdapterServer* adapterServer,
                              Lattix::System::ServerSocket* socket, Version* version, const std::string& basePath,
                              Lattix::Ref<DebugBrowseAdapter>& out);

} // namespace Plexo

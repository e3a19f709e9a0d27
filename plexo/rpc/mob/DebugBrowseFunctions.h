#pragma once

#include <functional>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/typeSystem/ManagedObject.h"

namespace Plexo {

// The object browser's function objects; each is called from several request
// threads at once.

// True when the caller's current session was logged in with the user name
// and password.
using LoginFn = std::function<bool(const std::string& userName, const std::string& password)>;
// Logs the session out.
using LogoutFn = std::function<void(Lattix::Session* session)>;
// The lookup of a served object by identifier: true when one exists, and
// then the out reference is set.
using ResolveFn = std::function<bool(const std::string& id, Lattix::Ref<ManagedObject>& out)>;
// True when the session may use the browser without logging in.
using HasRootAccessFn = std::function<bool(Lattix::Session* session)>;

} // namespace Plexo

#pragma once

#include <string>
#include <typeinfo>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

class AuthTokenHelper;

// How one side of a connection is bound. Each kind answers its own type
// identity, so that implementations of a kind still match a request for it.
class BindingInfo : public virtual Object {
public:
   virtual const std::type_info& GetBindingKind() const = 0;

protected:
   virtual ~BindingInfo() = default;
};

class TCPBindingInfo : public virtual BindingInfo {
public:
   const std::type_info& GetBindingKind() const final { return typeid(TCPBindingInfo); }
   // The address in its standard text form.
   virtual std::string GetAddress() const = 0;
   // Host byte order.
   virtual int GetPort() const = 0;
};

class NamedPipeBindingInfo : public virtual BindingInfo {
public:
   const std::type_info& GetBindingKind() const final { return typeid(NamedPipeBindingInfo); }
   // The socket path; an abstract name keeps its leading NUL.
   virtual std::string GetPath() const = 0;
   // The account name of the end's user; "" when it carries no user id.
   // A failed password-database lookup throws SystemException.
   virtual std::string GetUserName() const = 0;
   // The identity of the end's user; null when it carries no user id.
   virtual void GetAuthToken(Ref<AuthTokenHelper>& out) const = 0;
};

class SSLBindingInfo : public virtual BindingInfo {
public:
   const std::type_info& GetBindingKind() const final { return typeid(SSLBindingInfo); }
};

} // namespace System
} // namespace Lattix

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {

class Version;

// Where an activation's answer goes.
class ActivationResponse : public virtual Lattix::Object {
public:
   // A void method answers null.
   virtual void SetResult(Any* result) = 0;
   virtual void SetFault(MethodFault* fault) = 0;

protected:
   virtual ~ActivationResponse() = default;
};

// The privilege modes of an activation.
enum PrivilegeMode : uint8_t {
   PRIVILEGE_CHECK = 0,
   // "System.Read" counts as held.
   PRIVILEGE_READ_HELD = 1,
   PRIVILEGE_BYPASS = 2,
};

// One server-side call: its target, method and arguments, the caller's session
// and request context, and where the answer goes.
class Activation : public Lattix::CommonObject {
public:
   // With a method, the arguments must match its parameters in number.
   Activation(MoRef* target, ManagedMethod* method, const MethodArguments& arguments, Lattix::Session* session,
              RequestContext* requestContext, ActivationResponse* response, Version* version);
   // As the SOAP dispatcher makes it: with the request's text and the handler's clock tolerance.
   Activation(MoRef* target, ManagedMethod* method, const MethodArguments& arguments, Lattix::Session* session,
              RequestContext* requestContext, ActivationResponse* response, Version* version,
              std::shared_ptr<const std::string> requestText, int64_t clockTolerance);

   // "<session, target id, method's qualified name>".
   std::string ToString() const override;

   MoRef* GetTarget() const { return target_.Get(); }
   ManagedMethod* GetMethod() const { return method_.Get(); }
   const MethodArguments& GetArguments() const { return arguments_; }
   Lattix::Session* GetSession() const { return session_.Get(); }
   RequestContext* GetRequestContext() const { return requestContext_.Get(); }
   ActivationResponse* GetResponse() const { return response_.Get(); }
   // A wrapping response (statistics) takes the original's place.
   void SetResponse(ActivationResponse* response) { response_ = response; }
   // Not owned: versions live for the process.
   Version* GetVersion() const { return version_; }
   // Empty unless the protocol handed the request's text over.
   const std::shared_ptr<const std::string>& GetRequestText() const { return requestText_; }
   int64_t GetClockTolerance() const { return clockTolerance_; }

   // The served object, for internal activations that hold it already; Invoke does not read it.
   ManagedObject* GetTargetObject() const { return targetObject_.Get(); }
   void SetTargetObject(ManagedObject* object) { targetObject_ = object; }
   // Two slots for the protocols' own objects (the second holds the attached object).
   Lattix::Object* GetFurtherObject(int32_t index) const;
   void SetFurtherObject(int32_t index, Lattix::Object* object);

   // Set by a method that answers later through the response itself.
   bool IsResponseDeferred() const { return responseDeferred_ != 0; }
   void SetResponseDeferred(bool deferred) { responseDeferred_ = deferred ? 1 : 0; }
   bool IsInherited() const { return inherited_ != 0; }
   void SetInherited(bool inherited) { inherited_ = inherited ? 1 : 0; }
   bool IsAttached() const { return attached_ != 0; }
   void SetAttached(bool attached) { attached_ = attached ? 1 : 0; }
   uint8_t GetPrivilegeMode() const { return privilegeMode_; }
   void SetPrivilegeMode(uint8_t mode) { privilegeMode_ = mode; }

protected:
   ~Activation() override = default;

private:
   Lattix::Ref<MoRef> target_;
   Lattix::Ref<ManagedObject> targetObject_;
   Lattix::Ref<ManagedMethod> method_;
   MethodArguments arguments_;
   Lattix::Ref<Lattix::Session> session_;
   Lattix::Ref<RequestContext> requestContext_;
   Lattix::Ref<ActivationResponse> response_;
   Lattix::Ref<Lattix::Object> furtherObjects_[2];
   Version* version_;
   std::shared_ptr<const std::string> requestText_;
   int64_t clockTolerance_;
   uint8_t responseDeferred_ = 0;
   uint8_t inherited_ = 0;
   uint8_t attached_ = 0;
   uint8_t privilegeMode_ = PRIVILEGE_CHECK;
};

// The activation being served on the calling thread, or null.
Activation* GetCurrentSession();
// The thread holds a reference to its current activation; the same one again changes nothing.
void SetCurrentSession(Activation* activation);

// Makes the activation the thread's current one; at the end the thread has
// none (the previous one is not restored: a thread serves one call at a time).
class CurrentSessionScope {
public:
   explicit CurrentSessionScope(Activation* activation);
   ~CurrentSessionScope();
   CurrentSessionScope(const CurrentSessionScope&) = delete;
   CurrentSessionScope& operator=(const CurrentSessionScope&) = delete;
};

// A new identifier for an object that belongs to the session: "session[", the
// session's log id, "]" and a new UUID. The session (required) is named by its
// log id, never by its key: the key is the client's session cookie, and these
// identifiers are handed to other clients and logged.
std::string GetSessionLogKey(Lattix::Session* session);

} // namespace Plexo

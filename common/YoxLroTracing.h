#pragma once

#include <string>

#include "plexo/typeSystem/types/ManagedMethod.h"

class YoxLRO;

namespace Kwl {
class TransparentSpan;
} // namespace Kwl

// The span of an operation's main step: started for the operation, tagged
// "lro", "entity" and "session", and the thread's current span until the
// scope closes, when the previous one is current again. Without a tracer the
// operation has no span and the current span stays as it was.
class YoxLroSpanScope {
public:
   YoxLroSpanScope(YoxLRO* lro, const std::string& operation, const std::string& id, const std::string& object,
                   const std::string& session);
   ~YoxLroSpanScope();
   YoxLroSpanScope(const YoxLroSpanScope&) = delete;
   YoxLroSpanScope& operator=(const YoxLroSpanScope&) = delete;

   Kwl::TransparentSpan* GetSpan() const { return span_; }

private:
   Kwl::TransparentSpan* span_;
   Kwl::TransparentSpan* previous_;
};

namespace YoxLroTracing {

// The ERROR line's argument text of a served call: one "\nArg %1:\n" entry per
// argument with its text form, secrets and passwords shown as "(not shown)",
// an "ovfenv" argument only as its masked document. A null method gives "".
std::string FormatArguments(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments);

} // namespace YoxLroTracing

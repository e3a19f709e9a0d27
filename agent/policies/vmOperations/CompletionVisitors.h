#pragma once

#include <memory>
#include <string>

#include "agent/interfaces/VmReservationResult.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/Visitor.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

// Hand the outcome of an I/O check, reset, terminate or reservation to the
// VM's current state. Each acts only on a state of its VM in the progress the
// work left it in; a late or repeated completion changes nothing.
namespace Ivex {
namespace Policies {
namespace VmOperations {

class VmCheckIoStatsCompletionVisitor : public Visitor<ResetState> {
public:
   VmCheckIoStatsCompletionVisitor(const std::string& vmId, bool resetNeeded);
   ~VmCheckIoStatsCompletionVisitor() override;

   void Visit(ResetState& state) override;

   std::string vmId;
   bool resetNeeded;
};

class VmResetCompletionVisitor : public Visitor<ResetState> {
public:
   // The error is copied.
   VmResetCompletionVisitor(const std::string& vmId, bool succeeded, const Lattix::Exception* error);
   ~VmResetCompletionVisitor() override;

   void Visit(ResetState& state) override;

   std::string vmId;
   bool succeeded;
   std::unique_ptr<Lattix::Exception> error;
};

class VmImmediateResetCompletionVisitor : public Visitor<ImmediateResetState> {
public:
   VmImmediateResetCompletionVisitor(const std::string& vmId, bool succeeded);
   ~VmImmediateResetCompletionVisitor() override;

   void Visit(ImmediateResetState& state) override;

   std::string vmId;
   bool succeeded;
};

class VmTerminateCompletionVisitor : public Visitor<TerminateState> {
public:
   VmTerminateCompletionVisitor(const std::string& vmId, const Lattix::Ref<TerminateState>& state, bool succeeded,
                                const Lattix::Exception* error);
   ~VmTerminateCompletionVisitor() override;

   void Visit(TerminateState& visited) override;

   std::string vmId;
   // The state the terminate was started for.
   Lattix::Ref<TerminateState> state;
   bool succeeded;
   std::unique_ptr<Lattix::Exception> error;
};

class RequestVmReservationCompletionVisitor : public Visitor<TerminateState> {
public:
   RequestVmReservationCompletionVisitor(const std::string& vmId, const Lattix::Ref<TerminateState>& state,
                                         Ivex::VmReservationResult::ResultValue result);
   ~RequestVmReservationCompletionVisitor() override;

   void Visit(TerminateState& visited) override;

   std::string vmId;
   // The state the pending request holds.
   Lattix::Ref<TerminateState> state;
   Ivex::VmReservationResult::ResultValue result;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex

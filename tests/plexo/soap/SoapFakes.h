/*
 * Stands in for a request and its reply so that the choice of a version by SOAPAction can be
 * tested without a connection: the test gives the request an action, and the reply collects what
 * gets applied.
 */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapRequest.h"

// A SOAP request and reply without a transport, for tests of the version choice.
namespace SoapFakes {

// A request that only tells its SOAPAction.
class FakeRequest : public Plexo::Soap::SoapRequest, public Lattix::ObjectImpl {
public:
   explicit FakeRequest(const Lattix::Optional<std::string>& action) : action_(action) {}

   std::string ToString() const override { return "<fake request>"; }
   // Reports -1 at once and leaves the buffer untouched, so a caller gets no body bytes.
   int32_t Read(void*, int32_t) override { return -1; }
   void Close() override {}
   Plexo::TraceContext GetTraceContext() const override { return nullptr; }
   // Leaves the caller's string as it was when no action was given. An action that is set but
   // empty still returns true.
   bool GetSoapAction(std::string& action) const override
   {
      if (action_.IsSet()) {
         action = action_.GetValue();
      }
      return action_.IsSet();
   }
   bool GetUserAgent(std::string&) const override { return false; }
   bool GetClientName(std::string&) const override { return false; }
   // Marks the test as failed but does not call the completion, so code that waits for it would go
   // on waiting.
   void ReadAsync(void*, int32_t, const ReadCompletion&) override { ADD_FAILURE() << "no body to read"; }

private:
   Lattix::Optional<std::string> action_;
};

// Records the applied SOAPAction; nothing else is expected of it here.
class FakeReply : public Plexo::Soap::Reply, public Lattix::ObjectImpl {
public:
   void Write(const void*, int32_t) override {}
   void Close() override {}
   void WriteBody(Lattix::Xml::Node*) override {}
   // Appends instead of overwriting, so a test can see how often and in which order actions were
   // applied.
   void SetAppliedSoapAction(const std::string& value) override { applied.push_back(value); }
   void SetFaultStatus() override {}
   void SetSuccessStatus() override {}
   void SendFault(Plexo::Soap::SoapFaultCode, const std::string&, const std::string&,
                  Lattix::Xml::ElementNode*) override
   {
   }
   // The Ref is null; a caller that fills in fault details must not dereference it.
   Lattix::Ref<Lattix::Xml::ElementNode> CreateDetailElement() override { return nullptr; }
   void End() override {}
   void ResetForSuccess() override {}
   void ResetForFault() override {}
   bool ResetForFaultAndClose() override { return true; }

   std::vector<std::string> applied;
};

} // namespace SoapFakes

/*
 * Gives session tests small objects whose callbacks can be read back as text. Session objects and
 * login data write to a journal that the test owns, so entries from several objects end up in one
 * list in call order. The binding template returns a fixed text for any kind of binding, while the
 * per-kind layer beneath it fills in the queries that a kind declares for itself.
 */
#pragma once

#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Session.h"
#include "lattix/system/AuthTokenHelper.h"
#include "lattix/system/BindingInfo.h"

namespace OvoTest {

// Appends "<name>.<event>" to a shared journal for every callback.
class JournalObject : public Lattix::SessionObject, public Lattix::ObjectImpl {
public:
   // Only a reference to the journal is kept, so the journal must outlive the object, including
   // callbacks made while a session is destroyed.
   JournalObject(std::vector<std::string>& journal, const std::string& name)
      : journal_(journal), name_(name)
   {
   }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override
   {
      journal_.push_back(name_ + ".stats");
   }
   void OnSessionClosed() override { journal_.push_back(name_ + ".closed"); }
   void OnAuthChanged(bool authenticated, const std::string& userName) override
   {
      journal_.push_back(name_ + ".auth(" + (authenticated ? "true" : "false") + "," + userName +
                         ")");
   }

private:
   std::vector<std::string>& journal_;
   std::string name_;
};

// Unlike JournalObject it takes a pointer, and null means that closing isn't recorded. The entry
// is always "auth.closed", whatever the user name.
class TestAuthData : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   TestAuthData(std::vector<std::string>* journal, const std::string& userName)
      : journal_(journal), userName_(userName)
   {
   }
   std::string GetUserName() override { return userName_; }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override
   {
      if (journal_ != nullptr) {
         journal_->push_back("auth.closed");
      }
   }

private:
   std::vector<std::string>* journal_;
   std::string userName_;
};

// A binding kind's own queries; the TCP kind answers an empty endpoint, the
// named-pipe kind an empty path and no user.
template <class Kind>
class TestBindingKind : public Kind {};

// Kinds with further pure virtual methods need a specialization like this, or TestBinding of that
// kind would stay abstract. Other kinds pass through the empty primary template.
template <>
class TestBindingKind<Lattix::System::TCPBindingInfo> : public Lattix::System::TCPBindingInfo {
public:
   std::string GetAddress() const override { return ""; }
   int GetPort() const override { return 0; }
};

template <>
class TestBindingKind<Lattix::System::NamedPipeBindingInfo> : public Lattix::System::NamedPipeBindingInfo {
public:
   std::string GetPath() const override { return ""; }
   std::string GetUserName() const override { return ""; }
   void GetAuthToken(Lattix::Ref<Lattix::System::AuthTokenHelper>& out) const override { out = nullptr; }
};

template <class Kind>
class TestBinding : public TestBindingKind<Kind>, public Lattix::ObjectImpl {
public:
   explicit TestBinding(const std::string& text) : text_(text) {}
   // Independent of the kind's own answers: a TCP binding can show "tcp-a" although its address is
   // empty and its port 0.
   std::string ToString() const override { return text_; }

private:
   std::string text_;
};

} // namespace OvoTest

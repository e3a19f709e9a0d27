// The request context: values, authentication, merging, copies and the thread binding.
#include "plexo/rpc/RequestContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/crypto/KeyImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/posix/ThreadPosix.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/RankedMutex.h"
#include "plexo/rpc/RequestContextImpl.h"
#include "plexo/rpc/RpcConstants.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/lattix/main/TestTracer.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::AuthnInfo;
using Plexo::HttpHeaders;
using Plexo::RequestContext;
using Plexo::SecurityToken;
using Values = std::map<std::string, std::string>;

const char kAbsent[] = "<absent>";
const char kIncompleteAuthnInfo[] = "Incomplete AuthnInfo: a Signing Key must be provided with Holder-of-Key tokens";
// The rank of the stub adapter, whose lock is held while a call's contexts merge.
const int32_t kStubAdapterRank = 1000000100;

Ref<Plexo::Any> Text(const std::string& text)
{
   return Ref<Plexo::Any>(Plexo::Primitive<std::string>::Create(text));
}

std::string TextOf(RequestContext& context, const std::string& key)
{
   Ref<Plexo::Any> value;
   context.GetValue(key, value);
   if (value.IsNull()) {
      return kAbsent;
   }
   return dynamic_cast<Plexo::Primitive<std::string>&>(*value).GetValue();
}

Values ValuesOf(RequestContext& context)
{
   std::set<std::string> keys;
   context.GetKeys(keys);
   Values values;
   for (const std::string& key : keys) {
      values[key] = TextOf(context, key);
   }
   return values;
}

Ref<RequestContext> ContextWith(const Values& values)
{
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   for (const auto& entry : values) {
      context->SetValue(entry.first, Text(entry.second).Get());
   }
   return context;
}

// A token whose confirmation kind can change after it was accepted.
class TestToken : public SecurityToken {
public:
   explicit TestToken(int32_t kind) : kind(kind) {}
   int32_t GetConfirmationKind() const override { return kind.load(); }
   const std::string& GetXmlText() const override { return text; }

   std::atomic<int32_t> kind;
   std::string text;
};

std::shared_ptr<TestToken> Token(int32_t kind)
{
   return std::make_shared<TestToken>(kind);
}

Ref<Lattix::Crypto::PrivateKey> Key()
{
   return Ref<Lattix::Crypto::PrivateKey>(new Lattix::Crypto::PrivateKeyImpl());
}

Plexo::TraceContext Trace(uint64_t id)
{
   return std::make_shared<OvoTest::TestSpanContext>(id, std::map<std::string, std::string>());
}

TEST(RequestContextTest, ValuesAreNeverReplacedInPlace)
{
   struct Case {
      const char* name;
      const char* present;  // null: the key is absent
      const char* value;    // null: SetValue with null
      bool alreadyExists;
      const char* after;
   };
   const Case cases[] = {
      {"present, then a value", "first", "second", true, "first"},
      {"present, then null", "first", nullptr, false, kAbsent},
      {"absent, then a value", nullptr, "second", false, "second"},
      {"absent, then null", nullptr, nullptr, false, kAbsent},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<RequestContext> context = ContextWith({{"other", "kept"}});
      if (c.present != nullptr) {
         context->SetValue("key", Text(c.present).Get());
      }
      Ref<Plexo::Any> value = c.value != nullptr ? Text(c.value) : nullptr;
      try {
         context->SetValue("key", value.Get());
         EXPECT_FALSE(c.alreadyExists);
      } catch (const Lattix::AlreadyExistsException& e) {
         EXPECT_TRUE(c.alreadyExists);
         EXPECT_STREQ("Already Exists", e.what());
      }
      EXPECT_EQ(c.after, TextOf(*context, "key"));
      EXPECT_EQ("kept", TextOf(*context, "other"));
   }
   // Removed first, the key takes the second value.
   Ref<RequestContext> context = ContextWith({{"key", "first"}});
   context->SetValue("key", nullptr);
   context->SetValue("key", Text("second").Get());
   EXPECT_EQ("second", TextOf(*context, "key"));
}

// The map holds one reference per value and hands out new ones.
TEST(RequestContextTest, ValuesAreHeldByReference)
{
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   Ref<Plexo::Any> value = Text("v");
   Ref<Plexo::Any> earlier = Text("earlier");
   context->SetValue("key", value.Get());
   EXPECT_EQ(2, value->GetRefCount());

   Ref<Plexo::Any> out = earlier;
   context->GetValue("key", out);
   EXPECT_EQ(value.Get(), out.Get());
   EXPECT_EQ(3, value->GetRefCount());
   EXPECT_EQ(1, earlier->GetRefCount());
   context->GetValue("missing", out);
   EXPECT_TRUE(out.IsNull());
   EXPECT_EQ(2, value->GetRefCount());

   std::set<std::string> keys{"already there"};
   context->SetValue("second", Text("s").Get());
   context->GetKeys(keys);
   EXPECT_EQ((std::set<std::string>{"already there", "key", "second"}), keys);

   context->ClearValues();
   EXPECT_EQ(1, value->GetRefCount());
   EXPECT_EQ(Values(), ValuesOf(*context));
}

TEST(RequestContextTest, LockedReadsWorkUnderTheContextsLock)
{
   Ref<RequestContext> context = ContextWith({{"a", "1"}, {"b", "2"}});
   Lattix::System::LockGuard guard(*context);
   std::set<std::string> keys;
   context->GetKeysLocked(keys);
   EXPECT_EQ((std::set<std::string>{"a", "b"}), keys);
   Ref<Plexo::Any> value;
   context->GetValueLocked("b", value);
   EXPECT_EQ("2", dynamic_cast<Plexo::Primitive<std::string>&>(*value).GetValue());
}

TEST(RequestContextDeathTest, LockedReadsWithoutTheLockAreFatal)
{
   Ref<RequestContext> context = ContextWith({{"a", "1"}});
   Ref<Plexo::Any> value;
   std::set<std::string> keys;
   OVO_EXPECT_PANIC(context->GetValueLocked("a", value), "ASSERT");
   OVO_EXPECT_PANIC(context->GetKeysLocked(keys), "ASSERT");
}

// Every context's lock has one rank (1000000101), so no thread may hold two of
// them: this is why Merge never does.
TEST(RequestContextDeathTest, TwoContextsLocksNeverNest)
{
   Ref<RequestContext> first = Plexo::CreateRequestContext();
   Ref<RequestContext> second = Plexo::CreateRequestContext();
   OVO_EXPECT_PANIC(
      {
         first->Lock();
         second->GetUserAgent();
      },
      "\\] 1000000101\n[^\n]*\\] 1000000101 <-- FAILED! (.|\n)*Panic: ASSERT");
}

TEST(RequestContextTest, HolderOfKeyTokensNeedASigningKey)
{
   struct Case {
      const char* name;
      int32_t kind;  // -1: no token
      bool withKey;
      bool accepted;
   };
   const Case cases[] = {
      {"no token, no key", -1, false, true},
      {"key alone", -1, true, true},
      {"bearer without key", SecurityToken::CONFIRMATION_BEARER, false, true},
      {"bearer with key", SecurityToken::CONFIRMATION_BEARER, true, true},
      {"holder-of-key with key", SecurityToken::CONFIRMATION_HOLDER_OF_KEY, true, true},
      {"holder-of-key without key", SecurityToken::CONFIRMATION_HOLDER_OF_KEY, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<RequestContext> context = Plexo::CreateRequestContext();
      AuthnInfo old{Token(SecurityToken::CONFIRMATION_BEARER), Key(), 30};
      context->SetAuthnInfo(old);
      AuthnInfo given{c.kind < 0 ? nullptr : Token(c.kind), c.withKey ? Key() : nullptr, 120};
      try {
         context->SetAuthnInfo(given);
         EXPECT_TRUE(c.accepted);
      } catch (const Lattix::InvalidArgumentException& e) {
         EXPECT_FALSE(c.accepted);
         EXPECT_STREQ(kIncompleteAuthnInfo, e.what());
      }
      const AuthnInfo& expected = c.accepted ? given : old;
      AuthnInfo stored = context->GetAuthnInfo();
      EXPECT_EQ(expected.token, stored.token);
      EXPECT_EQ(expected.signingKey, stored.signingKey);
      EXPECT_EQ(expected.timestampLifetimeSeconds, stored.timestampLifetimeSeconds);
      EXPECT_EQ(expected.token, context->GetAuthnInfoLocked().token);
   }
}

TEST(RequestContextTest, HttpHeadersAreTakenOver)
{
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   HttpHeaders headers{{"X-First", "1"}, {"X-Second", "2"}};
   context->SetHttpHeaders(std::move(headers));
   EXPECT_TRUE(headers.empty());
   EXPECT_EQ((HttpHeaders{{"X-First", "1"}, {"X-Second", "2"}}), context->GetHttpHeaders());
   context->SetHttpHeaders(HttpHeaders{{"X-Third", "3"}});
   EXPECT_EQ((HttpHeaders{{"X-Third", "3"}}), context->GetHttpHeaders());
}

// One context's members; token and trace are indexes into a test's own
// tokens and trace contexts, 0 for none.
struct Side {
   Values values;
   std::string userAgent;
   std::string clientName;
   HttpHeaders headers;
   int token;
   int trace;
};

class RequestContextMergeTest : public ::testing::Test {
protected:
   AuthnInfo Authn(int index)
   {
      return index == 0 ? AuthnInfo() : AuthnInfo{tokens_[index], keys_[index], 10 * index};
   }

   Ref<RequestContext> Make(const Side& side)
   {
      Ref<RequestContext> context =
         side.trace == 0 ? Plexo::CreateRequestContext() : Plexo::CreateRequestContext(Plexo::TraceContext(traces_[side.trace]));
      for (const auto& entry : side.values) {
         context->SetValue(entry.first, Text(entry.second).Get());
      }
      context->SetUserAgent(side.userAgent);
      context->SetClientName(side.clientName);
      context->SetHttpHeaders(HttpHeaders(side.headers));
      if (side.token != 0) {
         context->SetAuthnInfo(Authn(side.token));
      }
      return context;
   }

   void ExpectSide(RequestContext& context, const Side& expected, const char* which)
   {
      SCOPED_TRACE(which);
      EXPECT_EQ(expected.values, ValuesOf(context));
      EXPECT_EQ(expected.userAgent, context.GetUserAgent());
      EXPECT_EQ(expected.clientName, context.GetClientName());
      EXPECT_EQ(expected.headers, context.GetHttpHeaders());
      AuthnInfo authn = context.GetAuthnInfo();
      AuthnInfo expectedAuthn = Authn(expected.token);
      EXPECT_EQ(expectedAuthn.token, authn.token);
      EXPECT_EQ(expectedAuthn.signingKey, authn.signingKey);
      EXPECT_EQ(expectedAuthn.timestampLifetimeSeconds, authn.timestampLifetimeSeconds);
      EXPECT_EQ(traces_[expected.trace], context.GetTraceContext());
   }

   std::vector<std::shared_ptr<SecurityToken>> tokens_{nullptr, Token(SecurityToken::CONFIRMATION_BEARER),
                                                       Token(SecurityToken::CONFIRMATION_HOLDER_OF_KEY)};
   std::vector<Ref<Lattix::Crypto::PrivateKey>> keys_{nullptr, nullptr, Key()};
   std::vector<Plexo::TraceContext> traces_{nullptr, Trace(1), Trace(2)};
};

// The contexts' locks are taken one at a time after the stub adapter's, with
// lock ranking checking every one of them.
TEST_F(RequestContextMergeTest, ThisContextTakesPrecedenceOverTheBase)
{
   struct Case {
      const char* name;
      Side base;
      Side mine;
      Side merged;
   };
   const HttpHeaders baseHeaders{{"X-A", "1"}, {"X-B", "2"}};
   const Case cases[] = {
      // values, user agent, client name, headers, token, trace
      {"this value wins, the base keeps the rest",
       {{{"a", "1"}, {"b", "2"}}, "base-agent", "base-client", {}, 0, 0},
       {{{"b", "3"}}, "", "", {}, 0, 0},
       {{{"a", "1"}, {"b", "3"}}, "base-agent", "base-client", {}, 0, 0}},
      {"non-empty texts replace the base's",
       {{}, "base-agent", "base-client", {}, 0, 0},
       {{}, "my-agent", "my-client", {}, 0, 0},
       {{}, "my-agent", "my-client", {}, 0, 0}},
      {"an empty header map keeps the base's",
       {{}, "", "", baseHeaders, 0, 0},
       {{{"a", "1"}}, "", "", {}, 0, 0},
       {{{"a", "1"}}, "", "", baseHeaders, 0, 0}},
      {"a non-empty header map replaces the base's whole",
       {{}, "", "", baseHeaders, 0, 0},
       {{}, "", "", {{"X-C", "3"}}, 0, 0},
       {{}, "", "", {{"X-C", "3"}}, 0, 0}},
      {"this token comes with its key and lifetime",
       {{}, "", "", {}, 1, 0},
       {{}, "", "", {}, 2, 0},
       {{}, "", "", {}, 2, 0}},
      {"without a token this leaves the base's record",
       {{}, "", "", {}, 2, 0},
       {{}, "", "", {}, 0, 0},
       {{}, "", "", {}, 2, 0}},
      {"this trace context replaces the base's",
       {{}, "", "", {}, 0, 1},
       {{}, "", "", {}, 0, 2},
       {{}, "", "", {}, 0, 2}},
      {"without a trace context this keeps the base's",
       {{}, "", "", {}, 0, 1},
       {{}, "", "", {}, 0, 0},
       {{}, "", "", {}, 0, 1}},
      {"an empty base gives a copy of this",
       {{}, "", "", {}, 0, 0},
       {{{"a", "1"}}, "my-agent", "my-client", {{"X-C", "3"}}, 1, 2},
       {{{"a", "1"}}, "my-agent", "my-client", {{"X-C", "3"}}, 1, 2}},
   };
   Lattix::System::RankedMutex stubAdapterLock(kStubAdapterRank);
   Lattix::System::LockGuard adapterGuard(stubAdapterLock);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<RequestContext> base = Make(c.base);
      Ref<RequestContext> mine = Make(c.mine);
      Ref<RequestContext> merged;
      mine->Merge(base.Get(), merged);
      ASSERT_FALSE(merged.IsNull());
      EXPECT_NE(base.Get(), merged.Get());
      EXPECT_NE(mine.Get(), merged.Get());
      ExpectSide(*merged, c.merged, "merged");
      ExpectSide(*base, c.base, "base");
      ExpectSide(*mine, c.mine, "this");
   }
}

// A context of another implementation than the framework's.
class ForeignContext : public RequestContext, public Lattix::System::LockableObjectImpl {
public:
   const Plexo::TraceContext& GetTraceContext() const override { return trace_; }
   void GetValue(const std::string&, Ref<Plexo::Any>&) override {}
   void GetValueLocked(const std::string&, Ref<Plexo::Any>&) override {}
   void SetValue(const std::string&, Plexo::Any*) override {}
   void GetKeys(std::set<std::string>&) override {}
   void GetKeysLocked(std::set<std::string>&) override {}
   void ClearValues() override {}
   void SetUserAgent(const std::string&) override {}
   std::string GetUserAgent() override { return std::string(); }
   void SetClientName(const std::string&) override {}
   std::string GetClientName() override { return std::string(); }
   void SetAuthnInfo(const AuthnInfo&) override {}
   AuthnInfo GetAuthnInfo() override { return AuthnInfo(); }
   const AuthnInfo& GetAuthnInfoLocked() override { return authn_; }
   void SetHttpHeaders(HttpHeaders&&) override {}
   HttpHeaders GetHttpHeaders() override { return HttpHeaders(); }
   void Merge(RequestContext*, Ref<RequestContext>&) override {}
   Ref<RequestContext> Clone() override { return nullptr; }

private:
   Plexo::TraceContext trace_;
   AuthnInfo authn_;
};

TEST_F(RequestContextMergeTest, AFailedMergeLeavesOutAlone)
{
   Ref<RequestContext> mine = ContextWith({{"a", "1"}});
   Ref<RequestContext> earlier = Plexo::CreateRequestContext();
   Ref<RequestContext> out = earlier;

   Ref<RequestContext> foreign(new ForeignContext);
   try {
      mine->Merge(foreign.Get(), out);
      ADD_FAILURE() << "a foreign base was merged";
   } catch (const Lattix::TypeMismatchException& e) {
      EXPECT_EQ("Type Mismatch: expected: " + Lattix::GetTypeName(typeid(Plexo::RequestContextImpl)) +
                   ", found: " + Lattix::GetTypeName(typeid(ForeignContext)),
                e.what());
   }
   EXPECT_EQ(earlier.Get(), out.Get());

   // The token turned holder-of-key after it was accepted: the merged copy
   // applies the check again.
   std::shared_ptr<TestToken> token = Token(SecurityToken::CONFIRMATION_BEARER);
   mine->SetAuthnInfo(AuthnInfo{token, nullptr, 0});
   token->kind = SecurityToken::CONFIRMATION_HOLDER_OF_KEY;
   try {
      mine->Merge(Plexo::CreateRequestContext().Get(), out);
      ADD_FAILURE() << "a holder-of-key token without key was merged";
   } catch (const Lattix::InvalidArgumentException& e) {
      EXPECT_STREQ(kIncompleteAuthnInfo, e.what());
   }
   EXPECT_EQ(earlier.Get(), out.Get());
}

TEST(RequestContextDeathTest, MergingWithoutABaseIsFatal)
{
   Ref<RequestContext> mine = Plexo::CreateRequestContext();
   Ref<RequestContext> out;
   OVO_EXPECT_PANIC(mine->Merge(nullptr, out), "ASSERT");
}

TEST(RequestContextTest, CloneIsIndependent)
{
   std::shared_ptr<SecurityToken> token = Token(SecurityToken::CONFIRMATION_HOLDER_OF_KEY);
   Ref<Lattix::Crypto::PrivateKey> key = Key();
   Plexo::TraceContext trace = Trace(7);
   Ref<RequestContext> original = Plexo::CreateRequestContext(Plexo::TraceContext(trace));
   original->SetValue("a", Text("1").Get());
   original->SetUserAgent("agent");
   original->SetClientName("client");
   original->SetHttpHeaders(HttpHeaders{{"X-A", "1"}});
   original->SetAuthnInfo(AuthnInfo{token, key, 45});

   Ref<RequestContext> clone = original->Clone();
   ASSERT_NE(original.Get(), clone.Get());
   EXPECT_EQ((Values{{"a", "1"}}), ValuesOf(*clone));
   EXPECT_EQ("agent", clone->GetUserAgent());
   EXPECT_EQ("client", clone->GetClientName());
   EXPECT_EQ((HttpHeaders{{"X-A", "1"}}), clone->GetHttpHeaders());
   EXPECT_EQ(token, clone->GetAuthnInfo().token);
   EXPECT_EQ(key, clone->GetAuthnInfo().signingKey);
   EXPECT_EQ(45, clone->GetAuthnInfo().timestampLifetimeSeconds);
   EXPECT_EQ(trace, clone->GetTraceContext());

   clone->SetValue("a", nullptr);
   clone->SetValue("a", Text("2").Get());
   clone->SetValue("b", Text("3").Get());
   clone->SetUserAgent("other agent");
   clone->SetClientName("other client");
   clone->SetHttpHeaders(HttpHeaders{{"X-B", "2"}});
   clone->SetAuthnInfo(AuthnInfo());
   EXPECT_EQ((Values{{"a", "1"}}), ValuesOf(*original));
   EXPECT_EQ("agent", original->GetUserAgent());
   EXPECT_EQ("client", original->GetClientName());
   EXPECT_EQ((HttpHeaders{{"X-A", "1"}}), original->GetHttpHeaders());
   EXPECT_EQ(token, original->GetAuthnInfo().token);

   original->ClearValues();
   EXPECT_EQ((Values{{"a", "2"}, {"b", "3"}}), ValuesOf(*clone));
}

// Another framework object in the context's slot.
class OtherObject : public Lattix::ObjectImpl {
};

TEST(RequestContextTest, EachThreadHasItsOwnCurrentContext)
{
   std::thread([] {
      EXPECT_TRUE(Plexo::GetRequestContext().IsNull());
      Ref<RequestContext> context = Plexo::CreateRequestContext();
      Plexo::SetRequestContext(context.Get());
      EXPECT_EQ(context.Get(), Plexo::GetRequestContext().Get());
      EXPECT_EQ(2, context->GetRefCount());

      std::thread([] { EXPECT_TRUE(Plexo::GetRequestContext().IsNull()); }).join();

      Ref<OtherObject> other(new OtherObject);
      Lattix::System::GetCurrentThread()->SetTlsObject(Plexo::GetRequestContextTlsIndex(), other.Get());
      EXPECT_TRUE(Plexo::GetRequestContext().IsNull());
      EXPECT_EQ(1, context->GetRefCount());

      Plexo::SetRequestContext(context.Get());
      Plexo::SetRequestContext(nullptr);
      EXPECT_TRUE(Plexo::GetRequestContext().IsNull());
      EXPECT_EQ(1, context->GetRefCount());
   }).join();
}

} // namespace

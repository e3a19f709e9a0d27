#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxPlexoTrace.h"
#include "plexo/rpc/Activation.h"
#include "tests/common/ServingTestSupport.h"
#include "tests/support/CapturedLog.h"

// The call log of served calls over real requests: arguments and results with
// secrets hidden, the byte limit, the outcome lines, and the verbosity per
// managed-object type against the global one.

namespace {

using Lattix::Ref;
using ServingTest::Client;
using ServingTest::Server;

// The log with each record's continuation marks removed.
std::string Plain(const std::string& text)
{
   std::string plain = text;
   for (size_t mark = plain.find("\n--> "); mark != std::string::npos; mark = plain.find("\n--> ", mark + 1)) {
      plain.erase(mark + 1, 4);
   }
   return plain;
}

std::string TraceSettings(const std::string& plexo, const std::string& more = "")
{
   return "<trace><plexo>" + plexo + "</plexo></trace>" + more;
}

class YoxPlexoTraceTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }
};

// What the log shows of a call's arguments and result.
TEST_F(YoxPlexoTraceTest, ArgumentsAndResultsAreShownWithoutSecrets)
{
   Plexo::Schema::OptionalValue<std::string> none;
   struct Case {
      const char* name;
      std::string settings;
      std::function<void(Client&)> call;
      std::vector<std::string> shown;
      std::vector<std::string> hidden;
   };
   const Case cases[] = {
      {"password and secret parameters", "",
       [](Client& client) { client.Counter()->Add("alice", "pw-secret", "tok-secret", 4); },
       {"Arg name:\n\"alice\"", "Arg newPassword:\n(not shown)\n", "Arg token:\n(not shown)\n", "Arg amount:\n4",
        "Invoke done; ", "\nResult:\n5"},
       {"pw-secret", "tok-secret"}},
      {"no bytes", TraceSettings("<verboseLogBytes>0</verboseLogBytes>"),
       [](Client& client) { client.Counter()->Add("alice", "pw-secret", "tok-secret", 4); },
       {"Arg name:\n(not shown)\n", "Arg amount:\n(not shown)\n", "\nResult: (not shown)"},
       {"alice", "\nResult:\n5"}},
      {"no result", "",
       [none](Client& client) { client.Counter()->Fail("quiet", none, none, none, none); },
       {"\nResult: (null)"},
       {}},
      {"secret result", "", [](Client& client) { client.Counter()->Secret(); }, {"\nResult: (not shown)"},
       {"hidden-result"}},
      {"a fault", "",
       [none](Client& client) {
          ServingTest::FaultOf([&] { client.Counter()->Fail("declared", none, none, none, none); });
       },
       {"Invoke error; ", " Throw: servetest.fault.Refused \nResult:\n"},
       {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Server server(c.settings);
      Client client(server.port);
      OvoTest::CapturedLog log;
      c.call(client);
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      const std::string text = Plain(log.Text());
      for (const std::string& part : c.shown) {
         EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
      }
      for (const std::string& part : c.hidden) {
         EXPECT_EQ(std::string::npos, text.find(part)) << part << "\n" << text;
      }
   }
}

// A value longer than the byte limit is cut at it, without a mark.
TEST_F(YoxPlexoTraceTest, ALongValueIsCutAtTheByteLimitWithoutAMark)
{
   Server server(TraceSettings("<verboseLogBytes>1024</verboseLogBytes>"));
   Client client(server.port);
   OvoTest::CapturedLog log;
   const std::string value(3000, 'x');
   EXPECT_EQ(value, client.Counter()->Describe(value));
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   const std::string text = Plain(log.Text());
   // The text form quotes the string: the quote and 1023 characters.
   const std::string cut = "\"" + std::string(1023, 'x');
   const std::string argument = "Arg text:\n" + cut + "\n";
   EXPECT_NE(std::string::npos, text.find(argument)) << text.substr(0, 4000);
   EXPECT_NE(std::string::npos, text.find("\nResult:\n" + cut + "\n")) << text.substr(0, 4000);
   EXPECT_EQ(std::string::npos, text.find(std::string(1024, 'x')));
}

// "trace.plexo.logLevel" names the level of the call log; a word it does not
// know switches the log off, and says so.
TEST_F(YoxPlexoTraceTest, TheLevelWordPicksTheCallLogsLevelAndAnUnknownWordSwitchesItOff)
{
   struct Case {
      const char* plexo;
      const char* level;  // of the call's lines; null: no call line at all
   };
   const Case cases[] = {
      {"", "verbose"},
      {"<logLevel>info</logLevel>", "info"},
      {"<logLevel>verbose</logLevel>", "verbose"},
      {"<logLevel>Verbose</logLevel>", nullptr},
      {"<logLevel>off</logLevel>", nullptr},
      {"<logLevel>none</logLevel>", nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.plexo);
      OvoTest::CapturedLog log;
      Server server(TraceSettings(c.plexo));
      Client client(server.port);
      client.Counter()->Add("alice", "pw", "tok", 1);
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      const std::string text = log.Text();
      const std::string warning = "is not info, verbose or trivia; calls are not traced";
      for (const char* line : {"[YoxPlexo] Invoking; ", "Invoke done; "}) {
         size_t at = text.find(line);
         if (c.level == nullptr) {
            EXPECT_EQ(std::string::npos, at) << line << "\n" << text;
            continue;
         }
         ASSERT_NE(std::string::npos, at) << line << "\n" << text;
         size_t start = text.rfind('\n', at);
         start = start == std::string::npos ? 0 : start + 1;
         const std::string prefix = text.substr(start, at - start);
         EXPECT_NE(std::string::npos, prefix.find(std::string(" ") + c.level + " ")) << prefix;
      }
      EXPECT_EQ(c.level == nullptr, text.find(warning) != std::string::npos) << text;
   }
}

// Per-type verbosity 0 never, 1 at a global "verbose" or above, 2 at a global
// "trivia"; no per-type entry follows the global level.
TEST_F(YoxPlexoTraceTest, PerTypeVerbosityFollowsTheGlobalLevel)
{
   struct Case {
      const char* global;
      const char* perType;
      bool verbose;
   };
   const Case cases[] = {
      {"verbose", nullptr, true}, {"trivia", nullptr, true}, {"none", nullptr, false},
      {"verbose", "none", false}, {"trivia", "none", false}, {"verbose", "verbose", true},
      {"none", "verbose", false}, {"verbose", "trivia", false}, {"trivia", "trivia", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.global) + " / " + (c.perType != nullptr ? c.perType : "unset"));
      std::string plexo = std::string("<verbosity>") + c.global + "</verbosity>";
      if (c.perType != nullptr) {
         plexo += std::string("<verbosity id=\"servetest.Counter\">") + c.perType + "</verbosity>";
      }
      Server server(TraceSettings(plexo));
      Client client(server.port);
      OvoTest::CapturedLog log;
      client.Counter()->Add("alice", "pw", "tok", 1);
      ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
      const std::string text = Plain(log.Text());
      EXPECT_NE(std::string::npos, text.find("[YoxPlexo] Invoking; ")) << text;
      EXPECT_EQ(c.verbose, text.find("Arg name:") != std::string::npos) << text;
      EXPECT_EQ(c.verbose, text.find("\nResult:\n2") != std::string::npos) << text;
   }
}

// The property collector's calls are verbose only at "trivia" unless its type
// is set to "verbose"; a type the type map does not know is logged and ignored.
TEST_F(YoxPlexoTraceTest, PropertyCollectorCallsAreVerboseOnlyWhenSetSo)
{
   const std::string collectorKey = "<verbosity id=\"pandl.query.PropertyCollector\">verbose</verbosity>";
   const std::string unknownKey = "<verbosity id=\"bogus.Type\">verbose</verbosity>";
   struct Case {
      std::string plexo;
      bool verbose;
      bool ignoredLine;
   };
   const Case cases[] = {
      {"<verbosity>verbose</verbosity>", false, false},
      {"<verbosity>trivia</verbosity>", true, false},
      {"<verbosity>verbose</verbosity>" + collectorKey, true, false},
      {"<verbosity>verbose</verbosity>" + unknownKey, false, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.plexo);
      OvoTest::CapturedLog log;
      Server server(TraceSettings(c.plexo));
      Client client(server.port);
      Ref<Plexo::Core::PropertyCollectorStub> collector(new Plexo::Core::PropertyCollectorStub(
         Plexo::MoRef::Create(ServingTest::ManagedType(Plexo::Core::GetPropertyCollectorType()),
                              ServingTest::kCollectorId)
            .Get(),
         client.Adapter(), nullptr));
      Plexo::Schema::OptionalValue<std::string> version;
      version.value = "v-7";
      version.set = true;
      collector->CheckForUpdates(version);
      const std::string text = Plain(log.Text());
      EXPECT_EQ(c.verbose, text.find("Arg version:\n\"v-7\"") != std::string::npos) << text;
      EXPECT_EQ(c.ignoredLine,
                text.find("[InitDebuggingInfo] Ignoring trace verbosity level for unknown/invalid managed-object "
                          "type: bogus.Type") != std::string::npos)
         << text;
   }
}

} // namespace

/*
 * Drives the XML parser, its document handler and its parser pool through real input, and checks
 * the node tree, the exceptions and the log text that come out. Most tests build a parser with
 * MakeParser, optionally over a scratch configuration from LimitConfig, and parse short literals.
 * Log checks attach a LogCapture to the process-wide log output before the parse and read it
 * afterwards. Both helper classes change state shared by the whole process and undo it in their
 * destructors, so their scope decides what a test sees. The last test forks children, because
 * limits from an application's configuration need a started application.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlParserImpl.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/DeathTestDirectory.h"

namespace {

using namespace Lattix;
using namespace Lattix::Xml;

// Collects what the loggers of this process write while it lives.
class LogCapture {
public:
   // The running count makes each writer name distinct, so two captures can be attached at once,
   // as in FailureLogKeepsInputOutOfWarningsAndHidesSecrets. It is a plain int, so captures belong
   // on the test's main thread.
   LogCapture() : writer_(CreateStringWriter()), name_("XmlParserTest" + std::to_string(++count_))
   {
      Service::Logger* root =
         IsStaticInitCompleted() ? Service::GetDefaultLogger() : Service::GetDefaultLoggerSafe();
      // Holding the output itself, not the logger, makes the destructor detach from the very
      // output the writer was added to.
      output_ = root->GetOutput();
      output_->AddWriter(name_, Service::CreateFileLogWriter(writer_, 7));
   }
   ~LogCapture()
   {
      // RemoveWriter hands the detached writer back through this reference, which drops it at the
      // end of the destructor.
      Ref<Service::LogWriter> removed;
      output_->RemoveWriter(name_, removed);
   }
   // Returns everything captured so far, not just what is new since the last call.
   std::string Text() const { return writer_->GetString(); }

private:
   static int count_;
   Ref<StringWriter> writer_;
   std::string name_;
   Ref<Service::LogOutput> output_;
};

int LogCapture::count_ = 0;

// Raises the parser's logger for one test.
class ParserLogLevel {
public:
   // The initializer reads the old level before the body overwrites it. The level belongs to the
   // shared logger, so without the destructor a raised level would leak into later tests.
   explicit ParserLogLevel(int32_t level) : saved_(GetXmlParserLogger()->level)
   {
      GetXmlParserLogger()->level = level;
   }
   ~ParserLogLevel() { GetXmlParserLogger()->level = saved_; }

private:
   int32_t saved_;
};

// The local handler reference ends on return, so callers rely on the parser to keep its handler
// alive.
Ref<XMLParser> MakeParser(Service::Config* limits = nullptr)
{
   Ref<XMLHandler> handler;
   CreateXMLDocHandler(limits, handler);
   Ref<XMLParser> parser;
   CreateXMLParser(handler.Get(), parser);
   return parser;
}

// Puts one limit under the path the document handler reads: "maxDepth" with 2 becomes
// lattix/xml/doc/maxDepth = 2. LimitsComeFromTheApplicationsConfiguration writes the same path as
// nested elements.
Ref<Service::Config> LimitConfig(const std::string& key, int64_t value)
{
   Ref<Service::Config> config;
   Service::CreateScratchConfig(config);
   Ref<Service::Config::View> root;
   config->GetRootView(root);
   root->Set("lattix/xml/doc/" + key, value);
   return config;
}

// Gives null when the node is of another class, so tests that dereference the result at once also
// depend on the node being text.
const TextNode* AsText(const Node* node) { return dynamic_cast<const TextNode*>(node); }

// A CDATA section keeps its text in a child node, so "y" is read one level deeper than "x" and
// "z".
TEST(XmlParserTest, MixedTextAndCDataBecomeSeparateChildren)
{
   Ref<Document> document;
   MakeParser()->Parse("<a>x<![CDATA[y]]>z</a>", document);
   ElementNode* a = document->GetRootElement();
   ASSERT_NE(nullptr, a);
   Node* x = a->GetFirstChild();
   ASSERT_EQ(TEXT_NODE, x->GetNodeType());
   EXPECT_EQ("x", AsText(x)->GetText());
   Node* section = x->GetNextSibling();
   ASSERT_EQ(CDATA_SECTION_NODE, section->GetNodeType());
   ASSERT_NE(nullptr, section->GetFirstChild());
   EXPECT_EQ(section->GetFirstChild(), section->GetLastChild());
   EXPECT_EQ("y", AsText(section->GetFirstChild())->GetText());
   Node* z = section->GetNextSibling();
   ASSERT_EQ(TEXT_NODE, z->GetNodeType());
   EXPECT_EQ("z", AsText(z)->GetText());
   // Rules out a stray empty text node after the last one.
   EXPECT_EQ(nullptr, z->GetNextSibling());
}

TEST(XmlParserTest, DocumentKeepsNamesAttributesPositionsAndDeclaration)
{
   LogCapture log;
   Ref<Document> document;
   MakeParser()->Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"urn:s\">\n <soap:Body a=\"1\">x&amp;y<!--c--></soap:Body>"
      "</soap:Envelope><?t d?>",
      document);
   // Well-formed input must leave no trace in the log at the level the logger normally has.
   EXPECT_EQ("", log.Text());
   EXPECT_EQ("1.0", document->GetVersion());
   EXPECT_EQ("UTF-8", document->GetEncoding());
   ElementNode* envelope = document->GetRootElement();
   std::string value;
   EXPECT_TRUE(envelope->GetAttribute("xmlns:soap", value));
   EXPECT_EQ("urn:s", value);
   // The lookup goes by namespace URI and local name. The prefix is not part of the key but is
   // still kept on the node.
   ElementNode* body = envelope->FindChildElementNS(ExpandedName("urn:s", "Body"));
   ASSERT_NE(nullptr, body);
   EXPECT_EQ("soap", body->GetPrefix());
   EXPECT_EQ("Body", body->GetName());
   EXPECT_EQ(3, body->GetLine());
   EXPECT_EQ(1, body->GetColumn());
   // The entity reference splits the character events; they end as one node.
   EXPECT_EQ("x&y", AsText(body->GetFirstChild())->GetText());
   EXPECT_EQ(COMMENT_NODE, body->GetFirstChild()->GetNextSibling()->GetNodeType());
   // A processing instruction after the root is accepted as a child of the document; the next test
   // shows one inside an element being refused.
   EXPECT_EQ(PROCESSING_INSTRUCTION_NODE, document->GetLastChild()->GetNodeType());
}

// The input is well-formed XML, but the node model allows no processing instruction below an
// element. That inner failure is logged with its own message and reaches the caller as an
// XMLParseException.
TEST(XmlParserTest, ModelRuleBrokenByTheInputEndsTheParse)
{
   LogCapture log;
   Ref<Document> document;
   EXPECT_THROW(MakeParser()->Parse("<a><?pi inside?></a>", document), XMLParseException);
   EXPECT_FALSE(document);
   EXPECT_NE(std::string::npos, log.Text().find("Unexpected exception parsing XML document: "))
      << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Elements cannot have document or PI children."));
}

TEST(XmlParserTest, LimitsAbortTheParseWithAWarning)
{
   struct Case {
      const char* key;
      int64_t limit;
      const char* accepted;
      const char* refused;
      const char* warning;
   };
   // Depth counts from 0 at the root, so c is at 2 and d at 3. Text counts as a node: a, b and t
   // make 3, while a, b, c and d make 4. For characters, "abc" and "de" make 5 and "abc" and
   // "defg" make 7, so markup and end tags do not count.
   const Case cases[] = {
      {"maxDepth", 2, "<a><b><c/></b></a>", "<a><b><c><d/></c></b></a>",
       "XML document too deep: 3 (max: 2)"},
      {"maxNodes", 3, "<a><b/>t</a>", "<a><b/><c/><d/></a>",
       "XML document has too many nodes: 4 (max: 3)"},
      {"maxChars", 6, "<abc><de/></abc>", "<abc><defg/></abc>", "XML document too long: 7 (max: 6)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      Ref<Service::Config> config = LimitConfig(c.key, c.limit);
      Ref<XMLParser> parser = MakeParser(config.Get());
      Ref<Document> document;
      // The second argument switches the limits on for this call.
      parser->Parse(c.accepted, true, document);
      EXPECT_TRUE(document);

      // Attached after the accepted parse, so the warning found below can come only from the
      // refused one.
      LogCapture log;
      Ref<Document> refused;
      EXPECT_THROW(parser->Parse(c.refused, true, refused), XMLParseException);
      EXPECT_FALSE(refused);
      EXPECT_NE(std::string::npos, log.Text().find(c.warning)) << log.Text();

      // Limits apply only when asked for.
      parser->Parse(c.refused, false, refused);
      // The parser that has just aborted is used again here, so an abort must not leave it
      // unusable.
      EXPECT_TRUE(refused);
   }
}

// The refusal follows from the limits flag alone, as no limit is configured here. The declaration
// itself is enough to stop the parse; with the flag off, the reference is replaced by its text.
TEST(XmlParserTest, EntityDeclarationsAreRefusedUnderLimits)
{
   const std::string input =
      "<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>";
   Ref<XMLParser> parser = MakeParser();
   LogCapture log;
   Ref<Document> document;
   EXPECT_THROW(parser->Parse(input, true, document), XMLParseException);
   EXPECT_NE(std::string::npos, log.Text().find("XML entity \"e\" was defined in the input."));
   parser->Parse(input, false, document);
   EXPECT_EQ("expanded", AsText(document->GetRootElement()->GetFirstChild())->GetText());
}

TEST(XmlParserTest, FailedParseLeavesOutputAndNextParseStartsClean)
{
   Ref<XMLParser> parser = MakeParser();
   Ref<Document> document;
   parser->Parse("<old/>", document);
   // The raw address is compared later to show that a failed parse does not replace the caller's
   // document.
   Document* before = document.Get();

   // In turn: a mismatched end tag, an unclosed root, no input at all, and a second root. Even the
   // empty input has to report a line of at least 1.
   const char* broken[] = {"<a><b></a>", "<a>", "", "<a/><b/>"};
   for (const char* input : broken) {
      SCOPED_TRACE(input);
      try {
         parser->Parse(input, document);
         // Records the failure without leaving the test, so the remaining inputs still run.
         ADD_FAILURE() << "parsed";
      } catch (const XMLParseException& e) {
         EXPECT_GE(e.GetLine(), 1);
      }
      EXPECT_EQ(before, document.Get());
   }
   parser->Parse("<new><x/></new>", document);
   EXPECT_EQ("new", document->GetRootElement()->GetName());
   // The new root is the first child and has no sibling, so nothing from the four aborted trees
   // was carried over.
   EXPECT_EQ(document->GetRootElement(), document->GetFirstChild());
   EXPECT_EQ(nullptr, document->GetRootElement()->GetNextSibling());
}

TEST(XmlParserTest, FailureLogKeepsInputOutOfWarningsAndHidesSecrets)
{
   // At trivia the failing input itself is written to the log, which is where hiding password
   // content matters.
   ParserLogLevel trivia(Service::LOG_TRIVIA);
   LogCapture log;
   Ref<Document> document;
   EXPECT_THROW(
      MakeParser()->Parse("<a>\n<user>bob</user><password>hunter2</password><b></a>", document),
      XMLParseException);
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Error parsing XML (mismatched tag) at line 2, column"))
      << text;
   EXPECT_NE(std::string::npos, text.find("bob")) << "the input is logged at trivia";
   EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;

   // Set directly on the logger; the guard above still restores the level from before the test.
   GetXmlParserLogger()->level = Service::LOG_WARNING;
   // The first capture stays attached and already contains "bob", so the second parse needs a
   // capture of its own.
   LogCapture quiet;
   EXPECT_THROW(MakeParser()->Parse("<a><user>bob</user><b></a>", document), XMLParseException);
   EXPECT_NE(std::string::npos, quiet.Text().find("Error parsing XML"));
   EXPECT_EQ(std::string::npos, quiet.Text().find("bob")) << quiet.Text();
}

// The text may be an excerpt that begins or ends inside a secret element. An end tag without its
// start hides what comes before it, even through a nested element, and a start tag without its end
// hides the rest. Names match regardless of case and prefix, an empty element hides nothing after
// it, and text without markup is hidden whole because nothing tells what it belongs to.
TEST(XmlParserTest, SecretContentIsHiddenEvenWhenCut)
{
   struct Case {
      const char* input;
      const char* expected;
   };
   const Case cases[] = {
      {"<user>bob</user>", "<user>bob</user>"},
      {"<Password>pw</Password><x>1</x>", "<Password>(hidden)</Password><x>1</x>"},
      {"<ns:chapSecret a=\"1\">s</ns:chapSecret>", "<ns:chapSecret a=\"1\">(hidden)</ns:chapSecret>"},
      {"cret</password><x>1</x>", "(hidden)</password><x>1</x>"},
      {"<x>1</x><password>sec", "<x>1</x><password>(hidden)"},
      {"<password><![CDATA[sec]]></password>", "<password>(hidden)</password>"},
      {"<password/>visible<y/>", "<password/>visible<y/>"},
      {"<password><v>inner</v></password><w>seen</w>",
       "<password><v>(hidden)</v></password><w>seen</w>"},
      {"nner</v></password><w>seen</w>", "(hidden)</v></password><w>seen</w>"},
      {"no markup at all", "(hidden)"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, HideSecretContent(c.input)) << c.input;
   }
}

TEST(XmlParserTest, ConcurrentLeasesGetDistinctParsersThatAreReused)
{
   Ref<XMLParserPool> pool;
   CreateXMLParserPool(pool);
   std::mutex mutex;
   std::condition_variable changed;
   int holding = 0;
   bool release = false;
   std::set<XMLParser*> lent;
   // Each thread keeps its lease until the main thread has seen both. Without that wait, the first
   // lease could be returned before the second is asked for, and one parser would serve both.
   auto borrow = [&] {
      Ref<XMLParserPool::ParserLease> lease;
      pool->GetParser(lease);
      Ref<Document> document;
      lease->GetParser()->Parse("<a/>", document);
      // Declared after the lease, so the mutex is released before the lease is given up on return.
      std::unique_lock<std::mutex> lock(mutex);
      lent.insert(lease->GetParser());
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
   };
   std::thread first(borrow);
   std::thread second(borrow);
   {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a thread that notified before this wait began.
      changed.wait(lock, [&] { return holding == 2; });
      release = true;
      changed.notify_all();
   }
   // Joining also ends both lambdas and with them their leases; after it, the set can be read
   // without the mutex.
   first.join();
   second.join();
   EXPECT_EQ(2u, lent.size());

   // Both came back: two leases at once now reuse them.
   Ref<XMLParserPool::ParserLease> a;
   Ref<XMLParserPool::ParserLease> b;
   pool->GetParser(a);
   pool->GetParser(b);
   EXPECT_EQ(1u, lent.count(a->GetParser()));
   EXPECT_EQ(1u, lent.count(b->GetParser()));
   EXPECT_NE(a->GetParser(), b->GetParser());
}

// In a death test's child: starts the application over the configuration, then
// reports what a created handler and a pooled parser make of a document three
// and one four elements deep under limits, or what their creation threw.
void ParseUnderTheApplicationsLimits(const std::string& config)
{
   OvoTest::StartTestApp(config);
   std::string report;
   auto parse = [&report](XMLParser* parser) {
      // With the root at depth 0, these reach depths 2 and 3, so a maximum of 2 splits them.
      for (const char* input : {"<a><b><c/></b></a>", "<a><b><c><d/></c></b></a>"}) {
         Ref<Document> document;
         try {
            parser->Parse(input, true, document);
            report += " parsed";
         } catch (const XMLParseException&) {
            report += " refused";
         }
      }
   };
   try {
      Ref<XMLHandler> handler;
      CreateXMLDocHandler(handler);
      Ref<XMLParser> parser;
      CreateXMLParser(handler.Get(), parser);
      report += "handler:";
      parse(parser.Get());
   } catch (const Exception& error) {
      report += std::string("handler threw ") + error.what();
   }
   // A separate try block, so the pool is still exercised when creating the handler has thrown.
   try {
      Ref<XMLParserPool> pool;
      CreateXMLParserPool(pool);
      Ref<XMLParserPool::ParserLease> lease;
      pool->GetParser(lease);
      report += " pool:";
      parse(lease->GetParser());
   } catch (const Exception& error) {
      report += std::string(" pool threw ") + error.what();
   }
   // EXPECT_EXIT matches its pattern against the child's stderr, and exit ends the child with the
   // code the test expects.
   fprintf(stderr, "%s\n", report.c_str());
   exit(0);
}

TEST(XmlParserTest, LimitsComeFromTheApplicationsConfiguration)
{
   struct Case {
      std::string name;
      std::string maxDepth;
      std::string report;
   };
   // An empty maxDepth leaves the setting out, and both documents then parse. A value that is no
   // integer is not replaced by a default: creation throws on both routes.
   const Case cases[] = {
      {"two", "2", "handler: parsed refused pool: parsed refused"},
      {"default", "", "handler: parsed parsed pool: parsed parsed"},
      {"notANumber", "deep",
       "handler threw Config Value not an integer pool threw Config Value not an integer"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string limits;
      if (!c.maxDepth.empty()) {
         limits = "<lattix><xml><doc><maxDepth>" + c.maxDepth + "</maxDepth></doc></xml></lattix>";
      }
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>verbose</level>") + limits);
      // The application starts in the child process, so the test process stays without one and the
      // next case begins afresh.
      EXPECT_EXIT(ParseUnderTheApplicationsLimits(config), ::testing::ExitedWithCode(0), c.report) << c.name;
      // Past the early lines, which a forked child inherits from earlier tests.
      std::string log = OvoTest::TempDir::Read(directory + "/ovo-1.log");
      size_t started = log.find("-- FINISH -- Dumping early logs");
      ASSERT_NE(std::string::npos, started) << log;
      size_t first = log.find("XML document too deep: 3 (max: 2)", started);
      // Checks both directions: the warning must appear for "two" and must be absent for the other
      // cases.
      EXPECT_EQ(c.name == "two", first != std::string::npos) << c.name << "\n" << log;
      if (c.name == "two") {
         // Once from the handler's parser, once from the pooled one.
         EXPECT_NE(std::string::npos, log.find("XML document too deep: 3 (max: 2)", first + 1)) << log;
      }
   }
}

} // namespace

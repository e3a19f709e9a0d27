#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "plexo/soap/parse/ContextHandler.h"
#include "plexo/soap/parse/SAXLiteParser.h"
#include "tests/support/CapturedLog.h"

namespace {

using Plexo::Soap::Parse::ContextHandler;
using Plexo::Soap::Parse::SAXLiteParser;

const std::string XSI = "http://www.w3.org/2001/XMLSchema-instance";

// What a handler does at one step: go on, answer false, or throw.
enum class Act { Refuse, ThrowFramework, ThrowOther };

// Shared by all handlers of one document: what they want, what they do
// where, and what they saw.
struct Script {
   bool wantsChildAttributes = false;
   bool wantsAttributes = false;
   bool wantsXsiType = false;
   // Keyed "step:handler", e.g. "start:a", "select:b" (asked of b's parent).
   std::map<std::string, Act> acts;

   std::vector<std::string> events;
   int characterPieces = 0;
};

// Records every call; a handler is named after its element's qualified name.
class RecordingHandler : public ContextHandler {
public:
   RecordingHandler(Script& script, std::string name) : script_(script), name_(std::move(name)) {}

   bool WantsXsiType() override { return Perform("wantsxsi:" + name_) && script_.wantsXsiType; }
   bool SetXsiType(const std::string& value, std::string& log) override
   {
      Record("xsitype " + name_ + "=" + value);
      return Perform("xsitype:" + name_, &log);
   }
   bool WantsChildAttributes() override
   {
      return Perform("wantschildattrs:" + name_) && script_.wantsChildAttributes;
   }
   bool SetChildAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                          const std::string& localName, const std::string& value, std::string& log) override
   {
      Record("childattr " + name_ + " " + Describe(qualifiedName, namespaceUri, localName) + "=" + value);
      return Perform("childattr:" + name_, &log);
   }
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override
   {
      Record("open " + Describe(qualifiedName, namespaceUri, localName));
      if (!Perform("select:" + qualifiedName, &log)) {
         return nullptr;
      }
      children_.push_back(std::make_unique<RecordingHandler>(script_, qualifiedName));
      return children_.back().get();
   }
   bool WantsAttributes() override { return Perform("wantsattrs:" + name_) && script_.wantsAttributes; }
   bool SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                     const std::string& localName, const std::string& value, std::string& log) override
   {
      Record("attr " + name_ + " " + Describe(qualifiedName, namespaceUri, localName) + "=" + value);
      return Perform("attr:" + name_, &log);
   }
   bool StartContext(std::string& log) override
   {
      Record("start " + name_);
      return Perform("start:" + name_, &log);
   }
   bool OnCharacters(const char* data, int length, std::string& log) override
   {
      text_.append(data, static_cast<size_t>(length));
      ++script_.characterPieces;
      return Perform("chars:" + name_, &log);
   }
   void AbortContext(std::string& log) override
   {
      log += "abort " + name_;
      Perform("abort:" + name_, &log);
   }
   bool EndContext(std::string& log) override
   {
      if (!Perform("end:" + name_, &log)) {
         return false;
      }
      Record("end " + name_ + " '" + text_ + "'");
      return true;
   }

private:
   static std::string Describe(const std::string& qualifiedName, const std::string& namespaceUri,
                               const std::string& localName)
   {
      return qualifiedName + " {" + namespaceUri + "}" + localName;
   }

   void Record(std::string event) { script_.events.push_back(std::move(event)); }

   bool Perform(const std::string& key, std::string* log = nullptr)
   {
      auto act = script_.acts.find(key);
      if (act == script_.acts.end()) {
         return true;
      }
      switch (act->second) {
      case Act::Refuse:
         if (log != nullptr) {
            *log += "\nrefused " + key;
         }
         return false;
      case Act::ThrowFramework:
         throw Lattix::InvalidArgumentException("boom " + key);
      case Act::ThrowOther:
         throw 7;
      }
      return true;
   }

   Script& script_;
   std::string name_;
   std::string text_;
   std::vector<std::unique_ptr<RecordingHandler>> children_;
};

struct Options {
   int32_t maxDepth = 0;
   int32_t maxElements = 0;
   // Bytes per ParseBuffer call; 0 feeds buffers as large as the parser gives.
   int32_t chunk = 0;
   std::vector<std::pair<std::string, std::string>> prefixes;
};

struct Outcome {
   bool ok = false;
   std::string log;
   std::string events;
   std::string lastExpatError;
   int32_t lastExpatErrorLine = 0;
};

std::string Join(const std::vector<std::string>& lines)
{
   std::string text;
   for (const std::string& line : lines) {
      text += line + "\n";
   }
   return text;
}

// Feeds the document the way the readers do: read into the parser's buffer,
// parse, and finish with an empty final call.
Outcome Feed(const std::string& document, Script& script, const Options& options = Options())
{
   const int32_t bufferSize = 8172;
   SAXLiteParser parser(options.chunk > 0 ? options.chunk : bufferSize, options.maxDepth, options.maxElements);
   for (const auto& [prefix, uri] : options.prefixes) {
      parser.AddNamespace(prefix, uri);
   }
   RecordingHandler root(script, "root");
   parser.SetRootContext(&root);

   Outcome outcome;
   size_t offset = 0;
   bool goesOn = true;
   while (goesOn && offset < document.size()) {
      char* buffer = parser.GetBuffer();
      size_t length = std::min(document.size() - offset,
                               static_cast<size_t>(options.chunk > 0 ? options.chunk : bufferSize));
      std::memcpy(buffer, document.data() + offset, length);
      offset += length;
      goesOn = parser.ParseBuffer(static_cast<int32_t>(length), false, outcome.log);
   }
   if (goesOn) {
      parser.GetBuffer();
      goesOn = parser.ParseBuffer(0, true, outcome.log);
   }
   outcome.ok = goesOn;
   outcome.events = Join(script.events);
   outcome.lastExpatError = parser.GetLastExpatError();
   outcome.lastExpatErrorLine = parser.GetLastExpatErrorLine();
   return outcome;
}

std::string Nested(int depth)
{
   std::string document;
   for (int i = 0; i < depth; ++i) {
      document += "<e>";
   }
   for (int i = 0; i < depth; ++i) {
      document += "</e>";
   }
   return document;
}

TEST(SAXLiteParserTest, AcceptedDocumentsReachTheHandlers)
{
   struct Case {
      const char* what;
      std::string document;
      bool wantsChildAttributes;
      bool wantsAttributes;
      bool wantsXsiType;
      std::vector<std::pair<std::string, std::string>> prefixes;
      std::vector<std::string> events;
   };
   const std::vector<Case> cases = {
      {"unprefixed attributes lie in the default namespace; declarations are not attributes",
       "<a xmlns='urn:d' x='1'><p:b xmlns:p='urn:p' p:y='2' z='3'/></a>", false, true, false, {},
       {"open a {urn:d}a", "attr a x {urn:d}x=1", "start a", "open p:b {urn:p}b", "attr p:b p:y {urn:p}y=2",
        "attr p:b z {urn:d}z=3", "start p:b", "end p:b ''", "end a ''", "end root ''"}},
      {"an empty default namespace stands for no namespace",
       "<a xmlns='urn:d'><b xmlns='' k='v'/></a>", false, true, false, {},
       {"open a {urn:d}a", "start a", "open b {}b", "attr b k {}k=v", "start b", "end b ''", "end a ''",
        "end root ''"}},
      {"a redeclared prefix holds for the element only; the sibling sees the outer binding",
       "<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'/><p:c/></p:a>", false, false, false, {},
       {"open p:a {urn:1}a", "start p:a", "open p:b {urn:2}b", "start p:b", "end p:b ''", "open p:c {urn:1}c",
        "start p:c", "end p:c ''", "end p:a ''", "end root ''"}},
      {"a redeclared default holds for the element only; declaring a prefix keeps the outer default",
       "<a xmlns='urn:1'><b xmlns='urn:2'><c/></b><d xmlns:p='urn:p'><e/></d><f/></a>", false, false, false, {},
       {"open a {urn:1}a", "start a", "open b {urn:2}b", "start b", "open c {urn:2}c", "start c", "end c ''",
        "end b ''", "open d {urn:1}d", "start d", "open e {urn:1}e", "start e", "end e ''", "end d ''",
        "open f {urn:1}f", "start f", "end f ''", "end a ''", "end root ''"}},
      {"a default namespace bound before parsing", "<a><b xmlns:p='urn:p'/></a>", false, false, false,
       {{"", "urn:0"}},
       {"open a {urn:0}a", "start a", "open b {urn:0}b", "start b", "end b ''", "end a ''", "end root ''"}},
      {"a prefix bound before parsing; xsi:type goes to SetXsiType only",
       "<a xsi:type='T' k='v'/>", false, true, true, {{"xsi", XSI}},
       {"open a {}a", "xsitype a=T", "attr a k {}k=v", "start a", "end a ''", "end root ''"}},
      {"xsi:type is withheld from attributes even when the type is not wanted",
       "<a xmlns:i='" + XSI + "' i:type='T' k='v'/>", false, true, false, {},
       {"open a {}a", "attr a k {}k=v", "start a", "end a ''", "end root ''"}},
      {"the parent sees the child's attributes before choosing its handler",
       "<a xmlns:q='urn:q' q:k='v' xsi:type='T'/>", true, false, false, {{"xsi", XSI}},
       {"childattr root q:k {urn:q}k=v", "open a {}a", "start a", "end a ''", "end root ''"}},
      {"nil in another namespace is an ordinary attribute",
       "<a xmlns:n='urn:other' n:nil='true'/>", false, true, false, {},
       {"open a {}a", "attr a n:nil {urn:other}nil=true", "start a", "end a ''", "end root ''"}},
      {"an undeclared prefix is harmless while nobody resolves the name",
       "<a xml:lang='en'/>", false, false, false, {}, {"open a {}a", "start a", "end a ''", "end root ''"}},
      {"a document type without entities, comments and instructions are ignored",
       "<?xml version='1.0'?><!DOCTYPE a [<!ELEMENT a ANY>]><!-- c --><?pi x?><a/>", false, false, false, {},
       {"open a {}a", "start a", "end a ''", "end root ''"}},
      {"defaults of the document type's attribute lists are not the element's",
       "<!DOCTYPE a [<!ATTLIST a k CDATA 'd' xsi:type CDATA 'xsd:int' xmlns CDATA 'urn:d'>]>"
       "<a x='1'/>",
       false, true, true, {{"xsi", XSI}},
       {"open a {}a", "attr a x {}x=1", "start a", "end a ''", "end root ''"}},
      {"a defaulted attribute of the child does not reach its parent",
       "<!DOCTYPE a [<!ATTLIST b k CDATA 'd'>]><a><b/></a>", true, false, false, {},
       {"open a {}a", "start a", "open b {}b", "start b", "end b ''", "end a ''", "end root ''"}},
      {"a parameter entity reference reads nothing and declares nothing",
       "<!DOCTYPE a [%p;<!ATTLIST a k CDATA 'd'>]><a/>", false, true, false, {},
       {"open a {}a", "start a", "end a ''", "end root ''"}},
      {"an external document type is never read; predefined and character references still read",
       "<!DOCTYPE a SYSTEM 'a.dtd'><a k='x&amp;&#65;&lt;&gt;&quot;&apos;'>&amp;</a>", false, true, false, {},
       {"open a {}a", "attr a k {}k=x&A<>\"'", "start a", "end a '&'", "end root ''"}},
      {"character references and CDATA arrive as text",
       "<a>x&amp;y&#65;<![CDATA[<z>]]>w</a>", false, false, false, {},
       {"open a {}a", "start a", "end a 'x&yA<z>w'", "end root ''"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Script script;
      script.wantsChildAttributes = c.wantsChildAttributes;
      script.wantsAttributes = c.wantsAttributes;
      script.wantsXsiType = c.wantsXsiType;
      Options options;
      options.prefixes = c.prefixes;
      Outcome outcome = Feed(c.document, script, options);
      EXPECT_TRUE(outcome.ok) << outcome.log;
      EXPECT_EQ("", outcome.log);
      EXPECT_EQ(Join(c.events), outcome.events);
   }
}

TEST(SAXLiteParserTest, RefusedDocumentsSayWhy)
{
   struct Case {
      std::string document;
      bool wantsAttributes;
      bool wantsXsiType;
      std::string logStart;
   };
   const std::vector<Case> cases = {
      {"<p:a/>", false, false, "Element tag p:a uses an undefined namespace prefix p"},
      {"<a><b xmlns:p='urn:p'/><p:c/></a>", false, false, "Element tag p:c uses an undefined namespace prefix p"},
      {"<a q:x='1'/>", true, false, "Attribute name q:x uses an undefined namespace prefix q"},
      {"<a xml:lang='en'/>", true, false, "Attribute name xml:lang uses an undefined namespace prefix xml"},
      {"<a q:x='1'/>", false, true, "Attribute name q:x uses an undefined namespace prefix q"},
      {"<a xmlns:p=''/>", false, false, "Definition for namespace prefix \"p\" has empty value"},
      {"<a xmlns:xsi='" + XSI + "' xsi:nil='false'/>", false, false,
       "\nAttribute xsi:nil not allowed on element a, which is not nillable."},
      {"<a xmlns:i='" + XSI + "'><b i:nil='true'/></a>", false, false,
       "\nAttribute i:nil not allowed on element b, which is not nillable."},
      {"<a xmlns='" + XSI + "' nil='1'/>", false, false,
       "\nAttribute nil not allowed on element a, which is not nillable."},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false, false,
       "entity definition rejected for e - no entity definitions are allowed"},
      {"<!DOCTYPE a [<!ENTITY % p 'x'>]><a/>", false, false,
       "entity definition rejected for p - no entity definitions are allowed"},
      {"<!DOCTYPE a SYSTEM 'a.dtd'><a>a&ent;b</a>", false, false,
       "entity reference rejected for ent - no entity references are allowed"},
      {"<!DOCTYPE a PUBLIC 'p' 'a.dtd'><a><b>&ent;</b></a>", false, false,
       "entity reference rejected for ent - no entity references are allowed"},
      {"<!DOCTYPE a SYSTEM 'a.dtd'><a k='a&amp;&ent;b'/>", true, false,
       "entity reference rejected for ent - no entity references are allowed"},
      {"<!DOCTYPE a SYSTEM 'a.dtd'><a><b k='&ent;'/></a>", false, false,
       "entity reference rejected for ent - no entity references are allowed"},
      {"<!DOCTYPE a [%p;<!ENTITY e 'x'>]><a>&e;</a>", false, false,
       "entity reference rejected for e - no entity references are allowed"},
      {"<!DOCTYPE a [%p;]><a k='&e;'/>", false, false,
       "entity reference rejected for e - no entity references are allowed"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.document);
      Script script;
      script.wantsAttributes = c.wantsAttributes;
      script.wantsXsiType = c.wantsXsiType;
      Outcome outcome = Feed(c.document, script);
      EXPECT_FALSE(outcome.ok);
      EXPECT_TRUE(Lattix::StartsWith(outcome.log, c.logStart)) << outcome.log;
      EXPECT_NE(std::string::npos, outcome.log.find("\nabort root\nat line 1, column 0")) << outcome.log;
      EXPECT_EQ(std::string::npos, outcome.events.find("end root")) << outcome.events;
   }
}

TEST(SAXLiteParserTest, LimitsHoldAtTheirBoundary)
{
   struct Case {
      std::string document;
      int32_t maxDepth;
      int32_t maxElements;
      const char* logStart;
      int handlersChosen;
   };
   const std::vector<Case> cases = {
      {Nested(100), 100, 0, "", 100},
      {Nested(101), 100, 0, "XML element depth exceeds configured maximum 100", 100},
      {Nested(500), 0, 0, "", 500},
      {"<a><e/><e/><e/><e/></a>", 0, 5, "", 5},
      {"<a><e/><e/><e/><e/><e/></a>", 0, 5, "XML document element count exceeds configured maximum 5", 5},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.logStart);
      Script script;
      Options options;
      options.maxDepth = c.maxDepth;
      options.maxElements = c.maxElements;
      Outcome outcome = Feed(c.document, script, options);
      EXPECT_EQ(*c.logStart == '\0', outcome.ok);
      EXPECT_TRUE(Lattix::StartsWith(outcome.log, c.logStart)) << outcome.log.substr(0, 200);
      // The refused element's handler is never chosen.
      EXPECT_EQ(c.handlersChosen, std::count_if(script.events.begin(), script.events.end(), [](const std::string& e) {
                   return Lattix::StartsWith(e, "open ");
                }));
   }
}

TEST(SAXLiteParserTest, RefusalUnwindsEveryOpenElementWithItsPosition)
{
   const std::string document = "<a>\n <b>\n  <c v='x\\y\t'>\n   <d/>\n  </c>\n </b>\n</a>\n";
   Script script;
   script.acts["select:d"] = Act::Refuse;
   Outcome outcome = Feed(document, script);

   EXPECT_FALSE(outcome.ok);
   EXPECT_EQ("\nrefused select:d"
             "\nabort c\nat line 3, column 2"
             "\nabort b\nat line 2, column 1"
             "\nabort a\nat line 1, column 0"
             "\nabort root\nat line 1, column 0"
             "\nlast buffer read:\n"
             "(50 bytes, not shown)",
             outcome.log);
}

TEST(SAXLiteParserTest, DocumentFedByteByByteReadsAsAWhole)
{
   const std::string longText(20000, 't');
   const std::string document = "<?xml version='1.0' encoding='UTF-8'?>\n"
                                "<s:a xmlns:s='urn:s' xmlns='urn:d' k='1'>" + longText +
                                "&lt;<![CDATA[raw]]>x<b s:m='2'>\xc3\xa9</b></s:a>";
   const std::string expectedText = longText + "<rawx";

   Script whole;
   whole.wantsAttributes = true;
   Outcome wholeOutcome = Feed(document, whole);
   ASSERT_TRUE(wholeOutcome.ok) << wholeOutcome.log;
   EXPECT_NE(std::string::npos, wholeOutcome.events.find("end s:a '" + expectedText + "'"));
   EXPECT_NE(std::string::npos, wholeOutcome.events.find("end b '\xc3\xa9'"));
   EXPECT_NE(std::string::npos, wholeOutcome.events.find("attr b s:m {urn:s}m=2"));
   // The long text spans buffers; reference and CDATA come as pieces of their own.
   EXPECT_GE(whole.characterPieces, 5);

   Script byteByByte;
   byteByByte.wantsAttributes = true;
   Options options;
   options.chunk = 1;
   Outcome byteOutcome = Feed(document, byteByByte, options);
   ASSERT_TRUE(byteOutcome.ok) << byteOutcome.log;
   EXPECT_EQ(wholeOutcome.events, byteOutcome.events);
}

// Many prefixes at the top and many elements that each declare one more: an
// element's scope must not copy its parent's bindings (quadratic work).
TEST(SAXLiteParserTest, DeclaringElementsUnderManyPrefixesStayCheap)
{
   const int count = 10000;
   std::string document = "<r";
   for (int i = 0; i < count; ++i) {
      document += " xmlns:p" + std::to_string(i) + "='urn:p" + std::to_string(i) + "'";
   }
   document += ">";
   for (int i = 0; i < count; ++i) {
      document += "<p" + std::to_string(i) + ":e xmlns:q='urn:q'/>";
   }
   document += "</r>";
   Script script;
   auto start = std::chrono::steady_clock::now();
   Outcome outcome = Feed(document, script);
   auto elapsed = std::chrono::steady_clock::now() - start;
   EXPECT_TRUE(outcome.ok) << outcome.log.substr(0, 300);
   EXPECT_NE(std::string::npos, outcome.events.find("open p9999:e {urn:p9999}e"))
      << outcome.events.substr(outcome.events.size() - 300);
   EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A start tag longer than a buffer (a huge attribute value) costs time in
// proportion to its length: four times the length takes about four times the
// time, where a cost growing with the square would take sixteen.
TEST(SAXLiteParserTest, LongTokensCostTimeInProportionToTheirLength)
{
   struct Case {
      const char* what;
      std::string (*make)(size_t length);
      const char* event;
   };
   const Case cases[] = {
      {"an attribute value", [](size_t length) { return "<a k='" + std::string(length, 'v') + "'/>"; },
       "start a"},
      {"several attribute values",
       [](size_t length) {
          return "<a j='" + std::string(length / 2, 'v') + "' k='" + std::string(length / 2, 'w') + "'/>";
       },
       "start a"},
   };
   const size_t length = 1024 * 1024;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The thread's own processor time: a busy machine's other work and
      // preemption do not count.
      auto threadSeconds = []() {
         timespec now{};
         clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
         return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      };
      auto timeFeed = [&](const std::string& document) {
         Script script;
         const double start = threadSeconds();
         Outcome outcome = Feed(document, script);
         const double elapsed = threadSeconds() - start;
         EXPECT_TRUE(outcome.ok) << outcome.log.substr(0, 300);
         EXPECT_NE(std::string::npos, outcome.events.find(c.event));
         return elapsed;
      };
      // The fastest of runs taken in turns, so that neither the caches a busy
      // machine shares nor the allocator's first large blocks decide.
      const std::string shorter = c.make(length);
      const std::string longer = c.make(4 * length);
      double once = 1e9;
      double fourTimes = 1e9;
      for (int run = 0; run < 15; ++run) {
         once = std::min(once, timeFeed(shorter));
         fourTimes = std::min(fourTimes, timeFeed(longer));
      }
      EXPECT_LT(fourTimes, 8 * once) << once << " s, then " << fourTimes << " s";
   }
}

TEST(SAXLiteParserTest, MalformedInputGivesExpatsTextAndLine)
{
   struct Case {
      std::string document;
      int32_t line;
   };
   const std::vector<Case> cases = {
      {"<a>\n<b>\n</b>\n", 4},
      {"<a>\n\n</b>", 3},
      {"<a x='1' x='2'/>", 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.document);
      Script script;
      Outcome outcome = Feed(c.document, script);
      EXPECT_FALSE(outcome.ok);
      ASSERT_FALSE(outcome.lastExpatError.empty());
      EXPECT_EQ(c.line, outcome.lastExpatErrorLine);
      EXPECT_TRUE(Lattix::StartsWith(outcome.log, "\nError returned by expat parser: " + outcome.lastExpatError))
         << outcome.log;
      EXPECT_NE(std::string::npos, outcome.log.find("\nabort root\nat line 1, column 0"));
   }
}

TEST(SAXLiteParserTest, HandlerRefusalsAndExceptionsAbortTheParse)
{
   struct Case {
      std::map<std::string, Act> acts;
      std::string fragment;
   };
   const std::vector<Case> cases = {
      {{{"select:a", Act::ThrowFramework}}, "Unexpected exception from SelectContextHandler: boom select:a"},
      {{{"select:a", Act::ThrowOther}}, "Unknown exception from SelectContextHandler()"},
      {{{"childattr:root", Act::Refuse}}, "\nrefused childattr:root"},
      {{{"childattr:root", Act::ThrowFramework}}, "Unexpected exception setting attribute k: boom childattr:root"},
      {{{"wantschildattrs:root", Act::ThrowOther}}, "Unknown exception from WantsChildAttributes()"},
      {{{"xsitype:a", Act::Refuse}}, "\nrefused xsitype:a"},
      {{{"xsitype:a", Act::ThrowFramework}}, "Unexpected exception setting XSI type: boom xsitype:a"},
      {{{"wantsxsi:a", Act::ThrowOther}}, "Unknown exception setting XSI type"},
      {{{"attr:a", Act::Refuse}}, "\nrefused attr:a"},
      {{{"attr:a", Act::ThrowOther}}, "Unknown exception setting attribute k"},
      {{{"wantsattrs:a", Act::ThrowFramework}}, "Unexpected exception from WantsAttributes: boom wantsattrs:a"},
      {{{"start:a", Act::Refuse}}, "\nrefused start:a"},
      {{{"start:a", Act::ThrowFramework}}, "Unexpected exception from StartContext: boom start:a"},
      {{{"start:a", Act::ThrowOther}}, "Unknown exception from StartContext()"},
      {{{"chars:a", Act::Refuse}}, "\nrefused chars:a"},
      {{{"chars:a", Act::ThrowFramework}}, "Unexpected exception from OnCharacters(): boom chars:a"},
      {{{"chars:a", Act::ThrowOther}}, "Unknown exception from OnCharacters()"},
      {{{"end:b", Act::Refuse}}, "\nrefused end:b"},
      {{{"end:b", Act::ThrowFramework}}, "Unexpected exception from EndContext(): boom end:b"},
      {{{"end:root", Act::ThrowOther}}, "Unknown exception from EndContext()"},
      {{{"select:b", Act::Refuse}, {"abort:a", Act::ThrowFramework}},
       "abort aUnexpected exception from AbortContext: boom abort:a\nat line 1, column 0"},
      {{{"select:b", Act::Refuse}, {"abort:a", Act::ThrowOther}}, "Unknown exception from AbortContext()"},
   };
   const std::string document = "<a xmlns:xsi='" + XSI + "' xsi:type='T' k='v'>text<b/></a>";
   for (const Case& c : cases) {
      SCOPED_TRACE(c.fragment);
      Script script;
      script.wantsChildAttributes = true;
      script.wantsAttributes = true;
      script.wantsXsiType = true;
      script.acts = c.acts;
      Outcome outcome = Feed(document, script);
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(std::string::npos, outcome.log.find(c.fragment)) << outcome.log;
      // The unwinding reaches the root whatever failed.
      EXPECT_NE(std::string::npos, outcome.log.find("\nabort root\nat line 1, column 0")) << outcome.log;
      EXPECT_EQ(std::string::npos, outcome.events.find("end root")) << outcome.events;
   }
}

TEST(SAXLiteParserTest, AbortFromOutsideUnwindsWithoutBufferText)
{
   Script script;
   RecordingHandler root(script, "root");
   SAXLiteParser parser(8172, 0, 0);
   parser.SetRootContext(&root);
   const char* part = "<a>\n <b>te";
   std::memcpy(parser.GetBuffer(), part, std::strlen(part));
   std::string log;
   ASSERT_TRUE(parser.ParseBuffer(static_cast<int32_t>(std::strlen(part)), false, log)) << log;

   parser.AbortWithLog(log);
   EXPECT_EQ("\nabort b\nat line 2, column 1\nabort a\nat line 1, column 0\nabort root\nat line 1, column 0", log);
   EXPECT_EQ(std::string::npos, Join(script.events).find("end "));
}

// A handler that only chooses children: the base answers for everything else.
class PlainHandler : public ContextHandler {
public:
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string&, const std::string&,
                                        std::string&) override
   {
      return qualifiedName == "refused" ? nullptr : this;
   }
};

TEST(SAXLiteParserTest, BaseHandlerAcceptsEverythingAndExplainsNothing)
{
   struct Case {
      const char* document;
      bool ok;
      const char* log;
   };
   const Case cases[] = {
      {"<a xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:type='T' k='v'>text<b/></a>", true, ""},
      {"<a><refused/></a>", false, "\n\nat line 1, column 0\n\nat line 1, column 0\nlast buffer read:\n(17 bytes, not shown)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.document);
      PlainHandler root;
      SAXLiteParser parser(8172, 0, 0);
      parser.SetRootContext(&root);
      std::string log;
      std::memcpy(parser.GetBuffer(), c.document, std::strlen(c.document));
      bool ok = parser.ParseBuffer(static_cast<int32_t>(std::strlen(c.document)), false, log);
      if (ok) {
         parser.GetBuffer();
         ok = parser.ParseBuffer(0, true, log);
      }
      EXPECT_EQ(c.ok, ok);
      EXPECT_EQ(c.log, log);
   }
}

TEST(SAXLiteParserDeathTest, BaseSettersAreCallingSequenceFaults)
{
   PlainHandler handler;
   std::string log;
   const char* expected = "ASSERT plexo/soap/parse/ContextHandler:";
   OVO_EXPECT_PANIC(handler.SetXsiType("T", log), expected);
   OVO_EXPECT_PANIC(handler.SetAttribute("k", "", "k", "v", log), expected);
   OVO_EXPECT_PANIC(handler.SetChildAttribute("k", "", "k", "v", log), expected);
}

} // namespace

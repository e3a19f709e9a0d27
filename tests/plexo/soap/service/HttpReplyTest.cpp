/*
 * Runs HttpReplyImpl inside a real HTTP service and checks what a client receives. A test stores
 * an action, a GET of "/reply" runs it on a new reply on the server's side, and a following GET of
 * "/ping" on the same connection shows whether that connection is still usable. The tests cover
 * the envelope and fault text, the log, a reading by a separate XML parser, and resets that come
 * after data has gone out. An action that outlives its test step must own what it uses, as the
 * fixture keeps a copy of it.
 */
#include "plexo/soap/service/HttpReplyImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http2Support.h"
#include "lattix/main/Exception.h"
#include "lattix/main/XmlNode.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace {

using HttpTest::Answer;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;
using Plexo::Soap::Reply;
using Plexo::Soap::Service::HttpReplyImpl;

// Bodies are compared byte for byte, so the line breaks and the order of the declarations count.
// The xsd and xsi prefixes used inside bodies are declared here.
const std::string kEnvelopeStart =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
   "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
   " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
   "<soapenv:Body>\n";
const std::string kEnvelopeEnd = "\n</soapenv:Body>\n</soapenv:Envelope>";

// The body goes in unchanged; special characters must already be escaped by the caller.
std::string Enveloped(const std::string& body)
{
   return kEnvelopeStart + body + kEnvelopeEnd;
}

// The length is passed along, so the text needs no terminating zero.
void WriteText(Reply* reply, const std::string& text)
{
   reply->Write(text.data(), static_cast<int32_t>(text.size()));
}

// Builds an element without a namespace that holds one text. The text is given unescaped, and
// escaping is left to the writing of the node.
Ref<Lattix::Xml::ElementNode> Element(const std::string& name, const std::string& text)
{
   Ref<Lattix::Xml::ElementNode> element;
   Lattix::Xml::CreateElementNode("", name, element);
   Ref<Lattix::Xml::TextNode> content;
   Lattix::Xml::CreateTextNode(content);
   content->SetText(text);
   element->AppendText(content.Get());
   return element;
}

// GET "/reply" runs the current action on an HttpReplyImpl over the response;
// GET "/ping" answers "pong".
class HttpReplyTest : public HttpTest::HttpServiceSuite {
protected:
   using Action = std::function<void(Reply*)>;

   void SetUp() override
   {
      // The base class is set up first, before the handlers are made and the service is started.
      HttpServiceSuite::SetUp();
      // The child's name is what the log checks look for. Its level is lowered to trivia because
      // the fault body is logged there and would otherwise be filtered out.
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("soapReplyTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
      Ref<HttpTest::FunctionHandler> reply(new HttpTest::FunctionHandler);
      // Runs on the server's side while the test waits for the answer. A new reply is made for
      // each request, so no reply state carries over between cases.
      reply->onGet = [this](Lattix::Http::Request*, Lattix::Http::Response* response) {
         Ref<HttpReplyImpl> soapReply(new HttpReplyImpl(response, logger_));
         CurrentAction()(soapReply.Get());
      };
      Ref<HttpTest::FunctionHandler> ping(new HttpTest::FunctionHandler);
      ping->onGet = [](Lattix::Http::Request*, Lattix::Http::Response* response) {
         HttpTest::AnswerText(response, "pong");
      };
      // Both paths are served together because the checks on a connection send "/ping" after
      // "/reply".
      StartService(Transport::TCP, {{"/reply", reply}, {"/ping", ping}});
   }

   void SetAction(const Action& action)
   {
      // The server's side reads the action while the test sets it, hence the lock.
      std::lock_guard<std::mutex> guard(lock_);
      action_ = action;
   }

   // The answer to one GET "/reply" on a new connection; closed tells whether
   // the server closed it after the answer (else a second request was served on it).
   Answer Run(const Action& action, bool& closed)
   {
      // The action has to be in place before the request goes out, or the handler would run the
      // previous one.
      SetAction(action);
      RawClient client;
      EXPECT_TRUE(Connect(client));
      client.Send(RequestHead("GET", "/reply"));
      Answer answer = client.ReadAnswer();
      // The second request is sent in any case. If the server closed the connection, no answer can
      // be read and the status stays 0; if not, "pong" must arrive.
      client.Send(RequestHead("GET", "/ping"));
      Answer next = client.ReadAnswer();
      closed = next.status == 0 && client.IsClosed();
      // Rules out a third result, such as a stray remainder of the first answer being read as the
      // second.
      EXPECT_TRUE(closed || next.body == "pong") << next.raw;
      return answer;
   }

   Ref<Lattix::Service::Logger> logger_;

private:
   Action CurrentAction()
   {
      // Returns a copy, so the lock is released before the action runs and a slow action does not
      // hold up SetAction.
      std::lock_guard<std::mutex> guard(lock_);
      return action_;
   }

   std::mutex lock_;
   Action action_;
};

TEST_F(HttpReplyTest, WritesTheEnvelopeAroundTheBodyAndTheFaultElement)
{
   // A null appliedAction means that the header must be absent, not empty. The closed field is the
   // expected state of the connection after the answer.
   struct Case {
      const char* name;
      Action action;
      int32_t status;
      std::string body;
      bool closed;
      const char* appliedAction;
   };
   const Case cases[] = {
      {"written, then ended",
       [](Reply* reply) {
          reply->ResetForSuccess();
          WriteText(reply, "<a>1</a>");
          WriteText(reply, "<b/>");
          reply->End();
       },
       200, Enveloped("<a>1</a><b/>"), false, nullptr},
      {"ended without a write",
       [](Reply* reply) {
          // End alone must still send both halves of the envelope, with nothing in between.
          reply->ResetForSuccess();
          reply->End();
       },
       200, Enveloped(""), false, nullptr},
      {"applied SOAPAction",
       [](Reply* reply) {
          reply->ResetForSuccess();
          // The header value is set before the first write, while the head of the response can
          // still change.
          reply->SetAppliedSoapAction("urn:test/2.0");
          WriteText(reply, "<r/>");
          reply->End();
       },
       200, Enveloped("<r/>"), false, "urn:test/2.0"},
      {"fault without actor or detail",
       [](Reply* reply) {
          reply->ResetForSuccess();
          // There is no End here, and yet the answer has to be complete: SendFault finishes the
          // reply itself. It also turns the status set by the reset from 200 to 500. An empty
          // actor and a null detail leave their elements out.
          reply->SendFault(Plexo::Soap::CLIENT_FAULT_CODE, "bad <&> \"input\"", "", nullptr);
       },
       500,
       Enveloped("<soapenv:Fault><faultcode>ClientFaultCode</faultcode>"
                 "<faultstring>bad &lt;&amp;&gt; &quot;input&quot;</faultstring></soapenv:Fault>"),
       false, nullptr},
      {"fault with actor and detail",
       [](Reply* reply) {
          reply->ResetForSuccess();
          Ref<Lattix::Xml::ElementNode> detail = reply->CreateDetailElement();
          // The detail element comes from the reply and is filled before it is sent. Its children
          // appear inside detail in the expected text.
          detail->AppendElement(Element("why", "x").Get());
          reply->SendFault(Plexo::Soap::VERSION_MISMATCH_FAULT_CODE, "old", "urn:actor", detail.Get());
       },
       500,
       Enveloped("<soapenv:Fault><faultcode>VersionMismatchFaultCode</faultcode><faultstring>old</faultstring>"
                 "<faultactor>urn:actor</faultactor><detail><why>x</why></detail></soapenv:Fault>"),
       false, nullptr},
      {"must-understand code",
       [](Reply* reply) {
          reply->ResetForSuccess();
          reply->SendFault(Plexo::Soap::MUST_UNDERSTAND_FAULT_CODE, "m", "", nullptr);
       },
       500,
       Enveloped("<soapenv:Fault><faultcode>MustUnderstandFaultCode</faultcode><faultstring>m</faultstring>"
                 "</soapenv:Fault>"),
       false, nullptr},
      {"a reset drops what was written and starts the envelope again",
       [](Reply* reply) {
          reply->ResetForSuccess();
          WriteText(reply, "<dropped/>");
          // This works because the few bytes written so far are still held back. The envelope
          // start must then appear once and not twice.
          reply->ResetForFault();
          WriteText(reply, "<kept/>");
          reply->End();
       },
       500, Enveloped("<kept/>"), false, nullptr},
      {"fault reset with close",
       [](Reply* reply) {
          // The answer is still sent in full, and the connection is closed after it, which is why
          // this case expects closed to be true.
          reply->ResetForFaultAndClose();
          reply->SendFault(Plexo::Soap::SERVER_FAULT_CODE, "gone", "", nullptr);
       },
       500,
       Enveloped("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>gone</faultstring>"
                 "</soapenv:Fault>"),
       true, nullptr},
      {"statuses set after the reset",
       [](Reply* reply) {
          reply->ResetForFault();
          // The reset chose 500, and the later call wins, so the answer has 200.
          reply->SetSuccessStatus();
          WriteText(reply, "<ok/>");
          reply->End();
       },
       200, Enveloped("<ok/>"), false, nullptr},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      bool closed = false;
      Answer answer = Run(item.action, closed);
      // Stops at a cut-off answer, whose fields and body would give misleading differences.
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(item.status, answer.status);
      EXPECT_EQ(item.body, answer.body);
      EXPECT_EQ("text/xml; charset=utf-8", answer.Field("Content-Type"));
      EXPECT_EQ("no-cache", answer.Field("Cache-Control"));
      EXPECT_EQ(item.closed, closed);
      EXPECT_EQ(item.appliedAction != nullptr, answer.Has("x-applied-SOAPAction"));
      if (item.appliedAction != nullptr) {
         EXPECT_EQ(item.appliedAction, answer.Field("x-applied-SOAPAction"));
      }
   }
}

TEST_F(HttpReplyTest, FaultBodyIsLoggedAtTriviaLevel)
{
   // Created before the request, so that the lines it causes are caught.
   HttpTest::LogWatch log;
   bool closed = false;
   Run([](Reply* reply) {
      reply->ResetForSuccess();
      reply->SendFault(Plexo::Soap::CLIENT_FAULT_CODE, "logged fault", "", nullptr);
   }, closed);
   // The log is written on the server's side, so the text may arrive after the answer and has to
   // be waited for.
   ASSERT_TRUE(log.WaitForText("logged fault"));
   std::string line = log.LineWith("Soap reply body:");
   EXPECT_NE(std::string::npos, line.find(" trivia ")) << line;
   EXPECT_NE(std::string::npos, line.find("soapReplyTest")) << line;
   // The log shows the fault indented over several lines with an arrow before each, unlike the
   // single line that is sent.
   EXPECT_NE(std::string::npos,
             log.Text().find("Soap reply body:\n--> <soapenv:Fault>\n-->   <faultcode>ClientFaultCode"));
}

// curl fetches each answer and lxml reads it apart from our own reader: names
// and xsi:type values resolved to namespace URIs, so a shared writer and
// reader cannot hide an error.
TEST_F(HttpReplyTest, AnswersReadWithAnIndependentParser)
{
   // Prints one line per element, indented by depth, with the tag, the resolved xsi:type and any
   // text that is not blank. A type without a prefix is looked up under None, the default
   // namespace; a prefix that is not declared raises an error, which then spoils the expected
   // output.
   const char* const script =
      "import sys\n"
      "from lxml import etree\n"
      "XSI_TYPE = '{http://www.w3.org/2001/XMLSchema-instance}type'\n"
      "def resolve(element, value):\n"
      "    prefix, _, local = value.rpartition(':')\n"
      "    return '{%s}%s' % (element.nsmap[prefix or None], local)\n"
      "def show(element, depth):\n"
      "    line = '  ' * depth + element.tag\n"
      "    if element.get(XSI_TYPE) is not None:\n"
      "        line += ' type=' + resolve(element, element.get(XSI_TYPE))\n"
      "    if element.text and element.text.strip():\n"
      "        line += ' text=' + repr(element.text)\n"
      "    print(line)\n"
      "    for child in element:\n"
      "        show(child, depth + 1)\n"
      "parser = etree.XMLParser(resolve_entities=False, no_network=True)\n"
      "document = etree.parse(sys.argv[1], parser)\n"
      "print(document.docinfo.xml_version, document.docinfo.encoding)\n"
      "show(document.getroot(), 0)\n";
   // lxml writes a qualified name as the namespace URI in braces followed by the local name, and
   // the script prints types in the same form.
   const std::string env = "{http://schemas.xmlsoap.org/soap/envelope/}";
   const std::string xsd = "{http://www.w3.org/2001/XMLSchema}";
   struct Case {
      const char* name;
      Action action;
      const char* status;
      std::string tree;
   };
   const Case cases[] = {
      {"fault with actor and a typed detail",
       [](Reply* reply) {
          reply->ResetForSuccess();
          Ref<Lattix::Xml::ElementNode> detail = reply->CreateDetailElement();
          Ref<Lattix::Xml::ElementNode> fault;
          Lattix::Xml::CreateElementNode("", "ReplyFault", fault);
          // The children are created without a namespace and inherit this one when parsed, so why
          // is expected as {urn:reply}why. The unprefixed type value below resolves to the same
          // URI.
          fault->SetAttribute("xmlns", "urn:reply");
          fault->SetAttribute("xsi:type", "ReplyFault");
          Ref<Lattix::Xml::ElementNode> why = Element("why", "x");
          why->SetAttribute("xsi:type", "xsd:string");
          fault->AppendElement(why.Get());
          detail->AppendElement(fault.Get());
          reply->SendFault(Plexo::Soap::VERSION_MISMATCH_FAULT_CODE, "old <&>", "urn:actor", detail.Get());
       },
       "500",
       "1.0 UTF-8\n" + env + "Envelope\n  " + env + "Body\n    " + env + "Fault\n"
          "      faultcode text='VersionMismatchFaultCode'\n"
          "      faultstring text='old <&>'\n"
          "      faultactor text='urn:actor'\n"
          "      detail\n"
          "        {urn:reply}ReplyFault type={urn:reply}ReplyFault\n"
          "          {urn:reply}why type=" + xsd + "string text='x'\n"},
      // Only the envelope declares the prefixes the body's types use.
      {"written body with typed values",
       [](Reply* reply) {
          reply->ResetForSuccess();
          WriteText(reply, "<FetchResponse xmlns=\"urn:reply\"><returnval xsi:type=\"xsd:int\">7</returnval>");
          // The element opened by the first write is closed by this one. The parser must see one
          // continuous body, without anything put in between the writes.
          WriteText(reply, "<returnval xsi:type=\"xsd:string\">a&lt;b</returnval></FetchResponse>");
          reply->End();
       },
       "200",
       "1.0 UTF-8\n" + env + "Envelope\n  " + env + "Body\n    {urn:reply}FetchResponse\n"
          "      {urn:reply}returnval type=" + xsd + "int text='7'\n"
          "      {urn:reply}returnval type=" + xsd + "string text='a<b'\n"},
   };
   OvoTest::TempDir directory;
   std::string reader = directory.Write("read.py", script);
   // One file serves both cases, and curl overwrites it each time.
   std::string answer = directory.File("answer.xml");
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      // Run is not used, because curl makes the request here.
      SetAction(item.action);
      // The body goes to the file, so what curl prints is just the status and the content type.
      std::string status = Curl(Transport::TCP, "-o " + answer + " -w '%{http_code} %{content_type}' " +
                                                   Url(Transport::TCP, "/reply"));
      EXPECT_EQ(std::string(item.status) + " text/xml; charset=utf-8", status);
      // Error output is merged in, so a failing script shows up as a difference in the compared
      // text.
      EXPECT_EQ(item.tree, OvoTest::RunCommand("/usr/bin/python3 " + reader + " " + answer + " 2>&1"));
   }
}

// Once bytes have gone out the reply cannot be reset; writing to a completed
// response is logged and not passed on. Many small writes reach the response
// before the reset does, in the order written around a large one.
TEST_F(HttpReplyTest, FailuresAfterDataWentOut)
{
   // Big enough that part of the answer has gone out before the reset is tried.
   const std::string large(40000, 'z');
   // Past what the response holds before it sends, short of two gathered writes.
   const int kPieces = 1800;
   std::string pieces;
   // Each piece is 8 bytes long, which makes 14400 bytes for 1800 pieces. The changing digit shows
   // up lost or swapped pieces.
   for (int i = 0; i < kPieces; ++i) {
      pieces += "<p>" + std::to_string(i % 10) + "</p>";
   }
   struct Case {
      const char* name;
      std::function<void(Reply*)> write;
      std::string body;
   };
   const Case cases[] = {
      {"one write", [&large](Reply* reply) { WriteText(reply, "<big>" + large + "</big>"); },
       "<big>" + large + "</big>"},
      {"small writes around a large one",
       [&large](Reply* reply) {
          for (int i = 0; i < kPieces; ++i) {
             WriteText(reply, "<p>" + std::to_string(i % 10) + "</p>");
          }
          WriteText(reply, large);
          WriteText(reply, "<end/>");
       },
       pieces + large + "<end/>"},
      {"small writes only",
       [](Reply* reply) {
          for (int i = 0; i < kPieces; ++i) {
             WriteText(reply, "<p>" + std::to_string(i % 10) + "</p>");
          }
       },
       pieces},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      // A promise cannot be copied, but an action can be and is, so the copies share one. It also
      // stays alive for as long as the fixture keeps the action.
      auto outcome = std::make_shared<std::promise<std::string>>();
      bool closed = false;
      std::function<void(Reply*)> write = item.write;
      Answer answer = Run([write, outcome](Reply* reply) {
         reply->ResetForSuccess();
         write(reply);
         std::string failure = "no failure";
         try {
            // Outside a pool completion the refusal comes as an exception. Its text is carried to
            // the test through the promise.
            reply->ResetForFault();
         } catch (const Lattix::IOException& error) {
            failure = error.what();
         }
         // The failed reset must leave the reply usable: End still completes the first answer,
         // with status 200 and the whole body.
         reply->End();
         // The response is complete by now. This call must come back without throwing, or the
         // promise would not be fulfilled, and "late" must not show up in the body.
         reply->WriteBody(Element("late", "x").Get());
         outcome->set_value(failure);
      }, closed);
      std::future<std::string> failure = outcome->get_future();
      // The wait is limited, because get would block for good if the action had failed before
      // setting a value.
      ASSERT_EQ(std::future_status::ready, failure.wait_for(std::chrono::seconds(15)));
      EXPECT_EQ("Data already transmitted; cannot reset.", failure.get());
      EXPECT_EQ(200, answer.status);
      // Equality with the whole body proves both that the order of the writes was kept and that
      // nothing was dropped or added by the late calls.
      EXPECT_EQ(Enveloped(item.body), answer.body);
      EXPECT_TRUE(log.WaitForText("Failed to write reply to connection; "));
      std::string line = log.LineWith("Failed to write reply to connection; ");
      EXPECT_NE(std::string::npos, line.find(" verbose ")) << line;
      EXPECT_NE(std::string::npos, line.find("soapReplyTest")) << line;
   }
}

// A failed request resets its reply for the fault on a pool completion, where
// nothing may be thrown: a response whose head went out is aborted (the
// connection closed on HTTP/1.1, RST_STREAM with INTERNAL_ERROR on HTTP/2), one
// already ended is left as it is with a log line, and only an untouched one
// carries the fault.
TEST_F(HttpReplyTest, FaultResetOnACompletionAbortsOrLeavesWhatWentOut)
{
   enum class Before { NOTHING, HEAD_SENT, ENDED };
   struct Case {
      const char* name;
      Before before;
      // The result expected from ResetForFaultAndClose, which says by its return value whether a
      // fault may still be sent.
      bool resetTaken;
   };
   const Case cases[] = {
      {"nothing sent", Before::NOTHING, true},
      {"head sent", Before::HEAD_SENT, false},
      {"response ended", Before::ENDED, false},
   };
   // Large enough to push the head out before the reset; a short text would still be held back and
   // the reset would succeed.
   const std::string large(20000, 'z');
   for (bool http2 : {false, true}) {
      for (const Case& item : cases) {
         SCOPED_TRACE(std::string(item.name) + (http2 ? " on HTTP/2" : " on HTTP/1.1"));
         HttpTest::LogWatch log;
         auto outcome = std::make_shared<std::promise<bool>>();
         Before before = item.before;
         // Everything is captured by value: the action runs outside this thread, and the fixture's
         // copy of it outlives this round of the loop.
         SetAction([before, large, outcome](Reply* reply) {
            reply->ResetForSuccess();
            if (before == Before::HEAD_SENT) {
               WriteText(reply, "<big>" + large + "</big>");
            } else if (before == Before::ENDED) {
               WriteText(reply, "<done/>");
               reply->End();
            }
            // The handler's own reference ends when the action returns, possibly before the posted
            // work runs, so this one keeps the reply alive until then.
            Ref<Reply> held(reply);
            Lattix::Http::Http2ThreadPool()->Post([held, outcome]() {
               bool taken = held->ResetForFaultAndClose();
               // The fault is sent when the reset was taken and not otherwise, since a refused
               // reset means that the response is aborted or already complete.
               if (taken) {
                  held->SendFault(Plexo::Soap::SERVER_FAULT_CODE, "late", "", nullptr);
               }
               // Set last, so a test that sees the value knows that the reset and any fault have
               // been dealt with.
               outcome->set_value(taken);
            });
         });
         std::future<bool> taken = outcome->get_future();
         const std::string fault = Enveloped("<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
                                             "<faultstring>late</faultstring></soapenv:Fault>");
         if (!http2) {
            RawClient client;
            ASSERT_TRUE(Connect(client));
            client.Send(RequestHead("GET", "/reply"));
            // Returns in all three cases: with a complete answer, or with a partial one once the
            // server drops the connection.
            Answer answer = client.ReadAnswer();
            ASSERT_EQ(std::future_status::ready, taken.wait_for(std::chrono::seconds(15)));
            EXPECT_EQ(item.resetTaken, taken.get());
            // Sent on the same connection, to tell a closed one from one that still serves
            // requests.
            client.Send(RequestHead("GET", "/ping"));
            Answer next = client.ReadAnswer();
            switch (item.before) {
            case Before::NOTHING:
               EXPECT_EQ(500, answer.status);
               EXPECT_EQ(fault, answer.body);
               // The fault arrives whole, and the connection is closed after it because this kind
               // of reset asks for that.
               EXPECT_TRUE(client.IsClosed());
               break;
            case Before::HEAD_SENT:
               // The status line and part of the body had gone out with 200. Closing before the
               // end is what tells the client that the answer is not valid.
               EXPECT_FALSE(answer.complete) << answer.head;
               EXPECT_EQ(200, answer.status);
               EXPECT_TRUE(next.status == 0 && client.IsClosed()) << next.raw;
               break;
            case Before::ENDED:
               EXPECT_EQ(200, answer.status);
               EXPECT_EQ(Enveloped("<done/>"), answer.body);
               // An answer that was already finished is not disturbed, and the connection goes on
               // serving.
               EXPECT_EQ("pong", next.body) << next.raw;
               break;
            }
         } else {
            Http2Test::Peer peer(servicePort);
            ASSERT_TRUE(peer.Connected());
            ASSERT_TRUE(peer.Preface());
            ASSERT_TRUE(peer.Headers(1, Http2Test::Request("GET", "/reply"), true));
            // Waiting here, before stream 3 is opened, is what fixes the order of the frames.
            // Without it the reset could still come after the second answer.
            ASSERT_EQ(std::future_status::ready, taken.wait_for(std::chrono::seconds(15)));
            EXPECT_EQ(item.resetTaken, taken.get());
            // Whatever the reset sends on stream 1 goes out before the answer on stream 3.
            ASSERT_TRUE(peer.Headers(3, Http2Test::Request("GET", "/ping"), true));
            // Once this body is here, whatever was sent on stream 1 has arrived too, so an empty
            // list of resets really means that there was none. It also shows that the connection
            // outlives the abort of one stream.
            ASSERT_TRUE(peer.WaitForLine("body 3 "));
            std::string body;
            std::vector<Http2Test::Event> resets = peer.Frames("RST_STREAM", 1);
            switch (item.before) {
            case Before::NOTHING:
               EXPECT_TRUE(peer.BodyOf(1, body));
               EXPECT_EQ(fault, body);
               // On HTTP/2 the fault is a normal, complete answer and its stream is not reset.
               EXPECT_TRUE(resets.empty());
               break;
            case Before::HEAD_SENT:
               // Exactly one reset is expected; a second one for the same stream would be an error
               // as well.
               ASSERT_EQ(1u, resets.size());
               EXPECT_EQ("2", resets[0].Value("code"));
               break;
            case Before::ENDED:
               EXPECT_TRUE(peer.BodyOf(1, body));
               EXPECT_EQ(Enveloped("<done/>"), body);
               EXPECT_TRUE(resets.empty());
               break;
            }
         }
         if (item.before == Before::ENDED) {
            // The refusal after the end has no effect that the client can see, so the log line is
            // the sign of it.
            EXPECT_TRUE(log.WaitForText("Response already ended; the fault is not sent"));
         }
      }
   }
}

} // namespace

// The stand-in's reverse proxy in front of the entries the agent registers:
// a TLS client verified against the test CA on the host's port, a plain HTTP
// client on its HTTP port, little HTTP backends on loopback behind it.
#include "tests/agent/inventory/hal/HalStandinFixture.h"

#include <strings.h>

#include <atomic>
#include <functional>

#include "agent/common/OvoSoapPorts.h"
#include "common/YoxConfig.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/support/SslTestSupport.h"

namespace {

using HalStandin::HalStandinTest;
using HalStandin::Standin;
using KelpdTest::FreePort;
using Lattix::Ref;

// An HTTP message as a client reads it: the head, then the body by its
// Content-Length (or to the end of the stream).
class MessageReader {
public:
   using ReadSome = std::function<int32_t(char* buffer, int32_t length)>;

   static std::string Read(const ReadSome& readSome)
   {
      std::string data;
      char buffer[16384];
      for (;;) {
         size_t end = data.find("\r\n\r\n");
         if (end != std::string::npos) {
            long long length = -1;
            std::string value;
            if (Field(data.substr(0, end + 2), "Content-Length", value)) {
               length = std::stoll(value);
            }
            if (length >= 0 && data.size() >= end + 4 + static_cast<size_t>(length)) {
               return data.substr(0, end + 4 + static_cast<size_t>(length));
            }
         }
         int32_t count = readSome(buffer, sizeof buffer);
         if (count <= 0) {
            return data;
         }
         data.append(buffer, static_cast<size_t>(count));
      }
   }

   // The first field of the name in the head (case ignored).
   static bool Field(const std::string& head, const std::string& name, std::string& value)
   {
      std::vector<std::string> all = Fields(head, name);
      if (all.empty()) {
         return false;
      }
      value = all[0];
      return true;
   }

   static std::vector<std::string> Fields(const std::string& head, const std::string& name)
   {
      std::vector<std::string> values;
      size_t at = head.find("\r\n");
      while (at != std::string::npos && at + 2 < head.size()) {
         size_t next = head.find("\r\n", at + 2);
         std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
         if (line.size() > name.size() && line[name.size()] == ':' &&
             strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            size_t start = line.find_first_not_of(' ', name.size() + 1);
            values.push_back(start == std::string::npos ? std::string() : line.substr(start));
         }
         at = next;
      }
      return values;
   }
};

struct Answer {
   int status = 0;
   std::string head;
   std::string body;

   explicit Answer(const std::string& message)
   {
      size_t end = message.find("\r\n\r\n");
      head = message.substr(0, end == std::string::npos ? message.size() : end + 2);
      body = end == std::string::npos ? std::string() : message.substr(end + 4);
      if (message.rfind("HTTP/1.", 0) == 0) {
         status = std::atoi(message.c_str() + 9);
      }
   }
   std::string Field(const std::string& name) const
   {
      std::string value;
      return MessageReader::Field(head, name, value) ? value : "(none)";
   }
};

// One request over TLS to the stand-in's port, its certificate verified
// against the test CA for the name "localhost"; the whole answer.
Answer Https(int32_t port, const std::string& request)
{
   Ref<Lattix::System::TCPClientSocket> socket;
   Lattix::System::GetSystemFactory()->CreateClientSocket(socket);
   socket->Connect("127.0.0.1", port);
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   Ref<Lattix::Ssl::SSLStream> secure;
   SslTest::MakeContext(SslTest::MakeKeyStore("", {SslTest::ReadCertificate(files.Pem("ca"))}).Get())
      ->CreateSSLStream(socket.Get(), secure);
   secure->ClientHandshake("localhost", "");
   secure->Write(request.data(), static_cast<int32_t>(request.size()));
   std::string message = MessageReader::Read([&](char* buffer, int32_t length) {
      try {
         return secure->Read(buffer, length);
      } catch (const Lattix::Exception&) {
         return -1;
      }
   });
   secure->Close();
   return Answer(message);
}

// One request in plain HTTP to a port on loopback.
Answer Http(int32_t port, const std::string& request)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in address;
   std::memset(&address, 0, sizeof address);
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   struct timeval timeout = {20, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
   if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
       send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close(fd);
      return Answer("");
   }
   std::string message = MessageReader::Read([fd](char* buffer, int32_t length) {
      return static_cast<int32_t>(recv(fd, buffer, static_cast<size_t>(length), 0));
   });
   close(fd);
   return Answer(message);
}

std::string Request(const std::string& method, const std::string& uri, const std::string& fields = "",
                    const std::string& body = "")
{
   return method + " " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A little HTTP server on 127.0.0.1: one connection at a time, each request
// read whole (by its Content-Length), kept, and answered with what the answer
// function makes of it; then the connection closes.
class LoopbackBackend {
public:
   using Reply = std::function<std::string(const std::string& request)>;

   explicit LoopbackBackend(Reply reply) : reply_(std::move(reply))
   {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address;
      std::memset(&address, 0, sizeof address);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
          listen(listener_, 8) != 0 ||
          getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
         ADD_FAILURE() << "no backend listener: " << std::strerror(errno);
         return;
      }
      port = ntohs(address.sin_port);
      thread_ = std::thread([this] { Serve(); });
   }

   ~LoopbackBackend()
   {
      stop_.store(true);
      if (thread_.joinable()) {
         thread_.join();
      }
      close(listener_);
   }

   std::vector<std::string> Requests()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return requests_;
   }

   int32_t port = 0;

private:
   void Serve()
   {
      while (!stop_.load()) {
         struct pollfd wait = {listener_, POLLIN, 0};
         if (poll(&wait, 1, 50) <= 0) {
            continue;
         }
         int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
         if (client < 0) {
            continue;
         }
         struct timeval timeout = {20, 0};
         setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
         std::string request = MessageReader::Read([client](char* buffer, int32_t length) {
            return static_cast<int32_t>(recv(client, buffer, static_cast<size_t>(length), 0));
         });
         {
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(request);
         }
         const std::string answer = reply_(request);
         send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
         close(client);
      }
   }

   Reply reply_;
   int listener_ = -1;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   std::mutex lock_;
   std::vector<std::string> requests_;
};

// "HTTP/1.1 <status>" with the fields and the body, framed by Content-Length,
// by chunks, or by the end of the connection.
enum class Framing { Length, Chunked, Close };

std::string BackendAnswer(int status, const std::string& fields, const std::string& body,
                          Framing framing = Framing::Length)
{
   std::string text = "HTTP/1.1 " + std::to_string(status) + " Backend\r\n" + fields;
   switch (framing) {
   case Framing::Length:
      return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
   case Framing::Chunked: {
      text += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 7000) {
         const std::string piece = body.substr(at, 7000);
         char size[16];
         std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
         text += size + piece + "\r\n";
      }
      return text + "0\r\n\r\n";
   }
   case Framing::Close:
      return text + "Connection: close\r\n\r\n" + body;
   }
   return text;
}

// The backend's name in the answer body, so a client sees who answered.
LoopbackBackend::Reply Named(const std::string& name)
{
   return [name](const std::string&) { return BackendAnswer(200, "Content-Type: text/plain\r\n", name); };
}

class HalStandinProxyTest : public HalStandinTest {
protected:
   void TearDown() override
   {
      HalStandinTest::TearDown();
      YoxConfig::SetString("ovo.soapAdapterPort", "");
      YoxConfig::SetString("ovo.mobPort", "");
      YoxConfig::SetString("ovo.useSsl", "");
      OvoSoapPortsInit();
   }

   // The agent's two entries point at these ports from its next login.
   static void AgentPorts(int32_t api, int32_t browser)
   {
      YoxConfig::SetString("ovo.useSsl", "");
      YoxConfig::SetString("ovo.soapAdapterPort", std::to_string(api));
      YoxConfig::SetString("ovo.mobPort", std::to_string(browser));
      ASSERT_TRUE(OvoSoapPortsInit());
   }

   static void AddEntry(const std::string& serverNamespace, int32_t port, const std::string& accessMode)
   {
      Ref<Zeb::ProxyService::LocalServiceSpec> spec(Zeb::ProxyService::LocalServiceSpec::Create());
      spec->SetServerNamespace(serverNamespace);
      spec->SetPort(port);
      spec->SetAccessMode(accessMode);
      HalCnx::GetManagers().proxyService->AddEndpoint(spec.Get());
   }

   static size_t Count(const std::string& text, const std::string& part)
   {
      size_t count = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
         ++count;
      }
      return count;
   }
};

// Each listener serves the entries its access mode names; the path goes on
// unchanged; a path under no entry, or an entry not served there, is 404.
TEST_F(HalStandinProxyTest, EntriesAreForwardedOnTheListenersOfTheirAccessMode)
{
   LoopbackBackend api(Named("api"));
   LoopbackBackend browser(Named("browser"));
   AgentPorts(api.port, browser.port);
   const int32_t httpPort = FreePort();
   Standin& standin = Start({"--http-port", std::to_string(httpPort)});
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(0, log));
   AddEntry("/plain", api.port, "httpOnly");
   AddEntry("/both", browser.port, "httpAndHttps");
   AddEntry("/ovo/deeper", browser.port, "httpsOnly");

   struct Case {
      bool https;
      const char* method;
      std::string uri;
      int status;
      const char* body;         // the backend's name, or empty
      const char* journalled;   // the proxy's journal op, or empty
   };
   const std::string tls = std::to_string(port_);
   const std::vector<Case> cases = {
      {true, "POST", "/ovo", 200, "api", "Proxy:/ovo"},
      {true, "GET", "/ovo/sdk/x?y=1&z=%2F", 200, "api", "Proxy:/ovo"},
      {true, "GET", "/ovo/deeper/x", 200, "browser", "Proxy:/ovo/deeper"},
      {false, "POST", "/ovo", 404, "", ""},
      {true, "GET", "/mobovo/index.html", 200, "browser", "Proxy:/mobovo"},
      {false, "GET", "/mobovo/index.html?a", 303, "", ""},
      {true, "GET", "/plain/p", 404, "", ""},
      {false, "GET", "/plain/p", 200, "api", "Proxy:/plain"},
      {true, "PUT", "/both", 200, "browser", "Proxy:/both"},
      {false, "DELETE", "/both/q", 200, "browser", "Proxy:/both"},
      {true, "GET", "/ovox", 404, "", ""},
      {true, "GET", "/elsewhere", 404, "", ""},
      {false, "GET", "/sdk", 404, "", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.https ? "https " : "http ") + c.method + " " + c.uri);
      const size_t apiSeen = api.Requests().size();
      const size_t browserSeen = browser.Requests().size();
      const std::string before = standin.Journal();
      const std::string request = Request(c.method, c.uri);
      Answer answer = c.https ? Https(port_, request) : Http(httpPort, request);
      EXPECT_EQ(c.status, answer.status) << answer.head;
      EXPECT_EQ(c.body, answer.body);
      const std::string body = c.body;
      LoopbackBackend& backend = body == "browser" ? browser : api;
      const std::vector<std::string> seen = backend.Requests();
      EXPECT_EQ(body.empty() ? 0u : 1u, api.Requests().size() - apiSeen + browser.Requests().size() - browserSeen);
      if (!body.empty() && !seen.empty()) {
         EXPECT_EQ(std::string(c.method) + " " + c.uri + " HTTP/1.1", seen.back().substr(0, seen.back().find("\r\n")));
      }
      const std::string journal = standin.Journal().substr(before.size());
      const std::string line = std::string("op=") + c.journalled + " task=- outcome=" + std::to_string(c.status);
      EXPECT_EQ(*c.journalled != '\0' ? 1u : 0u, Count(journal, "op=Proxy:")) << journal;
      if (*c.journalled != '\0') {
         EXPECT_NE(std::string::npos, journal.find(line)) << journal;
      }
      if (c.status == 303) {
         EXPECT_EQ("https://localhost:" + tls + c.uri, answer.Field("Location"));
      }
   }
}

// The method, URI, fields and body reach the backend as the client sent them,
// and its status, fields and body come back, whatever its framing.
TEST_F(HalStandinProxyTest, RequestAndAnswerPassThroughWhole)
{
   std::string requestBody = "<Envelope>";
   for (int i = 0; requestBody.size() < 100000; ++i) {
      requestBody += "<item>" + std::to_string(i) + "</item>";
   }
   requestBody += "</Envelope>";
   std::string answerBody;
   for (int i = 0; answerBody.size() < 200000; ++i) {
      answerBody += "<r" + std::to_string(i % 10) + "/>";
   }
   std::atomic<int> framing{0};
   LoopbackBackend api([&](const std::string&) {
      return BackendAnswer(500,
                           "Content-Type: text/xml; charset=utf-8\r\n"
                           "Set-Cookie: ovo_session=\"f00d\"; Path=/; HttpOnly\r\n"
                           "Set-Cookie: second=2; Path=/ovo\r\n"
                           "Cache-Control: no-cache\r\n",
                           answerBody, static_cast<Framing>(framing.load()));
   });
   AgentPorts(api.port, FreePort());
   Standin& standin = Start({});
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(0, log));

   const std::string fields = "Cookie: ovo_session=beef; other=1\r\n"
                              "Quandrel-CSRF-Token: 0123-abcd\r\n"
                              "Content-Type: text/xml; charset=utf-8\r\n"
                              "SOAPAction: \"urn:ivex/version1\"\r\n";
   for (Framing kind : {Framing::Length, Framing::Chunked, Framing::Close}) {
      SCOPED_TRACE(static_cast<int>(kind));
      framing.store(static_cast<int>(kind));
      Answer answer = Https(port_, Request("POST", "/ovo/api?x=1", fields, requestBody));
      ASSERT_FALSE(api.Requests().empty());
      const std::string seen = api.Requests().back();
      const size_t end = seen.find("\r\n\r\n");
      const std::string head = seen.substr(0, end + 2);
      EXPECT_EQ("POST /ovo/api?x=1 HTTP/1.1", seen.substr(0, seen.find("\r\n")));
      EXPECT_EQ(requestBody, seen.substr(end + 4));
      std::string value;
      EXPECT_TRUE(MessageReader::Field(head, "Cookie", value) && value == "ovo_session=beef; other=1") << head;
      EXPECT_TRUE(MessageReader::Field(head, "Quandrel-CSRF-Token", value) && value == "0123-abcd") << head;
      EXPECT_TRUE(MessageReader::Field(head, "Content-Type", value) && value == "text/xml; charset=utf-8") << head;
      EXPECT_TRUE(MessageReader::Field(head, "SOAPAction", value) && value == "\"urn:ivex/version1\"") << head;

      EXPECT_EQ(500, answer.status) << answer.head;
      EXPECT_EQ(answerBody, answer.body);
      EXPECT_EQ("text/xml; charset=utf-8", answer.Field("Content-Type"));
      EXPECT_EQ("no-cache", answer.Field("Cache-Control"));
      EXPECT_EQ((std::vector<std::string>{"ovo_session=\"f00d\"; Path=/; HttpOnly", "second=2; Path=/ovo"}),
                MessageReader::Fields(answer.head, "Set-Cookie"))
         << answer.head;
      EXPECT_TRUE(MessageReader::Fields(answer.head, "Transfer-Encoding").empty()) << answer.head;
   }
   EXPECT_EQ(3u, Count(standin.Journal(), "op=Proxy:/ovo task=- outcome=500")) << standin.Journal();
}

// Before the agent's login "/ovo" is nobody's; after it the backend answers;
// after the entry goes, 404 again. An entry whose backend is dead is a 502.
TEST_F(HalStandinProxyTest, AnEntryServesFromItsRegistrationToItsRemoval)
{
   LoopbackBackend api(Named("api"));
   AgentPorts(api.port, FreePort());
   Standin& standin = Start({});
   ASSERT_TRUE(standin.ready);
   const std::string call = Request("POST", "/ovo", "", "<Envelope/>");
   EXPECT_EQ(404, Https(port_, call).status);

   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(0, log));
   Answer served = Https(port_, call);
   EXPECT_EQ(200, served.status);
   EXPECT_EQ("api", served.body);

   AddEntry("/dead", FreePort(), "httpsOnly");
   Answer dead = Https(port_, Request("GET", "/dead/x"));
   EXPECT_EQ(502, dead.status) << dead.head << dead.body;
   EXPECT_NE(std::string::npos, standin.Journal().find("op=Proxy:/dead task=- outcome=502")) << standin.Journal();

   Ref<Zeb::ProxyService::LocalServiceSpec> spec;
   OvoGetSoapServiceSpec(spec);
   HalCnx::GetManagers().proxyService->RemoveEndpoint(spec.Get());
   EXPECT_EQ(404, Https(port_, call).status);
   EXPECT_EQ(1u, api.Requests().size());
   EXPECT_EQ(1u, Count(standin.Journal(), "op=Proxy:/ovo ")) << standin.Journal();
}

// A namespace is routed one way: a second entry for the agent's "/ovo" is
// refused and the route stays; when the agent's port moves, its update takes
// the old entry out before it adds the new one, and the route follows.
TEST_F(HalStandinProxyTest, TheAgentsNamespaceHasOneEntryAndItsUpdateReplacesIt)
{
   LoopbackBackend first(Named("first"));
   LoopbackBackend second(Named("second"));
   const int32_t browserPort = FreePort();
   AgentPorts(first.port, browserPort);
   Standin& standin = Start({});
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(0, log));
   const std::string call = Request("POST", "/ovo", "", "<Envelope/>");
   EXPECT_EQ("first", Https(port_, call).body);

   auto entries = [&] {
      std::vector<std::string> seen;
      Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> list =
         HalCnx::GetManagers().proxyService->GetEndpointList();
      for (int32_t i = 0; list && i < list->GetLength(); ++i) {
         auto* local = dynamic_cast<Zeb::ProxyService::LocalServiceSpec*>(list->GetAt(i));
         if (local != nullptr && local->GetServerNamespace() == "/ovo") {
            seen.push_back(std::to_string(local->GetPort()));
         }
      }
      return seen;
   };
   EXPECT_THROW(AddEntry("/ovo", second.port, "httpsOnly"), Zeb::Fault::AlreadyExists::Exception);
   EXPECT_EQ(std::vector<std::string>{std::to_string(first.port)}, entries());
   EXPECT_EQ("first", Https(port_, call).body);

   AgentPorts(second.port, browserPort);
   const size_t mark = standin.Journal().size();
   HalCnx::ConfigureProxyEndpoints(HalCnx::GetManagers().proxyService.Get());
   EXPECT_NE(std::string::npos, log.Text().find("Updating proxy endpoint for /ovo")) << log.Text();
   EXPECT_EQ(std::vector<std::string>{std::to_string(second.port)}, entries());
   Answer moved = Https(port_, call);
   EXPECT_EQ(200, moved.status) << moved.head;
   EXPECT_EQ("second", moved.body);
   EXPECT_EQ(2u, first.Requests().size());
   const std::string journal = standin.Journal().substr(mark);
   const size_t removed = journal.find("op=RemoveEndpoint task=- outcome=ok_/ovo\n");
   const size_t added = journal.find("op=AddEndpoint task=- outcome=ok_/ovo\n");
   ASSERT_NE(std::string::npos, removed) << journal;
   EXPECT_LT(removed, added) << journal;
   EXPECT_EQ(std::string::npos, journal.find("AlreadyExists")) << journal;
}

// The stand-in's certificate is checked: a client that trusts no CA gets no
// connection.
TEST_F(HalStandinProxyTest, TheClientVerifiesTheHostCertificate)
{
   Standin& standin = Start({});
   ASSERT_TRUE(standin.ready);
   Ref<Lattix::System::TCPClientSocket> socket;
   Lattix::System::GetSystemFactory()->CreateClientSocket(socket);
   socket->Connect("127.0.0.1", port_);
   Ref<Lattix::Ssl::SSLStream> secure;
   SslTest::MakeContext(SslTest::MakeKeyStore("").Get())->CreateSSLStream(socket.Get(), secure);
   EXPECT_THROW(secure->ClientHandshake("localhost", ""), Lattix::Exception);
}

} // namespace

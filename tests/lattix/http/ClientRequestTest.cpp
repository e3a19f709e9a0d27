#include "lattix/http/ClientRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

namespace {

using Lattix::Ref;
using Lattix::Http::ClientRequest;
using Lattix::Http::CreateClientRequest;
using Lattix::Http::DataProvider;
using Lattix::Http::HeaderMap;

using Headers = std::vector<std::pair<std::string, std::string>>;

const char kAgentLine[] = "User-Agent: Quandrel-client/6.5.0\r\n";

Ref<ClientRequest> MakeRequest(int32_t method, const std::string& path, const Headers& headers,
                               const std::string& body)
{
   Ref<ClientRequest> request;
   CreateClientRequest(method, path, request);
   for (const auto& header : headers) {
      request->SetHeader(header.first, header.second);
   }
   if (!body.empty()) {
      request->Write(body.data(), static_cast<int32_t>(body.size()));
   }
   return request;
}

// Reads to the end with reads of bufferSize bytes; counts gets every result,
// the final -1 included.
std::string ReadAll(ClientRequest& request, int32_t bufferSize, std::vector<int32_t>* counts = nullptr)
{
   std::string bytes;
   std::vector<char> buffer(static_cast<size_t>(bufferSize));
   for (int guard = 0; guard < 100000; ++guard) {
      int32_t count = request.Read(buffer.data(), bufferSize);
      if (counts != nullptr) {
         counts->push_back(count);
      }
      if (count < 0) {
         return bytes;
      }
      bytes.append(buffer.data(), static_cast<size_t>(count));
   }
   ADD_FAILURE() << "the request never reported its end";
   return bytes;
}

template <class Action>
std::string FailureOf(Action action)
{
   try {
      action();
   } catch (const Lattix::NotSupportedException& error) {
      return std::string("NotSupported: ") + error.what();
   } catch (const Lattix::IOException& error) {
      return std::string("IO: ") + error.what();
   } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
   }
   return "none";
}

// The whole serialized request for each method, prefix, header set and body.
TEST(ClientRequestSerialize, HeadThenBody)
{
   using namespace Lattix::Http;
   struct Case {
      const char* name;
      int32_t method;
      std::string prefix;
      std::string path;
      Headers headers;
      std::string body;
      std::string expected;
   };
   const Case cases[] = {
      {"post with body, headers in case-insensitive order", METHOD_POST, "", "/sdk",
       {{"SOAPAction", "urn:x"}, {"Content-Type", "text/xml"}, {"accept", "*/*"}, {"Host", "h:1"}},
       "0123456789",
       std::string("POST /sdk HTTP/1.1\r\n") + kAgentLine +
          "Content-Length: 10\r\n"
          "accept: */*\r\n"
          "Content-Type: text/xml\r\n"
          "Host: h:1\r\n"
          "SOAPAction: urn:x\r\n"
          "\r\n"
          "0123456789"},
      {"get without body has no length", METHOD_GET, "", "/", {{"Host", "localhost:443"}}, "",
       std::string("GET / HTTP/1.1\r\n") + kAgentLine + "Host: localhost:443\r\n\r\n"},
      {"a later name differing in case replaces the value under the first spelling", METHOD_PUT,
       "", "/a", {{"Content-Type", "text/plain"}, {"content-type", "text/xml"}}, "x",
       std::string("PUT /a HTTP/1.1\r\n") + kAgentLine +
          "Content-Length: 1\r\nContent-Type: text/xml\r\n\r\nx"},
      {"pseudo-header names are left out", METHOD_DELETE, "", "/d",
       {{":path", "/other"}, {":method", "GET"}, {"X-A", "1"}}, "",
       std::string("DELETE /d HTTP/1.1\r\n") + kAgentLine + "X-A: 1\r\n\r\n"},
      {"the prefix goes before the path", METHOD_CONNECT, "http://proxy", "/p?q=1", {}, "",
       std::string("CONNECT http://proxy/p?q=1 HTTP/1.1\r\n") + kAgentLine + "\r\n"},
      {"head", METHOD_HEAD, "", "/h", {}, "", std::string("HEAD /h HTTP/1.1\r\n") + kAgentLine + "\r\n"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ClientRequest> request = MakeRequest(c.method, c.path, c.headers, c.body);
      request->SetUriPrefix(c.prefix.c_str());
      EXPECT_EQ(c.prefix + c.path, request->GetUri());
      EXPECT_EQ(c.path, request->GetPath());
      EXPECT_EQ(c.expected, ReadAll(*request, 8192));
   }
}

// Where each read ends: a read inside the head returns head bytes only, the
// read that ends the head goes on into the body, and the end is -1.
TEST(ClientRequestSerialize, ReadBoundaries)
{
   using namespace Lattix::Http;
   const std::string head = std::string("POST /sdk HTTP/1.1\r\n") + kAgentLine + "Content-Length: 10\r\n\r\n";
   const std::string bareHead = std::string("POST /sdk HTTP/1.1\r\n") + kAgentLine + "\r\n";
   const int32_t h = static_cast<int32_t>(head.size());
   const int32_t e = static_cast<int32_t>(bareHead.size());
   struct Case {
      std::string body;
      int32_t bufferSize;
      std::vector<int32_t> counts;
   };
   const Case cases[] = {
      {"0123456789", h - 1, {h - 1, 11, -1}},
      {"0123456789", h, {h, 10, -1}},
      {"0123456789", h + 3, {h + 3, 7, -1}},
      {"0123456789", h + 10, {h + 10, -1}},
      {"0123456789", h + 11, {h + 10, -1}},
      {"", e, {e, -1}},
      {"", e - 1, {e - 1, 1, -1}},
      {"", e + 5, {e, -1}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("body " + std::to_string(c.body.size()) + ", buffer " + std::to_string(c.bufferSize));
      Ref<ClientRequest> request = MakeRequest(METHOD_POST, "/sdk", {}, c.body);
      std::string expected = c.body.empty() ? bareHead : head + c.body;
      std::vector<int32_t> counts;
      EXPECT_EQ(expected, ReadAll(*request, c.bufferSize, &counts));
      EXPECT_EQ(c.counts, counts);
   }

   // One byte at a time, and a body across several buffer blocks.
   std::string body(3000, '\0');
   for (size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>('a' + i % 26);
   }
   Ref<ClientRequest> request = MakeRequest(METHOD_PUT, "/big", {}, body.substr(0, 1000));
   request->Write(body.data() + 1000, 2000);
   std::string expected = std::string("PUT /big HTTP/1.1\r\n") + kAgentLine + "Content-Length: 3000\r\n\r\n" + body;
   EXPECT_EQ(expected, ReadAll(*request, 1));
}

// The head is built from the state at the first read; a rewind reads the
// same request again from its first byte, rebuilt with what was set since.
TEST(ClientRequestSerialize, RewindReadsAgain)
{
   using namespace Lattix::Http;
   const std::string body = "0123456789";
   const std::string line = std::string("POST /sdk HTTP/1.1\r\n") + kAgentLine + "Content-Length: 10\r\n";
   struct Case {
      const char* name;
      int32_t firstRead; // bytes read before the rewind; -1: to the end
   };
   const Case cases[] = {
      {"nothing read", 0},
      {"inside the head", 5},
      {"inside the body", static_cast<int32_t>(line.size() + std::string("X-B: 1\r\n\r\n").size()) + 4},
      {"to the end", -1},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ClientRequest> request = MakeRequest(METHOD_POST, "/sdk", {{"X-B", "1"}}, body);
      if (c.firstRead < 0) {
         EXPECT_EQ(line + "X-B: 1\r\n\r\n" + body, ReadAll(*request, 7));
      } else if (c.firstRead > 0) {
         std::vector<char> buffer(static_cast<size_t>(c.firstRead));
         ASSERT_EQ(c.firstRead, request->Read(buffer.data(), c.firstRead));
      }
      // Not part of a head already built; part of the next one.
      request->SetHeader("X-A", "2");
      if (c.firstRead != 0) {
         request->Rewind();
         EXPECT_EQ(line + "X-A: 2\r\nX-B: 1\r\n\r\n" + body, ReadAll(*request, 3));
      }
      request->Rewind();
      request->SetHeader("x-b", "3");
      EXPECT_EQ(line + "X-A: 2\r\nX-B: 3\r\n\r\n" + body, ReadAll(*request, 8192));
   }

   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/g", {}, "");
   ASSERT_FALSE(ReadAll(*request, 100).empty());
   request->SetHeader("X-Late", "1");
   std::vector<char> buffer(16);
   EXPECT_EQ(-1, request->Read(buffer.data(), 16));
}

// What a request refuses, and after Close what it still answers.
TEST(ClientRequestState, RefusedOperations)
{
   using namespace Lattix::Http;
   char byte = 'x';
   char buffer[64];
   struct Case {
      const char* name;
      int32_t method;
      void (*prepare)(ClientRequest& request);
      void (*act)(ClientRequest& request);
      std::string expected;
   };
   auto noPrepare = [](ClientRequest&) {};
   auto read = [](ClientRequest& request) {
      char bytes[64];
      request.Read(bytes, 64);
   };
   auto write = [](ClientRequest& request) {
      char one = 'y';
      request.Write(&one, 1);
   };
   auto close = [](ClientRequest& request) { request.Close(); };
   const Case cases[] = {
      {"write after the first read", METHOD_POST, read, write, "IO: IO error"},
      {"write after a one-byte read", METHOD_GET,
       [](ClientRequest& request) {
          char one;
          request.Read(&one, 1);
       },
       write, "IO: IO error"},
      {"write after the HTTP/2 map was built", METHOD_POST,
       [](ClientRequest& request) { request.GetHttp2Headers(); }, write, "IO: IO error"},
      {"write after close", METHOD_POST, close, write, "IO: IO error"},
      {"read after close", METHOD_POST, close, read, "IO: IO error"},
      {"rewind after close", METHOD_POST, close, [](ClientRequest& request) { request.Rewind(); },
       "IO: IO error"},
      {"write before any read", METHOD_POST, noPrepare, write, "none"},
      {"method 8 on read", METHOD_PATCH, noPrepare, read, "NotSupported: Not Supported"},
      {"method 0 on read", METHOD_OPTIONS, noPrepare, read, "NotSupported: Not Supported"},
      {"method 6 on the HTTP/2 map", 6, noPrepare,
       [](ClientRequest& request) { request.GetHttp2Headers(); }, "NotSupported: Not Supported"},
      {"method 9 on the HTTP/2 map", METHOD_OTHER, noPrepare,
       [](ClientRequest& request) { request.GetHttp2Headers(); }, "NotSupported: Not Supported"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ClientRequest> request = MakeRequest(c.method, "/r", {{"X-A", "1"}}, "ab");
      request->SetUriPrefix("/p");
      c.prepare(*request);
      EXPECT_EQ(c.expected, FailureOf([&] { c.act(*request); }));
      EXPECT_EQ("/r", request->GetPath());
      EXPECT_EQ("/p/r", request->GetUri());
   }

   // An unsupported method leaves the map as it was, and the request usable.
   Ref<ClientRequest> request = MakeRequest(METHOD_PATCH, "/r", {{"X-A", "1"}}, "ab");
   EXPECT_EQ("NotSupported: Not Supported", FailureOf([&] { request->GetHttp2Headers(); }));
   EXPECT_EQ("NotSupported: Not Supported", FailureOf([&] { request->GetHttp2Headers(); }));
   request->Write(&byte, 1);
   request->Close();
   EXPECT_EQ("IO: IO error", FailureOf([&] { request->Read(buffer, 64); }));
}

// The HTTP/2 header map: built once, pseudo-headers included, and kept out
// of an HTTP/1.1 head read after a rewind.
TEST(ClientRequestHttp2, HeaderMap)
{
   using namespace Lattix::Http;
   struct Case {
      int32_t method;
      std::string body;
      HeaderMap expected;
   };
   const Case cases[] = {
      {METHOD_POST, "0123456789",
       {{":method", "POST"}, {":path", "/pre/sdk"}, {":scheme", "http"}, {"content-length", "10"},
        {"Content-Type", "text/xml"}, {"user-agent", "Quandrel-client/6.5.0"}}},
      {METHOD_GET, "",
       {{":method", "GET"}, {":path", "/pre/sdk"}, {":scheme", "http"}, {"Content-Type", "text/xml"},
        {"user-agent", "Quandrel-client/6.5.0"}}},
      {METHOD_CONNECT, "", {{":method", "CONNECT"}, {":path", "/pre/sdk"}, {":scheme", "http"},
                            {"Content-Type", "text/xml"}, {"user-agent", "Quandrel-client/6.5.0"}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.expected.at(":method"));
      Ref<ClientRequest> request = MakeRequest(c.method, "/sdk", {{"Content-Type", "text/xml"}}, c.body);
      request->SetUriPrefix("/pre");
      HeaderMap& map = request->GetHttp2Headers();
      EXPECT_EQ(c.expected, map);
      // Built once: a header set afterwards is only added, the fields stay.
      request->SetHeader("X-Later", "1");
      EXPECT_EQ(&map, &request->GetHttp2Headers());
      EXPECT_EQ(c.expected.size() + 1, map.size());
      EXPECT_EQ("http", map.at(":SCHEME"));

      request->Rewind();
      std::string bytes = ReadAll(*request, 8192);
      EXPECT_EQ(std::string::npos, bytes.find("\r\n:")) << bytes;
      EXPECT_EQ(0u, bytes.find(c.expected.at(":method") + " /pre/sdk HTTP/1.1\r\n")) << bytes;
   }
}

// The body as an HTTP/2 data source, read directly and again after a rewind.
TEST(ClientRequestHttp2, ProvideData)
{
   using namespace Lattix::Http;
   using Result = std::pair<int32_t, int32_t>;
   struct Case {
      std::string body;
      int32_t capacity;
      std::vector<Result> results;
   };
   const Case cases[] = {
      {"0123456789", 4, {{2, 4}, {2, 4}, {2, 2}, {0, 0}}},
      {"0123456789", 10, {{2, 10}, {0, 0}}},
      {"0123456789", 100, {{2, 10}, {0, 0}}},
      {"", 16, {{0, 0}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("body " + std::to_string(c.body.size()) + ", capacity " + std::to_string(c.capacity));
      Ref<ClientRequest> request = MakeRequest(METHOD_POST, "/sdk", {}, c.body);
      request->GetHttp2Headers();
      DataProvider& provider = *request;
      for (int pass = 0; pass < 2; ++pass) {
         SCOPED_TRACE(pass == 0 ? "first pass" : "after rewind");
         std::vector<Result> results;
         std::string bytes;
         std::vector<char> buffer(static_cast<size_t>(c.capacity));
         for (int guard = 0; guard < 100; ++guard) {
            Result result = provider.ProvideData(buffer.data(), c.capacity);
            results.push_back(result);
            bytes.append(buffer.data(), static_cast<size_t>(result.second));
            if (result.first == DataProvider::DATA_END) {
               break;
            }
         }
         EXPECT_EQ(c.results, results);
         EXPECT_EQ(c.body, bytes);
         // A resend starts at the first body byte again.
         request->Rewind();
         request->GetHttp2Headers();
      }
   }
}

// The factory hands the caller one reference and drops what the slot held.
TEST(ClientRequestState, CreateReplacesTheSlot)
{
   using namespace Lattix::Http;
   Ref<ClientRequest> slot;
   CreateClientRequest(METHOD_GET, "/one", slot);
   ASSERT_TRUE(slot);
   EXPECT_EQ(1, slot->GetRefCount());
   Ref<ClientRequest> first = slot;
   EXPECT_EQ(2, first->GetRefCount());
   CreateClientRequest(METHOD_GET, "/two", slot);
   EXPECT_EQ(1, first->GetRefCount());
   EXPECT_EQ(1, slot->GetRefCount());
   EXPECT_EQ("/one", first->GetPath());
   EXPECT_EQ("/two", slot->GetPath());
}

} // namespace

#include "plexo/rpc/mob/DebugBrowseAdapterImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/plexo/rpc/mob/HtmlTree.h"
#include "tests/plexo/rpc/ResolverTestSupport.h"
#include "tests/plexo/rpc/mob/MobTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace {

using HtmlTree::Node;
using Lattix::Ref;

const char* const BASE_PATH = "/mobovo";
const char* const USER = "admin";
const char* const PASSWORD = "good";
// curl's option for the accepted credentials.
const char* const LOGIN = "-u admin:good";
// Markup, both quotes, a backslash, an ampersand, a percent sign and a line
// break: every escaping rule must keep it text.
const std::string PROBE = "<script>alert(1)</script>\"'\\&%27\nx";
// The same shape without anything to escape.
const std::string SAFE = "plain-text-here-plain-text-h\nx";

// A served host whose values the test sets; its methods record their arguments.
class ServedHost : public MobTest::Host, public Plexo::ManagedObjectImpl {
public:
   explicit ServedHost(const std::string& id) : Plexo::ManagedObjectImpl(id, 1000000100) {}

   std::string GetName() override { return name; }
   Ref<MobTest::Settings> GetSettings() override { return settings; }
   Ref<Plexo::Array<std::string>> GetTags() override { return tags; }
   Ref<Plexo::MoRef> GetOwner() override { return owner; }
   Plexo::Schema::OptionalValue<int32_t> GetLater() override { return Plexo::Schema::OptionalValue<int32_t>(); }

   void Reset() override { ++resets; }
   std::string Echo(const std::string& text) override
   {
      if (text == "refuse") {
         Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
         fault->Throw();
      }
      return text;
   }
   Ref<MobTest::Plain> Configure(int32_t count, const Plexo::Schema::OptionalValue<std::string>& label,
                                 Plexo::Array<int32_t>* sizes, MobTest::Plain* inner,
                                 const Plexo::Schema::OptionalValue<std::string>&) override
   {
      std::lock_guard<std::mutex> guard(mutex);
      ++configures;
      labelSet = label.set;
      sizesGiven = sizes != nullptr;
      sizesLength = sizes != nullptr ? sizes->GetLength() : -1;
      innerGiven = inner != nullptr;
      Ref<MobTest::Plain> plain(MobTest::Plain::Create());
      plain->SetSize(count);
      return plain;
   }
   void Inspect() override {}
   void Adjust() override {}

   std::string name = "host";
   Ref<MobTest::Settings> settings;
   Ref<Plexo::Array<std::string>> tags;
   Ref<Plexo::MoRef> owner;

   std::mutex mutex;
   std::atomic<int32_t> resets{0};
   int32_t configures = 0;
   bool labelSet = false;
   bool sizesGiven = false;
   int32_t sizesLength = -2;
   bool innerGiven = false;
};

// What the login function stores in the caller's session.
class LoginAuthData : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   std::string GetUserName() override { return USER; }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}
};

// Logs the current session in, as the agent's login function does: the
// session is then kept and its cookie handed out.
bool LogIn(const std::string& user, const std::string& password)
{
   if (user != USER || password != PASSWORD) {
      return false;
   }
   Lattix::Session* session = Plexo::GetCurrentSession()->GetSession();
   if (!session->IsAuthenticated()) {
      Ref<LoginAuthData> authData(new LoginAuthData());
      session->SetAuthData(authData.Get());
   }
   return true;
}

Ref<Plexo::MoRef> HostRef(const std::string& id)
{
   return Plexo::MoRef::Create(MobTestSupport::ManagedType(MobTest::Host::GetStaticType()), id);
}

// Looks objects up in the test's own table.
class BrowserAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
public:
   void LookupObject(Plexo::MoRef* reference, Ref<Plexo::ManagedObject>& out) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = objects_.find(reference->GetId());
      if (found == objects_.end()) {
         throw Lattix::NotFoundException();
      }
      out = found->second;
   }
   void Serve(const std::string& id, Plexo::ManagedObject* object)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      objects_[id] = object;
   }
   void Clear()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      objects_.clear();
   }

private:
   std::mutex mutex_;
   std::map<std::string, Ref<Plexo::ManagedObject>> objects_;
};

BrowserAdapterServer* EnsureServer()
{
   static BrowserAdapterServer* server = nullptr;
   static std::once_flag once;
   std::call_once(once, [] {
      // The provider's faults for bad paths.
      Plexo::Schema::RegisterPandlQueryPackage();
      MobTestSupport::EnsureTypes();
      server = new BrowserAdapterServer();
      // Held for the process: another suite's fixture may take the resolver back.
      server->IncRef();
   });
   OvoTest::UseManagedObjectResolver(server);
   return server;
}

struct Reply {
   int status = 0;
   std::string headers;
   std::string body;
};

// Form encoding of one value.
std::string FormEncode(const std::string& text)
{
   return Lattix::Http::PercentEncode(text);
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields)
{
   std::string body;
   for (const auto& field : fields) {
      body += (body.empty() ? "" : "&") + field.first + "=" + FormEncode(field.second);
   }
   return body;
}

// The text under the node (the document's root included) holds the text.
bool HasText(const Node& node, const std::string& text)
{
   std::string all;
   for (const Node& child : node.children) {
      all += HtmlTree::TextOf(child);
   }
   return all.find(text) != std::string::npos;
}

// The tree without what sits inside textarea elements (the hidden object
// data is XML, not markup of the page).
Node WithoutTextAreas(const Node& node)
{
   Node copy = node;
   copy.children.clear();
   if (node.tag == "textarea") {
      return copy;
   }
   for (const Node& child : node.children) {
      copy.children.push_back(WithoutTextAreas(child));
   }
   return copy;
}

// The raw text of the hidden object data, or empty.
std::string HiddenData(const std::string& page)
{
   size_t start = page.find("<xml id=\"objData\">");
   if (start == std::string::npos) {
      return std::string();
   }
   size_t end = page.find("</textarea>", start);
   return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const Node* FindWithAttribute(const Node& root, const std::string& tag, const std::string& name,
                              const std::string& value)
{
   for (const Node* node : HtmlTree::FindAll(root, tag)) {
      const std::string* found = node->Attribute(name);
      if (found != nullptr && *found == value) {
         return node;
      }
   }
   return nullptr;
}

// The percent-decoding a "javascript:" link goes through before it runs.
std::string PercentDecode(const std::string& text)
{
   std::string decoded;
   for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit(text[i + 1]) && isxdigit(text[i + 2])) {
         decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
         i += 2;
      } else {
         decoded += text[i];
      }
   }
   return decoded;
}

// The single-quoted script strings of a call's text, unescaped.
std::vector<std::string> ScriptStrings(const std::string& call)
{
   std::vector<std::string> strings;
   for (size_t i = 0; i < call.size(); ++i) {
      if (call[i] != '\'') {
         continue;
      }
      std::string text;
      for (++i; i < call.size() && call[i] != '\''; ++i) {
         if (call[i] == '\\' && i + 1 < call.size()) {
            char next = call[++i];
            text += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
         } else if (call[i] == '\n') {
            // A raw line break ends no string here, but would break the script.
            strings.push_back("<raw line break>");
         } else {
            text += call[i];
         }
      }
      strings.push_back(text);
   }
   return strings;
}

class DebugBrowseAdapterTest : public HttpTest::HttpServiceSuite {
protected:
   // The types come before the application starts.
   static void SetUpTestSuite()
   {
      EnsureServer();
      HttpServiceSuite::SetUpTestSuite();
   }

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      server_ = EnsureServer();
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("mobTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
      first_ = Host("host-1", "first");
      second_ = Host("host-2", "vm1");
      first_->owner = HostRef("host-2");
   }

   void TearDown() override
   {
      if (adapter_) {
         adapter_->Stop();
      }
      server_->Clear();
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      HttpServiceSuite::TearDown();
   }

   Ref<ServedHost> Host(const std::string& id, const std::string& name)
   {
      Ref<ServedHost> host(new ServedHost(id));
      host->name = name;
      objects_.Add(id, host.Get());
      server_->Serve(id, host.Get());
      return host;
   }

   // The browser over the roots, started.
   void Start(const std::vector<std::string>& roots = {"host-1", "host-2"})
   {
      // The session cookie is a secure one: the browser is reached over TLS.
      Ref<Lattix::System::ServerSocket> socket = MakeListener(HttpTest::Transport::TLS);
      Plexo::CreateDebugBrowseAdapter(logger_.Get(), server_, socket.Get(), MobTestSupport::MobVersion("1.0"),
                                      BASE_PATH, adapter_);
      std::vector<Ref<Plexo::MoRef>> references;
      for (const std::string& id : roots) {
         references.push_back(HostRef(id));
      }
      adapter_->Init(
         references, &LogIn, [this](Lattix::Session*) { ++logouts_; }, objects_.Resolver(),
         [this](Lattix::Session*) { return rootAccess_.load(); });
      adapter_->Start();
   }

   std::string Address(const std::string& target) { return Url(HttpTest::Transport::TLS, target); }

   // curl as a browser with a cookie jar of its own per client.
   Reply Request(const std::string& target, const std::string& options = "", const std::string& client = "a")
   {
      std::string jar = directory_.File("jar-" + client);
      std::string bodyFile = directory_.File("body");
      std::string headFile = directory_.File("head");
      std::remove(bodyFile.c_str());
      std::remove(headFile.c_str());
      std::string output = OvoTest::RunCommand("curl -sS --max-time 30 --cacert " + files.Pem("ca") +
                                               " -H 'Expect:' -c " + jar + " -b " + jar + " -o " + bodyFile +
                                               " -D " + headFile + " -w '%{http_code}' " + options + " '" +
                                               Address(target) + "' 2>&1");
      Reply reply;
      reply.status = std::atoi(output.c_str());
      reply.headers = OvoTest::TempDir::Read(headFile);
      reply.body = OvoTest::TempDir::Read(bodyFile);
      return reply;
   }

   Reply Post(const std::string& target, const std::string& body, const std::string& options = "",
              const std::string& client = "a")
   {
      std::string file = directory_.Write("post", body);
      return Request(target,
                     "-H 'Content-Type: application/x-www-form-urlencoded' --data-binary @" + file + " " + options,
                     client);
   }

   // The nonce of the client's session, from a method page.
   std::string Nonce(const std::string& client = "a", const std::string& options = "")
   {
      Reply page = Request(std::string(BASE_PATH) + "/?moid=host-1&method=echo", options, client);
      HtmlTree::Document document = HtmlTree::Parse(page.body);
      const Node* input = FindWithAttribute(document.root, "input", "name", "quandrel-session-nonce");
      if (input == nullptr || input->Attribute("value") == nullptr) {
         ADD_FAILURE() << "no nonce on the method page: " << page.body;
         return std::string();
      }
      return *input->Attribute("value");
   }

   std::string MethodTarget(const std::string& id, const std::string& method)
   {
      return std::string(BASE_PATH) + "/?moid=" + Lattix::Http::PercentEncode(id) + "&method=" + method;
   }

   BrowserAdapterServer* server_ = nullptr;
   Ref<Lattix::Service::Logger> logger_;
   MobTestSupport::ServedObjects objects_;
   Ref<ServedHost> first_;
   Ref<ServedHost> second_;
   Ref<Plexo::DebugBrowseAdapter> adapter_;
   std::atomic<bool> rootAccess_{true};
   std::atomic<int32_t> logouts_{0};
   OvoTest::TempDir directory_;
};

// Access is tested on every request: root access, or Basic credentials the
// login function accepts; anything else gets the challenge.
TEST_F(DebugBrowseAdapterTest, AccessNeedsRootAccessOrAcceptedCredentials)
{
   Start();
   struct Case {
      bool rootAccess;
      const char* credentials;
      int status;
   };
   const Case cases[] = {
      {false, "", 401},
      {false, "-u admin:wrong", 401},
      {false, "-u admin:good", 200},
      {true, "", 200},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.credentials);
      rootAccess_ = c.rootAccess;
      for (const char* target : {"/mobovo", "/mobovo/?moid=host-1"}) {
         Reply reply = Request(target, c.credentials);
         EXPECT_EQ(c.status, reply.status) << target << reply.headers;
         if (c.status == 401) {
            EXPECT_NE(std::string::npos,
                      reply.headers.find("WWW-Authenticate: Basic realm=\"Quandrel Palisor API Browser\""))
               << reply.headers;
         } else {
            EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: text/html; charset=utf-8"))
               << reply.headers;
            EXPECT_NE(std::string::npos, reply.body.find("Managed Object ID: <strong>host-1</strong>"));
         }
      }
   }
}

// Logout needs no access; only the exact path logs out.
TEST_F(DebugBrowseAdapterTest, LogoutRedirectsToTheFinishPage)
{
   Start();
   rootAccess_ = false;
   Reply logout = Request("/mobovo/logout");
   EXPECT_EQ(303, logout.status);
   EXPECT_NE(std::string::npos, logout.headers.find("Location: /mobovo/logout/finish")) << logout.headers;
   EXPECT_EQ(1, logouts_.load());

   Reply finish = Request("/mobovo/logout/finish");
   EXPECT_EQ(200, finish.status);
   EXPECT_NE(std::string::npos, finish.body.find("Please close your browser's windows"));

   rootAccess_ = true;
   Reply query = Request("/mobovo/logout?x=1");
   EXPECT_EQ(200, query.status);
   EXPECT_NE(std::string::npos, query.body.find("Managed Object ID: <strong>host-1</strong>"));
   EXPECT_EQ(1, logouts_.load());
}

// Which page a query selects.
TEST_F(DebugBrowseAdapterTest, QuerySelectsThePage)
{
   Start();
   struct Case {
      const char* query;
      int status;
      // "root", "object", "method", "empty" (head and end only), "" for none.
      const char* page;
      bool hiddenData;
   };
   const Case cases[] = {
      {"", 200, "root", true},
      {"?pandl", 200, "root", false},
      {"?pandl=0", 200, "root", false},
      {"?doPath=settings&method=echo", 200, "root", true},
      {"?moid=host-1", 200, "object", true},
      {"?moid=host-1&method=echo&doPath=settings", 200, "method", false},
      {"?moid=host-1&method=nosuch", 200, "empty", false},
      {"?moid=nothere", 404, "", false},
      {"?moid=boom", 404, "", false},
      {"?moid=host-1&doPath=name", 500, "", false},
      {"?moid=host-1&doPath=nosuch", 500, "", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      Reply reply = Request(std::string(BASE_PATH) + "/" + c.query);
      EXPECT_EQ(c.status, reply.status);
      std::string page = c.page;
      if (page.empty()) {
         continue;
      }
      HtmlTree::Document document = HtmlTree::Parse(reply.body);
      size_t headers = FindWithAttribute(document.root, "table", "id", "header-table") != nullptr ? 1 : 0;
      EXPECT_EQ(c.hiddenData, !HiddenData(reply.body).empty());
      if (page == "root" || page == "object") {
         EXPECT_EQ(1u, headers);
         EXPECT_NE(std::string::npos, reply.body.find("<p class=\"table-title\">Methods</p>"));
      } else if (page == "method") {
         EXPECT_EQ(0u, headers);
         EXPECT_NE(nullptr, FindWithAttribute(document.root, "form", "name", "method"));
      } else {
         std::vector<const Node*> bodies = HtmlTree::FindAll(document.root, "body");
         ASSERT_EQ(1u, bodies.size());
         std::vector<std::string> tags;
         for (const Node& child : bodies[0]->children) {
            if (!child.tag.empty()) {
               tags.push_back(child.tag);
            }
         }
         EXPECT_EQ(std::vector<std::string>{"script"}, tags);
      }
   }
}

// Two roots: two headers; a property both have is written once in the hidden
// data, with the second root's value. A root that cannot be resolved is left out.
TEST_F(DebugBrowseAdapterTest, RootPageShowsEveryResolvedRoot)
{
   Start({"host-1", "ghost", "host-2"});
   Reply reply = Request("/mobovo");
   ASSERT_EQ(200, reply.status);
   HtmlTree::Document document = HtmlTree::Parse(reply.body);
   size_t headers = 0;
   for (const Node* table : HtmlTree::FindAll(document.root, "table")) {
      const std::string* id = table->Attribute("id");
      headers += id != nullptr && *id == "header-table" ? 1 : 0;
   }
   EXPECT_EQ(2u, headers);
   EXPECT_NE(std::string::npos, reply.body.find("Managed Object ID: <strong>host-1</strong>"));
   EXPECT_NE(std::string::npos, reply.body.find("Managed Object ID: <strong>host-2</strong>"));
   std::string hidden = HiddenData(reply.body);
   EXPECT_NE(std::string::npos, hidden.find(">vm1</name>")) << hidden;
   EXPECT_EQ(std::string::npos, hidden.find(">first</name>")) << hidden;
}

// Pandl-name mode shows every version's properties and methods with dotted
// names; the default mode the browser's version, internal methods left out.
// Methods are in byte order of their names in both.
TEST_F(DebugBrowseAdapterTest, ModeDecidesWhatTheObjectPageLists)
{
   Start();
   struct Case {
      const char* query;
      const char* typeName;
      std::vector<std::string> methods;
      bool laterShown;
   };
   const Case cases[] = {
      {"?moid=host-1", "ManagedObjectReference:MobHost", {"ConfigureHost", "EchoText", "ResetHost"}, false},
      {"?moid=host-1&pandl=1", "mobtest.Host", {"adjust", "configure", "echo", "inspect", "reset"}, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      Reply reply = Request(std::string(BASE_PATH) + "/" + c.query);
      ASSERT_EQ(200, reply.status);
      HtmlTree::Document document = HtmlTree::Parse(reply.body);
      EXPECT_TRUE(HasText(document.root, std::string("Managed Object Type: ") + c.typeName)) << reply.body;
      std::vector<std::string> methods;
      for (const Node* link : HtmlTree::FindAll(document.root, "a")) {
         const std::string* href = link->Attribute("href");
         if (href != nullptr && href->find("javascript:openMethodInvocationWindow") == 0) {
            methods.push_back(HtmlTree::TextOf(*link));
         }
      }
      EXPECT_EQ(c.methods, methods);
      bool later = false;
      for (const Node* cell : HtmlTree::FindAll(document.root, "td")) {
         later = later || HtmlTree::TextOf(*cell) == "later";
      }
      EXPECT_EQ(c.laterShown, later);
   }
}

// A reference shows the referenced object's name unless the setting is off.
TEST_F(DebugBrowseAdapterTest, ReferencesShowTheObjectNameAsConfigured)
{
   struct Case {
      const char* config;
      const char* shown;
   };
   const Case cases[] = {
      {"<ConfigRoot/>", "host-2 (vm1)"},
      {"<ConfigRoot><plexo><mob><displayObjectName>false</displayObjectName></mob></plexo></ConfigRoot>", "host-2"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.config);
      TypeOpsTest::SetAppConfig(c.config);
      if (adapter_) {
         adapter_->Stop();
      }
      Start();
      Reply reply = Request("/mobovo/?moid=host-1");
      ASSERT_EQ(200, reply.status);
      HtmlTree::Document document = HtmlTree::Parse(reply.body);
      const Node* link = FindWithAttribute(document.root, "a", "href", "/mobovo/?moid=host-2");
      ASSERT_NE(nullptr, link) << reply.body;
      // The name follows the link.
      EXPECT_EQ("host-2", HtmlTree::TextOf(*link));
      EXPECT_NE(std::string::npos, reply.body.find(std::string(">host-2</a>") + (std::string(c.shown) == "host-2"
                                                                                       ? "</td>"
                                                                                       : " (vm1)</td>")));
   }
}

// The method page by GET: examples in the text areas, empty one-line inputs,
// the parameters of the browser's version.
TEST_F(DebugBrowseAdapterTest, MethodPageOffersTheForm)
{
   Start();
   Reply reply = Request(MethodTarget("host-1", "configure"));
   ASSERT_EQ(200, reply.status);
   HtmlTree::Document document = HtmlTree::Parse(reply.body);
   EXPECT_TRUE(HasText(document.root, "MobPlain ConfigureHost"));
   const Node* count = FindWithAttribute(document.root, "input", "name", "count");
   ASSERT_NE(nullptr, count);
   EXPECT_EQ("", *count->Attribute("value"));
   const Node* label = FindWithAttribute(document.root, "input", "name", "label");
   ASSERT_NE(nullptr, label);
   const Node* inner = FindWithAttribute(document.root, "textarea", "name", "inner");
   ASSERT_NE(nullptr, inner);
   EXPECT_NE(std::string::npos, HtmlTree::TextOf(*inner).find("<inner")) << HtmlTree::TextOf(*inner);
   const Node* sizes = FindWithAttribute(document.root, "textarea", "name", "sizes");
   ASSERT_NE(nullptr, sizes);
   EXPECT_NE(std::string::npos, HtmlTree::TextOf(*sizes).find("<sizes")) << HtmlTree::TextOf(*sizes);
   EXPECT_EQ(nullptr, FindWithAttribute(document.root, "input", "name", "hint"));
   const Node* form = FindWithAttribute(document.root, "form", "name", "method");
   ASSERT_NE(nullptr, form);
   EXPECT_EQ("/mobovo/?moid=host-1&method=configure", *form->Attribute("action"));

   Reply pandl = Request(MethodTarget("host-1", "configure") + "&pandl=1");
   HtmlTree::Document pandlDocument = HtmlTree::Parse(pandl.body);
   EXPECT_NE(nullptr, FindWithAttribute(pandlDocument.root, "input", "name", "hint"));

   Reply reset = Request(MethodTarget("host-1", "reset"));
   HtmlTree::Document resetDocument = HtmlTree::Parse(reset.body);
   EXPECT_TRUE(HasText(resetDocument.root, "void ResetHost"));
}

// Every POST must carry the session's nonce, whatever the access.
TEST_F(DebugBrowseAdapterTest, PostWithoutTheSessionsNonceIsRefused)
{
   Start();
   // Only a login keeps a session.
   rootAccess_ = false;
   std::string earlier = Nonce("old", LOGIN);
   ASSERT_FALSE(earlier.empty());
   struct Case {
      bool rootAccess;
      const char* credentials;
      bool withEarlierNonce;
   };
   const Case cases[] = {
      {true, "", false},
      {true, "", true},
      {false, "-u admin:good", false},
      {false, "-u admin:good", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.credentials) + (c.withEarlierNonce ? " earlier nonce" : " no nonce"));
      // The client has a session of its own, logged in.
      rootAccess_ = false;
      ASSERT_FALSE(Nonce("new", LOGIN).empty());
      rootAccess_ = c.rootAccess;
      std::vector<std::pair<std::string, std::string>> fields = {{"text", "hello"}};
      if (c.withEarlierNonce) {
         fields.push_back({"quandrel-session-nonce", earlier});
      }
      Reply reply = Post(MethodTarget("host-1", "echo"), FormBody(fields), c.credentials, "new");
      EXPECT_EQ(403, reply.status);
      EXPECT_NE(std::string::npos, reply.headers.find("403 Forbidden: Possible Cross-Site Request Forgery"))
         << reply.headers;
      HtmlTree::Document document = HtmlTree::Parse(reply.body);
      EXPECT_TRUE(HasText(document.root, "Possible XSRF (Cross-Site Request Forgery) detected."))
         << reply.body;
      EXPECT_NE(nullptr, FindWithAttribute(document.root, "a", "href", "/mobovo/?moid=host-1&method=echo"));
   }
}

// Invocations through the form: results, void, faults, and arguments that
// cannot be built.
TEST_F(DebugBrowseAdapterTest, PostInvokesTheMethodAndShowsTheOutcome)
{
   Start();
   // Only a login keeps a session.
   rootAccess_ = false;
   std::string nonce = Nonce("a", LOGIN);
   struct Case {
      const char* method;
      std::vector<std::pair<std::string, std::string>> fields;
      // Texts the page must hold.
      std::vector<std::string> shown;
   };
   const Case cases[] = {
      {"echo", {{"text", "hello"}}, {"Method Invocation Result: string", "Return value", "hello"}},
      {"echo", {{"text", "refuse"}}, {"Method Invocation Result: NotSupported"}},
      {"reset", {}, {"void ResetHost", "Method Invocation Result: void"}},
      // The fault names the parameter in its "invalidProperty" row.
      {"configure", {{"count", ""}, {"label", "kept"}}, {"Method Invocation Result: InvalidArgument", "\"count\""}},
      {"configure", {{"count", "<"}}, {"Method Invocation Result: InvalidArgument", "\"count\""}},
      // A failure other than a fault: a system error with its message.
      {"configure", {{"count", "x7"}}, {"Method Invocation Result: SystemError", "\"Error formatting number\""}},
      {"configure", {{"count", "3"}, {"sizes", ""}}, {"Method Invocation Result: MobPlain", "size", "3"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (c.fields.empty() ? std::string() : " " + c.fields[0].second));
      std::vector<std::pair<std::string, std::string>> fields = c.fields;
      fields.push_back({"quandrel-session-nonce", nonce});
      Reply reply = Post(MethodTarget("host-1", c.method), FormBody(fields), LOGIN);
      EXPECT_EQ(200, reply.status);
      HtmlTree::Document document = HtmlTree::Parse(reply.body);
      for (const std::string& text : c.shown) {
         EXPECT_TRUE(HasText(document.root, text)) << text << "\n" << reply.body;
      }
   }
   EXPECT_EQ(1, first_->resets.load());
   // The empty optional array arrived empty, the optional scalars unset.
   EXPECT_EQ(1, first_->configures);
   EXPECT_TRUE(first_->sizesGiven);
   EXPECT_EQ(0, first_->sizesLength);
   EXPECT_FALSE(first_->innerGiven);
   EXPECT_FALSE(first_->labelSet);
}

// After a failed invocation the form shows what was submitted; an empty
// field stays empty.
TEST_F(DebugBrowseAdapterTest, FailedInvocationKeepsTheSubmittedFields)
{
   Start();
   // Only a login keeps a session.
   rootAccess_ = false;
   std::string nonce = Nonce("a", LOGIN);
   Reply reply = Post(MethodTarget("host-1", "configure"),
                      FormBody({{"count", ""}, {"label", PROBE}, {"inner", ""}, {"quandrel-session-nonce", nonce}}),
                      LOGIN);
   ASSERT_EQ(200, reply.status);
   HtmlTree::Document document = HtmlTree::Parse(reply.body);
   const Node* label = FindWithAttribute(document.root, "input", "name", "label");
   ASSERT_NE(nullptr, label);
   EXPECT_EQ(PROBE, *label->Attribute("value"));
   const Node* inner = FindWithAttribute(document.root, "textarea", "name", "inner");
   ASSERT_NE(nullptr, inner);
   EXPECT_EQ("", HtmlTree::TextOf(*inner));
   // Not submitted: the example again.
   const Node* sizes = FindWithAttribute(document.root, "textarea", "name", "sizes");
   ASSERT_NE(nullptr, sizes);
   EXPECT_NE(std::string::npos, HtmlTree::TextOf(*sizes).find("<sizes"));
}

// The body limit: exactly the maximum is read, one byte more is refused.
// Unknown objects and methods are not found.
TEST_F(DebugBrowseAdapterTest, PostBodyLimitAndUnknownTargets)
{
   Start();
   // Only a login keeps a session.
   rootAccess_ = false;
   std::string nonce = Nonce("a", LOGIN);
   std::string start = FormBody({{"quandrel-session-nonce", nonce}, {"text", "big"}}) + "&pad=";
   struct Case {
      size_t length;
      int status;
   };
   for (const Case& c : {Case{1048576, 200}, Case{1048577, 400}}) {
      SCOPED_TRACE(c.length);
      std::string body = start + std::string(c.length - start.size(), 'a');
      Reply reply = Post(MethodTarget("host-1", "echo"), body, LOGIN);
      EXPECT_EQ(c.status, reply.status);
   }
   std::string small = FormBody({{"quandrel-session-nonce", nonce}, {"text", "x"}});
   EXPECT_EQ(404, Post(MethodTarget("nothere", "echo"), small, LOGIN).status);
   EXPECT_EQ(404, Post(MethodTarget("host-1", "nosuch"), small, LOGIN).status);
}

// The data-object page: a data object's rows, an array's elements by index;
// the hidden data holds no secret.
TEST_F(DebugBrowseAdapterTest, DataObjectPageShowsTheValueAtThePath)
{
   Ref<MobTest::Settings> settings(MobTest::Settings::Create());
   settings->SetAlpha("a-value");
   settings->SetSecret("hush-hush");
   Ref<Plexo::DataArray<MobTest::Tag>> tags(MobTest::Tag::CreateArray());
   for (const char* key : {"t1", "t2"}) {
      Ref<MobTest::Tag> tag(MobTest::Tag::Create());
      tag->SetKey(key);
      tags->Append(tag.Get());
   }
   settings->SetTags(tags.Get());
   first_->settings = settings;
   Start();

   Reply object = Request("/mobovo/?moid=host-1&doPath=settings");
   ASSERT_EQ(200, object.status);
   HtmlTree::Document document = HtmlTree::Parse(object.body);
   EXPECT_TRUE(HasText(document.root, "Data Object Type: MobSettings"));
   EXPECT_TRUE(HasText(document.root, "Property Path: settings"));
   EXPECT_TRUE(HasText(document.root, "a-value"));
   std::string hidden = HiddenData(object.body);
   EXPECT_NE(std::string::npos, hidden.find("<dataObject")) << hidden;
   EXPECT_NE(std::string::npos, hidden.find("a-value"));
   EXPECT_EQ(std::string::npos, hidden.find("hush-hush")) << hidden;

   Reply array = Request("/mobovo/?moid=host-1&doPath=settings.tags");
   ASSERT_EQ(200, array.status);
   HtmlTree::Document arrayDocument = HtmlTree::Parse(array.body);
   EXPECT_TRUE(HasText(arrayDocument.root, "[0]"));
   EXPECT_TRUE(HasText(arrayDocument.root, "[1]"));
   EXPECT_TRUE(HasText(arrayDocument.root, "t2"));

   // The managed-object page's hidden data holds no secret either.
   Reply page = Request("/mobovo/?moid=host-1");
   EXPECT_NE(std::string::npos, HiddenData(page.body).find("a-value"));
   EXPECT_EQ(std::string::npos, HiddenData(page.body).find("hush-hush"));
}

// Identifiers, names, keys and secrets holding markup, quotes, a backslash,
// an ampersand, a percent sign and a line break stay text on every page:
// the pages have the same elements and attributes as with harmless texts.
TEST_F(DebugBrowseAdapterTest, EscapingProbesStayText)
{
   auto serve = [this](const std::string& id, const std::string& text) {
      Ref<ServedHost> host = Host(id, text);
      Ref<MobTest::Settings> settings(MobTest::Settings::Create());
      settings->SetAlpha(text);
      settings->SetSecret(text);
      Ref<Plexo::DataArray<MobTest::Tag>> tags(MobTest::Tag::CreateArray());
      Ref<MobTest::Tag> tag(MobTest::Tag::Create());
      tag->SetKey(text);
      tag->SetNote(text);
      tags->Append(tag.Get());
      settings->SetTags(tags.Get());
      host->settings = settings;
      host->owner = HostRef(id);
   };
   const std::string probeId = "p" + PROBE;
   const std::string safeId = "s" + SAFE;
   serve(probeId, PROBE);
   serve(safeId, SAFE);
   Start({probeId});

   auto targets = [](const std::string& id) {
      std::string encoded = Lattix::Http::PercentEncode(id);
      return std::vector<std::string>{std::string(BASE_PATH) + "/?moid=" + encoded,
                                      std::string(BASE_PATH) + "/?moid=" + encoded + "&doPath=settings",
                                      std::string(BASE_PATH) + "/?moid=" + encoded + "&method=echo"};
   };
   std::vector<std::string> probeTargets = targets(probeId);
   std::vector<std::string> safeTargets = targets(safeId);
   for (size_t i = 0; i < probeTargets.size(); ++i) {
      SCOPED_TRACE(probeTargets[i]);
      Reply probe = Request(probeTargets[i]);
      Reply safe = Request(safeTargets[i]);
      ASSERT_EQ(200, probe.status);
      ASSERT_EQ(200, safe.status);
      HtmlTree::Document probeDocument = HtmlTree::Parse(probe.body);
      HtmlTree::Document safeDocument = HtmlTree::Parse(safe.body);
      std::multiset<std::string> probeNames;
      std::multiset<std::string> safeNames;
      HtmlTree::CollectNames(WithoutTextAreas(probeDocument.root), probeNames);
      HtmlTree::CollectNames(WithoutTextAreas(safeDocument.root), safeNames);
      EXPECT_EQ(safeNames, probeNames);
      EXPECT_TRUE(HasText(probeDocument.root, "Managed Object ID: " + probeId) ||
                  HasText(probeDocument.root, "Parent Managed Object ID: " + probeId));
      // The hidden data is XML text: it cannot end its text area early.
      std::string hidden = HiddenData(probe.body);
      EXPECT_EQ(std::string::npos, hidden.find("<script")) << hidden;
      EXPECT_EQ(std::string::npos, hidden.find(PROBE.substr(0, 8)));
   }

   // The method link hands the identifier to the script unchanged, after the
   // attribute's and the link's decoding.
   Reply page = Request(probeTargets[0]);
   HtmlTree::Document pageDocument = HtmlTree::Parse(page.body);
   bool seen = false;
   for (const Node* link : HtmlTree::FindAll(pageDocument.root, "a")) {
      const std::string* href = link->Attribute("href");
      if (href == nullptr || href->find("javascript:openMethodInvocationWindow") != 0) {
         continue;
      }
      std::vector<std::string> strings = ScriptStrings(PercentDecode(*href));
      ASSERT_EQ(3u, strings.size()) << *href;
      EXPECT_EQ(probeId, strings[1]);
      seen = true;
   }
   EXPECT_TRUE(seen);

   // A set secret shows the mask, its text only as the script argument.
   Reply data = Request(probeTargets[1]);
   HtmlTree::Document dataDocument = HtmlTree::Parse(data.body);
   bool masked = false;
   for (const Node* span : HtmlTree::FindAll(dataDocument.root, "span")) {
      const std::string* onclick = span->Attribute("onclick");
      if (onclick != nullptr && onclick->find("showHideSecretField") == 0) {
         EXPECT_EQ("(not shown) (click to show)", HtmlTree::TextOf(*span));
         masked = true;
      }
   }
   EXPECT_TRUE(masked);

   // The root page with the probe root.
   Reply root = Request("/mobovo");
   ASSERT_EQ(200, root.status);
   HtmlTree::Document rootDocument = HtmlTree::Parse(root.body);
   EXPECT_TRUE(HasText(rootDocument.root, "Managed Object ID: " + probeId));
}

// The query as it stood on the request line: encoded separators in an
// identifier do not split it.
TEST_F(DebugBrowseAdapterTest, ParseRequestUrlReadsTheRawQuery)
{
   struct Case {
      const char* target;
      const char* id;
      const char* path;
      const char* method;
      bool pandl;
   };
   const Case cases[] = {
      {"/mobovo", "", "", "", false},
      {"/mobovo/?pandl", "", "", "", true},
      {"/mobovo/?pandl=0&doPath=a&method=m", "", "", "", true},
      {"/mobovo/?moid=a%26b%3Dc%2B%25&doPath=x.y&method=m", "a&b=c+%", "x.y", "m", false},
      {"/mobovo/?moid=a+b&pandl=1#frag", "a b", "", "", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      Plexo::DebugBrowseAdapterImpl::RequestUrl url = Plexo::DebugBrowseAdapterImpl::ParseRequestUrl(c.target);
      EXPECT_EQ(c.id, url.id);
      EXPECT_EQ(c.path, url.propertyPath);
      EXPECT_EQ(c.method, url.methodName);
      EXPECT_EQ(c.pandl, url.pandlMode);
   }
}

// An identifier holding separators reaches its own page through its link.
TEST_F(DebugBrowseAdapterTest, LinksReachObjectsWhoseIdentifiersHoldSeparators)
{
   Host("a&b=c+d%e", "odd");
   first_->owner = HostRef("a&b=c+d%e");
   Start();
   Reply page = Request("/mobovo/?moid=host-1");
   HtmlTree::Document document = HtmlTree::Parse(page.body);
   const Node* link = nullptr;
   for (const Node* candidate : HtmlTree::FindAll(document.root, "a")) {
      if (HtmlTree::TextOf(*candidate) == "a&b=c+d%e") {
         link = candidate;
      }
   }
   ASSERT_NE(nullptr, link) << page.body;
   Reply target = Request(*link->Attribute("href"));
   EXPECT_EQ(200, target.status);
   HtmlTree::Document targetDocument = HtmlTree::Parse(target.body);
   EXPECT_TRUE(HasText(targetDocument.root, "Managed Object ID: a&b=c+d%e"));
}

// HEAD, PUT and DELETE are not served; the browser's log lines name what
// it refused or could not find.
TEST_F(DebugBrowseAdapterTest, OtherMethodsAreRefusedAndRefusalsLogged)
{
   HttpTest::LogWatch log;
   Start({"host-1", "ghost"});
   for (const char* option : {"-I", "-X PUT", "-X DELETE"}) {
      SCOPED_TRACE(option);
      EXPECT_EQ(400, Request("/mobovo/?moid=host-1", option).status);
   }
   EXPECT_EQ(200, Request("/mobovo").status);
   EXPECT_EQ(404, Request("/mobovo/?moid=boom").status);
   rootAccess_ = false;
   std::string nonce = Nonce("a", LOGIN);
   EXPECT_EQ(403, Post(MethodTarget("host-1", "echo"), FormBody({{"text", "x"}}), LOGIN).status);
   EXPECT_TRUE(log.WaitForText("The nonce is a unique ID"));
   std::string text = log.Text();
   const char* const lines[] = {
      "Max POST request size: 1024 KB",
      "MO host-1: typeName: ManagedObjectReference:MobHost, homeUrl: /mobovo",
      "MO ghost: not found; left out of the root page",
      "Exception in ResolveObject for moid: boom : ",
      "The nonce is a unique ID you should have with every session.",
   };
   for (const char* line : lines) {
      EXPECT_NE(std::string::npos, text.find(line)) << line;
   }
   // The nonce is not logged, nor is the password.
   EXPECT_EQ(std::string::npos, text.find(nonce));
   EXPECT_EQ(std::string::npos, text.find(std::string(USER) + ":" + PASSWORD));
}

// Without an authorization service nobody has root access; a check that
// throws refuses too.
TEST_F(DebugBrowseAdapterTest, DefaultRootAccessWithoutAuthorizationServiceRefuses)
{
   EXPECT_FALSE(Plexo::DebugBrowseAdapterImpl::DefaultHasRootAccess(logger_.Get(), nullptr, nullptr, nullptr));
   Ref<Lattix::Authorize::AuthorizeManager> manager(new Lattix::Authorize::AuthorizeManager());
   struct Root : Lattix::Authorize::AuthEntity {
      std::string GetId() const override { return "root"; }
      bool IsRoot() const override { return true; }
   } root;
   EXPECT_FALSE(Plexo::DebugBrowseAdapterImpl::DefaultHasRootAccess(logger_.Get(), manager.Get(), &root, nullptr));
}

} // namespace

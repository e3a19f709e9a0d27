/*
 * Loads configurations from XML strings and files, reads values by path through a root view, and
 * checks what Save writes back. A configuration made from a string also saves into that string.
 * Malformed or too deeply nested documents must fail to load, while a plain file that is missing
 * or unreadable loads as empty. The tests for such files also watch the log output, in one case
 * from a child process with fewer rights.
 */
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Config.h"
#include "lattix/main/ConfigBase.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlNode.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

// Runs the call and returns the text of the Exception it throws, or a fixed phrase if it returns
// normally. Exceptions of unrelated types pass through.
std::string MessageOf(const std::function<void()>& call)
{
   try {
      call();
   } catch (const Exception& e) {
      return e.what();
   }
   return "(no exception)";
}

// Members are destroyed in reverse order, so the view and the configuration go before the text
// they were made from.
struct Loaded {
   std::string text;
   Ref<Config> config;
   Ref<Config::View> root;
};

// The caller's string must outlive the configuration: both live in Loaded.
void LoadFromString(Loaded& loaded, const std::string& text)
{
   // Copied first, so that the configuration works on the member and not on the argument, which
   // may be a temporary.
   loaded.text = text;
   CreateXmlConfigFromString(loaded.text, loaded.config);
   loaded.config->Load();
   loaded.config->GetRootView(loaded.root);
}

// Returns a marker for a path without a value, so that an absent value can be told from an empty
// one.
std::string Value(Config::View* root, const std::string& path)
{
   std::string value;
   return root->Get(path, value) ? value : "(absent)";
}

TEST(XmlConfigTest, ElementsBecomeNodesAndTextValues)
{
   Loaded loaded;
   LoadFromString(loaded,
                  "<?xml version=\"1.0\"?>\n"
                  "<Settings attr=\"ignored\">\n"
                  "  <!-- a comment -->\n"
                  "  <level>  info  </level>\n"
                  "  <motd>\"  hi\"</motd>\n"
                  "  <quote>\"\"\"</quote>\n"
                  "  <flag/>\n"
                  "  <secret><![CDATA[not read]]></secret>\n"
                  "  <plugins><plugin id=\"1\"><name>a</name></plugin>"
                  "<plugin id=\"2\" other=\"x\"><name>b<!-- c --></name></plugin></plugins>\n"
                  "</Settings>\n");
   Config::View* root = loaded.root.Get();
   EXPECT_EQ("info", Value(root, "level"));
   // Bare text is trimmed, as with level. Quotes around a text keep its blanks and are dropped
   // themselves, so three quotes give a value of one quote.
   EXPECT_EQ("  hi", Value(root, "motd"));
   EXPECT_EQ("\"", Value(root, "quote"));
   EXPECT_EQ("", Value(root, "flag"));
   EXPECT_TRUE(root->Exists("flag"));
   int32_t number = 3;
   // An empty element exists and has an empty value, but that value cannot be read as a number.
   EXPECT_FALSE(root->Get("flag", number));
   // The content of a CDATA section is dropped; the element itself stays, with an empty value.
   EXPECT_EQ("", Value(root, "secret"));
   EXPECT_EQ("a", Value(root, "plugins/plugin[1]/name"));
   EXPECT_EQ("b", Value(root, "plugins/plugin[2]/name"));
   // An id becomes part of the node's name, as in plugin[1], so the bare name leads nowhere here.
   EXPECT_EQ("(absent)", Value(root, "plugins/plugin/name"));
}

TEST(XmlConfigTest, MalformedDocumentsAreRefused)
{
   struct Case {
      const char* text;
      const char* error;
   };
   // Siblings collide when both name and id agree, even with another element between them. Text
   // beside child elements is refused whichever comes first.
   const Case cases[] = {
      {"<r><plugin/><plugin/></r>", "Duplicate child: plugin"},
      {"<r><plugin id=\"1\"/><x/><plugin id=\"1\"/></r>", "Duplicate child: plugin"},
      {"<r><a>text<b/></a></r>", "Node has both value and children"},
      {"<r><a><b/>text</a></r>", "Node has both value and children"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      std::string text = c.text;
      Ref<Config> config;
      CreateXmlConfigFromString(text, config);
      try {
         config->Load();
         ADD_FAILURE() << "loaded";
      } catch (const FileFormatException& e) {
         EXPECT_STREQ(c.error, e.what());
      }
   }
   std::string broken = "<r><a></r>";
   Ref<Config> config;
   CreateXmlConfigFromString(broken, config);
   EXPECT_THROW(config->Load(), Xml::XMLParseException);
   // After the failed load the view must show no half-read nodes, so not even "a" is there.
   Ref<Config::View> root;
   config->GetRootView(root);
   std::list<std::string> children;
   EXPECT_FALSE(root->GetChildren("", children));
}

TEST(XmlConfigTest, ParserLimitsFlagReachesTheParser)
{
   // The document declares an entity and uses it as a value. With the limits flag set the load
   // must fail; without it, e expands to "v".
   const std::string document = "<!DOCTYPE r [<!ENTITY e \"v\">]><r><a>&e;</a></r>";
   std::string limited = document;
   Ref<Config> config;
   CreateXmlConfigFromString(limited, config, true);
   EXPECT_THROW(config->Load(), Xml::XMLParseException);

   Loaded unlimited;
   LoadFromString(unlimited, document);
   EXPECT_EQ("v", Value(unlimited.root.Get(), "a"));
}

// Levels of elements, the root counted; the innermost holds "v".
std::string Nested(size_t levels)
{
   std::string text = "<r>";
   // A level costs 7 characters of tags, <a> and </a>. Reserving them up front spares the
   // million-level document repeated copying while it grows.
   text.reserve(levels * 7);
   // Starts at 1 because the root is the first level: 3 levels give <r><a><a>v</a></a></r>.
   for (size_t i = 1; i < levels; ++i) {
      text += "<a>";
   }
   text += "v";
   for (size_t i = 1; i < levels; ++i) {
      text += "</a>";
   }
   return text + "</r>";
}

// On a thread with the agent pool threads' stack, where loads of received values run.
void OnPoolSizedStack(const std::function<void()>& call)
{
   pthread_attr_t attributes;
   pthread_attr_init(&attributes);
   // Recursion that goes unnoticed on a larger main stack would overflow these 128 KiB.
   pthread_attr_setstacksize(&attributes, 128 * 1024);
   // A lambda without captures converts to the plain function pointer that pthread_create takes;
   // the call itself travels through the void pointer.
   auto run = [](void* argument) -> void* {
      (*static_cast<const std::function<void()>*>(argument))();
      return nullptr;
   };
   pthread_t thread;
   ASSERT_EQ(0, pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&call)));
   // The thread uses the caller's function object by address, so this function must not return
   // before the thread has ended.
   pthread_join(thread, nullptr);
   pthread_attr_destroy(&attributes);
}

TEST(XmlConfigTest, DocumentsNestedDeeperThanTheBoundAreRefusedFromStringsAndFiles)
{
   struct Case {
      size_t levels;
      bool parserLimits;
      bool loads;
   };
   const size_t bound = 64;
   // The root counts towards the bound: 64 levels load and 65 do not, whether the parser's own
   // limits are on or off.
   const Case cases[] = {
      {bound, false, true},
      {bound, true, true},
      {bound + 1, false, false},
      {bound + 1, true, false},
      // Within the parser's own depth limit, still too deep to convert on a small stack.
      {8000, true, false},
      {1000000, false, false},
   };
   OvoTest::TempDir directory;
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.levels) + (c.parserLimits ? " with parser limits" : ""));
      const std::string document = Nested(c.levels);
      const std::string path = directory.File("deep.cfg");
      OvoTest::TempDir::WriteFile(path, document);
      OnPoolSizedStack([&]() {
         std::string text = document;
         Ref<Config> fromString;
         CreateXmlConfigFromString(text, fromString, c.parserLimits);
         Ref<Config> fromFile;
         CreateFileConfig(path, -1, 0, fromFile);
         for (Config* config : {fromString.Get(), fromFile.Get()}) {
            // CreateFileConfig is called without any flag for the parser limits, so the file is
            // tried only in the cases without them.
            if (config == fromFile.Get() && c.parserLimits) {
               continue;
            }
            if (!c.loads) {
               // The refused cases share this message, even at 8000 and 1000000 levels, so it must
               // be the nesting check that stops them and not an error of the parser.
               EXPECT_EQ("document nested deeper than 64 elements", MessageOf([&]() { config->Load(); }));
               continue;
            }
            config->Load();
            Ref<Config::View> root;
            config->GetRootView(root);
            std::string path;
            // The root's name is not part of a path, so 64 levels give 63 names: a/a/.../a.
            for (size_t i = 1; i < c.levels; ++i) {
               path += (i == 1 ? "a" : "/a");
            }
            EXPECT_EQ("v", Value(root.Get(), path));
         }
      });
   }
}

TEST(XmlConfigTest, SavedFileLoadsBackUnchanged)
{
   Loaded loaded;
   LoadFromString(loaded, "<Settings><old>1</old></Settings>");
   Config::View* root = loaded.root.Get();
   root->Set("log/directory", "/var/log/app");
   root->Set("log/level", "info");
   // Written as they are, these values would change on the next load: outer blanks are trimmed and
   // a pair of quotes is dropped. Save therefore puts another pair of quotes around them.
   root->Set("motd", "  hi");
   root->Set("quote", "\"");
   root->Set("quoted", "\"x\"");
   // Has the characters that need escaping, and a CR, which a parser would turn into LF if it were
   // written literally.
   root->Set("markup", "a<b>&'c'\r\n");
   // Set in the order 0001, 0000; the file must list 0000 first.
   root->Set("plugins/plugin[0001]/name", "b");
   root->Set("plugins/plugin[0000]/name", "a");
   root->Set("empty", "");
   ASSERT_TRUE(loaded.config->Save());

   const std::string& file = loaded.text;
   // A position of 0 means that the file begins with the root element, without a declaration. The
   // empty node comes before log although it was set last.
   EXPECT_EQ(0u, file.find("<Settings>\n  <empty/>\n  <log>\n    <directory>/var/log/app</directory>"))
      << file;
   EXPECT_NE(std::string::npos, file.find("<motd>&quot;  hi&quot;</motd>")) << file;
   EXPECT_NE(std::string::npos, file.find("<quote>&quot;&quot;&quot;</quote>")) << file;
   EXPECT_NE(std::string::npos, file.find("<plugin id=\"0000\">")) << file;
   EXPECT_LT(file.find("id=\"0000\""), file.find("id=\"0001\""));

   Loaded reloaded;
   LoadFromString(reloaded, file);
   for (const char* path : {"old", "log/directory", "log/level", "motd", "quote", "quoted",
                            "markup", "plugins/plugin[0000]/name", "plugins/plugin[0001]/name",
                            "empty"}) {
      EXPECT_EQ(Value(root, path), Value(reloaded.root.Get(), path)) << path;
   }
   // Two absent values would pass the comparison above, so one value is also checked to be there.
   EXPECT_NE("(absent)", Value(reloaded.root.Get(), "markup"));
}

TEST(XmlConfigTest, NamesWithColonsAreWrittenAsRead)
{
   Loaded loaded;
   // A colon at the front, at the end or in the middle is simply part of the name. The prefixes
   // are not declared, and the load must still succeed.
   LoadFromString(loaded, "<p:Settings><:odd>1</:odd><a:>2</a:><x:y>3</x:y></p:Settings>");
   EXPECT_EQ("1", Value(loaded.root.Get(), ":odd"));
   ASSERT_TRUE(loaded.config->Save());
   EXPECT_EQ("<p:Settings>\n  <:odd>1</:odd>\n  <a:>2</a:>\n  <x:y>3</x:y>\n</p:Settings>\n",
             loaded.text);
}

TEST(XmlConfigTest, DefaultsAreNeverWrittenAndLoadDiscardsUnsavedChanges)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("app.cfg", "<ConfigRoot><a><b>1</b></a></ConfigRoot>");
   Ref<Config> config;
   CreateFileConfig(path, -1, CONFIG_FILE_COMPACT, config);
   config->Load();
   Ref<Config::View> root;
   config->GetRootView(root);

   Ref<Config> defaults;
   CreateScratchConfig(defaults);
   Ref<Config::View> defaultsRoot;
   defaults->GetRootView(defaultsRoot);
   defaultsRoot->Set("only/default", "d");
   // SetDefaults is called on ConfigBase, hence the cast from the Config interface.
   dynamic_cast<ConfigBase*>(config.Get())->SetDefaults(defaultsRoot.Get());

   root->Set("a/c", "2");
   ASSERT_TRUE(config->Save());
   // The default is not written, and the compact form has no line breaks or indentation inside the
   // document.
   EXPECT_EQ("<ConfigRoot><a><b>1</b><c>2</c></a></ConfigRoot>\n", OvoTest::TempDir::Read(path));

   root->Set("a/unsaved", "3");
   // Loading replaces the tree in memory with the file's content, so the unsaved value goes and
   // the saved one stays. The view taken before the load remains usable and still falls back to
   // the defaults.
   config->Load();
   EXPECT_EQ("(absent)", Value(root.Get(), "a/unsaved"));
   EXPECT_EQ("2", Value(root.Get(), "a/c"));
   EXPECT_EQ("d", Value(root.Get(), "only/default"));
}

TEST(XmlConfigTest, MissingFileLeavesOnlyTheDefaults)
{
   OvoTest::TempDir dir;
   Ref<Config> plain;
   CreateFileConfig(dir.File("absent.cfg"), -1, 0, plain);
   plain->Load();
   Ref<Config::View> root;
   plain->GetRootView(root);
   std::list<std::string> children;
   EXPECT_FALSE(root->GetChildren("", children));

   // With the gzip flag the same missing file is an error. Only the start of the message is
   // compared, so more text may follow the path.
   Ref<Config> compressed;
   CreateFileConfig(dir.File("absent.cfg"), -1, CONFIG_FILE_GZIP, compressed);
   EXPECT_EQ(0u, MessageOf([&] { compressed->Load(); })
                    .find("Failed to open read file " + dir.File("absent.cfg")));
}

// Collects what the loggers of this process write while it lives.
class LogCapture {
public:
   LogCapture() : writer_(CreateStringWriter())
   {
      // Static initialization may or may not be marked complete when a test runs, so the getter is
      // chosen by the current state.
      Logger* root = IsStaticInitCompleted() ? GetDefaultLogger() : GetDefaultLoggerSafe();
      // Kept in a member so that the destructor takes the writer out of the same output it was
      // added to.
      output_ = root->GetOutput();
      output_->AddWriter("XmlConfigTest", CreateFileLogWriter(writer_, 7));
   }
   ~LogCapture()
   {
      Ref<LogWriter> removed;
      output_->RemoveWriter("XmlConfigTest", removed);
   }
   std::string Text() const { return writer_->GetString(); }

private:
   Ref<StringWriter> writer_;
   Ref<LogOutput> output_;
};

// Root reads every file, so the check runs in a child that gave up root.
TEST(XmlConfigTest, UnreadableFileIsSkippedWithOneWarning)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("locked.cfg", "<ConfigRoot><a>1</a></ConfigRoot>");
   ASSERT_EQ(0, chmod(path.c_str(), 0));
   auto check = [&] {
      // The group has to be changed first: once the user id is no longer root, setgid would be
      // denied. Exit code 2 tells a failure here from a failed check, which gives 1.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
         _exit(2);
      }
      LogCapture log;
      Ref<Config> config;
      CreateFileConfig(path, -1, 0, config);
      config->Load();
      Ref<Config::View> root;
      config->GetRootView(root);
      std::string text = log.Text();
      bool warned = text.find("warning") != std::string::npos &&
                    text.find("Cannot read configuration file " + path) != std::string::npos;
      // Success needs both the warning and a missing value. _exit ends the child without running
      // the exit handlers it inherited from the test program.
      _exit(warned && !root->Exists("a") ? 0 : 1);
   };
   EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");

   // A missing file stays silent.
   LogCapture log;
   Ref<Config> config;
   CreateFileConfig(dir.File("missing.cfg"), -1, 0, config);
   config->Load();
   EXPECT_EQ(std::string::npos, log.Text().find("Cannot read configuration file")) << log.Text();
}

} // namespace

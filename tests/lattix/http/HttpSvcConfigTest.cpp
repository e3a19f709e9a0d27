/*
 * Checks how ReadHttpSvcSettings turns the texts below "lattix/http" into typed settings. Most
 * tests build a scratch configuration, pass its root view with a capturing logger and a table of
 * security headers, and compare the resulting settings and the log lines. A reading can also
 * change the response buffer size of the whole process, so the fixture saves that value and
 * restores it around every test. One test passes no view, which makes the reading go through the
 * installed session services. The last suite starts a real service and looks for the configured
 * headers in raw answers from a socket.
 */
#include "lattix/http/HttpSvcConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lattix/http/Response.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/FakeSessionServices.h"

using Lattix::Ref;
using Lattix::Http::GetDefaultSecurityHeaders;
using Lattix::Http::GetEnabledSecurityHeaders;
using Lattix::Http::HttpSvcSettings;
using Lattix::Http::SecurityHeaderList;
using Lattix::Http::SecurityHeaderSpec;
using Lattix::Service::Config;
using Lattix::Service::Logger;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// A logger of its own whose records, without prefixes, collect in a string.
class LogLines {
public:
   // The writer needs the string and the logger needs the writer, so the three are built in that
   // order. Only text_ can be set in the initialiser list without regard to the others, since
   // logger is declared first and would be initialised before the writer exists.
   LogLines() : text_(Lattix::CreateStringWriter())
   {
      // Writer and logger both get LOG_TRIVIA as their threshold, so neither holds back a line
      // that a test wants to count. LinesAreWrittenAtTheirLevels later lowers the logger's level
      // alone.
      writer_ = Lattix::Service::CreateFileLogWriter(text_, Lattix::Service::LOG_TRIVIA);
      logger = new Logger("HttpSvcConfigTest", {{"capture", writer_}}, true);
      logger->level = Lattix::Service::LOG_TRIVIA;
   }

   // Splits what has been captured so far, on every call. The newline that ends a record adds no
   // empty entry: "a\nb\n" gives {"a", "b"}. An empty line between two others is kept as an empty
   // string.
   std::vector<std::string> Lines()
   {
      std::vector<std::string> lines;
      std::string text = text_->GetString();
      size_t start = 0;
      while (start < text.size()) {
         size_t end = text.find('\n', start);
         // A last line without a newline runs to the end of the text; start then becomes size + 1,
         // which ends the loop.
         if (end == std::string::npos) {
            end = text.size();
         }
         lines.push_back(text.substr(start, end - start));
         start = end + 1;
      }
      return lines;
   }

   // Lines that contain the text.
   int Count(const std::string& text)
   {
      // Counts lines, not occurrences, and matches substrings: a line with the text twice counts
      // once, and "set to 50" would also match "set to 500". Expected texts have to be long enough
      // to be unambiguous.
      int count = 0;
      for (const std::string& line : Lines()) {
         if (line.find(text) != std::string::npos) {
            ++count;
         }
      }
      return count;
   }

   std::string Text() { return text_->GetString(); }

   // Public because tests pass it to the reading and change its level.
   Ref<Logger> logger;

private:
   Ref<Lattix::StringWriter> text_;
   Ref<Lattix::Service::LogWriter> writer_;
};

// A configuration whose keys (paths below "lattix/http") hold the texts.
Ref<Config> MakeConfig(const Keys& keys)
{
   Ref<Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Ref<Config::View> root;
   config->GetRootView(root);
   for (const auto& key : keys) {
      // The key "http2/maxFrameSize" is stored as "lattix/http/http2/maxFrameSize", although the
      // log lines call it "lattix/http2/maxFrameSize".
      root->Set("lattix/http/" + key.first, key.second);
   }
   return config;
}

// Returns an owning reference. Callers write RootOf(...).Get() inside the call that uses the view,
// because the temporary reference lasts only until the end of that full expression.
Ref<Config::View> RootOf(Config* config)
{
   Ref<Config::View> root;
   config->GetRootView(root);
   return root;
}

// Tests with a single reading use Read() and the shared log. Tests that loop over cases make a
// LogLines per case, so that lines of one case are not counted in the next.
class HttpSvcConfigTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      savedBufferSize_ = Lattix::Http::GetResponseBufferSize();
   }
   // The buffer size is process-wide: the other suites expect it back.
   void TearDown() override { Lattix::Http::SetResponseBufferSize(savedBufferSize_); }

   // Runs one complete reading. The scratch configuration goes out of scope on return, so the
   // result must not depend on it; an exception from the reading passes through to the test.
   HttpSvcSettings Read(const Keys& keys,
                        const std::vector<SecurityHeaderSpec>& table = GetDefaultSecurityHeaders())
   {
      Ref<Config> config = MakeConfig(keys);
      HttpSvcSettings settings;
      Lattix::Http::ReadHttpSvcSettings(RootOf(config.Get()).Get(), log.logger.Get(), table,
                                        settings);
      return settings;
   }

   // Collects the lines of every Read() in the test, without clearing between calls.
   LogLines log;

private:
   int64_t savedBufferSize_ = 0;
};

// Pins each default together with the exact log of a reading without keys. Timeouts are in
// microseconds: 45000000 is 45 seconds, 1200000000 is 20 minutes and 1800000000 is 30 minutes.
TEST_F(HttpSvcConfigTest, NoKeysGiveTheDefaults)
{
   HttpSvcSettings settings = Read({});
   EXPECT_EQ(45000000, settings.readTimeoutUs);
   EXPECT_EQ(45000000, settings.writeTimeoutUs);
   EXPECT_EQ(1200000000, settings.authenticatedReadTimeoutUs);
   EXPECT_EQ(1800000000, settings.authenticatedWriteTimeoutUs);
   EXPECT_EQ(1000000, settings.acceptDelayUs);
   ASSERT_TRUE(settings.config);
   // The four timeouts exist twice, in the settings and in the configuration object they carry,
   // and the two copies must agree.
   EXPECT_EQ(45000000, settings.config->readTimeoutUs);
   EXPECT_EQ(45000000, settings.config->writeTimeoutUs);
   EXPECT_EQ(1200000000, settings.config->authenticatedReadTimeoutUs);
   EXPECT_EQ(1800000000, settings.config->authenticatedWriteTimeoutUs);
   // 100 * 1024 * 1024 bytes.
   EXPECT_EQ(104857600, settings.config->maxBufferedResponseBytes);
   EXPECT_EQ(log.logger.Get(), settings.config->logger.Get());
   EXPECT_TRUE(settings.config->securityHeaders.empty());

   ASSERT_TRUE(settings.http2Config);
   const Lattix::Http::Http2SvcConfig& http2 = *settings.http2Config;
   EXPECT_EQ(8096, http2.maxFrameSize);
   EXPECT_EQ(1000, http2.maxConcurrentStreams);
   EXPECT_EQ(1000, http2.maxPooledStreams);
   EXPECT_EQ(65536, http2.streamMaxWriteBuffer);
   EXPECT_EQ(65536, http2.streamFlushWatermark);
   EXPECT_EQ(16344, http2.streamReadWindow);
   EXPECT_EQ(65536, http2.outputBufferSize);
   EXPECT_EQ(900000000, http2.idleTimeoutUs);
   // The HTTP/2 timeouts are scaled even when negative, so -1 ms shows up as -1000. The HTTP/1.1
   // timeouts keep a negative number unscaled.
   EXPECT_EQ(-1000, http2.busyReadTimeoutUs);
   EXPECT_EQ(0, http2.startStreamId);

   // Comparing the whole list also proves what is absent: timeouts, accept delay and buffer size
   // log nothing when their keys are not given.
   std::vector<std::string> expected = {
      "Max buffered response size is 104857600 bytes",
      "lattix/http2/maxFrameSize set to 8096",
      "lattix/http2/maxConcurrentStreams set to 1000",
      "lattix/http2/maxPooledStreams set to 1000",
      "lattix/http2/streamMaxWriteBuffer set to 65536",
      "lattix/http2/streamFlushWatermark set to 65536",
      "lattix/http2/streamReadWindow set to 16344",
      "lattix/http2/outputBufferSize set to 65536",
   };
   EXPECT_EQ(expected, log.Lines());
}

// Zero and positive values are multiplied by 1000, so 250 becomes 250000. A negative value is
// stored as it is, -5 and not -5000, and its log line says "disabled".
TEST_F(HttpSvcConfigTest, TimeoutsAreMillisecondsUnlessDisabled)
{
   // The pointer to member lets one loop check four different settings. An empty line means that
   // no "Setting " line may appear.
   struct Case {
      std::string key;
      std::string value;
      int64_t HttpSvcSettings::*field;
      int64_t expected;
      std::string line;
   };
   // 2147483647 ms is the largest 32-bit value; its product, 2147483647000, only fits if the
   // multiplication is done in 64 bits.
   const std::vector<Case> cases = {
      {"readTimeoutMs", "0", &HttpSvcSettings::readTimeoutUs, 0, "Setting readTimeoutMs to 0 ms"},
      {"readTimeoutMs", "-5", &HttpSvcSettings::readTimeoutUs, -5,
       "Setting readTimeoutMs to -5 disabled"},
      {"readTimeoutMs", "250", &HttpSvcSettings::readTimeoutUs, 250000,
       "Setting readTimeoutMs to 250 ms"},
      {"writeTimeoutMs", "1500", &HttpSvcSettings::writeTimeoutUs, 1500000,
       "Setting writeTimeoutMs to 1500 ms"},
      {"authenticatedReadTimeoutMs", "2147483647", &HttpSvcSettings::authenticatedReadTimeoutUs,
       2147483647000LL, "Setting authenticatedReadTimeoutMs to 2147483647 ms"},
      {"authenticatedWriteTimeoutMs", "-1", &HttpSvcSettings::authenticatedWriteTimeoutUs, -1,
       "Setting authenticatedWriteTimeoutMs to -1 disabled"},
      // An empty value counts as absent.
      {"writeTimeoutMs", "", &HttpSvcSettings::writeTimeoutUs, 45000000, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key + "=" + c.value);
      LogLines lines;
      Ref<Config> config = MakeConfig({{c.key, c.value}});
      HttpSvcSettings settings;
      Lattix::Http::ReadHttpSvcSettings(RootOf(config.Get()).Get(), lines.logger.Get(),
                                        GetDefaultSecurityHeaders(), settings);
      EXPECT_EQ(c.expected, settings.*c.field);
      // All four pairs are compared in each case, whichever key was set, so a copy that skips one
      // timeout is noticed.
      EXPECT_EQ(settings.readTimeoutUs, settings.config->readTimeoutUs);
      EXPECT_EQ(settings.writeTimeoutUs, settings.config->writeTimeoutUs);
      EXPECT_EQ(settings.authenticatedReadTimeoutUs, settings.config->authenticatedReadTimeoutUs);
      EXPECT_EQ(settings.authenticatedWriteTimeoutUs,
                settings.config->authenticatedWriteTimeoutUs);
      if (c.line.empty()) {
         EXPECT_EQ(0, lines.Count("Setting ")) << lines.Text();
      } else {
         // One "Setting " line in total shows that the three timeouts without a key stay silent;
         // the next check ties that line to the right key and value.
         EXPECT_EQ(1, lines.Count("Setting ")) << lines.Text();
         EXPECT_EQ(1, lines.Count(c.line)) << lines.Text();
      }
   }
}

// The keys are given in the reverse of the expected order, so the log order must come from the
// reading itself and not from the configuration. The authenticated write timeout is logged before
// the authenticated read timeout.
TEST_F(HttpSvcConfigTest, TimeoutLinesFollowTheTableOrder)
{
   Read({{"authenticatedReadTimeoutMs", "4"},
         {"authenticatedWriteTimeoutMs", "3"},
         {"writeTimeoutMs", "2"},
         {"readTimeoutMs", "1"}});
   std::vector<std::string> lines = log.Lines();
   // Stops the test before the indexing below if lines are missing. More than four are expected,
   // since the buffered maximum and the HTTP/2 values are logged as well.
   ASSERT_LE(4u, lines.size()) << log.Text();
   EXPECT_EQ("Setting readTimeoutMs to 1 ms", lines[0]);
   EXPECT_EQ("Setting writeTimeoutMs to 2 ms", lines[1]);
   EXPECT_EQ("Setting authenticatedWriteTimeoutMs to 3 ms", lines[2]);
   EXPECT_EQ("Setting authenticatedReadTimeoutMs to 4 ms", lines[3]);
}

TEST_F(HttpSvcConfigTest, AcceptDelayAndBufferedMaximum)
{
   HttpSvcSettings settings =
      Read({{"delayAcceptHttpConnSec", "2"}, {"maxBufferedResponseBytes", "1000"}});
   // Taken as microseconds, whatever the key's name says.
   EXPECT_EQ(2, settings.acceptDelayUs);
   // Taken as plain bytes, without scaling.
   EXPECT_EQ(1000, settings.config->maxBufferedResponseBytes);
   EXPECT_EQ(1, log.Count("In case of an error, the next AcceptHttpConn will be delayed by 2us"))
      << log.Text();
   EXPECT_EQ(1, log.Count("Max buffered response size is 1000 bytes")) << log.Text();
}

// Pins the exact level of each line by reading twice: with the threshold at that level the line
// appears once, and with the threshold one lower it is gone.
TEST_F(HttpSvcConfigTest, LinesAreWrittenAtTheirLevels)
{
   struct Case {
      Keys keys;
      std::string line;
      int32_t level;
   };
   // Cases with empty keys cover lines that are written even when nothing is configured.
   const std::vector<Case> cases = {
      {{{"readTimeoutMs", "1"}}, "Setting readTimeoutMs to 1 ms", Lattix::Service::LOG_INFO},
      {{{"buffersize", "4000"}}, "Setting buffer size to 4000", Lattix::Service::LOG_INFO},
      {{{"delayAcceptHttpConnSec", "3"}},
       "In case of an error, the next AcceptHttpConn will be delayed by 3us",
       Lattix::Service::LOG_INFO},
      {{}, "Max buffered response size is 104857600 bytes", Lattix::Service::LOG_INFO},
      {{}, "lattix/http2/maxFrameSize set to 8096", Lattix::Service::LOG_INFO},
      {{{"http2/enabled", "false"}}, "Http2 is disabled through configuration",
       Lattix::Service::LOG_INFO},
      {{{"EnableXFrameOptionsHeader", "true"}, {"XFrameOptionsHeader", "ALLOW"}},
       "Invalid value provided for X-Frame-Options response header: ALLOW. Set to default value.",
       Lattix::Service::LOG_ERROR},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      for (int32_t level : {c.level, c.level - 1}) {
         LogLines lines;
         lines.logger->level = level;
         Ref<Config> config = MakeConfig(c.keys);
         HttpSvcSettings settings;
         Lattix::Http::ReadHttpSvcSettings(RootOf(config.Get()).Get(), lines.logger.Get(),
                                           GetDefaultSecurityHeaders(), settings);
         EXPECT_EQ(level == c.level ? 1 : 0, lines.Count(c.line)) << level << ": " << lines.Text();
      }
   }
}

// Two defaults follow another value: maxPooledStreams takes maxConcurrentStreams, and
// streamFlushWatermark takes streamMaxWriteBuffer. Setting 50 concurrent streams therefore gives
// 50 pooled ones, unless maxPooledStreams is given too, as with 7 in the second case.
TEST_F(HttpSvcConfigTest, Http2ValuesAndTheirDerivedDefaults)
{
   struct Case {
      Keys keys;
      int32_t maxConcurrentStreams;
      int32_t maxPooledStreams;
      int32_t streamMaxWriteBuffer;
      int32_t streamFlushWatermark;
      int64_t idleTimeoutUs;
      int64_t busyReadTimeoutUs;
      int64_t startStreamId;
      // Only the lines that matter to the case; the total of seven is checked separately.
      std::vector<std::string> lines;
   };
   // idleTimeoutMs of 10 becomes 10000 us and -2 becomes -2000, while startStreamId is taken over
   // unchanged.
   const std::vector<Case> cases = {
      {{{"http2/maxConcurrentStreams", "50"}},
       50, 50, 65536, 65536, 900000000, -1000, 0,
       {"lattix/http2/maxConcurrentStreams set to 50", "lattix/http2/maxPooledStreams set to 50"}},
      {{{"http2/maxConcurrentStreams", "50"}, {"http2/maxPooledStreams", "7"}},
       50, 7, 65536, 65536, 900000000, -1000, 0,
       {"lattix/http2/maxPooledStreams set to 7"}},
      {{{"http2/streamMaxWriteBuffer", "1000"}},
       1000, 1000, 1000, 1000, 900000000, -1000, 0,
       {"lattix/http2/streamMaxWriteBuffer set to 1000",
        "lattix/http2/streamFlushWatermark set to 1000"}},
      {{{"http2/idleTimeoutMs", "10"}, {"http2/busyReadTimeoutMs", "5"},
        {"http2/startStreamId", "3"}},
       1000, 1000, 65536, 65536, 10000, 5000, 3, {}},
      {{{"http2/idleTimeoutMs", "-2"}}, 1000, 1000, 65536, 65536, -2000, -1000, 0, {}},
      {{{"http2/enabled", "true"}}, 1000, 1000, 65536, 65536, 900000000, -1000, 0, {}},
   };
   for (const Case& c : cases) {
      // Uses the first key as the label, so every case needs at least one key.
      SCOPED_TRACE(c.keys.front().first + "=" + c.keys.front().second);
      LogLines lines;
      Ref<Config> config = MakeConfig(c.keys);
      HttpSvcSettings settings;
      Lattix::Http::ReadHttpSvcSettings(RootOf(config.Get()).Get(), lines.logger.Get(),
                                        GetDefaultSecurityHeaders(), settings);
      ASSERT_TRUE(settings.http2Config);
      EXPECT_EQ(c.maxConcurrentStreams, settings.http2Config->maxConcurrentStreams);
      EXPECT_EQ(c.maxPooledStreams, settings.http2Config->maxPooledStreams);
      EXPECT_EQ(c.streamMaxWriteBuffer, settings.http2Config->streamMaxWriteBuffer);
      EXPECT_EQ(c.streamFlushWatermark, settings.http2Config->streamFlushWatermark);
      EXPECT_EQ(c.idleTimeoutUs, settings.http2Config->idleTimeoutUs);
      EXPECT_EQ(c.busyReadTimeoutUs, settings.http2Config->busyReadTimeoutUs);
      EXPECT_EQ(c.startStreamId, settings.http2Config->startStreamId);
      // Seven lines whether or not the keys are there; the timeouts and the
      // first stream id are never logged.
      EXPECT_EQ(7, lines.Count("lattix/http2/")) << lines.Text();
      EXPECT_EQ(0, lines.Count("idleTimeoutMs")) << lines.Text();
      EXPECT_EQ(0, lines.Count("startStreamId")) << lines.Text();
      for (const std::string& line : c.lines) {
         EXPECT_EQ(1, lines.Count(line)) << lines.Text();
      }
   }
}

// Switching HTTP/2 off leaves http2Config null and drops its log lines, but the rest of the
// settings are still filled.
TEST_F(HttpSvcConfigTest, Http2OffReadsNoneOfItsKeys)
{
   // A malformed key below "http2" would throw if it were read.
   HttpSvcSettings settings = Read({{"http2/enabled", "false"}, {"http2/maxFrameSize", "big"}},
                                   GetEnabledSecurityHeaders());
   EXPECT_FALSE(settings.http2Config);
   ASSERT_TRUE(settings.config);
   // The enabled table is passed so that there is something to see here: all five headers are
   // still built without HTTP/2.
   EXPECT_EQ(5u, settings.config->securityHeaders.size());
   EXPECT_EQ(1, log.Count("Http2 is disabled through configuration")) << log.Text();
   EXPECT_EQ(0, log.Count("lattix/http2/")) << log.Text();
}

// A value that cannot be parsed ends the reading with an exception; it is not replaced by the
// default.
TEST_F(HttpSvcConfigTest, MalformedValuesFailTheReading)
{
   struct Case {
      std::string key;
      std::string value;
      std::string message;
   };
   // 3000000000 is above the 32-bit maximum of 2147483647 and is refused, not wrapped.
   // maxPooledStreams refuses -1 with the same message, although the timeouts accept negative
   // numbers. "1 2" shows that trailing text after a number is refused.
   const std::vector<Case> cases = {
      {"readTimeoutMs", "abc", "Config Value not an integer"},
      {"readTimeoutMs", "3000000000", "Config Value not an integer"},
      {"buffersize", "16k", "Config Value not an integer"},
      {"maxBufferedResponseBytes", "1.5", "Config Value not an integer"},
      {"EnableXFrameOptionsHeader", "yes", "Config Value not a boolean"},
      {"http2/enabled", "maybe", "Config Value not a boolean"},
      {"http2/maxFrameSize", "x", "Config Value not an integer"},
      {"http2/maxPooledStreams", "-1", "Config Value not an integer"},
      {"http2/startStreamId", "1 2", "Config Value not an integer"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key + "=" + c.value);
      try {
         Read({{c.key, c.value}});
         // Reached only when Read() returns normally, which would otherwise let the case pass
         // unnoticed.
         ADD_FAILURE() << "no exception";
      } catch (const Lattix::NumberFormatException& error) {
         EXPECT_EQ(c.message, error.what());
      }
   }
}

// The limit is exclusive: 2088 is refused and 2089 is the smallest accepted size. Zero and
// negative sizes parse as integers but fail the same range check.
TEST_F(HttpSvcConfigTest, BufferSizeAboveTheReserveOnly)
{
   struct Case {
      std::string value;
      bool accepted;
   };
   const std::vector<Case> cases = {
      {"2088", false}, {"0", false}, {"-1", false}, {"2089", true}, {"32768", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE("buffersize=" + c.value);
      // Each case starts from a known size, since an accepted case leaves its own value behind and
      // a refused one must be seen to change nothing.
      Lattix::Http::SetResponseBufferSize(16344);
      LogLines lines;
      Ref<Config> config = MakeConfig({{"buffersize", c.value}});
      HttpSvcSettings settings;
      try {
         Lattix::Http::ReadHttpSvcSettings(RootOf(config.Get()).Get(), lines.logger.Get(),
                                           GetDefaultSecurityHeaders(), settings);
         // Fails when a size that should be refused gets through without an exception; the check
         // in the handler covers the opposite mistake.
         EXPECT_TRUE(c.accepted);
         EXPECT_EQ(std::stoll(c.value), Lattix::Http::GetResponseBufferSize());
         EXPECT_EQ(1, lines.Count("Setting buffer size to " + c.value)) << lines.Text();
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_FALSE(c.accepted);
         // The message must name the key, so that whoever reads it can find the bad setting.
         EXPECT_NE(std::string::npos, std::string(error.what()).find("buffersize")) << error.what();
         EXPECT_EQ(16344, Lattix::Http::GetResponseBufferSize());
         // The refusal comes before the settings receive their configuration object.
         EXPECT_FALSE(settings.config);
      }
   }
}

// The buffer size here is valid and the fault lies in a later HTTP/2 key. The process-wide size
// may therefore change only after everything has been parsed; storing it as soon as it was read
// would leave 4000 behind.
TEST_F(HttpSvcConfigTest, AFailedReadingLeavesTheBufferSize)
{
   Lattix::Http::SetResponseBufferSize(16344);
   EXPECT_THROW(Read({{"buffersize", "4000"}, {"http2/outputBufferSize", "many"}}),
                Lattix::NumberFormatException);
   EXPECT_EQ(16344, Lattix::Http::GetResponseBufferSize());
}

TEST_F(HttpSvcConfigTest, ReadsTheApplicationConfigurationWhenGivenNoView)
{
   class ConfiguredServices : public OvoTest::FakeSessionServices {
   public:
      // Hands out the root view of this double's own configuration, where readTimeoutMs is 7.
      void GetConfigRootView(Ref<Config::View>& out) override { config->GetRootView(out); }
      Ref<Config> config = MakeConfig({{"readTimeoutMs", "7"}});
   };
   // The doubles uninstall themselves; the services found here come back after.
   struct Restore {
      // Declared outside the two blocks below, so it records the services before either double
      // exists and restores them after both are destroyed.
      Lattix::SessionServices* previous = Lattix::GetSessionServices();
      ~Restore() { Lattix::SetSessionServices(previous); }
   } restore;
   {
      // The block ends this double's life before the next one is created, so the second reading
      // cannot see the first configuration.
      ConfiguredServices services;
      HttpSvcSettings settings;
      Lattix::Http::ReadHttpSvcSettings(nullptr, log.logger.Get(), GetDefaultSecurityHeaders(),
                                        settings);
      // 7 ms in microseconds, which proves that the value came from the services and not from the
      // default of 45000000.
      EXPECT_EQ(7000, settings.readTimeoutUs);
      EXPECT_EQ(7000, settings.config->readTimeoutUs);
   }
   {
      // No configuration at all: the defaults.
      OvoTest::FakeSessionServices services;
      HttpSvcSettings settings;
      Lattix::Http::ReadHttpSvcSettings(nullptr, log.logger.Get(), GetDefaultSecurityHeaders(),
                                        settings);
      EXPECT_EQ(45000000, settings.readTimeoutUs);
      EXPECT_TRUE(settings.http2Config);
   }
}

// Both tables must list the same headers in the same order, with the same configuration names and
// defaults; only the enabled flag differs.
TEST(HttpSvcConfigSecurityHeaders, TheTwoTablesDifferOnlyInEnabled)
{
   std::vector<SecurityHeaderSpec> off = GetDefaultSecurityHeaders();
   std::vector<SecurityHeaderSpec> on = GetEnabledSecurityHeaders();
   // The columns are header name, configuration name and default value. The configuration name
   // forms two keys: "XFrameOptions" gives "EnableXFrameOptionsHeader" and "XFrameOptionsHeader".
   const std::vector<std::vector<std::string>> rows = {
      {"X-Frame-Options", "XFrameOptions", "DENY"},
      {"X-Content-Type-Options", "XContentTypeOptions", "nosniff"},
      {"Content-Security-Policy", "ContentSecurityPolicy", "upgrade-insecure-requests"},
      {"Strict-Transport-Security", "StrictTransportSecurity", "max-age=31536000"},
      {"X-XSS-Protection", "XXSSProtection", "1"},
   };
   ASSERT_EQ(rows.size(), off.size());
   ASSERT_EQ(rows.size(), on.size());
   for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i][0]);
      for (const SecurityHeaderSpec* row : {&off[i], &on[i]}) {
         EXPECT_EQ(rows[i][0], row->headerName);
         EXPECT_EQ(rows[i][1], row->configName);
         EXPECT_EQ(rows[i][2], row->defaultValue);
         // The default has to pass its own validator, because it is what replaces a refused value.
         EXPECT_TRUE(row->validator(row->defaultValue));
      }
      EXPECT_FALSE(off[i].enabled);
      EXPECT_TRUE(on[i].enabled);
   }
}

// The validators respect letter case and surrounding spaces, and some check only a prefix:
// "ALLOW-FROM " passes with nothing after the space but fails without the space, and "max-age"
// passes without a number. Content-Security-Policy accepts even an empty value.
TEST(HttpSvcConfigSecurityHeaders, ValidatorsCompareExactly)
{
   struct Case {
      // Index into the table, from 0 for X-Frame-Options to 4 for X-XSS-Protection, so reordering
      // the table changes what the cases test.
      size_t row;
      std::string value;
      bool accepted;
   };
   const std::vector<Case> cases = {
      {0, "SAMEORIGIN", true},
      {0, "ALLOW-FROM https://example.test/", true},
      {0, "ALLOW-FROM ", true},
      {0, "ALLOW-FROM", false},
      {0, "deny", false},
      {0, "DENY ", false},
      {0, "", false},
      {1, "nosniff", true},
      {1, "NOSNIFF", false},
      {1, "", false},
      {2, "", true},
      {2, "default-src 'self'", true},
      {3, "max-age", true},
      {3, "max-age=5; includeSubDomains", true},
      {3, "Max-age=5", false},
      {3, " max-age=5", false},
      {4, "0", true},
      {4, "1; mode=block", true},
      {4, "1; report=https://example.test/r", true},
      {4, "1; report", false},
      {4, "1;mode=block", false},
      {4, "2", false},
   };
   std::vector<SecurityHeaderSpec> table = GetEnabledSecurityHeaders();
   for (const Case& c : cases) {
      SCOPED_TRACE(table[c.row].headerName + ": '" + c.value + "'");
      EXPECT_EQ(c.accepted, table[c.row].validator(c.value));
   }
}

// A header is sent when its Enable key says so or, without that key, when the table enables it.
// The value key counts only beside an Enable key that is true; alone it is ignored, even with the
// enabled table.
TEST_F(HttpSvcConfigTest, SecurityHeadersFromTableAndKeys)
{
   struct Case {
      std::string name;
      bool enabledTable;
      Keys keys;
      SecurityHeaderList expected;
      std::string errorLine;
   };
   // In table order, which the resulting list must keep whatever the order of the keys.
   const SecurityHeaderList allDefaults = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "upgrade-insecure-requests"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"X-XSS-Protection", "1"},
   };
   // An empty Enable key counts as absent, so the table decides. An empty value key does not: it
   // goes to the validator, which accepts it for Content-Security-Policy and refuses it for
   // X-Content-Type-Options, where the default is used and the log line shows nothing before the
   // full stop. "TRUE" shows that booleans may be in upper case.
   const std::vector<Case> cases = {
      {"off table, no key", false, {}, {}, ""},
      {"off table, value key alone", false, {{"XFrameOptionsHeader", "SAMEORIGIN"}}, {}, ""},
      {"off table, enabled with value", false,
       {{"XFrameOptionsHeader", "SAMEORIGIN"}, {"EnableXFrameOptionsHeader", "true"}},
       {{"X-Frame-Options", "SAMEORIGIN"}}, ""},
      {"off table, enabled without value", false, {{"EnableXXSSProtectionHeader", "TRUE"}},
       {{"X-XSS-Protection", "1"}}, ""},
      {"off table, enabled key empty", false,
       {{"EnableXFrameOptionsHeader", ""}, {"XFrameOptionsHeader", "SAMEORIGIN"}}, {}, ""},
      {"on table, no key", true, {}, allDefaults, ""},
      {"on table, value key alone", true, {{"XFrameOptionsHeader", "SAMEORIGIN"}}, allDefaults,
       ""},
      {"on table, one switched off", true, {{"EnableXContentTypeOptionsHeader", "false"}},
       {allDefaults[0], allDefaults[2], allDefaults[3], allDefaults[4]}, ""},
      {"rejected value", false,
       {{"EnableStrictTransportSecurityHeader", "true"},
        {"StrictTransportSecurityHeader", "min-age=5"}},
       {{"Strict-Transport-Security", "max-age=31536000"}},
       "Invalid value provided for Strict-Transport-Security response header: min-age=5. Set to "
       "default value."},
      {"accepted value", false,
       {{"EnableStrictTransportSecurityHeader", "true"},
        {"StrictTransportSecurityHeader", "max-age=60; includeSubDomains"}},
       {{"Strict-Transport-Security", "max-age=60; includeSubDomains"}}, ""},
      {"empty value accepted", false,
       {{"EnableContentSecurityPolicyHeader", "true"}, {"ContentSecurityPolicyHeader", ""}},
       {{"Content-Security-Policy", ""}}, ""},
      {"empty value rejected", false,
       {{"EnableXContentTypeOptionsHeader", "true"}, {"XContentTypeOptionsHeader", ""}},
       {{"X-Content-Type-Options", "nosniff"}},
       "Invalid value provided for X-Content-Type-Options response header: . Set to default "
       "value."},
      {"table order kept", true,
       {{"EnableXXSSProtectionHeader", "true"}, {"XXSSProtectionHeader", "1; mode=block"},
        {"EnableXFrameOptionsHeader", "true"}, {"XFrameOptionsHeader", "SAMEORIGIN"}},
       {{"X-Frame-Options", "SAMEORIGIN"}, allDefaults[1], allDefaults[2], allDefaults[3],
        {"X-XSS-Protection", "1; mode=block"}}, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogLines lines;
      Ref<Config> config = MakeConfig(c.keys);
      HttpSvcSettings settings;
      Lattix::Http::ReadHttpSvcSettings(
         RootOf(config.Get()).Get(), lines.logger.Get(),
         c.enabledTable ? GetEnabledSecurityHeaders() : GetDefaultSecurityHeaders(), settings);
      EXPECT_EQ(c.expected, settings.config->securityHeaders);
      ASSERT_TRUE(settings.http2Config);
      // HTTP/1.1 and HTTP/2 responses must get the same list.
      EXPECT_EQ(c.expected, settings.http2Config->securityHeaders);
      if (c.errorLine.empty()) {
         // This also covers value keys that are ignored: they must not cause a complaint either.
         EXPECT_EQ(0, lines.Count("Invalid value provided")) << lines.Text();
      } else {
         EXPECT_EQ(1, lines.Count(c.errorLine)) << lines.Text();
      }
   }
}

// Through a running service: what the configuration says reaches the wire.
class HttpSvcConfigServiceTest : public HttpTest::HttpServiceSuite {};

TEST_F(HttpSvcConfigServiceTest, ConfiguredSecurityHeadersReachEveryResponse)
{
   struct Case {
      const char* name;
      bool enabledTable;
      Keys keys;
      SecurityHeaderList expected;
   };
   // In the last case Content-Security-Policy is switched off and disappears, while "one year"
   // fails the max-age check and falls back to the default value.
   const std::vector<Case> cases = {
      {"off table, no key", false, {}, {}},
      {"off table, value key alone", false, {{"XFrameOptionsHeader", "SAMEORIGIN"}}, {}},
      {"off table, switched on", false,
       {{"EnableXFrameOptionsHeader", "true"}, {"XFrameOptionsHeader", "SAMEORIGIN"}},
       {{"X-Frame-Options", "SAMEORIGIN"}}},
      {"on table, one off, one rejected", true,
       {{"EnableContentSecurityPolicyHeader", "false"},
        {"EnableStrictTransportSecurityHeader", "true"},
        {"StrictTransportSecurityHeader", "one year"}},
       {{"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Strict-Transport-Security", "max-age=31536000"},
        {"X-XSS-Protection", "1"}}},
   };
   // An answer carries other fields as well, so only these five are picked out for the comparison.
   const std::vector<std::string> names = {"X-Frame-Options", "X-Content-Type-Options",
                                           "Content-Security-Policy", "Strict-Transport-Security",
                                           "X-XSS-Protection"};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Made anew for each case, and filled before StartService so that the starting service finds
      // the keys.
      HttpTest::ScopedConfig config;
      for (const auto& key : c.keys) {
         config.Set("lattix/http/" + key.first, key.second);
      }
      StartService(HttpTest::Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}},
                   &Lattix::Http::CreateHttpSvc,
                   c.enabledTable ? GetEnabledSecurityHeaders() : GetDefaultSecurityHeaders());
      // Two requests, each on its own connection, show that the headers are not used up by the
      // first response.
      for (int request = 0; request < 2; ++request) {
         HttpTest::RawClient client;
         ASSERT_TRUE(Connect(client));
         client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
         HttpTest::Answer answer = client.ReadAnswer(false);
         ASSERT_TRUE(answer.complete) << answer.raw;
         EXPECT_EQ(200, answer.status) << answer.raw;
         SecurityHeaderList sent;
         for (const auto& field : answer.fields) {
            for (const std::string& name : names) {
               // The search ignores letter case, but the field is stored as it was sent, so the
               // comparison below still requires the exact spelling.
               if (Lattix::CompareNoCase(field.first, name) == 0) {
                  sent.push_back(field);
               }
            }
         }
         // The header block orders its fields by name.
         SecurityHeaderList expected = c.expected;
         // The expected list is in table order, so a copy is sorted to match:
         // X-Content-Type-Options then comes before X-Frame-Options.
         std::sort(expected.begin(), expected.end());
         // Whole lists are compared, so a header sent twice or one that should be off fails too.
         EXPECT_EQ(expected, sent) << answer.raw;
      }
   }
}

} // namespace

#include "lattix/http/ConnectionDeadlines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/posix/Time.h"
#include "tests/lattix/http/ClosingStream.h"

// The deadlines of a connection's requests at given moments: a head is due
// whole by its time from its first bytes, a body keeps the least rate over
// the time its reads wait on the client, and progress never moves a deadline
// further than the bytes it brought.

namespace {

using Lattix::Ref;
using Lattix::Http::ConnectionDeadlines;
using HttpTest::ClosingStream;
using Lattix::Http::MinBodyRate;

constexpr int64_t MS = 1000;

TEST(ConnectionDeadlines, RequestsAreClosedAtTheirDeadlineAndNoSooner)
{
   MinBodyRate rate;
   rate.bytesPerSecond = 1000;
   rate.graceUs = 300 * MS;
   // Far ahead of the monotonic clock, which the service's own timer reads:
   // it finds nothing of these due.
   const int64_t base = Lattix::System::GetMonotonicTimeMicros() + 1000000000LL * 1000;
   using Step = std::function<void(ConnectionDeadlines::Watch&)>;
   struct Case {
      const char* name;
      std::vector<Step> steps;  // the connection's, at the moments they name
      int64_t checkedAtMs;
      bool closed;
   };
   auto head = [base](int64_t ms) {
      return Step([=](ConnectionDeadlines::Watch& w) { w.HeadStarted(base + ms * MS); });
   };
   auto body = [](uint64_t bytes) { return Step([=](ConnectionDeadlines::Watch& w) { w.BodyStarted(bytes); }); };
   auto waits = [base](int64_t ms) {
      return Step([=](ConnectionDeadlines::Watch& w) { w.BodyWaitStarted(base + ms * MS); });
   };
   auto came = [base](int64_t ms, uint64_t bytes) {
      return Step([=](ConnectionDeadlines::Watch& w) { w.BodyWaitEnded(base + ms * MS, bytes); });
   };
   auto settle = Step([](ConnectionDeadlines::Watch& w) { w.Settle(); });
   const Case cases[] = {
      {"head just within its time", {head(0)}, 499, false},
      {"head at its time", {head(0)}, 500, true},
      {"a later head has its own time", {head(0), settle, head(400)}, 899, false},
      {"head whole in time", {head(0), settle}, 10000, false},
      {"body waited on for the grace", {head(0), settle, body(0), waits(10)}, 309, false},
      {"body waited on past the grace", {head(0), settle, body(0), waits(10)}, 310, true},
      // Progress just in time brings its bytes' allowance, nothing more.
      {"a byte just in time, then waiting on", {body(0), waits(0), came(299, 1), waits(299)}, 301, true},
      {"bytes at the rate", {body(0), waits(0), came(600, 600), waits(600)}, 899, false},
      // The handler's own time does not count: only the reads' waits do.
      {"a handler that has not read yet", {body(0)}, 60000, false},
      {"waits apart add up", {body(0), waits(0), came(200, 0), waits(10000)}, 10100, true},
      {"bytes with the head", {body(2000), waits(0)}, 2299, false},
      {"bytes with the head, waited on past them", {body(2000), waits(0)}, 2300, true},
      {"a body whole in time", {body(0), waits(0), came(100, 10), settle}, 60000, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto deadlines = std::make_shared<ConnectionDeadlines>(500 * MS, rate);
      Ref<ClosingStream> stream(new ClosingStream);
      std::shared_ptr<ConnectionDeadlines::Watch> watch =
         deadlines->Register(Ref<Lattix::System::Stream>(stream.Get()), nullptr, nullptr);
      for (const Step& step : c.steps) {
         step(*watch);
      }
      deadlines->Check(base + c.checkedAtMs * MS);
      EXPECT_EQ(c.closed ? 1 : 0, stream->closes.load());
      if (c.closed) {
         // Closed once: a later check leaves it so.
         deadlines->Check(base + c.checkedAtMs * MS + 60000 * MS);
         EXPECT_EQ(1, stream->closes.load());
      }
      deadlines->Unregister(watch);
   }
}

} // namespace

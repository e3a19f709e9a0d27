/*
 * Exercises a cookie store from the outside: cookies are built directly or parsed from Set-Cookie
 * text, added, and then read back as a list, by name, or as one joined header string. Stored order
 * is not fixed, so contents are compared as sorted strings and joined headers are accepted in
 * either order. Reference counts and pointer comparisons check who owns a cookie or store and
 * whether the same object is handed out. The last tests turn to locking: the rank the store's lock
 * takes among other locks, shared reads against exclusive adds, and a run with several reader and
 * writer threads.
 */
#include "lattix/http/CookieStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/main/Ref.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/RankedMutex.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Cookie;
using Lattix::Http::CookieList;
using Lattix::Http::CookieStore;
using Lattix::Http::CookieStoreImpl;
using Lattix::Http::CookieStoreReadOnlyProxy;
using Lattix::Http::CreateCookie;
using Lattix::Http::CreateCookieStore;
using Lattix::Http::ParseSetCookieHeader;

// Callers often pass the result's raw pointer straight to AddCookie. The temporary Ref dies at the
// end of that statement, so the cookie lives on only through the reference the store takes.
Ref<Cookie> MakeCookie(const std::string& name, const std::string& value)
{
   Ref<Cookie> cookie;
   CreateCookie(name, value, cookie);
   return cookie;
}

Ref<CookieStore> EmptyStore()
{
   Ref<CookieStore> store;
   CreateCookieStore("", store);
   return store;
}

// "name=value" of every stored cookie, sorted, since the store keeps no order.
std::vector<std::string> Contents(CookieStore* store)
{
   CookieList cookies;
   store->GetCookies(cookies);
   std::vector<std::string> result;
   for (const auto& cookie : cookies) {
      result.push_back(cookie->GetName() + "=" + cookie->GetValue());
   }
   std::sort(result.begin(), result.end());
   return result;
}

// Adds the cookies of a Set-Cookie value, as a client response does.
void AddSetCookie(CookieStore* store, const std::string& value)
{
   // The parser calls back once per cookie it finds, and each call is a separate AddCookie, so a
   // later cookie of the same name replaces an earlier one.
   ParseSetCookieHeader(value.data(), static_cast<int32_t>(value.size()),
                        [store](Cookie* cookie) { store->AddCookie(cookie); });
}

TEST(CookieStoreTest, AddReplacesByExactName)
{
   struct Case {
      std::vector<std::pair<std::string, std::string>> adds;
      std::vector<std::string> expected;
   };
   // Expected lists must be in the byte order that Contents sorts into, where capitals come first:
   // "Sid=c" stands before "sid=b". That case also shows that names differing in case are separate
   // cookies.
   const Case cases[] = {
      {{}, {}},
      {{{"sid", "a"}}, {"sid=a"}},
      {{{"sid", "a"}, {"sid", "b"}}, {"sid=b"}},
      {{{"sid", "a"}, {"sid", "b"}, {"Sid", "c"}}, {"Sid=c", "sid=b"}},
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", ""}}, {"a=3", "b=2", "c="}},
   };
   for (const auto& c : cases) {
      Ref<CookieStore> store = EmptyStore();
      for (const auto& add : c.adds) {
         store->AddCookie(MakeCookie(add.first, add.second).Get());
      }
      EXPECT_EQ(c.expected, Contents(store.Get())) << "after " << c.adds.size() << " adds";
   }
}

TEST(CookieStoreTest, NullCookieChangesNothing)
{
   Ref<CookieStore> store = EmptyStore();
   store->AddCookie(nullptr);
   EXPECT_TRUE(Contents(store.Get()).empty());
   EXPECT_EQ("", store->GetCookieHeader());

   store->AddCookie(MakeCookie("sid", "a").Get());
   store->AddCookie(nullptr);
   EXPECT_EQ(std::vector<std::string>{"sid=a"}, Contents(store.Get()));
}

TEST(CookieStoreTest, ReplacedCookieIsReleasedAndHandedOutCookieIsTheStoredOne)
{
   Ref<CookieStore> store = EmptyStore();
   Ref<Cookie> first = MakeCookie("sid", "a");
   store->AddCookie(first.Get());
   // One reference belongs to first and one to the store.
   EXPECT_EQ(2, first->GetRefCount());

   Ref<Cookie> found;
   ASSERT_TRUE(store->GetCookie("sid", found));
   EXPECT_EQ(first.Get(), found.Get());
   // Dropped so that the count below is exact: with found still set, first would have two
   // references even after the store let go.
   found = nullptr;

   store->AddCookie(MakeCookie("sid", "b").Get());
   EXPECT_EQ(1, first->GetRefCount());

   // The store keeps the object, so a change to it shows in the store.
   ASSERT_TRUE(store->GetCookie("sid", found));
   found->SetValue("changed");
   EXPECT_EQ(std::vector<std::string>{"sid=changed"}, Contents(store.Get()));
}

TEST(CookieStoreTest, GetCookieMatchesCaseSensitivelyAndLeavesReferenceOnMiss)
{
   Ref<CookieStore> store = EmptyStore();
   store->AddCookie(MakeCookie("sid", "a").Get());

   Ref<Cookie> kept = MakeCookie("kept", "x");
   // Near misses: other case, a trailing space, an empty name and a prefix of the stored name.
   for (const char* name : {"SID", "Sid", "sid ", "", "si"}) {
      // Starts out non-null, so a miss that cleared or overwrote the reference would show.
      Ref<Cookie> out = kept;
      EXPECT_FALSE(store->GetCookie(name, out)) << name;
      EXPECT_EQ(kept.Get(), out.Get()) << name;
   }
   Ref<Cookie> out = kept;
   ASSERT_TRUE(store->GetCookie("sid", out));
   EXPECT_EQ("a", out->GetValue());
}

TEST(CookieStoreTest, GetCookiesAppendsAfterWhatTheListHeld)
{
   Ref<CookieStore> store = EmptyStore();
   store->AddCookie(MakeCookie("a", "1").Get());
   store->AddCookie(MakeCookie("b", "2").Get());

   Ref<Cookie> x = MakeCookie("x", "9");
   Ref<Cookie> y = MakeCookie("y", "8");
   CookieList cookies{x, y};
   store->GetCookies(cookies);
   ASSERT_EQ(4u, cookies.size());
   EXPECT_EQ(x.Get(), cookies[0].Get());
   EXPECT_EQ(y.Get(), cookies[1].Get());
   // The first two positions are fixed by the caller's list, but the appended pair may come in
   // either order, so only their names are compared, after sorting.
   std::vector<std::string> appended{cookies[2]->GetName(), cookies[3]->GetName()};
   std::sort(appended.begin(), appended.end());
   EXPECT_EQ((std::vector<std::string>{"a", "b"}), appended);

   // An empty store appends nothing.
   CookieList untouched{x};
   EmptyStore()->GetCookies(untouched);
   ASSERT_EQ(1u, untouched.size());
   EXPECT_EQ(x.Get(), untouched[0].Get());
}

TEST(CookieStoreTest, CookieHeaderJoinsCookieTexts)
{
   Ref<CookieStore> store = EmptyStore();
   EXPECT_EQ("", store->GetCookieHeader());

   AddSetCookie(store.Get(), "sid=abc; Path=/x");
   // Path is folded into its cookie as $Path instead of becoming a cookie of its own. A cookie
   // parsed without a Path, such as lang below, gets $Path=/.
   EXPECT_EQ("sid=\"abc\"; $Path=/x", store->GetCookieHeader());

   AddSetCookie(store.Get(), "lang=en");
   const std::string a = "sid=\"abc\"; $Path=/x";
   const std::string b = "lang=\"en\"; $Path=/";
   std::string header = store->GetCookieHeader();
   EXPECT_TRUE(header == a + "; " + b || header == b + "; " + a) << header;

   // A replaced cookie no longer appears.
   AddSetCookie(store.Get(), "sid=def");
   header = store->GetCookieHeader();
   EXPECT_EQ(std::string::npos, header.find("abc")) << header;
   EXPECT_NE(std::string::npos, header.find("sid=\"def\"")) << header;
}

TEST(CookieStoreTest, SetCookieAttributesBecomeCookiesOfTheirOwn)
{
   Ref<CookieStore> store = EmptyStore();
   AddSetCookie(store.Get(), "sid=abc; Max-Age=0");
   // Unlike Path, Max-Age is stored under its own name, so one Set-Cookie value leaves two entries
   // here.
   EXPECT_EQ((std::vector<std::string>{"Max-Age=0", "sid=abc"}), Contents(store.Get()));

   // Nothing expires: both stay in every later header.
   for (int request = 0; request < 3; ++request) {
      std::string header = store->GetCookieHeader();
      EXPECT_NE(std::string::npos, header.find("sid=\"abc\"")) << header;
      EXPECT_NE(std::string::npos, header.find("Max-Age=\"0\"")) << header;
   }
}

TEST(CookieStoreTest, CreateFromText)
{
   struct Case {
      std::string text;
      std::vector<std::string> expected;
   };
   const Case cases[] = {
      {"", {}},
      {"a=1", {"a=1"}},
      {"a=1; b=2", {"a=1", "b=2"}},
      {"a=1; a=2", {"a=1"}}, // split last first, so the first one is added last
   };
   for (const auto& c : cases) {
      Ref<CookieStore> store;
      CreateCookieStore(c.text, store);
      ASSERT_FALSE(store.IsNull()) << c.text;
      // The concrete type matters to the locking test, which casts a store from this same factory
      // to reach its lock methods.
      EXPECT_NE(nullptr, dynamic_cast<CookieStoreImpl*>(store.Get())) << c.text;
      EXPECT_EQ(c.expected, Contents(store.Get())) << c.text;
   }
}

TEST(CookieStoreTest, CreateReleasesWhatTheReferenceHeld)
{
   Ref<CookieStore> old = EmptyStore();
   Ref<CookieStore> target = old;
   EXPECT_EQ(2, old->GetRefCount());
   // The reference passed in is overwritten: old falls from two references to one, and the new
   // store is owned by target alone.
   CreateCookieStore("a=1", target);
   EXPECT_NE(old.Get(), target.Get());
   EXPECT_EQ(1, old->GetRefCount());
   EXPECT_EQ(1, target->GetRefCount());
}

TEST(CookieStoreTest, ReadOnlyProxyForwardsReadsAndIgnoresAdds)
{
   Ref<CookieStore> held = EmptyStore();
   AddSetCookie(held.Get(), "sid=abc; Path=/x");
   Ref<CookieStore> proxy(new CookieStoreReadOnlyProxy(held.Get()));

   // Three adds that must all be dropped: a new name, a name that exists already, and null.
   proxy->AddCookie(MakeCookie("new", "1").Get());
   proxy->AddCookie(MakeCookie("sid", "replaced").Get());
   proxy->AddCookie(nullptr);
   EXPECT_EQ(std::vector<std::string>{"sid=abc"}, Contents(held.Get()));
   EXPECT_EQ(held->GetCookieHeader(), proxy->GetCookieHeader());

   // Later changes to the held store show through the proxy.
   held->AddCookie(MakeCookie("lang", "en").Get());
   EXPECT_EQ(held->GetCookieHeader(), proxy->GetCookieHeader());
   EXPECT_EQ(Contents(held.Get()), Contents(proxy.Get()));

   Ref<Cookie> viaHeld;
   Ref<Cookie> viaProxy;
   ASSERT_TRUE(held->GetCookie("lang", viaHeld));
   ASSERT_TRUE(proxy->GetCookie("lang", viaProxy));
   EXPECT_EQ(viaHeld.Get(), viaProxy.Get());
   // A miss through the proxy also leaves the caller's reference as it was, so viaProxy still
   // points to the lang cookie.
   EXPECT_FALSE(proxy->GetCookie("new", viaProxy));
   EXPECT_EQ(viaHeld.Get(), viaProxy.Get());

   // The proxy keeps its store alive.
   Cookie* lang = viaHeld.Get();
   viaHeld = nullptr;
   viaProxy = nullptr;
   // From here the proxy holds the last reference to the store, and the store the last one to the
   // cookie. The raw pointer lang stays valid only because of that chain.
   held = nullptr;
   ASSERT_TRUE(proxy->GetCookie("lang", viaProxy));
   EXPECT_EQ(lang, viaProxy.Get());
}

TEST(CookieStoreTest, LockRankSitsAboveTheExchange)
{
   // Locks must be taken in strictly rising rank. The store's lock has rank 2000000004, so it may
   // be taken while 2000000003 is held, but not while 2000000004 or 2000000005 is.
   Ref<CookieStore> store = EmptyStore();
   // Reads and adds under a lock of the request exchange's rank.
   {
      Lattix::System::RankedMutex exchange(2000000003);
      Lattix::System::LockGuard guard(exchange);
      store->AddCookie(MakeCookie("sid", "a").Get());
      // Cookies made by CreateCookie are written with Path=/, without the $ that parsed cookies
      // carry.
      EXPECT_EQ("sid=\"a\"; Path=/", store->GetCookieHeader());
   }
   // Never under a lock of its own rank or above.
   OVO_EXPECT_PANIC(
      {
         Lattix::System::RankedMutex same(2000000004);
         Lattix::System::LockGuard guard(same);
         store->GetCookieHeader();
      },
      "2000000004 <-- FAILED");
   // The first panic comes from a read and this one from an add, so both ways into the lock are
   // checked. The message names the store's rank, not that of the lock already held.
   OVO_EXPECT_PANIC(
      {
         Lattix::System::RankedMutex above(2000000005);
         Lattix::System::LockGuard guard(above);
         store->AddCookie(MakeCookie("sid", "b").Get());
      },
      "2000000004 <-- FAILED");
}

// Reads go on beside another reader; an add waits for the readers to leave.
TEST(CookieStoreTest, ReadsShareTheLockAndAddsWaitForIt)
{
   Ref<CookieStore> store = EmptyStore();
   store->AddCookie(MakeCookie("sid", "a").Get());
   auto* impl = dynamic_cast<CookieStoreImpl*>(store.Get());
   ASSERT_NE(nullptr, impl);

   impl->LockRead();
   bool held = true;
   std::future<std::string> reads;
   std::future<void> add;
   // Declared last, so the lock goes before the futures wait for their threads.
   struct Release {
      CookieStoreImpl* impl;
      bool& held;
      ~Release()
      {
         // Still true only when a failed ASSERT leaves the test early. A future from std::async
         // blocks in its destructor until its thread ends, so a read lock left held would hang the
         // test on a waiting add.
         if (held) {
            impl->Unlock();
         }
      }
   } release{impl, held};

   reads = std::async(std::launch::async, [&store] {
      Ref<Cookie> found;
      CookieList cookies;
      store->GetCookies(cookies);
      bool known = store->GetCookie("sid", found);
      return std::to_string(cookies.size()) + (known ? " found " : " missing ") + store->GetCookieHeader();
   });
   // The 30 seconds are only an upper limit; the wait returns as soon as the reads finish.
   ASSERT_EQ(std::future_status::ready, reads.wait_for(std::chrono::seconds(30)));
   EXPECT_EQ("1 found sid=\"a\"; Path=/", reads.get());

   add = std::async(std::launch::async, [&store] { store->AddCookie(MakeCookie("sid", "b").Get()); });
   // A timeout is the expected result here. A slow thread start also gives a timeout, so a busy
   // machine cannot make this check fail.
   EXPECT_EQ(std::future_status::timeout, add.wait_for(std::chrono::milliseconds(100)));
   // Cleared before unlocking so that Release does not unlock a second time.
   held = false;
   impl->Unlock();
   ASSERT_EQ(std::future_status::ready, add.wait_for(std::chrono::seconds(30)));
   EXPECT_EQ("sid=\"b\"; Path=/", store->GetCookieHeader());
   EXPECT_TRUE(impl->IsNotLocked());
}

// Number of cookies in a header of cookies made by CreateCookie, -1 when the
// text is not a whole join of `name="value"; Path=/` pieces.
int CountHeaderCookies(const std::string& header)
{
   if (header.empty()) {
      return 0;
   }
   int count = 0;
   size_t at = 0;
   for (;;) {
      size_t quote = header.find("=\"", at);
      // No opening quote, or one right at the start of a piece, which means an empty name.
      if (quote == std::string::npos || quote == at) {
         return -1;
      }
      size_t close = header.find('"', quote + 2);
      // The closing quote and the path text are 9 characters together. For a="1"; Path=/ the
      // opening match is at 1 and the closing quote at 4, so the piece ends at 13.
      if (close == std::string::npos || header.compare(close, 9, "\"; Path=/") != 0) {
         return -1;
      }
      ++count;
      at = close + 9;
      if (at == header.size()) {
         return count;
      }
      if (header.compare(at, 2, "; ") != 0) {
         return -1;
      }
      // A separator must be followed by another piece: after a trailing "; " the next search finds
      // nothing and the result is -1.
      at += 2;
   }
}

// Readers and writers on several threads: each read sees a whole table that
// only grows, and every cookie's last value wins.
TEST(CookieStoreTest, ConcurrentAddsAndReads)
{
   constexpr int kWriters = 4;
   constexpr int kReaders = 4;
   constexpr int kNames = 10;
   constexpr int kRounds = 300;
   Ref<CookieStore> store = EmptyStore();
   std::atomic<bool> bad{false};
   std::atomic<int> writersLeft{kWriters};

   std::vector<std::thread> threads;
   for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop changes it while the thread runs. It also gives
      // each writer its own names, so no two writers compete over a cookie's last value.
      threads.emplace_back([&, w] {
         for (int round = 0; round < kRounds; ++round) {
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(round % kNames);
            store->AddCookie(MakeCookie(name, std::to_string(round)).Get());
         }
         --writersLeft;
      });
   }
   for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
         size_t seen = 0;
         bool last = false;
         while (!last) {
            // Read before the snapshot, so the pass that sees zero writers left still checks the
            // finished table once.
            last = writersLeft.load() == 0;
            CookieList cookies;
            store->GetCookies(cookies);
            // The list and the header are taken in two separate calls, so adds may land between
            // them. As names are never removed, the header may hold more cookies than the list but
            // not fewer.
            int inHeader = CountHeaderCookies(store->GetCookieHeader());
            if (cookies.size() < seen || cookies.size() > kWriters * kNames || inHeader < 0 ||
                static_cast<size_t>(inHeader) < cookies.size() || inHeader > kWriters * kNames) {
               bad = true;
            }
            seen = cookies.size();
         }
      });
   }
   for (auto& thread : threads) {
      // Joined before any check, since the threads use the store, the flag and the counter by
      // reference.
      thread.join();
   }
   EXPECT_FALSE(bad.load());
   EXPECT_EQ(static_cast<size_t>(kWriters * kNames), Contents(store.Get()).size());
   for (int w = 0; w < kWriters; ++w) {
      for (int k = 0; k < kNames; ++k) {
         Ref<Cookie> cookie;
         ASSERT_TRUE(store->GetCookie("w" + std::to_string(w) + "_" + std::to_string(k), cookie));
         // The last ten rounds, 290 to 299, write each name once. Name k is last written in round
         // 290 + k, so w0_3 ends as 293. This needs kRounds to be a multiple of kNames.
         EXPECT_EQ(std::to_string(kRounds - kNames + k), cookie->GetValue());
      }
   }
}

} // namespace

// The work-item benchmarks on a plain Boost.Asio thread pool, the yardstick of the fair pool.
// Built without the project's include paths: Asio's stock reactor.

#include <benchmark/benchmark.h>

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/detail/reactor_fwd.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "PostBench.h"

static_assert(std::is_same<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>::value,
              "the plain benchmarks must run on Asio's stock reactor");

namespace {

// threads threads; the serial subject is a strand, and as Asio has no queues, the
// concurrent lanes are the pool itself.
class PlainTarget {
public:
   explicit PlainTarget(int threads) : pool_(threads), serial_(boost::asio::make_strand(pool_)) {}
   ~PlainTarget() { pool_.join(); }

   template <typename F>
   void Post(OvoBench::Subject subject, size_t, F&& item)
   {
      if (subject == OvoBench::Subject::Serial) {
         boost::asio::post(serial_, std::forward<F>(item));
      } else {
         boost::asio::post(pool_, std::forward<F>(item));
      }
   }

private:
   boost::asio::thread_pool pool_;
   boost::asio::strand<boost::asio::thread_pool::executor_type> serial_;
};

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::StartBenchmarks(argc, argv);
   if (threads == 0) {
      return 1;
   }
   PlainTarget target(threads);
   OvoBench::RegisterPostBenchmarks(target);
   OvoBench::RunBenchmarks("plain asio thread_pool, " + std::to_string(threads) + " threads");
   return 0;
}

#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace Lattix {
namespace System {

// The next layer of a TLS object's stream: a reference to the lower object's
// stream that can refuse synchronous reads, so that the shutdown at Close
// sends its alert and never waits for the peer's. It can also run a step once
// when the engine next starts reading: by then the engine has handed every
// record it wrote before to the lower stream.
template <typename S>
class SslStreamObjectLayer {
public:
   using lowest_layer_type = typename S::lowest_layer_type;
   using executor_type = typename S::executor_type;

   explicit SslStreamObjectLayer(S& stream) : stream_(&stream) {}

   S& Get() { return *stream_; }
   void RefuseReads(bool refuse) { readsRefused_ = refuse; }
   // The previous step, if any, is returned.
   std::function<void()> ExchangeBeforeNextRead(std::function<void()> step)
   {
      std::swap(step, beforeNextRead_);
      return step;
   }

   executor_type get_executor() { return stream_->get_executor(); }
   lowest_layer_type& lowest_layer() { return stream_->lowest_layer(); }
   const lowest_layer_type& lowest_layer() const { return stream_->lowest_layer(); }

   template <typename Buffers>
   std::size_t read_some(const Buffers& buffers, boost::system::error_code& error)
   {
      if (readsRefused_) {
         error = boost::asio::error::eof;
         return 0;
      }
      return stream_->read_some(buffers, error);
   }

   template <typename Buffers>
   std::size_t write_some(const Buffers& buffers, boost::system::error_code& error)
   {
      return stream_->write_some(buffers, error);
   }

   template <typename Buffers, typename Handler>
   decltype(auto) async_read_some(const Buffers& buffers, Handler&& handler)
   {
      if (beforeNextRead_) {
         std::function<void()> step;
         std::swap(step, beforeNextRead_);
         step();
      }
      return stream_->async_read_some(buffers, std::forward<Handler>(handler));
   }

   template <typename Buffers, typename Handler>
   decltype(auto) async_write_some(const Buffers& buffers, Handler&& handler)
   {
      return stream_->async_write_some(buffers, std::forward<Handler>(handler));
   }

private:
   S* stream_;
   bool readsRefused_ = false;
   std::function<void()> beforeNextRead_;
};

} // namespace System
} // namespace Lattix

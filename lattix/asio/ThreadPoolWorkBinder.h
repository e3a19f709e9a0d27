#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

class WorkQueue;

// Turns an asynchronous operation's completion on an IO thread into a work item
// of a queue, so that the user's handler runs on a worker with the context of
// the code that started the operation.
class ThreadPoolWorkBinder : public virtual Object {
public:
   using ErrorHandler = std::function<void(const boost::system::error_code&)>;
   using SizeHandler = std::function<void(const boost::system::error_code&, unsigned long)>;
   using ResolveHandler =
      std::function<void(const boost::system::error_code&, boost::asio::ip::tcp::resolver::iterator)>;

   // Binding with this target binds to the queue's completion queue.
   static const int32_t kCompletionQueue = 1;

   // The calling thread's pool's I/O service; WrongThreadException off a pool thread.
   virtual boost::asio::io_context& GetIoService() = 0;
   virtual ErrorHandler Bind(WorkQueue* queue, const ErrorHandler& handler) = 0;
   virtual ErrorHandler Bind(int32_t target, WorkQueue* queue, const ErrorHandler& handler) = 0;
   virtual SizeHandler Bind(WorkQueue* queue, const SizeHandler& handler) = 0;
   virtual SizeHandler Bind(int32_t target, WorkQueue* queue, const SizeHandler& handler) = 0;
   virtual ResolveHandler Bind(int32_t target, WorkQueue* queue, const ResolveHandler& handler) = 0;

protected:
   virtual ~ThreadPoolWorkBinder() = default;
};

} // namespace System
} // namespace Lattix

#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace OvoTest {

// An I/O context served by one thread, as the pool's IO threads serve theirs.
class ServedIoContext {
public:
   ServedIoContext() : work_(io_.get_executor()), thread_([this]() { io_.run(); }) {}
   ~ServedIoContext()
   {
      work_.reset();
      thread_.join();
   }

   boost::asio::io_context& Get() { return io_; }

private:
   boost::asio::io_context io_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::thread thread_;
};

} // namespace OvoTest

#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Loopback listeners that a client's exchange gets nothing from: one accepts
// every connection and never says a word, the other never accepts (its
// backlog is full, so the kernel drops each SYN and the client's connect
// waits for its retries).
namespace OvoTest {

// A listener on 127.0.0.1 that accepts and stays silent unless told to say
// something; the connections stay open while it lives.
class SilentListener {
public:
   SilentListener()
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 128) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
         port_ = ntohs(address.sin_port);
      }
      accepting_ = std::thread([this]() { Accept(); });
   }
   ~SilentListener()
   {
      stop_.store(true);
      accepting_.join();
      for (int fd : held_) {
         close(fd);
      }
      close(fd_);
   }
   SilentListener(const SilentListener&) = delete;
   SilentListener& operator=(const SilentListener&) = delete;

   int Port() const { return port_; }
   int Accepted()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return static_cast<int>(held_.size());
   }
   // Sends the bytes on every connection accepted so far: a peer that is
   // not quite silent.
   void SendToAll(const std::string& bytes)
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (int fd : held_) {
         send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
   }
   // True once count connections were accepted within the wait.
   bool WaitForAccepted(int count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return accepted_.wait_for(guard, limit, [&]() { return static_cast<int>(held_.size()) >= count; });
   }

private:
   void Accept()
   {
      while (!stop_.load()) {
         pollfd wanted{fd_, POLLIN, 0};
         poll(&wanted, 1, 20);
         int accepted;
         while ((accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            std::lock_guard<std::mutex> guard(lock_);
            held_.push_back(accepted);
            accepted_.notify_all();
         }
      }
   }

   int fd_ = -1;
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::mutex lock_;
   std::condition_variable accepted_;
   std::vector<int> held_;
   std::thread accepting_;
};

// A listener on 127.0.0.1 with a backlog of none, filled by a connection of
// its own that it never accepts: the next client's SYN finds the queue full.
class FullBacklogListener {
public:
   FullBacklogListener()
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 0) != 0 ||
          getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
         return;
      }
      // A backlog of 0 queues one connection: the first filler connects, the
      // second may wait with the client.
      for (int filler = 0; filler < 2; ++filler) {
         int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         fillers_.push_back(fd);
      }
      pollfd first{fillers_[0], POLLOUT, 0};
      if (poll(&first, 1, 10000) == 1) {
         port_ = ntohs(address.sin_port);
      }
   }
   ~FullBacklogListener()
   {
      for (int fd : fillers_) {
         close(fd);
      }
      close(fd_);
   }
   FullBacklogListener(const FullBacklogListener&) = delete;
   FullBacklogListener& operator=(const FullBacklogListener&) = delete;

   // 0 when it could not be made full.
   int Port() const { return port_; }

private:
   int fd_ = -1;
   int port_ = 0;
   std::vector<int> fillers_;
};

} // namespace OvoTest

#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ChildWithControlSocket.h"

// tests/support/python/http_test_server.py as a child process: a real HTTP/1.1
// server on loopback TCP, a UNIX socket or TLS, which reads commands on its
// standard input.

namespace OvoTest {

struct PythonServerCounts {
   int32_t accepted = -1; // connections accepted since the start
   int32_t open = -1;     // connections open now
   int32_t maxOpen = -1;  // most connections open at once
};

class PythonHttpServer {
public:
   enum class Kind { TCP, UNIX, TLS };

   // unixPath for UNIX; certificate and key files (PEM) for TLS.
   explicit PythonHttpServer(Kind kind, const std::string& unixPath = "",
                             const std::string& certificateFile = "", const std::string& keyFile = "")
      : kind_(kind), unixPath_(unixPath), child_(Arguments(kind, unixPath, certificateFile, keyFile))
   {
      std::string announcement;
      if (!child_.ReadLine(announcement, kStartLimit)) {
         error_ = "the server announced nothing: " + child_.Error();
         return;
      }
      if (kind == Kind::UNIX) {
         started_ = announcement == "ready";
      } else if (announcement.compare(0, 5, "port ") == 0) {
         port_ = static_cast<uint16_t>(std::stoi(announcement.substr(5)));
         started_ = port_ != 0;
      }
      if (!started_) {
         error_ = "unexpected announcement [" + announcement + "]";
      }
   }
   PythonHttpServer(const PythonHttpServer&) = delete;
   PythonHttpServer& operator=(const PythonHttpServer&) = delete;

   bool Started() const { return started_; }
   // Why the start failed.
   const std::string& Error() const { return error_; }
   Kind GetKind() const { return kind_; }
   // TCP and TLS.
   uint16_t Port() const { return port_; }
   const std::string& UnixPath() const { return unixPath_; }

   // The server's counters; -1 each when it does not answer.
   PythonServerCounts Counts() { return Parse(Command("count")); }

   // The counters once the server has accepted that many connections (or
   // after 10 s, with fewer).
   PythonServerCounts AwaitAccepted(int32_t accepted)
   {
      return Parse(Command("await " + std::to_string(accepted)));
   }

   // Resets (TCP RST) every connection that waits for its next request, once
   // each is gone; the number of them, -1 when the server does not answer.
   int32_t DropIdleConnections()
   {
      int dropped = -1;
      std::string reply = Command("drop");
      return std::sscanf(reply.c_str(), "dropped %d", &dropped) == 1 ? dropped : -1;
   }

private:
   static constexpr std::chrono::milliseconds kStartLimit{20000};
   static constexpr std::chrono::milliseconds kCommandLimit{15000};

   static PythonServerCounts Parse(const std::string& reply)
   {
      PythonServerCounts counts;
      int accepted = 0;
      int open = 0;
      int maxOpen = 0;
      if (std::sscanf(reply.c_str(), "accepted %d open %d max %d", &accepted, &open, &maxOpen) == 3) {
         counts.accepted = accepted;
         counts.open = open;
         counts.maxOpen = maxOpen;
      }
      return counts;
   }

   static std::vector<std::string> Arguments(Kind kind, const std::string& unixPath,
                                             const std::string& certificateFile, const std::string& keyFile)
   {
      std::vector<std::string> arguments{"/usr/bin/python3", std::string(OVO_SOURCE_DIR) +
                                                                "/tests/support/python/http_test_server.py"};
      if (kind == Kind::UNIX) {
         arguments.insert(arguments.end(), {"--unix", unixPath});
      } else if (kind == Kind::TLS) {
         arguments.insert(arguments.end(), {"--cert", certificateFile, "--key", keyFile});
      }
      return arguments;
   }

   // One command, one reply line; serialised, since the replies share one socket.
   std::string Command(const std::string& command)
   {
      std::lock_guard<std::mutex> hold(commandLock_);
      std::string reply;
      return child_.Write(command + "\n") && child_.ReadLine(reply, kCommandLimit) ? reply : "";
   }

   Kind kind_;
   std::string unixPath_;
   ChildWithControlSocket child_;
   uint16_t port_ = 0;
   bool started_ = false;
   std::string error_;
   std::mutex commandLock_;
};

} // namespace OvoTest

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A network namespace's TCP sockets as the kernel lists them in
// /proc/<pid>/net/tcp and tcp6 (the namespace of that process, here a
// host's holder). Addresses are printed as the kernel stores them, 32-bit
// words in the machine's order (little-endian here) and ports in hex;
// IPv4-mapped IPv6 addresses are given as IPv4.
namespace OvoCluster {
namespace Oracle {

constexpr int kTcpEstablished = 1;

struct TcpConnection {
   std::string localAddress;
   uint16_t localPort = 0;
   std::string remoteAddress;
   uint16_t remotePort = 0;
   // The kernel's state number: 1 ESTABLISHED, 10 LISTEN, …
   int state = 0;
};

// Every row; the heading and rows that do not read are left out, each of
// those named in problems.
std::vector<TcpConnection> ParseTcpTable(const std::string& text, std::vector<std::string>& problems);

// The ESTABLISHED connections of the process's namespace, IPv4 and IPv6.
std::vector<TcpConnection> PeerConnections(pid_t pid);

bool ConnectedTo(const std::vector<TcpConnection>& connections, const std::string& address, uint16_t port);

} // namespace Oracle
} // namespace OvoCluster

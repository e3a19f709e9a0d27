/*
 * Reads the kernel's TCP tables as text and turns them into connection records that can be
 * searched for a peer. PeerConnections fetches the two tables of one process and runs each through
 * ParseTcpTable, which splits rows into fields and leaves the address fields to ReadEndpoint.
 * ConnectedTo then searches a list already gathered. Nothing is kept between calls, so a list is a
 * snapshot, and waiting for a connection means fetching again.
 */
#include "tests/cluster/harness/oracle/PeerConnections.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace OvoCluster {
namespace Oracle {

namespace {

// The digits are checked before the conversion because std::stoul would also take blanks, a sign
// or "0x", and throws on text without digits. Callers ask for 2, 4 or 8 digits, so the value fits
// 32 bits.
bool Hex(const std::string& text, size_t digits, uint32_t& value)
{
   if (text.size() != digits || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
   }
   value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
   return true;
}

// One stored word's bytes in memory order.
void WordBytes(uint32_t word, uint8_t* bytes)
{
   // Lowest byte first: 0x0100007F becomes 7F 00 00 01, the network order inet_ntop expects for
   // 127.0.0.1.
   for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<uint8_t>(word >> (8 * i));
   }
}

// "0100007F:1F96" or the 32-digit IPv6 form.
bool ReadEndpoint(const std::string& text, std::string& address, uint16_t& port)
{
   // The port is a plain hex number and needs no byte swap: "1F96" is 8086.
   size_t colon = text.find(':');
   uint32_t portValue = 0;
   if (colon == std::string::npos || !Hex(text.substr(colon + 1), 4, portValue)) {
      return false;
   }
   const std::string hex = text.substr(0, colon);
   char printed[INET6_ADDRSTRLEN] = {};
   if (hex.size() == 8) {
      uint32_t word = 0;
      uint8_t bytes[4];
      if (!Hex(hex, 8, word)) {
         return false;
      }
      WordBytes(word, bytes);
      inet_ntop(AF_INET, bytes, printed, sizeof printed);
   } else if (hex.size() == 32) {
      uint8_t bytes[16];
      for (size_t i = 0; i < 4; ++i) {
         uint32_t word = 0;
         if (!Hex(hex.substr(8 * i, 8), 8, word)) {
            return false;
         }
         WordBytes(word, bytes + 4 * i);
      }
      // A tcp6 row for an IPv4 peer starts with these twelve bytes. Printing just the last four
      // lets it compare equal to the same peer's row from the tcp table.
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(mapped, mapped + 12, bytes)) {
         inet_ntop(AF_INET, bytes + 12, printed, sizeof printed);
      } else {
         inet_ntop(AF_INET6, bytes, printed, sizeof printed);
      }
   } else {
      return false;
   }
   // The outputs are written after both parts have been read, so a false return leaves them as
   // they were.
   address = printed;
   port = static_cast<uint16_t>(portValue);
   return true;
}

// A file that cannot be opened gives an empty string, which ParseTcpTable turns into no rows and
// no problems.
std::string ReadFile(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::vector<TcpConnection> ParseTcpTable(const std::string& text, std::vector<std::string>& problems)
{
   std::vector<TcpConnection> connections;
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot) || slot == "sl") {
         continue;
      }
      TcpConnection connection;
      uint32_t stateValue = 0;
      // The state is two hex digits, so "0A" becomes 10. A row failing at any step is reported
      // whole, and the half-filled connection is dropped.
      if (slot.back() != ':' || !(fields >> local >> remote >> state) ||
          !ReadEndpoint(local, connection.localAddress, connection.localPort) ||
          !ReadEndpoint(remote, connection.remoteAddress, connection.remotePort) || !Hex(state, 2, stateValue)) {
         problems.push_back("unreadable row: " + line);
         continue;
      }
      connection.state = static_cast<int>(stateValue);
      connections.push_back(connection);
   }
   return connections;
}

std::vector<TcpConnection> PeerConnections(pid_t pid)
{
   std::vector<TcpConnection> established;
   std::vector<std::string> problems;
   for (const char* table : {"tcp", "tcp6"}) {
      const std::string path = "/proc/" + std::to_string(pid) + "/net/" + table;
      for (const TcpConnection& connection : ParseTcpTable(ReadFile(path), problems)) {
         if (connection.state == kTcpEstablished) {
            established.push_back(connection);
         }
      }
   }
   return established;
}

bool ConnectedTo(const std::vector<TcpConnection>& connections, const std::string& address, uint16_t port)
{
   // Addresses are compared as text, so the caller must pass the form inet_ntop prints, such as
   // "::1" rather than a longer spelling.
   return std::any_of(connections.begin(), connections.end(), [&](const TcpConnection& connection) {
      return connection.state == kTcpEstablished && connection.remoteAddress == address &&
             connection.remotePort == port;
   });
}

} // namespace Oracle
} // namespace OvoCluster

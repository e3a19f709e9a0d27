/*
 * Checks how TCP tables in the kernel's text format are read and how a connection to a peer is
 * found in them. The first test parses fixed IPv4 and IPv6 tables, joins their rows and queries
 * them with ConnectedTo. The second opens a real loopback connection and queries what
 * PeerConnections reports for the test's own process.
 */
#include "tests/cluster/harness/oracle/PeerConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace OvoCluster {
namespace Oracle {
namespace {

TEST(TcpTable, ReadsAddressesPortsAndStates)
{
   const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1FF6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7172 1\n"
      "   1: 0B0512C6:9C40 0A0512C6:1FF6 01 00000000:00000000 02:000A7B2C 00000000     0        0 9001 2\n"
      "   2: 0B0512C6:9C41 0A0512C6:1FF6 06 00000000:00000000 03:00000ABC 00000000     0        0 0 3\n"
      "   3: 0B0512C6 0A0512C6:1FF6 01\n";
   // Each 32-bit word is swapped on its own, so FFFF0000 stands for the bytes 00 00 FF FF, the
   // mark of an IPv4-mapped address. Such addresses must come out in dotted form, or they would
   // not match a peer given as IPv4.
   const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 0000000000000000FFFF00000B0512C6:9C42 0000000000000000FFFF00000A0512C6:1FF6 01 0\n"
      "   1: 00000000000000000000000001000000:0016 00000000000000000000000001000000:D431 01 0\n";
   std::vector<std::string> problems;
   std::vector<TcpConnection> rows = ParseTcpTable(tcp, problems);
   ASSERT_EQ(rows.size(), 3u);
   EXPECT_EQ(rows[0].localAddress, "0.0.0.0");
   EXPECT_EQ(rows[0].localPort, 8182);
   EXPECT_EQ(rows[0].state, 10);
   EXPECT_EQ(rows[1].localAddress, "198.18.5.11");
   EXPECT_EQ(rows[1].localPort, 40000);
   EXPECT_EQ(rows[1].remoteAddress, "198.18.5.10");
   EXPECT_EQ(rows[1].remotePort, 8182);
   EXPECT_EQ(rows[1].state, kTcpEstablished);
   EXPECT_EQ(rows[2].state, 6);
   ASSERT_EQ(problems.size(), 1u);
   EXPECT_NE(problems[0].find("unreadable row"), std::string::npos);

   std::vector<TcpConnection> rows6 = ParseTcpTable(tcp6, problems);
   ASSERT_EQ(rows6.size(), 2u);
   EXPECT_EQ(rows6[0].localAddress, "198.18.5.11");
   EXPECT_EQ(rows6[0].remoteAddress, "198.18.5.10");
   EXPECT_EQ(rows6[1].localAddress, "::1");
   EXPECT_EQ(rows6[1].remotePort, 0xD431);

   // Only an established connection to the address and port counts.
   rows.insert(rows.end(), rows6.begin(), rows6.end());
   EXPECT_TRUE(ConnectedTo(rows, "198.18.5.10", 8182));
   EXPECT_FALSE(ConnectedTo(rows, "198.18.5.12", 8182));
   EXPECT_FALSE(ConnectedTo(rows, "198.18.5.10", 8183));
   // Same remote address and port as the row that matched above, so the state alone decides here.
   EXPECT_FALSE(ConnectedTo(std::vector<TcpConnection>{rows[2]}, "198.18.5.10", 8182)) << "TIME_WAIT";
}

TEST(TcpTable, SeesAnEstablishedLoopbackConnection)
{
   int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(listener, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   // sin_port is still zero, so the kernel picks a free port; getsockname reads it back for the
   // checks and for connect.
   ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
   ASSERT_EQ(listen(listener, 1), 0);
   ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
   const uint16_t port = ntohs(address.sin_port);
   // The listener has this port as its local one and has no peer, so it must not count as a
   // connection to the port.
   EXPECT_FALSE(ConnectedTo(PeerConnections(getpid()), "127.0.0.1", port)) << "listening only";

   int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(client, 0);
   // Connecting before accept does not block this single thread: the kernel completes the
   // handshake and queues the connection in the listener's backlog.
   ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
   int accepted = accept(listener, nullptr, nullptr);
   ASSERT_GE(accepted, 0);
   EXPECT_TRUE(ConnectedTo(PeerConnections(getpid()), "127.0.0.1", port));
   close(accepted);
   close(client);
   close(listener);
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster

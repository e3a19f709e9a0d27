#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// UDP over IPv4 from a raw socket made in a holder's network namespace: the
// caller writes every header, so each datagram carries any source address and
// port (a member's too), and no process is started per datagram. The socket
// stays in the namespace it was made in whatever thread sends on it.
namespace OvoCluster {

// One datagram as it goes on the wire: IPv4 and UDP headers (no UDP
// checksum; the kernel writes the IPv4 one) and the payload.
std::string EncodeUdpPacket(const std::string& source, uint16_t sourcePort, const std::string& destination,
                            uint16_t destinationPort, const std::string& payload);

class RawDatagramSender {
public:
   RawDatagramSender() = default;
   ~RawDatagramSender();
   RawDatagramSender(const RawDatagramSender&) = delete;
   RawDatagramSender& operator=(const RawDatagramSender&) = delete;

   // The socket, made by a thread of its own that entered the holder's network
   // namespace; false with error set otherwise.
   bool Open(pid_t holder, std::string& error);

   // Sends the packets (EncodeUdpPacket) in batches; the count sent, fewer
   // with error set when the socket failed. A full device queue is waited out.
   size_t Send(const std::vector<std::string>& packets, std::string& error);

private:
   int socket_ = -1;
};

} // namespace OvoCluster

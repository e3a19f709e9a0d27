#include "tests/cluster/harness/RawDatagramSender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace OvoCluster {

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
// Packets per sendmmsg.
constexpr size_t kBatch = 64;

void Put16(std::string& out, size_t at, uint16_t value)
{
   out[at] = static_cast<char>(value >> 8);
   out[at + 1] = static_cast<char>(value & 0xff);
}

bool Address(const std::string& text, in_addr& out)
{
   return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

} // namespace

std::string EncodeUdpPacket(const std::string& source, uint16_t sourcePort, const std::string& destination,
                            uint16_t destinationPort, const std::string& payload)
{
   in_addr from{};
   in_addr to{};
   if (!Address(source, from) || !Address(destination, to)) {
      return std::string();
   }
   std::string packet(kIpHeader + kUdpHeader + payload.size(), '\0');
   packet[0] = 0x45;
   Put16(packet, 2, static_cast<uint16_t>(packet.size()));
   packet[8] = 64;
   packet[9] = IPPROTO_UDP;
   std::memcpy(&packet[12], &from, 4);
   std::memcpy(&packet[16], &to, 4);
   Put16(packet, kIpHeader, sourcePort);
   Put16(packet, kIpHeader + 2, destinationPort);
   Put16(packet, kIpHeader + 4, static_cast<uint16_t>(kUdpHeader + payload.size()));
   std::memcpy(&packet[kIpHeader + kUdpHeader], payload.data(), payload.size());
   return packet;
}

RawDatagramSender::~RawDatagramSender()
{
   if (socket_ >= 0) {
      close(socket_);
   }
}

bool RawDatagramSender::Open(pid_t holder, std::string& error)
{
   const int namespaceFd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
   if (namespaceFd < 0) {
      error = std::string("the holder's network namespace: ") + strerror(errno);
      return false;
   }
   // Only this thread enters the namespace, and it ends there.
   int made = -1;
   std::string failure;
   std::thread maker([&]() {
      if (setns(namespaceFd, CLONE_NEWNET) != 0) {
         failure = std::string("setns: ") + strerror(errno);
         return;
      }
      made = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (made < 0) {
         failure = std::string("raw socket: ") + strerror(errno);
      }
   });
   maker.join();
   close(namespaceFd);
   if (made < 0) {
      error = failure;
      return false;
   }
   socket_ = made;
   return true;
}

size_t RawDatagramSender::Send(const std::vector<std::string>& packets, std::string& error)
{
   if (socket_ < 0) {
      error = "the sender is not open";
      return 0;
   }
   size_t sent = 0;
   std::vector<sockaddr_in> destinations(kBatch);
   std::vector<iovec> vectors(kBatch);
   std::vector<mmsghdr> messages(kBatch);
   while (sent < packets.size()) {
      const size_t count = std::min(kBatch, packets.size() - sent);
      for (size_t i = 0; i < count; ++i) {
         const std::string& packet = packets[sent + i];
         destinations[i] = sockaddr_in{};
         destinations[i].sin_family = AF_INET;
         if (packet.size() >= kIpHeader) {
            std::memcpy(&destinations[i].sin_addr, &packet[16], 4);
         }
         vectors[i].iov_base = const_cast<char*>(packet.data());
         vectors[i].iov_len = packet.size();
         messages[i] = mmsghdr{};
         messages[i].msg_hdr.msg_name = &destinations[i];
         messages[i].msg_hdr.msg_namelen = sizeof destinations[i];
         messages[i].msg_hdr.msg_iov = &vectors[i];
         messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int done = sendmmsg(socket_, messages.data(), static_cast<unsigned>(count), 0);
      if (done > 0) {
         sent += static_cast<size_t>(done);
         continue;
      }
      if (done < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) {
         // The link's queue is full: the next send finds room once it drains.
         pollfd entry{socket_, POLLOUT, 0};
         poll(&entry, 1, 10);
         continue;
      }
      error = std::string("sendmmsg: ") + (done < 0 ? strerror(errno) : "nothing sent");
      break;
   }
   return sent;
}

} // namespace OvoCluster

/*
 * Records election datagrams seen on a set of links and lets tests inspect or wait for them. Start
 * opens a packet socket per link and a wake pipe, then launches one thread that runs Read. That
 * thread filters raw frames down to election records, decodes them and appends them to a list
 * guarded by a mutex, signalling a condition variable each time. Datagrams and WaitFor read the
 * list under the same mutex. Stop wakes and joins the thread before it closes any descriptor, and
 * the destructor calls it too.
 */
#include "tests/cluster/harness/ElectionCapture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace OvoCluster {

namespace {

uint64_t Little(const uint8_t* in, size_t width)
{
   uint64_t value = 0;
   for (size_t i = 0; i < width; ++i) {
      // The cast comes before the shift because a promoted byte is only an int, too narrow for
      // shifts up to 56. Bytes 38 01 00 00 (hex) give 0x138, or 312.
      value |= static_cast<uint64_t>(in[i]) << (8 * i);
   }
   return value;
}

std::string Id(const uint8_t* field, int32_t length)
{
   // The length comes off the wire, so it is bounded by the 100 bytes of the id field before it is
   // used; a negative one would otherwise become a huge size.
   if (length < 0 || length > 100) {
      return std::string();
   }
   return std::string(reinterpret_cast<const char*>(field), static_cast<size_t>(length));
}

int64_t Now()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   // Whole microseconds: 5 s and 2500000 ns give 5002500.
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string Address(const uint8_t* bytes)
{
   char text[INET_ADDRSTRLEN] = {};
   inet_ntop(AF_INET, bytes, text, sizeof text);
   return text;
}

} // namespace

bool DecodeElectionDatagram(const uint8_t* payload, size_t size, ElectionDatagram& out)
{
   // This exact size check is what keeps every fixed offset below inside the payload.
   if (size != kElectionRecordSize) {
      return false;
   }
   out.type = static_cast<int32_t>(Little(payload + 0, 4));
   out.build = static_cast<int64_t>(Little(payload + 8, 8));
   out.sequence = static_cast<int64_t>(Little(payload + 16, 8));
   // The raw length is stored even when it is out of range, so a caller can tell a bad length from
   // an empty id.
   out.faultDomainIdLength = static_cast<int32_t>(Little(payload + 24, 4));
   out.faultDomainId = Id(payload + 28, out.faultDomainIdLength);
   out.hostIdLength = static_cast<int32_t>(Little(payload + 132, 4));
   out.hostId = Id(payload + 136, out.hostIdLength);
   out.electionId = static_cast<int64_t>(Little(payload + 240, 8));
   out.remaining = static_cast<uint32_t>(Little(payload + 248, 4));
   out.goodness = Little(payload + 256, 8);
   out.tcpPort = static_cast<int32_t>(Little(payload + 264, 4));
   for (int i = 0; i < 4; ++i) {
      // Four consecutive 8-byte values, at offsets 272, 280, 288 and 296.
      out.versions[i] = static_cast<int64_t>(Little(payload + 272 + 8 * i, 8));
   }
   out.skarnInitialized = payload[304];
   return true;
}

bool ElectionCapture::Start(const std::vector<std::string>& linkNames, uint16_t udpPort, std::string& error,
                            Filter keep)
{
   udpPort_ = udpPort;
   keep_ = std::move(keep);
   // The pipe exists so that Stop can interrupt a poll that has no timeout.
   if (pipe2(wake_, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + strerror(errno);
      return false;
   }
   for (const std::string& name : linkNames) {
      // Protocol 0 until the bind: a socket made for every protocol takes
      // frames of every interface (other runs' links too) until it is bound.
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
      unsigned index = if_nametoindex(name.c_str());
      if (fd < 0 || index == 0) {
         error = "capture on " + name + ": " + strerror(errno);
         if (fd >= 0) {
            close(fd);
         }
         // Sockets opened for earlier links stay in the member list, as does the pipe, until Stop
         // or the destructor closes them.
         return false;
      }
      sockaddr_ll address;
      std::memset(&address, 0, sizeof address);
      address.sll_family = AF_PACKET;
      // Linux hands outgoing frames only to sockets bound for all protocols, so binding to IPv4
      // alone would lose the traffic sent towards the host.
      address.sll_protocol = htons(ETH_P_ALL);
      address.sll_ifindex = static_cast<int>(index);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
         error = "bind capture on " + name + ": " + strerror(errno);
         close(fd);
         return false;
      }
      sockets_.push_back(fd);
   }
   // Started last, because the thread reads the sockets, port and filter without a lock.
   thread_ = std::thread([this]() { Read(); });
   return true;
}

void ElectionCapture::Stop()
{
   // A second call, or one after a failed Start, finds no thread to join and closes only what is
   // still open. Captured datagrams are kept.
   if (thread_.joinable()) {
      char one = 1;
      ssize_t written = write(wake_[1], &one, 1);
      (void)written;
      thread_.join();
   }
   for (int fd : sockets_) {
      close(fd);
   }
   sockets_.clear();
   for (int& fd : wake_) {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
}

std::vector<CapturedDatagram> ElectionCapture::Datagrams() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return datagrams_;
}

bool ElectionCapture::WaitFor(const std::function<bool(const std::vector<CapturedDatagram>&)>& check,
                              int timeoutMs) const
{
   std::unique_lock<std::mutex> guard(lock_);
   // The check runs with the mutex held, so it must use the list it is given; calling Datagrams
   // from it would deadlock.
   return captured_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() { return check(datagrams_); });
}

void ElectionCapture::Read()
{
   std::vector<pollfd> entries;
   for (int fd : sockets_) {
      entries.push_back(pollfd{fd, POLLIN, 0});
   }
   // The pipe goes last, so an entry's position before it equals the link's index in the list
   // given to Start.
   entries.push_back(pollfd{wake_[0], POLLIN, 0});
   uint8_t frame[65536];
   for (;;) {
      if (poll(entries.data(), entries.size(), -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      if (entries.back().revents != 0) {
         return;
      }
      for (size_t link = 0; link + 1 < entries.size(); ++link) {
         if ((entries[link].revents & POLLERR) != 0) {
            // A link taken down or deleted leaves an error on its socket,
            // which poll reports until it is read.
            int error = 0;
            socklen_t errorLength = sizeof error;
            getsockopt(entries[link].fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
         }
         if ((entries[link].revents & POLLIN) == 0) {
            continue;
         }
         sockaddr_ll from;
         socklen_t fromLength = sizeof from;
         // One frame is taken per socket and round; poll reports the socket again while more are
         // queued. A failed read gives -1, which the size test below drops.
         ssize_t size = recvfrom(entries[link].fd, frame, sizeof frame, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
         int64_t at = Now();
         // Ethernet, IPv4 without fragments, UDP to the election port.
         if (size < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) {
            continue;
         }
         const uint8_t* ip = frame + 14;
         // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 words,
         // 20 bytes.
         size_t headerLength = 4u * (ip[0] & 0x0f);
         if ((ip[0] >> 4) != 4 || ip[9] != 17 || headerLength < 20 ||
             static_cast<size_t>(size) < 14 + headerLength + 8 || (((ip[6] & 0x3f) << 8) | ip[7]) != 0) {
            continue;
         }
         const uint8_t* udp = ip + headerLength;
         uint16_t sourcePort = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
         uint16_t destinationPort = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
         size_t udpLength = static_cast<size_t>(udp[4] << 8 | udp[5]);
         size_t available = static_cast<size_t>(size) - 14 - headerLength;
         // The UDP length covers its own 8-byte header, so a 312-byte record has 320. It may be
         // less than what is available, since short Ethernet frames are padded.
         if (destinationPort != udpPort_ || udpLength < 8 || udpLength > available) {
            continue;
         }
         CapturedDatagram captured;
         if (!DecodeElectionDatagram(udp + 8, udpLength - 8, captured.message)) {
            continue;
         }
         captured.monotonicMicros = at;
         captured.link = static_cast<int>(link);
         // The socket sits on the root end of the link, so a frame outgoing there is one on its
         // way to the host.
         captured.fromHost = from.sll_pkttype != PACKET_OUTGOING;
         captured.source = Address(ip + 12);
         captured.destination = Address(ip + 16);
         captured.sourcePort = sourcePort;
         captured.destinationPort = destinationPort;
         // The filter runs on the capture thread without the mutex, so a slow one delays reading
         // but not callers of Datagrams.
         if (keep_ && !keep_(captured)) {
            continue;
         }
         {
            std::lock_guard<std::mutex> guard(lock_);
            datagrams_.push_back(captured);
         }
         captured_.notify_all();
      }
   }
}

} // namespace OvoCluster

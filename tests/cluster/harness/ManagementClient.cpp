#include "tests/cluster/harness/ManagementClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/YoxXml.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/standin/ManagementFrame.h"

namespace OvoCluster {

ManagementClient::ManagementClient(const std::string& hostDirectory)
   : socketPath_(hostDirectory + "/run/" + OvoStandin::kManagementSocketName)
{
}

std::string ManagementClient::Send(const std::string& body, int timeoutMs) const
{
   if (body.size() > OvoStandin::kMaxManagementFrame) {
      return "error request too long";
   }
   const uint32_t length = static_cast<uint32_t>(body.size());
   const char header[4] = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 24)};
   return SendRaw(std::string(header, sizeof header) + body, timeoutMs);
}

std::string ManagementClient::SendRaw(const std::string& bytes, int timeoutMs) const
{
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   if (socketPath_.size() >= sizeof address.sun_path) {
      return "error socket path too long";
   }
   std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return std::string("error socket: ") + strerror(errno);
   }
   timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
   std::string answer;
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      answer = std::string("error connect: ") + strerror(errno);
   } else if (!OvoStandin::WriteAll(fd, bytes.data(), bytes.size())) {
      answer = "error request not sent";
   } else if (!OvoStandin::ReadFrame(fd, answer)) {
      answer = "error no answer";
   }
   close(fd);
   return answer;
}

std::string ManagementClient::SetHostList(const Ivex::HostList& list, int timeoutMs) const
{
   return Send("SetHostList\n" + Yox::SerializeObjectToXml(&list), timeoutMs);
}

std::string ManagementClient::SetClusterConfig(const Ivex::ConfigInfoEx& config, int timeoutMs) const
{
   return Send("SetClusterConfig\n" + Yox::SerializeObjectToXml(&config), timeoutMs);
}

std::string ManagementClient::SetVmMetadata(const Ivex::VirtualMachineMetadata& metadata, bool skipUnprotectingVMs,
                                            int timeoutMs) const
{
   return Send(std::string("SetVmMetadata\n") + (skipUnprotectingVMs ? "1" : "0") + "\n" +
                  Yox::SerializeObjectToXml(&metadata),
               timeoutMs);
}

std::string ManagementClient::SetKvStore(const Ivex::KvStore& store, int timeoutMs) const
{
   return Send("SetKvStore\n" + Yox::SerializeObjectToXml(&store), timeoutMs);
}

std::string ManagementClient::DumpDebugInfo(const std::string& fileName, int timeoutMs) const
{
   return Send("DumpDebugInfo\n" + fileName, timeoutMs);
}

std::string ManagementClient::ReadClock(int timeoutMs) const
{
   return Send("ReadClock", timeoutMs);
}

} // namespace OvoCluster

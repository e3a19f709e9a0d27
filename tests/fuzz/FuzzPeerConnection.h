#pragma once

// A peer connection for the fuzz targets that hand messages to a listener
// directly: it sends nothing and only tells its peer's address.
#include <string>

#include "agent/interfaces/MsgConnection.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace OvoFuzz {

class PeerConnection : public MsgConnection, public Lattix::ObjectImpl {
public:
   void Send(const Lattix::Ref<MsgLib::Msg>&) override {}
   void AsyncRead() override {}
   void CloseAndWait() override {}
   void Close() override {}
   bool IsClosed() override { return false; }
   void SetReadTimeout(int32_t) override {}
   void GetPeerAddress(std::string& address, int& port) override
   {
      address = "127.0.0.1";
      port = 8182;
   }
   void SetPeerName(const std::string& name) override { name_ = name; }
   const std::string& GetPeerName() override { return name_; }
   void GetSslBindingInfo(Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>&) override {}

private:
   std::string name_;
};

} // namespace OvoFuzz

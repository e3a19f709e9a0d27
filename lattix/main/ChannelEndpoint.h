#pragma once

#include <functional>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

// One end of a channel of the application's channel manager.
class ChannelEndpoint : public virtual Lattix::Object {
public:
   // The channel's normalised path; the caller holds the manager's lock.
   virtual std::string GetName() = 0;
   // The endpoint is unusable afterwards.
   virtual void Close() = 0;
};

class ChannelReader : public virtual ChannelEndpoint {
};

class ChannelWriter : public virtual ChannelEndpoint {
public:
   // With toDescendants, every channel below this one gets the message too.
   virtual void Write(Lattix::Object* message, bool toDescendants) = 0;
};

// Runs on a thread-pool thread without the manager's lock.
using ChannelCallback = std::function<void(ChannelReader* reader, Lattix::Object* message)>;

} // namespace Service
} // namespace Lattix

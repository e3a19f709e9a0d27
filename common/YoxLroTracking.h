#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/TaskInfoChannel.h"
#include "common/TaskInfoListener.h"
#include "common/YoxLRO.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

// One followed remote task of an operation: kept in the operation's tracking
// map between waits, out of it while a callback handles it.
struct YoxLRO::AsyncArgs : public Lattix::ObjectImpl {
   std::shared_ptr<TaskInfoListener> listener;
   // Percent points of the operation's progress the remote task covers.
   int32_t share = 0;
   // The operation's phase percent when tracking began.
   int32_t start = 0;
   TrackingProgressFunctor progress;
   // How long the remote task may go without an update, and one wait.
   int32_t timeoutMillis = 0;
   int32_t pollingMillis = 0;
   // Time left of the timeout; every update resets it.
   int32_t remainingMillis = 0;
   int32_t fallback = FALLBACK_NONE;
   bool cancelSent = false;
   // The abort of a cancelled operation is logged once, sent or not.
   bool abortLogged = false;
   // Where the listener delivers; a wait that times out puts the channel's
   // copy back, which may be older than what a poll saw.
   Lattix::Ref<Zeb::TaskInfo> latestInfo;
   // What the last poll read of the host, the next poll's reference.
   Lattix::Ref<Zeb::TaskInfo> lastPolled;
   Lattix::Ref<TaskInfoChannel> channel;
   TaskInfoChannel::UpdateFunctor onUpdate;
   TaskInfoChannel::ErrorFunctor onError;
};

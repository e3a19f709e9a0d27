#pragma once

namespace Lattix {
namespace System {

// What a synchronous write on a socket asks once the system has taken part
// of its bytes and the rest must wait for the peer: whether it may hold its
// thread for that. A gate is set for the writes of one thread by a scope, so
// that the streams below need no part in it.
class WriteWaitGate {
public:
   // False: the write fails at once, as if its time-out had passed.
   virtual bool BeginWait() = 0;
   // After a wait that BeginWait allowed.
   virtual void EndWait() = 0;

protected:
   ~WriteWaitGate() = default;
};

// The gate of the calling thread's synchronous writes; null for none.
WriteWaitGate* GetWriteWaitGate();

// Sets the calling thread's gate for its life, and puts the one before back.
class WriteWaitScope {
public:
   explicit WriteWaitScope(WriteWaitGate* gate);
   ~WriteWaitScope();
   WriteWaitScope(const WriteWaitScope&) = delete;
   WriteWaitScope& operator=(const WriteWaitScope&) = delete;

private:
   WriteWaitGate* const previous_;
};

} // namespace System
} // namespace Lattix

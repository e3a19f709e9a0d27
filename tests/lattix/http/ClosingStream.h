/*
 * Stands in for a network stream in tests: writes and time-out settings do nothing, a read returns
 * 0, and callbacks handed to the asynchronous calls are never run. The one visible effect is that
 * a close adds one to a public counter, which a test compares with the number of closes it
 * expects.
 */
#pragma once

#include <atomic>
#include <string>
#include <typeinfo>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

namespace HttpTest {

// A stream that only counts its closes.
class ClosingStream : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   void Write(const char*, int32_t) override {}
   void WriteV(const struct iovec*, uint64_t) override {}
   void AsyncWrite(const char*, int32_t, const WriteCallback&) override {}
   void AsyncWriteV(const std::vector<struct iovec>&, const WriteCallback&) override {}
   int32_t Read(char*, int32_t) override { return 0; }
   void AsyncRead(char*, int32_t, const ReadCallback&) override {}
   void SetWriteTimeout(int64_t, int32_t, const char*) override {}
   void SetReadTimeout(int64_t, int32_t, const char*) override {}
   void Close() override { ++closes; }
   bool GetBindingInfo(const std::type_info&, Lattix::Ref<Lattix::System::BindingInfo>&,
                       Lattix::Ref<Lattix::System::BindingInfo>&) override
   {
      return false;
   }
   std::string ToString() const override { return "closing-stream"; }

   // Atomic, so a close made on another thread can be counted and read without a lock.
   std::atomic<int> closes{0};
};

} // namespace HttpTest

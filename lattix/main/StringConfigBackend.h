#pragma once

#include <string>

#include "lattix/main/ConfigBackend.h"
#include "lattix/main/StringWriter.h"

namespace Lattix {
namespace Service {

// A backend over a caller's string, which must outlive the backend.
class StringConfigBackend : public ConfigBackend, public Lattix::ObjectImpl {
public:
   explicit StringConfigBackend(std::string* text) : text_(text) {}

   void OpenReader(Lattix::Ref<Lattix::Reader>& reader) override;
   void OpenWriter(Lattix::Ref<Lattix::Writer>& writer) override;
   // The caller's string becomes what was written; the writer stays open.
   void Commit() override;
   void Close() override;

protected:
   ~StringConfigBackend() override = default;

private:
   void CheckIdle() const;

   std::string* text_;
   Lattix::Ref<Lattix::Reader> reader_;
   Lattix::Ref<Lattix::StringWriter> writer_;
};

} // namespace Service
} // namespace Lattix

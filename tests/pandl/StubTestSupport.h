#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/rpc/client/Stub.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/pandl/PandlTestSupport.h"
#include "tests/support/RecordingStubAdapter.h"
#include "tests/support/TempDir.h"

namespace StubTest {

using OvoTest::RecordingStubAdapter;

// An argument as the adapter must see it: a new box of the kind with the
// value, one of the two shared booleans, the very object passed, or none.
struct Arg {
   enum Kind { NONE, TEXT, INT, LONG, BOOL, SAME };
   Kind kind;
   std::string text;
   int64_t number;
   const Plexo::Any* object;
};

inline Arg None() { return {Arg::NONE, "", 0, nullptr}; }
inline Arg Text(const std::string& text) { return {Arg::TEXT, text, 0, nullptr}; }
inline Arg Int(int32_t number) { return {Arg::INT, "", number, nullptr}; }
inline Arg Long(int64_t number) { return {Arg::LONG, "", number, nullptr}; }
inline Arg Bool(bool value) { return {Arg::BOOL, "", value ? 1 : 0, nullptr}; }
inline Arg Same(const Plexo::Any* object) { return {Arg::SAME, "", 0, object}; }

template <class T>
bool IsBox(const Plexo::Any* value, const T& expected)
{
   const auto* box = dynamic_cast<const Plexo::Primitive<T>*>(value);
   return box != nullptr && typeid(*box) == typeid(Plexo::Primitive<T>) && box->GetValue() == expected;
}

inline ::testing::AssertionResult ArgumentsAre(const std::vector<Arg>& expected,
                                               const Plexo::MethodArguments& actual)
{
   if (expected.size() != actual.size()) {
      return ::testing::AssertionFailure() << actual.size() << " arguments, not " << expected.size();
   }
   for (size_t i = 0; i < expected.size(); ++i) {
      const Arg& want = expected[i];
      const Plexo::Any* got = actual[i].Get();
      bool same = false;
      switch (want.kind) {
      case Arg::NONE:
         same = got == nullptr;
         break;
      case Arg::TEXT:
         same = IsBox<std::string>(got, want.text);
         break;
      case Arg::INT:
         same = IsBox<int32_t>(got, static_cast<int32_t>(want.number));
         break;
      case Arg::LONG:
         same = IsBox<int64_t>(got, want.number);
         break;
      case Arg::BOOL:
         same = got == Plexo::GetBoolValue(want.number != 0);
         break;
      case Arg::SAME:
         same = got == want.object;
         break;
      }
      if (!same) {
         return ::testing::AssertionFailure() << "argument " << i << " is not the one expected";
      }
   }
   return ::testing::AssertionSuccess();
}

inline Plexo::ManagedObjectType* Managed(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

// The method at an index of a type's method table.
inline Plexo::ManagedMethod* TableMethod(Plexo::Type* type, int32_t index)
{
   return Managed(type)->GetDescriptor()->methodTable[index];
}

// The API started, and a recording adapter per test.
class StubFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   void SetUp() override { adapter_ = new RecordingStubAdapter; }

   Lattix::Ref<Lattix::Object> MakeStub(Plexo::Type* type, const std::string& id = "mo-1")
   {
      Lattix::Ref<Lattix::Object> stub;
      Managed(type)->CreateStubForId(id, adapter_.Get(), stub);
      return stub;
   }

   // The stub narrowed to an interface (null when it is not one).
   template <class Interface>
   Lattix::Ref<Interface> MakeInterface(Plexo::Type* type)
   {
      Lattix::Ref<Lattix::Object> stub = MakeStub(type);
      return Lattix::Ref<Interface>(dynamic_cast<Interface*>(stub.Get()));
   }

   RecordingStubAdapter::Call OnlyCall()
   {
      std::vector<RecordingStubAdapter::Call> calls = adapter_->Calls();
      EXPECT_EQ(1u, calls.size());
      return calls.empty() ? RecordingStubAdapter::Call{} : calls.back();
   }

   Lattix::Ref<RecordingStubAdapter> adapter_;
};

// The generator run over the schema of the source tree, as the build runs it,
// into a directory of its own; once per process.
class GeneratedSchema {
public:
   static const GeneratedSchema& Get()
   {
      static const GeneratedSchema schema;
      return schema;
   }

   int status() const { return status_; }
   const std::string& output() const { return output_; }

   // The operations a stub class declares, in declaration order, after the
   // managed type's own (GetType): the stub's operations from the fourth on.
   std::vector<std::string> StubOperations(const std::string& header, const std::string& stubClass) const
   {
      std::string text = OvoTest::TempDir::Read(dir_.File("out/Pandl/" + header));
      std::vector<std::string> names;
      size_t start = text.find("class " + stubClass + " : public virtual ");
      if (start == std::string::npos) {
         return names;
      }
      size_t end = text.find("\n};", start);
      size_t at = text.find('\n', start);
      while (at != std::string::npos && at < end) {
         size_t next = text.find('\n', at + 1);
         std::string line = text.substr(at + 1, next - at - 1);
         at = next;
         if (line.find(" override;") == std::string::npos || line.find('~') != std::string::npos) {
            continue;
         }
         size_t open = line.find('(');
         size_t space = line.rfind(' ', open);
         names.push_back(line.substr(space + 1, open - space - 1));
      }
      return names;
   }

private:
   GeneratedSchema()
   {
      const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      std::string source = OVO_SOURCE_DIR;
      std::string command = std::string(python) + " " + source + "/plexo/schema/generator/generate.py --name Pandl --out " +
                            dir_.File("out") + " --emit " + source + "/pandl --import PlexoCoreSchema=" + source +
                            "/plexo/schema/core 2>&1";
      FILE* pipe = popen(command.c_str(), "r");
      char buffer[4096];
      size_t count;
      while (pipe != nullptr && (count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
         output_.append(buffer, count);
      }
      status_ = pipe != nullptr ? pclose(pipe) : -1;
   }

   OvoTest::TempDir dir_;
   int status_ = -1;
   std::string output_;
};

} // namespace StubTest

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/soap/parse/ReferenceContext.h"
#include "plexo/soap/parse/SerializedObjectReader.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace SoapReadTest {

// Hands out a text in pieces of at most chunk bytes, with an empty read
// before every piece when asked, and throws instead of ending when asked.
class ChunkReader : public Lattix::Reader, public Lattix::ObjectImpl {
public:
   enum Ending { END, THROW_FRAMEWORK, THROW_OTHER };

   ChunkReader(std::string text, int32_t chunk, bool emptyReads = false, Ending ending = END)
      : text_(std::move(text)), chunk_(chunk), emptyReads_(emptyReads), ending_(ending)
   {
   }

   int32_t Read(void* destination, int32_t length) override
   {
      if (emptyReads_ && !emptyGiven_) {
         emptyGiven_ = true;
         return 0;
      }
      emptyGiven_ = false;
      if (position_ >= text_.size()) {
         if (ending_ == THROW_FRAMEWORK) {
            throw Lattix::IOException("connection reset");
         }
         if (ending_ == THROW_OTHER) {
            throw 7;
         }
         return -1;
      }
      size_t count = std::min({text_.size() - position_, static_cast<size_t>(chunk_), static_cast<size_t>(length)});
      std::memcpy(destination, text_.data() + position_, count);
      position_ += count;
      return static_cast<int32_t>(count);
   }
   void Close() override {}

private:
   std::string text_;
   int32_t chunk_;
   bool emptyReads_;
   Ending ending_;
   size_t position_ = 0;
   bool emptyGiven_ = false;
};

// The type system with the test packages and an application, so that
// references can be made.
inline void StartTypes()
{
   TypeOpsTest::EnsureTypeSystem();
}

inline Plexo::Version* Version(const char* name)
{
   return Plexo::VersionMap::GetInstance()->GetVersion(name);
}
inline Plexo::Version* V1() { return Version("plexotest.version.version1"); }
inline Plexo::Version* V2() { return Version("plexotest.version.version2"); }

inline Plexo::Type* TypeNamed(const char* name)
{
   return Plexo::TypeMap::GetType(name);
}

// The root declarations the writer puts on a value of version 1.
const std::string ROOT = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                         " xmlns=\"urn:plexotest\" versionId=\"1.0\"";

// A root value of version 1 with the given xsi:type.
inline std::string Obj(const std::string& xsiType, const std::string& body)
{
   return "<obj" + ROOT + " xsi:type=\"" + xsiType + "\">" + body + "</obj>";
}

// The fields of plexotest.Scalars as the writer gives them for a default
// object, before and after the enumeration field "color".
const std::string SCALARS_HEAD = "<flag>false</flag><tiny>0</tiny><small>0</small><count>0</count><big>0</big>"
                                 "<ratio>0.000000</ratio><precise>0.000000</precise><name></name>"
                                 "<when>1970-01-01T00:00:00Z</when><where></where><blob></blob><kind></kind>"
                                 "<call></call><path></path>";
const std::string SCALARS_BODY = SCALARS_HEAD + "<color>red</color><password></password>";

struct Outcome {
   bool read = false;
   Lattix::Ref<Plexo::Any> value;
   std::string log;
   Plexo::Soap::Parse::UnsetFieldList unset;
};

// One serialized object read through the streaming reader.
inline Outcome ReadObject(const std::string& text, Plexo::Type* expected = nullptr, Plexo::Version* version = nullptr,
                          const Plexo::Soap::Parse::ReferenceContext& context = {}, int32_t chunk = INT32_MAX)
{
   Plexo::Soap::Parse::DocumentReader reader(Plexo::Soap::Parse::DocumentReader::SERIALIZED_OBJECT);
   Lattix::Ref<ChunkReader> source(new ChunkReader(text, chunk));
   Outcome outcome;
   outcome.read = Plexo::Soap::ReadSerializedObject(reader, source.Get(), expected, version, outcome.value,
                                                     outcome.log, context);
   outcome.unset = reader.GetUnsetFields();
   return outcome;
}

// Whether the texts appear in the log in this order.
template <class Pieces>
::testing::AssertionResult InOrder(const std::string& log, const Pieces& pieces)
{
   size_t position = 0;
   for (const std::string& piece : pieces) {
      size_t found = log.find(piece, position);
      if (found == std::string::npos) {
         return ::testing::AssertionFailure() << "missing \"" << piece << "\" (in order) in:\n" << log;
      }
      position = found + piece.size();
   }
   return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult InOrder(const std::string& log, std::initializer_list<std::string> pieces)
{
   return InOrder<std::initializer_list<std::string>>(log, pieces);
}

} // namespace SoapReadTest

#include "plexo/service/VersionSetCodec.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/service/CityHash64.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

// The positions of a codeword: 1, 2, 3, 5, 8, ... 46368.
const size_t FIBONACCI_COUNT = 23;

constexpr std::array<uint32_t, FIBONACCI_COUNT> MakeFibonacci()
{
   std::array<uint32_t, FIBONACCI_COUNT> numbers{};
   numbers[0] = 1;
   numbers[1] = 2;
   for (size_t i = 2; i < FIBONACCI_COUNT; ++i) {
      numbers[i] = numbers[i - 1] + numbers[i - 2];
   }
   return numbers;
}

constexpr std::array<uint32_t, FIBONACCI_COUNT> FIBONACCI = MakeFibonacci();

// Every run length stays below it.
const uint32_t RUN_LIMIT = 65535;

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int SEXTET_BITS = 6;

[[noreturn]] void ThrowBadText(const std::string& text)
{
   throw Lattix::InvalidArgumentException("Decode: versionName = " + text);
}

// -1 outside the standard base64 alphabet ("=" included).
int SextetOf(char character)
{
   if (character >= 'A' && character <= 'Z') {
      return character - 'A';
   }
   if (character >= 'a' && character <= 'z') {
      return character - 'a' + 26;
   }
   if (character >= '0' && character <= '9') {
      return character - '0' + 52;
   }
   if (character == '+') {
      return 62;
   }
   if (character == '/') {
      return 63;
   }
   return -1;
}

// Packs bits six at a time into base64 characters, the first bit the most
// significant one of its character.
class SextetWriter {
public:
   void Append(bool bit)
   {
      sextet_ = sextet_ << 1 | (bit ? 1 : 0);
      if (++count_ == SEXTET_BITS) {
         text_ += BASE64_ALPHABET[sextet_];
         sextet_ = 0;
         count_ = 0;
      }
   }

   // The last character is completed with 0 bits; no "=" follows.
   std::string Finish()
   {
      while (count_ != 0) {
         Append(false);
      }
      return text_;
   }

private:
   std::string text_;
   unsigned sextet_ = 0;
   int count_ = 0;
};

// The bits of base64 characters in the order SextetWriter packs them.
class SextetReader {
public:
   explicit SextetReader(const std::string& characters)
   {
      sextets_.reserve(characters.size());
      for (char character : characters) {
         int sextet = SextetOf(character);
         if (sextet < 0) {
            throw Lattix::InvalidArgumentException("DecodeSextets: invalid character");
         }
         sextets_.push_back(static_cast<uint8_t>(sextet));
      }
   }

   bool AtEnd() const { return position_ == sextets_.size() * SEXTET_BITS; }

   bool Next()
   {
      size_t character = position_ / SEXTET_BITS;
      int shift = SEXTET_BITS - 1 - static_cast<int>(position_ % SEXTET_BITS);
      ++position_;
      return ((sextets_[character] >> shift) & 1) != 0;
   }

private:
   std::vector<uint8_t> sextets_;
   size_t position_ = 0;
};

// The Zeckendorf bits of value (at least 1) from the smallest Fibonacci
// number up to the largest one used, then a 1: every codeword ends in "11".
void WriteCodeword(uint32_t value, SextetWriter& out)
{
   bool bits[FIBONACCI_COUNT] = {};
   size_t highest = 0;
   bool found = false;
   uint32_t rest = value;
   for (size_t i = FIBONACCI_COUNT; i-- > 0;) {
      if (FIBONACCI[i] <= rest) {
         bits[i] = true;
         rest -= FIBONACCI[i];
         if (!found) {
            highest = i;
            found = true;
         }
      }
   }
   LATTIX_ASSERT(found && rest == 0);
   for (size_t i = 0; i <= highest; ++i) {
      out.Append(bits[i]);
   }
   out.Append(true);
}

// False when the input ends before the codeword's first 1 bit: that absorbs
// the filling bits of the last character.
bool ReadCodeword(SextetReader& in, uint32_t& value)
{
   value = 0;
   size_t position = 0;
   bool seenOne = false;
   while (!in.AtEnd()) {
      if (position >= FIBONACCI_COUNT) {
         throw Lattix::InvalidArgumentException("DecodeNext: codeword too long");
      }
      if (!in.Next()) {
         ++position;
         continue;
      }
      value += FIBONACCI[position];
      seenOne = true;
      if (in.AtEnd()) {
         break;
      }
      if (in.Next()) {
         return true;
      }
      // The 0 just read was the bit of the next position.
      position += 2;
   }
   if (seenOne) {
      throw Lattix::InvalidArgumentException("DecodeNext: version truncated");
   }
   return false;
}

// Alternating "in" and "out" runs over the list, the first an "in" run (of
// length 0 when the list's first entry is not in the set); after the last
// member one "out" run with the rest of the list, when any is left.
std::vector<uint32_t> ComputeRuns(const std::vector<uint32_t>& indexes, size_t listSize)
{
   std::vector<uint32_t> runs{0};
   uint32_t position = 0;
   for (uint32_t index : indexes) {
      if (index > position) {
         runs.push_back(index - position);
         runs.push_back(0);
      }
      ++runs.back();
      position = index + 1;
   }
   if (position < listSize) {
      runs.push_back(static_cast<uint32_t>(listSize) - position);
   }
   return runs;
}

std::string FormatVersionList(const std::vector<Lattix::Ref<Version>>& versions)
{
   std::string text = "[";
   for (size_t i = 0; i < versions.size(); ++i) {
      if (i != 0) {
         text += ", ";
      }
      text += versions[i]->GetName() + "|" + versions[i]->GetKey();
   }
   return text + "]";
}

// The hash of the names in list order, each seeding the next, folded to 16 bits.
std::string ComputeIdentifier(const std::vector<Lattix::Ref<Version>>& versions)
{
   uint64_t hash = 0;
   for (const Lattix::Ref<Version>& version : versions) {
      const std::string& name = version->GetName();
      hash = CityHash64WithSeed(name.data(), name.size(), hash);
   }
   unsigned folded = static_cast<unsigned>((hash ^ hash >> 16 ^ hash >> 32 ^ hash >> 48) & 0xFFFF);
   char identifier[8];
   std::snprintf(identifier, sizeof identifier, "c%04x", folded);
   return identifier;
}

} // namespace

VersionSetCodec::VersionSetCodec(const std::vector<Version*>& versions)
   : versions_(versions.begin(), versions.end())
{
   // Stable: an official version and its internal twin share their name and
   // keep the order they were given in.
   std::stable_sort(versions_.begin(), versions_.end(),
                    [](const Lattix::Ref<Version>& a, const Lattix::Ref<Version>& b) {
                       return LessByName(a.Get(), b.Get());
                    });
   identifier_ = ComputeIdentifier(versions_);
   prefix_ = identifier_ + CODEC_MARKER;

   Logger* logger = GetTypeSystemLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "VersionSetCodec(%1): %2",
                  static_cast<const Lattix::Object*>(this), FormatVersionList(versions_));
   }
}

bool VersionSetCodec::LessByName(const Version* a, const Version* b)
{
   return a->GetName() < b->GetName();
}

std::vector<uint32_t> VersionSetCodec::FindIndexes(const std::vector<Version*>& versions) const
{
   std::vector<uint32_t> indexes;
   size_t unknown = 0;
   for (Version* version : versions) {
      LATTIX_ASSERT(version != nullptr);
      auto found = std::find_if(versions_.begin(), versions_.end(),
                                [version](const Lattix::Ref<Version>& known) { return known.Get() == version; });
      if (found == versions_.end()) {
         Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_ERROR,
                     "VersionSetCodec::Encode: Version(%1) %2 %3 is not known", static_cast<const void*>(version),
                     version->GetName(), version->GetKey());
         ++unknown;
         continue;
      }
      indexes.push_back(static_cast<uint32_t>(found - versions_.begin()));
   }
   LATTIX_ASSERT(unknown == 0);
   // Sorted by list position rather than by name, so that twins sharing a
   // name stay in list order; a version given twice counts once.
   std::sort(indexes.begin(), indexes.end());
   indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
   return indexes;
}

std::string VersionSetCodec::Encode(const std::vector<Version*>& versions) const
{
   SextetWriter bits;
   for (uint32_t run : ComputeRuns(FindIndexes(versions), versions_.size())) {
      LATTIX_ASSERT(run < RUN_LIMIT);
      WriteCodeword(run + 1, bits);
   }
   return prefix_ + bits.Finish();
}

std::vector<Version*> VersionSetCodec::Decode(const std::string& text) const
{
   if (text.compare(0, prefix_.size(), prefix_) != 0) {
      ThrowBadText(text);
   }
   SextetReader bits(text.substr(prefix_.size()));
   std::vector<Version*> result;
   size_t position = 0;
   bool inRun = true;
   uint32_t codeword = 0;
   while (ReadCodeword(bits, codeword)) {
      size_t run = codeword - 1;
      if (position >= versions_.size()) {
         ThrowBadText(text);
      }
      if (inRun) {
         if (run > versions_.size() - position) {
            ThrowBadText(text);
         }
         for (size_t i = position; i < position + run; ++i) {
            result.push_back(versions_[i].Get());
         }
      }
      position += run;
      inRun = !inRun;
   }
   return result;
}

} // namespace Plexo

#include "agent/service/OvoLoginPlaces.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/system/LockGuard.h"
#include "lattix/xml/security/AlgorithmDigest.h"
#include "lattix/xml/security/HashAlgorithmImpl.h"
#include "lib/crypto/CryptoRandom.h"

namespace {

void AppendWord(std::vector<uint8_t>& bytes, uint32_t word)
{
   for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<uint8_t>(word >> shift));
   }
}

void AppendText(std::vector<uint8_t>& bytes, const std::string& text)
{
   AppendWord(bytes, static_cast<uint32_t>(text.size()));
   bytes.insert(bytes.end(), text.begin(), text.end());
}

// In a time that does not depend on where they differ.
bool SameDigest(const OvoLoginPlaces::Digest& left, const OvoLoginPlaces::Digest& right)
{
   uint8_t differs = 0;
   for (size_t index = 0; index < left.size(); ++index) {
      differs = static_cast<uint8_t>(differs | (left[index] ^ right[index]));
   }
   return differs == 0;
}

const OvoLoginPlaces::Digest kNoDigest{};

} // namespace

OvoLoginPlaces::Place::Place(Place&& other) noexcept
   : owner_(other.owner_), pool_(other.pool_), recognised_(other.recognised_), digest_(other.digest_)
{
   other.owner_ = nullptr;
   other.pool_ = NONE;
}

OvoLoginPlaces::Place& OvoLoginPlaces::Place::operator=(Place&& other) noexcept
{
   if (this != &other) {
      if (owner_ != nullptr) {
         owner_->Give(*this);
      }
      owner_ = other.owner_;
      pool_ = other.pool_;
      recognised_ = other.recognised_;
      digest_ = other.digest_;
      other.owner_ = nullptr;
      other.pool_ = NONE;
   }
   return *this;
}

OvoLoginPlaces::Place::~Place()
{
   if (owner_ != nullptr) {
      owner_->Give(*this);
   }
}

void OvoLoginPlaces::Place::Accepted()
{
   if (owner_ != nullptr) {
      owner_->Remember(digest_);
   }
}

void OvoLoginPlaces::Place::Refused()
{
   if (owner_ != nullptr) {
      owner_->Forget(digest_);
   }
}

OvoLoginPlaces::OvoLoginPlaces() : lock_(new Lattix::System::LockableObjectImpl())
{
   // Without a random salt no digest is kept, and no login is recognised.
   if (CryptoRandom_GetBytes(salt_.data(), salt_.size()) != 0) {
      salt_.fill(0);
   }
}

OvoLoginPlaces::Digest OvoLoginPlaces::DigestOf(const std::string& userName, const std::string& password,
                                                int32_t port) const
{
   if (std::all_of(salt_.begin(), salt_.end(), [](uint8_t byte) { return byte == 0; })) {
      return kNoDigest;
   }
   std::vector<uint8_t> bytes(salt_.begin(), salt_.end());
   bytes.reserve(salt_.size() + userName.size() + password.size() + 12);
   AppendText(bytes, userName);
   AppendText(bytes, password);
   AppendWord(bytes, static_cast<uint32_t>(port));
   std::vector<uint8_t> hashed;
   Digest digest = kNoDigest;
   try {
      Lattix::Xml::Security::HashAlgorithmImpl(Lattix::Xml::Security::ALGORITHM_SHA256)
         .Compute(bytes.data(), bytes.size(), hashed);
      if (hashed.size() == digest.size()) {
         std::copy(hashed.begin(), hashed.end(), digest.begin());
      }
   } catch (const Lattix::Exception&) {
      // Not recognised, and never remembered.
   }
   // The password was in there.
   explicit_bzero(bytes.data(), bytes.size());
   return digest;
}

OvoLoginPlaces::Place OvoLoginPlaces::Take(const std::string& userName, const std::string& password, int32_t port,
                                           bool knownPort)
{
   Place place;
   place.digest_ = DigestOf(userName, password, port);
   Lattix::System::LockGuard guard(*lock_);
   const bool recognised = IsRecognisedLocked(place.digest_);
   if (!recognised && !knownPort) {
      if (otherHeld_ >= OTHER_PORT_PLACES) {
         return place;
      }
      ++otherHeld_;
      place.owner_ = this;
      place.pool_ = Place::OTHER;
      return place;
   }
   const Kind kind = recognised ? RECOGNISED : UNRECOGNISED;
   if (!TakeKnownPort(kind)) {
      return place;
   }
   place.owner_ = this;
   place.pool_ = Place::KNOWN;
   place.recognised_ = recognised;
   return place;
}

bool OvoLoginPlaces::TakeKnownPort(Kind kind)
{
   std::deque<std::shared_ptr<Waiter>>& queue = waiting_[kind];
   const bool nobodyAhead = queue.empty() && (kind == RECOGNISED || waiting_[RECOGNISED].empty());
   if (nobodyAhead && HasRoomLocked(kind)) {
      HoldLocked(kind);
      return true;
   }
   if (queue.size() >= static_cast<size_t>(WAITING_LOGINS)) {
      return false;
   }
   // Each waiting login waits on a condition of its own, and is handed its
   // place: the framework's condition gives one wake-up per waiter, which a
   // waiter that waits again would take from another.
   auto waiter = std::make_shared<Waiter>();
   queue.push_back(waiter);
   lock_->Unlock();
   YoxClock* clock = GetYoxClock();
   const int64_t deadline =
      clock->GetMonotonicTimeMicros() + (kind == RECOGNISED ? RECOGNISED_WAIT_MICROS : UNRECOGNISED_WAIT_MICROS);
   {
      Lattix::System::LockGuard own(*waiter->waitable);
      for (int64_t left = deadline - clock->GetMonotonicTimeMicros(); !waiter->granted.load() && left > 0;
           left = deadline - clock->GetMonotonicTimeMicros()) {
         clock->TimedWait(waiter->waitable.Get(), left);
      }
   }
   lock_->Lock();
   if (waiter->granted.load()) {
      return true;
   }
   queue.erase(std::find(queue.begin(), queue.end(), waiter));
   // A recognised login that gave up may have kept others from a place.
   GrantLocked();
   return false;
}

void OvoLoginPlaces::HoldLocked(Kind kind)
{
   ++(kind == RECOGNISED ? recognisedHeld_ : unrecognisedHeld_);
}

void OvoLoginPlaces::GrantLocked()
{
   for (;;) {
      Kind kind = RECOGNISED;
      if (waiting_[RECOGNISED].empty()) {
         kind = UNRECOGNISED;
      }
      std::deque<std::shared_ptr<Waiter>>& queue = waiting_[kind];
      if (queue.empty() || !HasRoomLocked(kind)) {
         return;
      }
      std::shared_ptr<Waiter> next = queue.front();
      queue.pop_front();
      HoldLocked(kind);
      // The waiter's own lock is a leaf beneath this one.
      Lattix::System::LockGuard own(*next->waitable);
      next->granted.store(true);
      next->waitable->Broadcast();
   }
}

bool OvoLoginPlaces::IsRecognisedLocked(const Digest& digest) const
{
   if (SameDigest(digest, kNoDigest)) {
      return false;
   }
   bool found = false;
   for (const Digest& known : recent_) {
      found = SameDigest(digest, known) || found;
   }
   return found;
}

bool OvoLoginPlaces::HasRoomLocked(Kind kind) const
{
   if (recognisedHeld_ + unrecognisedHeld_ >= KNOWN_PORT_PLACES) {
      return false;
   }
   return kind == RECOGNISED || unrecognisedHeld_ < UNRECOGNISED_PLACES;
}

void OvoLoginPlaces::Give(Place& place)
{
   Lattix::System::LockGuard guard(*lock_);
   if (place.pool_ == Place::OTHER) {
      --otherHeld_;
   } else if (place.pool_ == Place::KNOWN) {
      --(place.recognised_ ? recognisedHeld_ : unrecognisedHeld_);
      GrantLocked();
   }
   place.owner_ = nullptr;
   place.pool_ = Place::NONE;
}

void OvoLoginPlaces::Remember(const Digest& digest)
{
   if (SameDigest(digest, kNoDigest)) {
      return;
   }
   Lattix::System::LockGuard guard(*lock_);
   recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                                [&digest](const Digest& known) { return SameDigest(known, digest); }),
                 recent_.end());
   recent_.insert(recent_.begin(), digest);
   if (recent_.size() > RECENT_LOGINS) {
      recent_.resize(RECENT_LOGINS);
   }
}

void OvoLoginPlaces::Forget(const Digest& digest)
{
   Lattix::System::LockGuard guard(*lock_);
   recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                                [&digest](const Digest& known) { return SameDigest(known, digest); }),
                 recent_.end());
}

void OvoLoginPlaces::ForgetRecognisedForTest()
{
   Lattix::System::LockGuard guard(*lock_);
   recent_.clear();
}

OvoLoginPlaces& GetLoginPlaces()
{
   static OvoLoginPlaces* const places = new OvoLoginPlaces();
   return *places;
}

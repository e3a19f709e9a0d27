#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"

// The places of the credential checks of the agent API's logins. Each check
// holds its API thread while the host agent answers, and a host agent may
// wait seconds before it refuses a wrong password, so the checks are
// bounded by the port the caller names:
// - logins naming another port than the host agent's known one take one of
//   a few places and are refused at once when all are taken;
// - logins naming the known port share places of their own, of which those
//   whose credentials the host agent has not taken before hold only a part,
//   and wait a short while in arrival order when none is free;
// - a login whose user, password and port match one the host agent took
//   lately (its salted digest, kept in memory, never the password) is
//   recognised: it may take every place of the known port, and it waits
//   ahead of the others for as long as a check may last, so that callers
//   without credentials cannot keep the management server from logging in.
class OvoLoginPlaces {
public:
   static constexpr int32_t KNOWN_PORT_PLACES = 8;
   // Of the known port's places, those a login not recognised may hold.
   static constexpr int32_t UNRECOGNISED_PLACES = 6;
   static constexpr int32_t OTHER_PORT_PLACES = 4;
   // Logins of each kind that may wait for a place of the known port.
   static constexpr int32_t WAITING_LOGINS = 2;
   static constexpr int64_t UNRECOGNISED_WAIT_MICROS = 2 * 1000000;
   // The host layer's bound of one check: a place is free again within it.
   static constexpr int64_t RECOGNISED_WAIT_MICROS = 5 * 1000000;
   // Digests of the logins the host agent took, the latest first.
   static constexpr size_t RECENT_LOGINS = 4;

   using Digest = std::array<uint8_t, 32>;

   // A place taken for one check, given back when it goes; empty when none
   // was free.
   class Place {
   public:
      Place() = default;
      Place(Place&& other) noexcept;
      Place& operator=(Place&& other) noexcept;
      Place(const Place&) = delete;
      Place& operator=(const Place&) = delete;
      ~Place();

      bool IsTaken() const { return owner_ != nullptr; }
      bool IsRecognised() const { return recognised_; }
      // The host agent took the credentials: their logins are recognised from now on.
      void Accepted();
      // The host agent refused them: they are recognised no longer.
      void Refused();

   private:
      friend class OvoLoginPlaces;
      enum Pool { NONE, KNOWN, OTHER };

      OvoLoginPlaces* owner_ = nullptr;
      Pool pool_ = NONE;
      bool recognised_ = false;
      Digest digest_{};
   };

   OvoLoginPlaces();
   OvoLoginPlaces(const OvoLoginPlaces&) = delete;
   OvoLoginPlaces& operator=(const OvoLoginPlaces&) = delete;

   // A place for the check of these credentials, waiting on the clock seam
   // as the login's kind allows; an empty place when there is none.
   Place Take(const std::string& userName, const std::string& password, int32_t port, bool knownPort);

   // Test seam: no login is recognised any more.
   void ForgetRecognisedForTest();

private:
   enum Kind { RECOGNISED, UNRECOGNISED };

   // A login waiting for a place of the known port.
   struct Waiter {
      const Lattix::Ref<Lattix::System::WaitableObjectImpl> waitable{new Lattix::System::WaitableObjectImpl()};
      // Set under the places' lock, with the waiter's own.
      std::atomic<bool> granted{false};
   };

   Digest DigestOf(const std::string& userName, const std::string& password, int32_t port) const;
   // Under the lock.
   bool IsRecognisedLocked(const Digest& digest) const;
   bool HasRoomLocked(Kind kind) const;
   void HoldLocked(Kind kind);
   // Hands the places free to the logins waiting, recognised ones first,
   // each kind in arrival order.
   void GrantLocked();
   // With the lock held, which a wait lets go of meanwhile.
   bool TakeKnownPort(Kind kind);
   void Give(Place& place);
   void Remember(const Digest& digest);
   void Forget(const Digest& digest);

   const Lattix::Ref<Lattix::System::LockableObjectImpl> lock_;
   std::array<uint8_t, 16> salt_{};
   // Under the lock.
   int32_t recognisedHeld_ = 0;
   int32_t unrecognisedHeld_ = 0;
   int32_t otherHeld_ = 0;
   std::deque<std::shared_ptr<Waiter>> waiting_[2];
   std::vector<Digest> recent_;
};

// The process's places, made on first use.
OvoLoginPlaces& GetLoginPlaces();

/*
 * Stores a value that may be absent, in a general form and in a single byte for bool. GetValue
 * asserts that a value is set, so callers test IsSet first; reading an unset object panics rather
 * than yielding a default. Two unset objects compare equal, while an unset object differs from
 * every plain value.
 */
#pragma once

#include <cstdint>
#include <utility>

#include "lattix/main/Panic.h"

namespace Lattix {

// A value and whether it is present. Reset puts the value back to its
// default (a date-time becomes 1970-01-01T00:00:00Z) and clears the flag.
template <class T>
class Optional {
public:
   Optional() : value_(), set_(false) {}
   Optional(const T& value) : value_(value), set_(true) {}
   Optional(T&& value) : value_(std::move(value)), set_(true) {}
   // Needs a T that can be default-constructed and assigned; the value of an unset source is not
   // read.
   Optional(const Optional& other) : value_(), set_(other.set_)
   {
      if (set_) {
         value_ = other.value_;
      }
   }
   Optional& operator=(const Optional& other)
   {
      if (this != &other) {
         set_ = other.set_;
         // An unset source replaces the old value with a default one, so nothing the old value
         // held lingers behind a cleared flag.
         value_ = other.set_ ? other.value_ : T();
      }
      return *this;
   }
   Optional& operator=(const T& value)
   {
      Assign(value);
      return *this;
   }

   bool IsSet() const { return set_; }

   const T& GetValue() const
   {
      LATTIX_ASSERT(set_);
      return value_;
   }
   T& GetValue()
   {
      LATTIX_ASSERT(set_);
      return value_;
   }

   void Assign(const T& value)
   {
      set_ = true;
      value_ = value;
   }

   void Reset()
   {
      set_ = false;
      value_ = T();
   }

   bool operator==(const Optional& other) const
   {
      if (set_ != other.set_) {
         return false;
      }
      // The flags agree here, so two unset sides are equal without comparing values.
      return !set_ || value_ == other.value_;
   }
   bool operator!=(const Optional& other) const { return !(*this == other); }
   // True only when set and equal.
   bool operator==(const T& value) const { return set_ && value_ == value; }
   // True for an unset object whatever the argument: Optional<int>() != 0 holds although value_ is
   // 0.
   bool operator!=(const T& value) const { return !(*this == value); }

private:
   T value_;
   bool set_;
};

// The one-byte form: 0 false, 1 true, negative unset.
template <>
class Optional<bool> {
public:
   Optional() : byte_(UNSET) {}
   Optional(bool value) : byte_(value ? 1 : 0) {}

   // Only 0 and 1 are values.
   static Optional FromByte(int8_t byte)
   {
      // The unset byte -1 panics here too; an unset object comes from the default constructor or
      // Reset.
      LATTIX_ASSERT(byte == 0 || byte == 1);
      return Optional(byte == 1);
   }

   bool IsSet() const { return byte_ >= 0; }
   bool GetValue() const
   {
      LATTIX_ASSERT(IsSet());
      return byte_ == 1;
   }
   void Assign(bool value) { byte_ = value ? 1 : 0; }
   void Reset() { byte_ = UNSET; }

   Optional& operator=(bool value)
   {
      Assign(value);
      return *this;
   }
   bool operator==(const Optional& other) const
   {
      if (IsSet() != other.IsSet()) {
         return false;
      }
      return !IsSet() || byte_ == other.byte_;
   }
   bool operator!=(const Optional& other) const { return !(*this == other); }
   // IsSet must be tested as well: for byte -1, (byte_ == 1) is false and would otherwise match a
   // value of false.
   bool operator==(bool value) const { return IsSet() && (byte_ == 1) == value; }
   bool operator!=(bool value) const { return !(*this == value); }

private:
   static constexpr int8_t UNSET = -1;

   int8_t byte_;
};

} // namespace Lattix

/*
 * Splits a log stream over files of bounded size. Write counts down remaining_ and calls RollOver
 * when a record does not fit; RollOver lets the callbacks finish the old file and begin the new
 * one. What the callbacks write goes directly to the file and is not counted in remaining_.
 */
#include "lattix/system/RolloverLogWriterImpl.h"

#include <exception>
#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/system/NullWriter.h"

namespace Lattix {
namespace System {

void RolloverLogWriterImpl::Validate(int64_t maxSize, int32_t maxFiles)
{
   if (maxSize < 1) {
      throw InvalidArgumentException("Log file size must be greater than 0");
   }
   // Accepts -1 and anything from 2 up; 0, 1 and -2 are refused.
   if (maxFiles < 2 && maxFiles != -1) {
      throw InvalidArgumentException(
         FormatToString("At least two log files required. %1 specified", maxFiles));
   }
}

RolloverLogWriterImpl::RolloverLogWriterImpl(int64_t maxSize, const Ref<FileRoller>& roller,
                                             const Callback& onOpen, const Callback& onClose)
   : remaining_(maxSize), maxSize_(maxSize), roller_(roller), onOpen_(onOpen), onClose_(onClose)
{
   Ref<Writer> first;
   roller_->Roll(first);
   if (onOpen_) {
      onOpen_(first.Get());
   }
   current_ = first;
}

void RolloverLogWriterImpl::Write(const void* data, int32_t length)
{
   if (length <= remaining_) {
      current_->Write(data, length);
      remaining_ -= length;
      return;
   }
   // Roll first, so that a record is not cut at the end of the old file.
   RollOver();
   const char* bytes = static_cast<const char*>(data);
   // Only a record larger than a whole file gets split: with maxSize_ 100, 250 bytes become 100,
   // 100 and 50. A size of 0 would never shorten length, so the size must have passed Validate.
   while (length > 0) {
      if (length <= remaining_) {
         current_->Write(bytes, length);
         remaining_ -= length;
         return;
      }
      // The cast cannot truncate, since remaining_ is below length here.
      int32_t piece = static_cast<int32_t>(remaining_);
      current_->Write(bytes, piece);
      bytes += piece;
      length -= piece;
      RollOver();
   }
}

void RolloverLogWriterImpl::Close()
{
   if (current_.Get() != nullptr) {
      current_->Close();
   }
   current_ = nullptr;
}

void RolloverLogWriterImpl::RollOver()
{
   Ref<Writer> old = current_;
   // If the roll throws, this writer stays in place: later records are discarded until maxSize_
   // bytes are used up, and then another roll is tried.
   current_ = new NullWriter;
   remaining_ = maxSize_;
   // The closing header goes in before the roll: the roller may compress the
   // old file during the roll, and anything written after that would be lost.
   if (onClose_) {
      onClose_(old.Get());
   }
   Ref<Writer> next;
   try {
      roller_->Roll(next);
      if (onOpen_) {
         onOpen_(next.Get());
      }
   } catch (const Exception& error) {
      FormatToWriter(old.Get(), "Failed to roll: %1", error);
      throw;
   } catch (const std::exception& error) {
      FormatToWriter(old.Get(), "Failed to roll: %1(%2)", GetTypeName(typeid(error)), error.what());
      throw;
   } catch (...) {
      FormatToWriter(old.Get(), "Failed to roll: unknown exception");
      throw;
   }
   old->Close();
   current_ = next;
}

} // namespace System
} // namespace Lattix

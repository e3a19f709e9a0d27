/*
 * Formats printf-style text into a caller's buffer or a newly allocated one. FormatAll copies
 * literal text to a Sink, has ParseSpec read a directive into a Spec, fetches the argument into a
 * Slot and passes both to a Format function, which lays out its field through EmitField. Arguments
 * come from a va_list (Arguments) or from a captured array (CapturedArguments); ParseSpec calls
 * the same methods on both, and on TypeScanner for the scan of positional formats. The Sink holds
 * pointers, not copies, so a conversion's scratch memory must stay alive until EmitField has
 * flushed it.
 */
#include "lib/string/Format.h"

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/misc/CodeSet.h"
#include "lib/user/Util.h"

namespace {

// The length of the two runs below; Pad hands out pieces of at most this size, so the three must
// change together.
constexpr size_t kRunLength = 16;
const char kBlanks[kRunLength + 1] = "                ";
const char kZeros[kRunLength + 1] = "0000000000000000";

// ---------------------------------------------------------------------------------------------
// Output sink: pieces are gathered and copied in batches; lengths past the fixed buffer are only
// counted.

class Sink {
public:
   // A null *output asks for an allocated result; otherwise *output is a buffer of size bytes.
   // *output is not touched until Finish.
   Sink(char** output, size_t size, size_t formatLength)
      : output_(output), allocating_(*output == nullptr)
   {
      if (!allocating_) {
         buffer_ = *output;
         size_ = size;
         return;
      }
      // Starts at the next multiple of 64 above the format's length: 10 gives 64, and 64 gives
      // 128. It is at least 1, so there is room for the NUL and Grow never divides by zero.
      size_ = formatLength == 0 ? 1 : (formatLength / 64 + 1) * 64;
      buffer_ = static_cast<char*>(malloc(size_));
      // A failed allocation is only noted here; Put then ignores its input and Finish returns -1.
      error_ = buffer_ == nullptr;
   }

   Sink(const Sink&) = delete;
   Sink& operator=(const Sink&) = delete;

   // The length of the complete text so far, including bytes that did not fit a fixed buffer.
   size_t Count() const { return total_; }
   bool Failed() const { return error_; }
   void Fail() { error_ = true; }

   // Queues a pointer to the bytes, which must remain valid until the next Flush.
   void Put(const char* bytes, size_t length)
   {
      if (error_ || length == 0) {
         return;
      }
      // The result is returned as an int, so the total may not pass INT_MAX. Subtracting on the
      // right avoids an overflow in the test itself.
      if (length > static_cast<size_t>(INT_MAX) - total_) {
         error_ = true;
         return;
      }
      total_ += length;
      // Once a fixed buffer is spoken for, bytes are counted but no longer queued. A piece that
      // fits only in part is still queued, and Store cuts it.
      if (!allocating_ && stored_ + pending_ >= FixedRoom()) {
         return;
      }
      pieces_[pieceCount_++] = Piece{bytes, length};
      pending_ += length;
      // Emptying the queue as soon as it is full guarantees a free place for the next piece.
      if (pieceCount_ == kMaxPieces) {
         Flush();
      }
   }

   void Pad(size_t count, const char* run)
   {
      // Checked once for the whole count, so the shortcut below can add to the total without
      // testing again.
      if (count > static_cast<size_t>(INT_MAX) - total_) {
         error_ = true;
         return;
      }
      while (count > 0 && !error_) {
         if (!allocating_ && stored_ + pending_ >= FixedRoom()) {
            // Nothing more reaches the buffer: count the rest in one step.
            total_ += count;
            return;
         }
         // A pad of 40 becomes pieces of 16, 16 and 8, all pointing at the same constant run.
         size_t chunk = count < kRunLength ? count : kRunLength;
         Put(run, chunk);
         count -= chunk;
      }
   }

   void Flush()
   {
      for (int index = 0; index < pieceCount_ && !error_; index++) {
         Store(pieces_[index].bytes, pieces_[index].length);
      }
      // The queue is emptied after an error too, so no pointer to a finished conversion's scratch
      // memory remains.
      pieceCount_ = 0;
      pending_ = 0;
   }

   int Finish()
   {
      // Literal text at the end of the format may still be queued.
      Flush();
      if (allocating_) {
         if (error_) {
            // After a failure the caller has nothing to free: the buffer is released here and
            // *output stays null.
            free(buffer_);
            *output_ = nullptr;
            return -1;
         }
         // Store reserves one byte beyond the text on each growth, so the terminator fits without
         // another check.
         buffer_[stored_] = '\0';
         *output_ = buffer_;
         return static_cast<int>(total_);
      }
      // A size of 0 means that not even the NUL may be written.
      if (size_ > 0) {
         buffer_[stored_] = '\0';
      }
      // As with snprintf, the result is the full length, which may exceed what was stored: "hello"
      // into 4 bytes stores "hel" and returns 5.
      return error_ ? -1 : static_cast<int>(total_);
   }

private:
   static constexpr int kMaxPieces = 8;
   struct Piece {
      const char* bytes;
      size_t length;
   };

   // One byte is kept for the NUL. Size 0 is handled apart because 0 - 1 would wrap to a huge
   // value.
   size_t FixedRoom() const { return size_ == 0 ? 0 : size_ - 1; }

   void Store(const char* bytes, size_t length)
   {
      if (!allocating_) {
         // Cannot wrap, since stored_ grows by no more than the room found here.
         size_t room = FixedRoom() - stored_;
         size_t copied = length < room ? length : room;
         memcpy(buffer_ + stored_, bytes, copied);
         stored_ += copied;
         return;
      }
      size_t needed = stored_ + length + 1;
      if (needed > size_ && !Grow(needed)) {
         error_ = true;
         return;
      }
      memcpy(buffer_ + stored_, bytes, length);
      stored_ += length;
   }

   // To the smallest multiple of the current size that holds everything and the NUL.
   bool Grow(size_t needed)
   {
      // Division rounded up: with a size of 64 and 150 bytes needed, (150 + 63) / 64 = 3, so the
      // buffer becomes 192 bytes.
      size_t factor = (needed + size_ - 1) / size_;
      if (factor > SIZE_MAX / size_) {
         return false;
      }
      char* grown = static_cast<char*>(realloc(buffer_, size_ * factor));
      // When realloc fails the old block is still valid and still in buffer_, where Finish frees
      // it.
      if (grown == nullptr) {
         return false;
      }
      buffer_ = grown;
      size_ *= factor;
      return true;
   }

   char** output_;
   bool allocating_;
   char* buffer_ = nullptr;
   size_t size_ = 0;
   // Bytes actually copied into buffer_; the NUL is not counted.
   size_t stored_ = 0;
   // Bytes the complete text has so far, stored or not; this is what the caller gets back.
   size_t total_ = 0;
   bool error_ = false;
   Piece pieces_[kMaxPieces];
   int pieceCount_ = 0;
   // Sum of the queued lengths. Put adds it to stored_ to see whether a fixed buffer is already
   // spoken for.
   size_t pending_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Conversion directives.

enum class SizeClass { Default, Char, Short, Long, LongLong, Size, Ptrdiff, Intmax };

// What an argument position is fetched as (the promoted type of the argument).
enum class ArgType : unsigned char {
   // Must stay first: it is the zero value that a fresh table of types holds for positions not yet
   // named.
   None,
   // char and short arguments arrive promoted to int, so the h and hh sizes have no types of their
   // own.
   Int,
   Long,
   LongLong,
   Size,
   Ptrdiff,
   Intmax,
   Pointer,
   Double,
   LongDouble,
};

// Carries one argument from the source to its conversion. The member read must match the type it
// was fetched as; long double is the widest member and sets the 16 bytes asserted below.
union Slot {
   int intValue;
   long longValue;
   long long longLongValue;
   size_t sizeValue;
   ptrdiff_t ptrdiffValue;
   intmax_t intmaxValue;
   void* pointerValue;
   double doubleValue;
   long double longDoubleValue;
};
static_assert(sizeof(Slot) == 16, "one 16-byte value slot per argument position");

// One parsed directive. The sign is '\0', ' ' or '+', and a width of 0 sets no minimum.
struct Spec {
   bool alternate = false;
   bool left = false;
   bool zero = false;
   bool group = false;
   char sign = '\0';
   int width = 0;
   // -1 means that none was given, which differs from 0: "%.0d" prints nothing for the value 0,
   // while "%d" prints "0".
   int precision = -1;
   SizeClass size = SizeClass::Default;
   char conversion = '\0';
};

ArgType IntegerType(SizeClass size)
{
   switch (size) {
   case SizeClass::Long:
      return ArgType::Long;
   case SizeClass::LongLong:
      return ArgType::LongLong;
   case SizeClass::Size:
      return ArgType::Size;
   case SizeClass::Ptrdiff:
      return ArgType::Ptrdiff;
   case SizeClass::Intmax:
      return ArgType::Intmax;
   default:
      // Also taken for the Char and Short sizes, whose arguments were promoted.
      return ArgType::Int;
   }
}

// The type the conversion reads, None when it reads no argument.
ArgType ConversionType(const Spec& spec)
{
   switch (spec.conversion) {
   case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      return IntegerType(spec.size);
   case 'c':
      return ArgType::Int;
   case 'p': case 's': case 'n':
      return ArgType::Pointer;
   case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      // 'L' is parsed into the LongLong size, so "%Lf" reads a long double, whereas "%lf" keeps
      // double.
      return spec.size == SizeClass::LongLong ? ArgType::LongDouble : ArgType::Double;
   default:
      // Reached by '%' and by unknown letters, which must not use up an argument.
      return ArgType::None;
   }
}

// A number of up to INT_MAX in the format; false on overflow.
bool ParseNumber(const char*& cursor, int& value)
{
   // The wider type lets 2147483648 be recognised as too large before it is narrowed. Without any
   // digit the result is 0 and the cursor stays, which is how "%.f" gets precision 0.
   long long number = 0;
   while (*cursor >= '0' && *cursor <= '9') {
      number = number * 10 + (*cursor - '0');
      if (number > INT_MAX) {
         return false;
      }
      cursor++;
   }
   value = static_cast<int>(number);
   return true;
}

// A '*' width or precision, sequential or at the position given by digits and '$'.
template <typename Source>
void ReadStar(const char*& cursor, int& value, Source& source)
{
   // Reads ahead on a copy and moves the real cursor only once '$' confirms a position. "*3$d"
   // asks for argument 3; "*d" takes the next one.
   const char* digits = cursor;
   int position = 0;
   if (*digits >= '1' && *digits <= '9' && ParseNumber(digits, position) && *digits == '$') {
      cursor = digits + 1;
      value = source.StarAt(position);
      return;
   }
   value = source.Star();
}

// Parses one directive after its '%'. The source answers the argument references in the
// order in which they are met: Position(n) for n'$', Star() and StarAt(n) for width and precision
// arguments. Leaves the cursor after the conversion character.
enum class ParseResult { Complete, FormatEnded, Invalid };

template <typename Source>
ParseResult ParseSpec(const char*& cursor, Spec& spec, Source& source)
{
   // Flags, width, precision and size letters are accepted in whatever order they come, until some
   // other character completes the directive. A later width or size replaces an earlier one.
   for (;;) {
      char character = *cursor;
      if (character == '\0') {
         // The cursor stays on the NUL, so the callers' loops end there as well.
         return ParseResult::FormatEnded;
      }
      cursor++;
      switch (character) {
      case ' ':
         // '+' takes precedence over a blank, whichever of the two comes first.
         if (spec.sign == '\0') {
            spec.sign = ' ';
         }
         break;
      case '+':
         spec.sign = '+';
         break;
      case '#':
         spec.alternate = true;
         break;
      case '-':
         spec.left = true;
         break;
      case '0':
         // Reached only for a zero that starts no number: the zero in "10" is consumed by
         // ParseNumber together with the 1.
         spec.zero = true;
         break;
      case '\'':
         spec.group = true;
         break;
      case '*': {
         int width = 0;
         ReadStar(cursor, width, source);
         // A negative width argument means left-justified: -8 acts like "-8" in the format.
         // INT_MIN is refused because its negation does not fit an int.
         if (width < 0) {
            if (width == INT_MIN) {
               return ParseResult::Invalid;
            }
            spec.left = true;
            width = -width;
         }
         spec.width = width;
         break;
      }
      case '.': {
         int precision = 0;
         if (*cursor == '*') {
            cursor++;
            ReadStar(cursor, precision, source);
         } else if (!ParseNumber(cursor, precision)) {
            return ParseResult::Invalid;
         }
         // A negative precision argument counts as no precision at all.
         spec.precision = precision < 0 ? -1 : precision;
         break;
      }
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
         int number = 0;
         // Steps back to the digit that selected this case, so that ParseNumber sees the whole
         // number.
         cursor--;
         if (!ParseNumber(cursor, number)) {
            return ParseResult::Invalid;
         }
         // The '$' decides what the number meant: "2$" selects an argument, and a bare 2 is a
         // width.
         if (*cursor == '$') {
            cursor++;
            source.Position(number);
         } else {
            spec.width = number;
         }
         break;
      }
      case 'h':
         // A second h narrows Short to Char; l works the same way up to LongLong.
         spec.size = spec.size == SizeClass::Short ? SizeClass::Char : SizeClass::Short;
         break;
      case 'l':
         spec.size = spec.size == SizeClass::Long ? SizeClass::LongLong : SizeClass::Long;
         break;
      case 'L': case 'q':
         spec.size = SizeClass::LongLong;
         break;
      case 'j':
         spec.size = SizeClass::Intmax;
         break;
      case 't':
         spec.size = SizeClass::Ptrdiff;
         break;
      case 'z': case 'Z':
         spec.size = SizeClass::Size;
         break;
      case 'I':
         if (cursor[0] == '6' && cursor[1] == '4') {
            spec.size = SizeClass::LongLong;
            cursor += 2;
         } else if (cursor[0] == '3' && cursor[1] == '2') {
            spec.size = SizeClass::Default;
            cursor += 2;
         } else {
            spec.size = SizeClass::Size;
         }
         break;
      case 'D': case 'O': case 'U': case 'C': case 'S':
         // A capital letter stands for l plus the small one: "%D" is "%ld" and "%S" is "%ls". It
         // overrides a size given before it.
         spec.size = SizeClass::Long;
         spec.conversion = static_cast<char>(character - 'A' + 'a');
         return ParseResult::Complete;
      default:
         spec.conversion = character;
         return ParseResult::Complete;
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Arguments: read in order from the list until the first positional reference; then the whole
// format is scanned for the type of every position and all of them are fetched into slots.

template <typename T>
class SmallTable {
public:
   SmallTable() = default;
   // data_ may point into the object itself, so a member-wise copy would refer to the wrong table
   // and free a heap block twice.
   SmallTable(const SmallTable&) = delete;
   SmallTable& operator=(const SmallTable&) = delete;
   ~SmallTable()
   {
      if (data_ != inline_) {
         free(data_);
      }
   }

   size_t Room() const { return room_; }
   // There is no bounds check: callers use Reserve first and index below the reserved room.
   T& operator[](size_t index) { return data_[index]; }

   void Reserve(size_t needed)
   {
      if (needed <= room_) {
         return;
      }
      // From 8 entries, a need of 9 gives 16 and a need of 40 gives 40. Doubling keeps repeated
      // growth by one cheap.
      size_t room = room_ * 2 > needed ? room_ * 2 : needed;
      T* grown = static_cast<T*>(Util_MustCalloc(room, sizeof(T), -1, __FILE__, __LINE__));
      // Entries are moved as raw bytes, so T must be a type that may be copied that way, as
      // ArgType and Slot are.
      memcpy(static_cast<void*>(grown), data_, room_ * sizeof(T));
      if (data_ != inline_) {
         free(data_);
      }
      data_ = grown;
      room_ = room;
   }

private:
   static constexpr size_t kInlineRoom = 8;
   T inline_[kInlineRoom] = {};
   T* data_ = inline_;
   size_t room_ = kInlineRoom;
};

// Records the type of every position (Format_ScanArgTypes).
class TypeScanner {
public:
   explicit TypeScanner(SmallTable<ArgType>& types) : types_(types) {}

   // "n$" sets where the next sequential reference reads, so a following plain directive continues
   // at n + 1.
   void Position(int position) { next_ = position; }
   int Star()
   {
      Record(next_++, ArgType::Int);
      // The real value is not known during the scan. 0 is enough, because just the types matter,
      // and it keeps ParseSpec off its path for negative widths.
      return 0;
   }
   int StarAt(int position)
   {
      // An explicit position leaves next_ alone, as it does in Arguments and CapturedArguments, so
      // all three number the arguments alike.
      Record(position, ArgType::Int);
      return 0;
   }
   void Conversion(ArgType type) { Record(next_++, type); }
   int Highest() const { return highest_; }

private:
   void Record(int position, ArgType type)
   {
      // Index position - 1; room grows to the larger of twice the room and position + 1.
      types_.Reserve(static_cast<size_t>(position) + 1);
      // If a format names a position more than once, the type met last stands.
      types_[static_cast<size_t>(position) - 1] = type;
      if (position > highest_) {
         highest_ = position;
      }
   }

   SmallTable<ArgType>& types_;
   int next_ = 1;
   int highest_ = 0;
};

// Reads arguments from a va_list, which can only be walked forwards. Without positions it simply
// takes the next argument; the first "n$" or "*n$" makes BuildTable fetch them all into slots_,
// and from then on every read is a lookup.
class Arguments {
public:
   Arguments(const char* format, va_list args) : format_(format)
   {
      // Two copies are needed: list_ advances with sequential reads, while original_ stays at the
      // first argument for BuildTable. The caller's own va_list is not advanced.
      va_copy(list_, args);
      va_copy(original_, args);
   }
   ~Arguments()
   {
      va_end(list_);
      va_end(original_);
   }
   Arguments(const Arguments&) = delete;
   Arguments& operator=(const Arguments&) = delete;

   void Position(int position)
   {
      // The table has to exist before the jump, as list_ cannot be moved to an arbitrary position.
      BuildTable();
      next_ = position;
   }
   int Star() { return Next(ArgType::Int).intValue; }
   int StarAt(int position)
   {
      BuildTable();
      return slots_[static_cast<size_t>(position) - 1].intValue;
   }

   // A va_list says nothing about the number or types of its arguments, so there is no mismatch to
   // report; the format must be right.
   bool Failed() const { return false; }
   bool Fetch(const Spec&, ArgType type, Slot& slot)
   {
      slot = Next(type);
      return true;
   }

   Slot Next(ArgType type)
   {
      // Counted even while reading straight from the list, so the numbering is right if a table is
      // built later. In "%d %2$s" the first directive moves next_ to 2 before the table exists.
      int position = next_++;
      if (haveTable_) {
         return slots_[static_cast<size_t>(position) - 1];
      }
      return Fetch(list_, type);
   }

private:
   static Slot Fetch(va_list& list, ArgType type)
   {
      Slot slot;
      // Clears the bytes that a member smaller than the union leaves unset.
      memset(&slot, 0, sizeof slot);
      switch (type) {
      // None marks a position that no directive named. In "%2$s" argument 1 has no known type and
      // is stepped over as an int in order to reach argument 2.
      case ArgType::None:
      case ArgType::Int:
         slot.intValue = va_arg(list, int);
         break;
      case ArgType::Long:
         slot.longValue = va_arg(list, long);
         break;
      case ArgType::LongLong:
         slot.longLongValue = va_arg(list, long long);
         break;
      case ArgType::Size:
         slot.sizeValue = va_arg(list, size_t);
         break;
      case ArgType::Ptrdiff:
         slot.ptrdiffValue = va_arg(list, ptrdiff_t);
         break;
      case ArgType::Intmax:
         slot.intmaxValue = va_arg(list, intmax_t);
         break;
      case ArgType::Pointer:
         slot.pointerValue = va_arg(list, void*);
         break;
      case ArgType::Double:
         slot.doubleValue = va_arg(list, double);
         break;
      case ArgType::LongDouble:
         slot.longDoubleValue = va_arg(list, long double);
         break;
      }
      return slot;
   }

   void BuildTable()
   {
      if (haveTable_) {
         return;
      }
      haveTable_ = true;
      SmallTable<ArgType> types;
      TypeScanner scanner(types);
      // Scans from the start of the format, including directives already printed, because
      // positions count from the first argument.
      for (const char* cursor = format_; *cursor != '\0';) {
         if (*cursor++ != '%') {
            continue;
         }
         Spec spec;
         // FormatAll stops at the same directive, so arguments beyond it are not needed.
         if (ParseSpec(cursor, spec, scanner) != ParseResult::Complete) {
            break;
         }
         ArgType type = ConversionType(spec);
         if (type != ArgType::None) {
            scanner.Conversion(type);
         }
      }
      int highest = scanner.Highest();
      slots_.Reserve(static_cast<size_t>(highest) + 1);
      // Rising order is essential: each va_arg moves original_ on by one argument, and a wrong
      // type would misplace those after it.
      for (int position = 1; position <= highest; position++) {
         slots_[static_cast<size_t>(position) - 1] =
            Fetch(original_, types[static_cast<size_t>(position) - 1]);
      }
   }

   const char* format_;
   va_list list_;
   va_list original_;
   bool haveTable_ = false;
   SmallTable<Slot> slots_;
   int next_ = 1;
};

// Captured arguments: each conversion checks that its argument exists and has a fitting kind.
class CapturedArguments {
public:
   // Keeps the pointer, not a copy, so the array must outlive the formatting call.
   CapturedArguments(const MsgFmt_Arg* args, int count) : args_(args), count_(count) {}

   void Position(int position) { next_ = position; }
   int Star() { return TakeInt(next_++); }
   int StarAt(int position) { return TakeInt(position); }
   // Star and StarAt can only return a number, so a missing or unfitting width argument is noted
   // in failed_, which FormatAll checks after parsing.
   bool Failed() const { return failed_; }

   bool Fetch(const Spec& spec, ArgType type, Slot& slot)
   {
      memset(&slot, 0, sizeof slot);
      const MsgFmt_Arg* arg = At(next_++);
      if (arg == nullptr) {
         return false;
      }
      switch (spec.conversion) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
         return FetchInteger(spec, type, *arg, slot);
      case 'c':
         slot.intValue = arg->v.signed32;
         return arg->type == MSGFMT_ARG_INT32;
      case 'p':
         // A captured 32-bit value is widened without its sign: -1 becomes the pointer value
         // FFFFFFFF, not one with all 64 bits set.
         if (arg->type == MSGFMT_ARG_INT32) {
            uint32_t bits = static_cast<uint32_t>(arg->v.signed32);
            slot.pointerValue = reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
            return true;
         }
         slot.pointerValue = arg->v.pointer;
         return arg->type == MSGFMT_ARG_PTR;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
         slot.doubleValue = arg->v.float64;
         // Captured floating-point values are doubles, so a long double directive such as "%Lf" is
         // refused.
         return arg->type == MSGFMT_ARG_FLOAT64 && type == ArgType::Double;
      case 's':
         if (spec.size == SizeClass::Long) {
            slot.pointerValue = arg->v.string32;
            return arg->type == MSGFMT_ARG_STRING32;
         }
         slot.pointerValue = arg->v.string8;
         return arg->type == MSGFMT_ARG_STRING8 || arg->type == MSGFMT_ARG_ERRNO;
      default:
         // "%n" ends up here as well: with captured arguments nothing is stored through a pointer,
         // and the formatting fails.
         return false;
      }
   }

private:
   const MsgFmt_Arg* At(int position) const
   {
      // Positions count from 1. Null reports a position outside the array, which fails the output
      // instead of reading beyond it.
      return position >= 1 && position <= count_ ? &args_[position - 1] : nullptr;
   }

   int TakeInt(int position)
   {
      const MsgFmt_Arg* arg = At(position);
      if (arg == nullptr || arg->type != MSGFMT_ARG_INT32) {
         failed_ = true;
         return 0;
      }
      return arg->v.signed32;
   }

   // int32 for the default size, h and hh; int64 or int32 for l, z and t; int64 for ll and j.
   static bool FetchInteger(const Spec& spec, ArgType type, const MsgFmt_Arg& arg, Slot& slot)
   {
      bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
      int64_t value = 0;
      if (arg.type == MSGFMT_ARG_INT32) {
         if (type != ArgType::Int && type != ArgType::Long && type != ArgType::Size &&
             type != ArgType::Ptrdiff) {
            return false;
         }
         // The conversion decides how 32 bits become 64: a captured -1 gives -1 for "%ld" but
         // 4294967295 for "%lu".
         value = isSigned ? arg.v.signed32
                          : static_cast<int64_t>(static_cast<uint32_t>(arg.v.signed32));
      } else if (arg.type == MSGFMT_ARG_INT64) {
         // An int64 is not silently cut down to fit a plain "%d".
         if (type == ArgType::Int) {
            return false;
         }
         value = arg.v.signed64;
      } else {
         return false;
      }
      switch (type) {
      case ArgType::Int:
         slot.intValue = static_cast<int>(value);
         break;
      case ArgType::Long:
         slot.longValue = static_cast<long>(value);
         break;
      case ArgType::Size:
         slot.sizeValue = static_cast<size_t>(value);
         break;
      case ArgType::Ptrdiff:
         slot.ptrdiffValue = static_cast<ptrdiff_t>(value);
         break;
      case ArgType::Intmax:
         slot.intmaxValue = static_cast<intmax_t>(value);
         break;
      default:
         slot.longLongValue = static_cast<long long>(value);
         break;
      }
      return true;
   }

   const MsgFmt_Arg* args_;
   int count_;
   int next_ = 1;
   bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Conversions.

struct Locale {
   // One byte per group size, counted from the right; the last size repeats, and an empty string
   // means no grouping.
   const char* grouping;
   // '\0' turns grouping off.
   char thousandsSeparator;
   char decimalPoint;
};

// The text of one field: up to eight runs of bytes or of zeros, laid out after sign and prefix.
class Body {
public:
   void Add(const char* bytes, size_t length)
   {
      // Empty runs take up no segment. A field adds five runs at most (in FormatFloat), which
      // stays within the eight places; Add itself does not check.
      if (length > 0) {
         segments_[count_++] = Segment{bytes, length};
         length_ += length;
      }
   }
   // A null pointer marks a run of zeros, so a large precision needs no buffer of its own.
   void AddZeros(size_t count) { Add(nullptr, count); }
   size_t Length() const { return length_; }

   void Emit(Sink& sink) const
   {
      for (int index = 0; index < count_; index++) {
         if (segments_[index].bytes == nullptr) {
            sink.Pad(segments_[index].length, kZeros);
         } else {
            sink.Put(segments_[index].bytes, segments_[index].length);
         }
      }
   }

private:
   struct Segment {
      const char* bytes;
      size_t length;
   };
   Segment segments_[8];
   int count_ = 0;
   size_t length_ = 0;
};

// Width, sign, "0x" prefix, precision zeros and the body, in the order of the C standard.
void EmitField(Sink& sink, const Spec& spec, char sign, const char* prefix, size_t minimumDigits,
               const Body& body)
{
   // For "%+8.3d" and 42 the body has 2 digits and the minimum is 3, so digits is 3, real is 4
   // with the sign and fill is 4. The result is "    +042".
   size_t prefixLength = prefix == nullptr ? 0 : strlen(prefix);
   size_t digits = body.Length() > minimumDigits ? body.Length() : minimumDigits;
   size_t real = digits + (sign != '\0' ? 1 : 0) + prefixLength;
   size_t width = static_cast<size_t>(spec.width);
   size_t fill = width > real ? width - real : 0;

   // Left justification beats the zero flag: the fill then follows the body and consists of
   // blanks.
   if (!spec.left && !spec.zero) {
      sink.Pad(fill, kBlanks);
   }
   if (sign != '\0') {
      sink.Put(&sign, 1);
   }
   sink.Put(prefix, prefixLength);
   // Zero fill belongs between prefix and digits: "%#010x" of 255 gives "0x000000ff".
   if (!spec.left && spec.zero) {
      sink.Pad(fill, kZeros);
   }
   sink.Pad(digits - body.Length(), kZeros);
   body.Emit(sink);
   if (spec.left) {
      sink.Pad(fill, kBlanks);
   }
   // The pieces point into this conversion's scratch areas.
   sink.Flush();
}

// The locale's "no more grouping" byte: CHAR_MAX in this C library, 255 in the byte-wise form.
bool GroupingEnds(char groupSize)
{
   return groupSize == CHAR_MAX || static_cast<unsigned char>(groupSize) == 255;
}

// Digits of value from the right end of the area; returns the first digit.
char* ConvertUnsigned(uintmax_t value, int base, const char* digitSet, bool group,
                      const Locale& locale, char* end)
{
   // Digits come out lowest first, so they are written backwards from end. The area must be large
   // enough for the digits and separators; there is no check here.
   char* cursor = end;
   const char* groupSize = locale.grouping;
   int inGroup = 0;
   bool grouping = group && base == 10 && locale.thousandsSeparator != '\0';
   do {
      *--cursor = digitSet[value % static_cast<unsigned>(base)];
      value /= static_cast<unsigned>(base);
      inGroup++;
      // value != 0 means that more digits follow, which prevents a separator in front: 123456
      // becomes "123,456" and not ",123,456".
      if (grouping && value != 0 && *groupSize != '\0' &&
          !GroupingEnds(*groupSize) && inGroup == *groupSize) {
         *--cursor = locale.thousandsSeparator;
         inGroup = 0;
         // Moves on to the next size but stays on the last one, which then repeats. Sizes 3 and 2
         // turn 1234567 into "12,34,567".
         if (groupSize[1] != '\0') {
            groupSize++;
         }
      }
   } while (value != 0);
   return cursor;
}

uintmax_t UnsignedValue(const Slot& slot, SizeClass size)
{
   switch (size) {
   case SizeClass::Char:
      // The promoted int is cut back to the size the format names: 300 with "%hhu" prints 44.
      return static_cast<unsigned char>(slot.intValue);
   case SizeClass::Short:
      return static_cast<unsigned short>(slot.intValue);
   case SizeClass::Long:
      return static_cast<unsigned long>(slot.longValue);
   case SizeClass::LongLong:
      return static_cast<unsigned long long>(slot.longLongValue);
   case SizeClass::Size:
      return slot.sizeValue;
   case SizeClass::Ptrdiff:
      return static_cast<uintmax_t>(slot.ptrdiffValue);
   case SizeClass::Intmax:
      return static_cast<uintmax_t>(slot.intmaxValue);
   default:
      return static_cast<unsigned int>(slot.intValue);
   }
}

intmax_t SignedValue(const Slot& slot, SizeClass size)
{
   switch (size) {
   case SizeClass::Char:
      // Cutting back can change the sign: 200 with "%hhd" prints -56.
      return static_cast<signed char>(slot.intValue);
   case SizeClass::Short:
      return static_cast<short>(slot.intValue);
   case SizeClass::Long:
      return slot.longValue;
   case SizeClass::LongLong:
      return slot.longLongValue;
   case SizeClass::Size:
      return static_cast<intmax_t>(slot.sizeValue);
   case SizeClass::Ptrdiff:
      return slot.ptrdiffValue;
   case SizeClass::Intmax:
      return slot.intmaxValue;
   default:
      return slot.intValue;
   }
}

// Takes the Spec by value because a precision switches its zero flag off.
void FormatInteger(Sink& sink, Spec spec, const Slot& slot, const Locale& locale)
{
   static const char kLower[] = "0123456789abcdef";
   static const char kUpper[] = "0123456789ABCDEF";
   uintmax_t value = 0;
   char sign = '\0';
   int base = 10;
   const char* digitSet = kLower;
   const char* prefix = nullptr;

   switch (spec.conversion) {
   case 'd': case 'i': {
      intmax_t signedValue = SignedValue(slot, spec.size);
      value = static_cast<uintmax_t>(signedValue);
      if (signedValue < 0) {
         // Negating the unsigned value also works for the lowest intmax_t, whose magnitude has no
         // signed counterpart.
         value = -value;
         sign = '-';
      } else {
         // The '+' and ' ' flags act on signed conversions only; the unsigned cases leave sign
         // empty.
         sign = spec.sign;
      }
      break;
   }
   case 'o':
      base = 8;
      value = UnsignedValue(slot, spec.size);
      break;
   case 'u':
      value = UnsignedValue(slot, spec.size);
      break;
   case 'x': case 'X':
      base = 16;
      digitSet = spec.conversion == 'X' ? kUpper : kLower;
      value = UnsignedValue(slot, spec.size);
      if (spec.alternate && value != 0) {
         prefix = spec.conversion == 'X' ? "0X" : "0x";
      }
      break;
   // Printed as upper-case hexadecimal digits without a prefix; a null pointer gives "0".
   case 'p':
      base = 16;
      digitSet = kUpper;
      value = reinterpret_cast<uintptr_t>(slot.pointerValue);
      break;
   }

   if (spec.precision >= 0) {
      // With a precision, the leading zeros come from minimumDigits and the rest of the width is
      // filled with blanks.
      spec.zero = false;
   }
   // A 64-bit value needs at most 22 octal digits plus the extra '0', or 20 decimal digits with 19
   // separators. Precision zeros are added by EmitField and take no space here.
   char scratch[100];
   char* end = scratch + sizeof scratch;
   char* digits = end;
   // The value 0 with an explicit precision of 0 produces no digits.
   if (value != 0 || spec.precision != 0) {
      digits = ConvertUnsigned(value, base, digitSet, spec.group, locale, end);
   }
   // The '#' flag guarantees a leading zero: 8 prints as "010", and 0 with precision 0 prints as
   // "0". The zero is part of the body, so it counts towards the precision. digits == end is
   // tested first because there is then no digit to read.
   if (base == 8 && spec.alternate && (digits == end || *digits != '0')) {
      *--digits = '0';
   }
   Body body;
   body.Add(digits, static_cast<size_t>(end - digits));
   size_t minimumDigits = spec.precision > 0 ? static_cast<size_t>(spec.precision) : 0;
   EmitField(sink, spec, sign, prefix, minimumDigits, body);
}

// UTF-32 units as UTF-8 by the library's own rules (not the locale's): surrogates are encoded
// like any other value, values above U+10FFFF become U+FFFD.
size_t EncodeUtf8(uint32_t unit, char* out)
{
   if (unit > 0x10FFFF) {
      unit = 0xFFFD;
   }
   if (unit < 0x80) {
      out[0] = static_cast<char>(unit);
      return 1;
   }
   if (unit < 0x800) {
      out[0] = static_cast<char>(0xC0 | (unit >> 6));
      out[1] = static_cast<char>(0x80 | (unit & 0x3F));
      return 2;
   }
   // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
   if (unit < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (unit >> 12));
      out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (unit & 0x3F));
      return 3;
   }
   out[0] = static_cast<char>(0xF0 | (unit >> 18));
   out[1] = static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
   out[2] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
   out[3] = static_cast<char>(0x80 | (unit & 0x3F));
   return 4;
}

// The UTF-8 length of the whole characters that fit the byte limit (-1 for none).
size_t WideLength(const wchar_t* text, int precision)
{
   // Only whole characters are counted: two characters of 3 bytes each with a limit of 4 give 3,
   // not 4.
   size_t length = 0;
   char encoded[4];
   for (const wchar_t* unit = text; *unit != L'\0'; unit++) {
      size_t next = EncodeUtf8(static_cast<uint32_t>(*unit), encoded);
      if (precision >= 0 && length + next > static_cast<size_t>(precision)) {
         break;
      }
      length += next;
   }
   return length;
}

// The text after a leading message identifier ("@&!*@*@(" identifier ")").
const char* SkipMessageId(const char* text)
{
   static const char kPrefix[] = "@&!*@*@(";
   if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
      return text;
   }
   const char* close = strchr(text + sizeof kPrefix - 1, ')');
   // Without a closing parenthesis the text is not taken for an identifier and is printed in full.
   return close == nullptr ? text : close + 1;
}

// Captured strings are cut by bytes (they were copied to their precision already).
void FormatString(Sink& sink, const Spec& spec, const Slot& slot, bool captured)
{
   static const char kNull[] = "(null)";
   const char* text = static_cast<const char*>(slot.pointerValue);
   // A null pointer is not wide: it is shown through the narrow path as "(null)", which a
   // precision can shorten.
   bool wide = spec.size == SizeClass::Long && text != nullptr;
   char scratch[256];
   char* converted = nullptr;
   size_t length = 0;

   if (text == nullptr) {
      text = kNull;
   }
   if (wide) {
      const wchar_t* units = static_cast<const wchar_t*>(slot.pointerValue);
      // Measures first and encodes afterwards, so both the field width and the buffer size are
      // known before anything is written.
      length = WideLength(units, spec.precision);
      char* out = scratch;
      if (length >= sizeof scratch) {
         // No byte is added for a NUL, because the body carries its length.
         converted = static_cast<char*>(malloc(length));
         if (converted == nullptr) {
            sink.Fail();
            return;
         }
         out = converted;
      }
      size_t written = 0;
      // Ends exactly at length, since WideLength added up the same characters by the same
      // encoding.
      for (const wchar_t* unit = units; written < length; unit++) {
         written += EncodeUtf8(static_cast<uint32_t>(*unit), out + written);
      }
      text = out;
   } else if (captured) {
      // Done before measuring, so a precision counts bytes of the visible text and not of the
      // identifier.
      text = SkipMessageId(text);
      length = spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision))
                                   : strlen(text);
   } else if (spec.precision >= 0) {
      // strnlen looks at no more than precision bytes, so the string needs no NUL if it is at
      // least that long.
      length = CodeSet_Utf8CutBoundary(text, strnlen(text, static_cast<size_t>(spec.precision)));
   } else {
      length = strlen(text);
   }

   Body body;
   body.Add(text, length);
   EmitField(sink, spec, '\0', nullptr, 0, body);
   // Allowed only now, after EmitField has flushed the pieces that point into the block. Freeing
   // null does nothing.
   free(converted);
}

void FormatCharacter(Sink& sink, const Spec& spec, const Slot& slot)
{
   char bytes[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
   size_t length = 1;
   if (spec.size == SizeClass::Long) {
      mbstate_t state;
      memset(&state, 0, sizeof state);
      // "%lc" is converted by the locale's encoding, unlike "%ls". A character which that encoding
      // cannot express fails the whole output.
      length = wcrtomb(bytes, static_cast<wchar_t>(slot.intValue), &state);
      if (length == static_cast<size_t>(-1)) {
         sink.Fail();
         return;
      }
   } else {
      // The length is fixed at 1, so a character of value 0 is written and counted like any other.
      bytes[0] = static_cast<char>(slot.intValue);
   }
   Body body;
   body.Add(bytes, length);
   EmitField(sink, spec, '\0', nullptr, 0, body);
}

// Serves "%n": stores the length of the text so far, including bytes that a fixed buffer had no
// room for.
void StoreCount(const Spec& spec, const Slot& slot, size_t count)
{
   switch (spec.size) {
   case SizeClass::Char:
      *static_cast<signed char*>(slot.pointerValue) = static_cast<signed char>(count);
      break;
   case SizeClass::Short:
      *static_cast<short*>(slot.pointerValue) = static_cast<short>(count);
      break;
   case SizeClass::Default:
      *static_cast<int*>(slot.pointerValue) = static_cast<int>(count);
      break;
   // The sizes l, ll, j, z and t all store 64 bits, so the pointer must refer to an object that
   // wide.
   default:
      *static_cast<int64_t*>(slot.pointerValue) = static_cast<int64_t>(count);
      break;
   }
}

// Integer digits of a floating-point value, with grouping, from the right end of the area.
char* FloatIntegerPart(const char* digits, size_t digitCount, int decimalExponent, bool group,
                       const Locale& locale, char* end)
{
   // The value is read as 0.DIGITS times ten to decimalExponent. Digits "15" with exponent 3 are
   // 150: position 2 lies past the digits and gives '0', then come 5 and 1.
   char* cursor = end;
   // A value below 1 still shows one zero ahead of the point.
   if (decimalExponent <= 0) {
      *--cursor = '0';
      return cursor;
   }
   const char* groupSize = locale.grouping;
   bool grouping = group && locale.thousandsSeparator != '\0';
   int inGroup = 0;
   for (int position = decimalExponent - 1; position >= 0; position--) {
      size_t index = static_cast<size_t>(position);
      *--cursor = index < digitCount ? digits[index] : '0';
      inGroup++;
      if (grouping && position > 0 && *groupSize != '\0' &&
          !GroupingEnds(*groupSize) && inGroup == *groupSize) {
         *--cursor = locale.thousandsSeparator;
         inGroup = 0;
         if (groupSize[1] != '\0') {
            groupSize++;
         }
      }
   }
   return cursor;
}

// "e+05", "E-123": a sign and at least two digits.
size_t FormatExponent(int exponent, bool upper, char* area)
{
   char digits[12];
   char* end = digits + sizeof digits;
   char* first = ConvertUnsigned(static_cast<uintmax_t>(exponent < 0 ? -exponent : exponent), 10,
                                 "0123456789", false, Locale{"", '\0', '.'}, end);
   // ConvertUnsigned writes at least one digit, so a single zero is enough to reach two.
   if (end - first < 2) {
      *--first = '0';
   }
   size_t length = 0;
   area[length++] = upper ? 'E' : 'e';
   area[length++] = exponent < 0 ? '-' : '+';
   memcpy(area + length, first, static_cast<size_t>(end - first));
   // The area gets no terminator; the returned length is the only mark of its end.
   return length + static_cast<size_t>(end - first);
}

void FormatFloat(Sink& sink, const Spec& spec, const Slot& slot, const Locale& locale)
{
   // A long double is narrowed first, so its digits are those of the nearest double.
   double value = spec.size == SizeClass::LongLong ? static_cast<double>(slot.longDoubleValue)
                                                    : slot.doubleValue;
   char conversion = spec.conversion;
   bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G';
   // Setting this bit turns an ASCII capital into its small letter, so the tests below need one
   // form; upper remembers the case.
   char style = static_cast<char>(conversion | 0x20);

   if (std::isinf(value) || std::isnan(value)) {
      Body body;
      body.Add(std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
      char sign = std::isnan(value) ? '\0' : std::signbit(value) ? '-' : spec.sign;
      EmitField(sink, spec, sign, nullptr, 0, body);
      return;
   }

   int precision = spec.precision < 0 ? 6 : spec.precision;
   // For 'g' the precision counts significant digits, of which there must be at least one.
   if (style == 'g' && precision == 0) {
      precision = 1;
   }
   char digits[349];
   int decimalExponent = 0;
   int negative = 0;
   int failed = 0;
   // ecvt_r wants a number of significant digits, and 'e' shows one before the point, hence
   // precision + 1. For "%.2e" of 1234.5 it yields "123" with exponent 4, printed as 1.23e+03.
   // fcvt_r instead counts the digits after the point.
   if (style == 'e') {
      failed = ecvt_r(value, precision + 1, &decimalExponent, &negative, digits, sizeof digits);
   } else if (style == 'g') {
      failed = ecvt_r(value, precision, &decimalExponent, &negative, digits, sizeof digits);
   } else {
      failed = fcvt_r(value, precision, &decimalExponent, &negative, digits, sizeof digits);
   }
   if (failed != 0) {
      sink.Fail();
      return;
   }
   size_t digitCount = strlen(digits);
   // Trailing zeros are dropped and, where wanted, put back by AddZeros. The shortened count is
   // also how 'g' leaves them out.
   while (digitCount > 0 && digits[digitCount - 1] == '0') {
      digitCount--;
   }
   // No digits left means the value is zero at this precision. Exponent 1 makes it one integer
   // digit, so "%.2f" gives 0.00.
   if (digitCount == 0) {
      decimalExponent = 1;
   }

   bool exponentStyle = style == 'e';
   size_t fraction = static_cast<size_t>(precision);
   if (style == 'g') {
      int exponent = decimalExponent - 1;
      // 1234567 with "%g" has exponent 6, which reaches the precision of 6 and gives 1.23457e+06.
      // 0.0001 has exponent -4 and stays in fixed form.
      exponentStyle = exponent < -4 || exponent >= precision;
      if (exponentStyle) {
         fraction = static_cast<size_t>(precision - 1);
         if (!spec.alternate) {
            fraction = digitCount > 1 ? digitCount - 1 : 0;
         }
      } else {
         // Not negative: fixed form was chosen because decimalExponent - 1 is below the precision.
         fraction = static_cast<size_t>(precision - decimalExponent);
         if (!spec.alternate) {
            // The significant digits beyond the point: "1" with exponent 3 gives -2, so 100 prints
            // without a fraction.
            long significant = static_cast<long>(digitCount) - decimalExponent;
            fraction = significant > 0 ? static_cast<size_t>(significant) : 0;
         }
      }
   }

   Body body;
   // The largest double has 309 integer digits; even with a separator after each one, 617 bytes
   // are enough.
   char integerArea[1024];
   char exponentArea[16];
   // The body stores the address of this copy, so it must live until EmitField at the end, as must
   // both areas above.
   const char point = locale.decimalPoint;
   // The '#' flag keeps the decimal point even when no digit follows it.
   bool showPoint = fraction > 0 || spec.alternate;
   if (exponentStyle) {
      body.Add(digitCount > 0 ? digits : "0", 1);
      if (showPoint) {
         body.Add(&point, 1);
      }
      size_t available = digitCount > 1 ? digitCount - 1 : 0;
      size_t shown = available < fraction ? available : fraction;
      body.Add(digits + 1, shown);
      body.AddZeros(fraction - shown);
      int exponent = digitCount > 0 ? decimalExponent - 1 : 0;
      // FormatExponent runs first, as an argument of the call, so the area is filled by the time
      // Add records it.
      body.Add(exponentArea, FormatExponent(exponent, upper, exponentArea));
   } else {
      char* end = integerArea + sizeof integerArea;
      char* integer =
         FloatIntegerPart(digits, digitCount, decimalExponent, spec.group, locale, end);
      body.Add(integer, static_cast<size_t>(end - integer));
      if (showPoint) {
         body.Add(&point, 1);
      }
      // Fraction position j holds digit decimalExponent + j.
      size_t leadingZeros = decimalExponent < 0 ? static_cast<size_t>(-decimalExponent) : 0;
      // For 0.05 with "%.3f" the digits are "5" with exponent -1: one leading zero, then the 5,
      // then one zero to fill up, giving 0.050. The cap matters when the precision ends before the
      // first digit.
      leadingZeros = leadingZeros < fraction ? leadingZeros : fraction;
      body.AddZeros(leadingZeros);
      // Skips the digits that FloatIntegerPart has already used.
      size_t first = decimalExponent > 0 ? static_cast<size_t>(decimalExponent) : 0;
      size_t available = digitCount > first ? digitCount - first : 0;
      size_t room = fraction - leadingZeros;
      size_t shown = available < room ? available : room;
      body.Add(digits + first, shown);
      body.AddZeros(room - shown);
   }
   EmitField(sink, spec, negative ? '-' : spec.sign, nullptr, 0, body);
}

// Prints the character itself with the directive's width and flags: "%%" gives "%", and "%5%" puts
// four blanks in front of it.
void FormatOther(Sink& sink, const Spec& spec, const char* character)
{
   Body body;
   body.Add(character, 1);
   EmitField(sink, spec, '\0', nullptr, 0, body);
}

} // namespace

namespace {

// Formats the whole format from the source's arguments.
template <typename Source>
int FormatAll(Sink& sink, const Locale& locale, const char* format, Source& source,
              bool captured)
{
   const char* cursor = format;
   while (*cursor != '\0' && !sink.Failed()) {
      const char* literal = cursor;
      while (*cursor != '\0' && *cursor != '%') {
         cursor++;
      }
      // A stretch of literal text is one piece pointing into the format. An empty one between
      // adjacent directives is ignored by Put.
      sink.Put(literal, static_cast<size_t>(cursor - literal));
      if (*cursor == '\0') {
         break;
      }
      cursor++;
      Spec spec;
      ParseResult parsed = ParseSpec(cursor, spec, source);
      // source.Failed() reports a bad width or precision argument met while parsing.
      if (parsed == ParseResult::Invalid || source.Failed()) {
         sink.Fail();
      }
      // A format ending inside a directive is not an error: "abc%" yields "abc" and returns 3.
      if (parsed != ParseResult::Complete || sink.Failed()) {
         // A directive cut off by the end of the format ends the output.
         break;
      }
      ArgType type = ConversionType(spec);
      Slot slot;
      memset(&slot, 0, sizeof slot);
      // Conversions without an argument skip the fetch and so leave the numbering of arguments
      // unchanged.
      if (type != ArgType::None && !source.Fetch(spec, type, slot)) {
         sink.Fail();
         break;
      }
      switch (spec.conversion) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'p':
         FormatInteger(sink, spec, slot, locale);
         break;
      case 's':
         FormatString(sink, spec, slot, captured);
         break;
      case 'c':
         FormatCharacter(sink, spec, slot);
         break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
         FormatFloat(sink, spec, slot, locale);
         break;
      case 'n':
         sink.Flush();
         StoreCount(spec, slot, sink.Count());
         break;
      default:
         // ParseSpec left the cursor just past the conversion character. A pointer into the format
         // stays valid for the Sink.
         FormatOther(sink, spec, cursor - 1);
         break;
      }
   }
   // Runs after failures too, because it is what frees the allocated buffer or terminates the
   // fixed one.
   return sink.Finish();
}

Locale CurrentLocale()
{
   // localeconv returns storage that a later locale change may overwrite, and grouping is kept as
   // a pointer into it, so the Locale is meant for one formatting call.
   const struct lconv* conventions = localeconv();
   return Locale{conventions->grouping, conventions->thousands_sep[0],
                 conventions->decimal_point[0] == '\0' ? '.' : conventions->decimal_point[0]};
}

} // namespace

// With *output null, success leaves a malloc'ed string there for the caller to free, and size is
// ignored; otherwise at most size bytes are written, NUL included. Returns the length without the
// NUL, or -1.
int Format_VprintfCore(char** output, const char* grouping, char thousandsSeparator,
                       const char* decimalPoint, size_t size, const char* format, va_list args)
{
   // Null arguments get neutral values: an empty grouping string, which groups nothing, and '.' as
   // the decimal point.
   Locale locale{grouping == nullptr ? "" : grouping, thousandsSeparator,
                 decimalPoint == nullptr || decimalPoint[0] == '\0' ? '.' : decimalPoint[0]};
   Sink sink(output, size, strlen(format));
   Arguments arguments(format, args);
   return FormatAll(sink, locale, format, arguments, false);
}

// Same output contract as Format_VprintfCore, but the arguments are checked: one that is missing
// or of the wrong kind gives -1.
int Format_VprintfArgs(char** output, size_t size, const char* format, const MsgFmt_Arg* args,
                       int count)
{
   Sink sink(output, size, strlen(format));
   CapturedArguments arguments(args, count);
   // The final true makes FormatString drop message identifiers and cut by bytes.
   return FormatAll(sink, CurrentLocale(), format, arguments, true);
}

int Format_Vprintf(char** output, size_t size, const char* format, va_list args)
{
   const struct lconv* conventions = localeconv();
   // In a locale without a thousands separator the first byte is '\0', which switches grouping off
   // even for directives with the ' flag.
   return Format_VprintfCore(output, conventions->grouping, conventions->thousands_sep[0],
                             conventions->decimal_point, size, format, args);
}

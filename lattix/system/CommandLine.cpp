#include "lattix/system/CommandLine.h"

namespace Lattix {
namespace System {

namespace {

// A byte-wise state machine: where the byte falls (between words, in a word,
// in quotes), whether a backslash escapes it, whether the quotes are double,
// and whether a quoted part left a word to push even when it is empty.
class CommandLineSplitter {
public:
   explicit CommandLineSplitter(std::vector<std::string>& words) : words_(words) {}

   void Feed(char byte)
   {
      if (byte == '\\' && !escape_ && place_ != IN_QUOTES) {
         escape_ = true;
      } else if (byte == '\\') {
         Other(byte);
      } else if (byte == '\n') {
         LineFeed();
      } else if (byte == ' ' || byte == '\t') {
         Blank(byte);
      } else if (byte == '"' || byte == '\'') {
         Quote(byte);
      } else {
         Other(byte);
      }
   }

   // An escape left at the end is dropped.
   void Finish()
   {
      if (!word_.empty() || pending_) {
         Push();
      }
   }

private:
   enum Place { BETWEEN_WORDS, IN_WORD, IN_QUOTES };

   void Push()
   {
      words_.push_back(word_);
      word_.clear();
      pending_ = false;
   }

   // Inside double quotes a backslash escapes the next byte.
   void Append(char byte)
   {
      if (doubleQuote_ && byte == '\\' && !escape_) {
         escape_ = true;
         return;
      }
      word_ += byte;
      escape_ = false;
   }

   void Other(char byte)
   {
      if (place_ == BETWEEN_WORDS) {
         place_ = IN_WORD;
      }
      Append(byte);
   }

   // Between words a pending word waits for the next blank.
   void LineFeed()
   {
      if (place_ == BETWEEN_WORDS || escape_) {
         escape_ = false;
         return;
      }
      Push();
      place_ = BETWEEN_WORDS;
   }

   void Blank(char byte)
   {
      if (place_ == IN_QUOTES) {
         word_ += byte;
         escape_ = false;
      } else if (place_ == IN_WORD && escape_) {
         word_ += byte;
         escape_ = false;
      } else if (place_ == IN_WORD) {
         Push();
         place_ = BETWEEN_WORDS;
      } else {
         if (escape_) {
            word_ += byte;
         }
         if (pending_) {
            Push();
         }
         escape_ = false;
      }
   }

   // Any quote ends a quoted part, whichever opened it.
   void Quote(char byte)
   {
      if (place_ == IN_QUOTES) {
         if (escape_ && doubleQuote_) {
            word_ += byte;
         } else {
            pending_ = true;
            place_ = BETWEEN_WORDS;
         }
         escape_ = false;
         return;
      }
      if (escape_) {
         word_ += byte;
         escape_ = false;
         place_ = IN_WORD;
         return;
      }
      place_ = IN_QUOTES;
      doubleQuote_ = byte == '"';
   }

   std::vector<std::string>& words_;
   std::string word_;
   Place place_ = BETWEEN_WORDS;
   bool escape_ = false;
   bool doubleQuote_ = false;
   bool pending_ = false;
};

} // namespace

void SplitCommandLine(const std::string& line, std::vector<std::string>& words)
{
   words.clear();
   CommandLineSplitter splitter(words);
   for (char byte : line) {
      splitter.Feed(byte);
   }
   splitter.Finish();
}

} // namespace System
} // namespace Lattix

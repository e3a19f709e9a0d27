#pragma once

#include <cstddef>
#include <string>

namespace Plexo {
namespace Soap {
namespace Parse {

// The most of a refused document text that a refusal message quotes.
constexpr size_t MAX_REFUSED_TEXT = 256;

// The document text a refusal message quotes: whole when short, else its
// first bytes (never a partial UTF-8 character) and its length, so that a
// huge value neither fills the log nor travels back whole in a fault.
inline std::string RefusedText(const std::string& text)
{
   if (text.size() <= MAX_REFUSED_TEXT) {
      return text;
   }
   size_t cut = MAX_REFUSED_TEXT;
   while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
   }
   return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo

#pragma once

#include <string>

#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"

namespace Lattix {

// Reads a private copy of a text.
class StringReader : public virtual Reader {
public:
   virtual void SetString(const std::string& text) = 0;
};

void CreateStringReader(const std::string& text, Ref<StringReader>& out);

} // namespace Lattix

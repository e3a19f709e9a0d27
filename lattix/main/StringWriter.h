#pragma once

#include <cstddef>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {

// A writer that collects everything into one text.
class StringWriter : public virtual Writer {
public:
   virtual void Clear() = 0;
   virtual size_t GetLength() const = 0;
   virtual std::string& GetString() = 0;
   virtual void Reserve(size_t size) = 0;
};

Ref<StringWriter> CreateStringWriter();

} // namespace Lattix

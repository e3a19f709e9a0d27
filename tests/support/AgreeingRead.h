#pragma once

#include <utility>

namespace OvoTest {

// A read of a file the kernel hands out a page at a time (/proc/locks), where
// an entry released elsewhere between two pages shifts the rest back and one
// pass can miss an entry: repeated until two passes in a row agree.
template <class Read>
auto AgreeingRead(Read read) -> decltype(read())
{
   auto result = read();
   for (int pass = 0; pass < 20; ++pass) {
      auto again = read();
      if (again == result) {
         break;
      }
      result = std::move(again);
   }
   return result;
}

} // namespace OvoTest

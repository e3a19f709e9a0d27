#include "lattix/posix/DebugSymbolsPosix.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugSymbolsPosix, OneInstanceAnswersOnceAndRemembers)
{
   Lattix::System::DebugSymbols* symbols = Lattix::System::GetDebugSymbols();
   EXPECT_EQ(symbols, Lattix::System::GetDebugSymbols());
   EXPECT_NE(nullptr, dynamic_cast<Lattix::System::DebugSymbolsPosix*>(symbols));
   // The C library names frames of a program linked with its symbol table.
   EXPECT_TRUE(symbols->Load());
   EXPECT_TRUE(symbols->Load());
}

} // namespace

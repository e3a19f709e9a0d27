/*
 * Keeps one current gate per thread; scopes nest, and each puts back on exit the gate it found on
 * entry.
 */
#include "lattix/system/WriteWaitGate.h"

namespace Lattix {
namespace System {

namespace {

thread_local WriteWaitGate* currentGate = nullptr;

} // namespace

WriteWaitGate* GetWriteWaitGate()
{
   return currentGate;
}

WriteWaitScope::WriteWaitScope(WriteWaitGate* gate) : previous_(currentGate)
{
   currentGate = gate;
}

WriteWaitScope::~WriteWaitScope()
{
   currentGate = previous_;
}

} // namespace System
} // namespace Lattix

#pragma once

#include "lattix/main/StackAllocated.h"

// Visitors reach the concrete operation state classes through Accept: a
// visitor sees a state as the most derived class it is a Visitor of, and
// nothing when it knows none of the state's classes up to State.
namespace Ivex {
namespace Policies {
namespace VmOperations {

// The common base of every visitor: short-lived, made for one pass or one
// completion.
class VisitorBase : public Lattix::StackAllocated {
public:
   virtual ~VisitorBase() = default;
};

template <class X>
class Visitor : public virtual VisitorBase {
public:
   virtual void Visit(X& state) = 0;
};

class StateBase {
public:
   virtual ~StateBase() = default;
};

// Accept takes the state as an X, visits it when the visitor is a Visitor of
// X, and otherwise hands the visitor to the Visitable of X's base state
// class. Instantiated for every state class in the dispatch's own unit.
template <class X>
class Visitable : public virtual StateBase {
public:
   virtual void Accept(VisitorBase* visitor);
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex

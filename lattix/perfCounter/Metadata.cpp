/*
 * Appends the counter's name to the base object's text form.
 */
#include "lattix/perfCounter/Metadata.h"

namespace Lattix {
namespace PerfCounter {

std::string Metadata::ToString() const
{
   return ObjectImpl::ToString() + " _name=" + _name;
}

} // namespace PerfCounter
} // namespace Lattix

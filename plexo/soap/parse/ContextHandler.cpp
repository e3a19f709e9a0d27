#include "plexo/soap/parse/ContextHandler.h"

#include "lattix/main/Panic.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

const char* const HANDLER_SOURCE = "plexo/soap/parse/ContextHandler";

// The parser calls a setter only after its query answered true, so reaching
// a base setter is a calling-sequence fault.
[[noreturn]] void SetterWithoutQuery(int line)
{
   Lattix::Panic("ASSERT %s:%d\n", HANDLER_SOURCE, line);
}

} // namespace

ContextHandler::~ContextHandler() = default;

bool ContextHandler::WantsXsiType()
{
   return false;
}

bool ContextHandler::SetXsiType(const std::string&, std::string&)
{
   SetterWithoutQuery(__LINE__);
}

bool ContextHandler::WantsChildAttributes()
{
   return false;
}

bool ContextHandler::SetChildAttribute(const std::string&, const std::string&, const std::string&,
                                       const std::string&, std::string&)
{
   SetterWithoutQuery(__LINE__);
}

bool ContextHandler::WantsAttributes()
{
   return false;
}

bool ContextHandler::SetAttribute(const std::string&, const std::string&, const std::string&,
                                  const std::string&, std::string&)
{
   SetterWithoutQuery(__LINE__);
}

bool ContextHandler::StartContext(std::string&)
{
   return true;
}

bool ContextHandler::OnCharacters(const char*, int, std::string&)
{
   return true;
}

void ContextHandler::AbortContext(std::string&)
{
}

bool ContextHandler::EndContext(std::string&)
{
   return true;
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo

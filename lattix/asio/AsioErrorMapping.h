#pragma once

#include <memory>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"

namespace Lattix {
namespace System {

// The one translation of asio error codes into framework exceptions. An empty
// slot after MakeExceptionFromErrorCode means success (value 0).
void MakeExceptionFromErrorCode(const boost::system::error_code& error, std::shared_ptr<Exception>& exception);
// Throws the mapped exception as its most derived class; returns for value 0.
void ThrowErrorCode(const boost::system::error_code& error);
// The body of a handler of boost::system::system_error.
void ThrowStoredErrorCode(const boost::system::system_error& error);
void MakeExceptionFromStoredErrorCode(const boost::system::system_error& error,
                                      std::shared_ptr<Exception>& exception);

} // namespace System
} // namespace Lattix

#pragma once
// Errors are values: a message for the console (outermost only) and an optional cause.

#include <boost/system/result.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace talvane {

struct Error {
    std::string message;                            // what the console shows
    std::shared_ptr<const Error> cause = nullptr;   // shared so Error stays cheap to copy
};

// Reached only through Result::value() on an error, which is a bug of the caller.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

template <class T>
using Result = boost::system::result<T, Error>;

inline Error wrap(std::string message, Error cause) {
    return {std::move(message), std::make_shared<const Error>(std::move(cause))};
}

}  // namespace talvane

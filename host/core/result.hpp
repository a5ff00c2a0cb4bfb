#pragma once
// Errors as values throughout the host core.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace marlin::core {

struct Error {
    std::string text;
    // A failure that ends start-up without writing the fatal line.
    bool silent = false;
};

using Status = std::optional<Error>;  // nullopt means success

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace marlin::core

// Errors of the archive reader and the value-or-error result its operations return. The texts
// are the ones the update controller prints and logs ("Result is: " + text, "Failed " + text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kp::zip {

enum class ErrorKind : uint8_t {
    Invalid,      // "invalid Zip archive: " + detail
    Unsupported,  // "unsupported Zip archive: " + detail
    NotFound,     // "file not found"
    Io,           // "i/o error: " + the system's text
};

struct Error {
    ErrorKind kind = ErrorKind::Invalid;
    std::string detail;

    std::string text() const;
    bool operator==(const Error&) const = default;
};

// Details the callers and tests rely on.
inline constexpr const char* kNoEndRecord = "Could not find central directory end";
inline constexpr const char* kInvalidPath = "Invalid file path";

Error invalid(std::string detail);
Error unsupported(std::string detail);
Error not_found();
// The i/o error of errno `code`.
Error io_error(int code);

// A value or the error that prevented it.
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error error) : v_(std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace kp::zip

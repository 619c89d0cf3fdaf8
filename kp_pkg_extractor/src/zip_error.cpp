/*
 * Builds the reader's errors of each kind and turns one into the text shown for it: a fixed prefix
 * by kind ahead of the detail, where an i/o error's detail is the system's message for its errno.
 */
#include "zip_error.h"

#include <system_error>

namespace kp::zip {

std::string Error::text() const {
    switch (kind) {
        case ErrorKind::Invalid:
            return "invalid Zip archive: " + detail;
        case ErrorKind::Unsupported:
            return "unsupported Zip archive: " + detail;
        case ErrorKind::NotFound:
            return "file not found";
        case ErrorKind::Io:
            return "i/o error: " + detail;
    }
    // Reached only by a kind outside the enumeration: the detail alone.
    return detail;
}

Error invalid(std::string detail) { return {ErrorKind::Invalid, std::move(detail)}; }
Error unsupported(std::string detail) { return {ErrorKind::Unsupported, std::move(detail)}; }
Error not_found() { return {ErrorKind::NotFound, {}}; }
Error io_error(int code) { return {ErrorKind::Io, std::generic_category().message(code)}; }

}  // namespace kp::zip

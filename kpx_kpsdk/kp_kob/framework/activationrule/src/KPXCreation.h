// How the rule engine creates its objects. Almost everything is created without exceptions and
// checked for null, so that a failed creation drops only that object; the reset-requirement
// markers are created with exceptions, and their failure ends the whole evaluation.
// Tests can make a chosen creation fail (KPXCreation_testing.h).
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace kpx_detail {
// True when the test hook says this creation fails.
bool CreationFails() noexcept;
}  // namespace kpx_detail

// Null when memory runs out.
template <typename T, typename... Args>
std::unique_ptr<T> CreateNoThrow(Args&&... args) {
    if (kpx_detail::CreationFails()) return nullptr;
    return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// Throws std::bad_alloc when memory runs out.
template <typename T, typename... Args>
std::unique_ptr<T> CreateOrThrow(Args&&... args) {
    if (kpx_detail::CreationFails()) throw std::bad_alloc();
    return std::make_unique<T>(std::forward<Args>(args)...);
}

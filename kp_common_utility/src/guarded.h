// A process-wide value behind its own mutex, created on first use and never destroyed (a thread
// still working at exit must not meet a dead mutex).
#pragma once

#include <mutex>

namespace kp {

// The value with its mutex held for as long as this object lives.
template <typename T>
class LockedRef {
public:
    LockedRef(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
};

// Handle of one process-wide T; `Tag` tells apart two globals of the same type.
template <typename T, typename Tag = T>
class GlobalCell {
public:
    LockedRef<T> lock() const {
        struct Holder {
            std::mutex mutex;
            T value{};
        };
        static Holder* holder = new Holder;
        return LockedRef<T>(holder->mutex, holder->value);
    }
};

}  // namespace kp

// The undo of one temporary change to the host or the BMC, registered at the moment the change
// is made and run when the scope ends, on the normal road, the error road (an early return, an
// exception) and the stop road alike. Scopes of one road end in the reverse order of their
// making, so the changes are undone in the reverse order of their making.
//
// An undo never asks whether the run is stopping: a second signal during it does not cut it
// short.
#pragma once

#include <functional>
#include <utility>

namespace kp {

class UndoScope {
public:
    UndoScope() = default;
    explicit UndoScope(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~UndoScope() { run(); }
    UndoScope(const UndoScope&) = delete;
    UndoScope& operator=(const UndoScope&) = delete;

    // Registers `undo` for a change made now; one registered before is run first.
    void arm(std::function<void()> undo) {
        run();
        undo_ = std::move(undo);
    }
    // Runs the undo now, once; a scope with nothing registered does nothing.
    void run() noexcept {
        std::function<void()> undo = std::exchange(undo_, nullptr);
        if (!undo) return;
        try {
            undo();
        } catch (...) {
            // An undo that failed half-way has done what it could; the road goes on.
        }
    }
    // The change is kept: handed over to whoever takes it from here.
    void dismiss() noexcept { undo_ = nullptr; }
    bool armed() const noexcept { return static_cast<bool>(undo_); }

private:
    std::function<void()> undo_;
};

}  // namespace kp

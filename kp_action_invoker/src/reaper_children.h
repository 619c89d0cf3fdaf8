// How a command's reaper finds its own children, without allocating (it is a copy of a process
// whose other threads may hold the allocator's locks): the kernel's list of the calling thread's
// children where it has one, else a scan of /proc for the processes whose parent it is.
//
// A list is taken only when it names the command, which stays the reaper's child until the reaper
// ends: a /proc of another pid namespace numbers processes otherwise, and a list read there would
// make a job that is still running look gone.
#pragma once

#include <sys/types.h>

namespace kp {

using ChildVisitor = void (*)(void* context, pid_t child);

// Calls `visit` for each child of the calling process `self` (single-threaded), `command` among
// them; false when the children cannot be told (some may have been visited).
bool look_at_children(pid_t self, pid_t command, ChildVisitor visit, void* context);

// The scan of /proc alone, which look_at_children falls back on where the kernel keeps no lists.
bool scan_for_children(pid_t self, pid_t command, ChildVisitor visit, void* context);

// True when `ancestor` is `pid` or one of its ancestors, as /proc tells them (a few dozen steps
// at most); false when /proc cannot tell.
bool descends_from(pid_t pid, pid_t ancestor);

}  // namespace kp

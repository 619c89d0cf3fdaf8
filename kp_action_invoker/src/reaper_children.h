// How a command's reaper finds its own children, without allocating (it is a copy of a process
// whose other threads may hold the allocator's locks): the kernel's list of the calling thread's
// children where it has one, else a scan of /proc for the processes whose parent it is.
//
// Only a /proc of the caller's own pid namespace is read at all: one of another namespace (a
// package started with `unshare --pid` under the host's /proc) numbers processes otherwise, and
// what it says of "3, parent 2" is about strangers. A list is taken, besides, only when it names
// the command, which stays the reaper's child until the reaper ends.
#pragma once

#include <sys/types.h>

namespace kp {

using ChildVisitor = void (*)(void* context, pid_t child);

// Calls `visit` for each child of the calling process `self` (single-threaded), `command` among
// them; false when the children cannot be told (some may have been visited).
bool look_at_children(pid_t self, pid_t command, ChildVisitor visit, void* context);

// The scan of /proc alone, which look_at_children falls back on where the kernel keeps no lists.
bool scan_for_children(pid_t self, pid_t command, ChildVisitor visit, void* context);

// True when /proc is of the calling process's own pid namespace: "/proc/self" names the process
// id it has there, and (where the kernel tells) that is its only one.
bool proc_is_own_namespace();

// Where `pid` stands to `ancestor` as /proc tells it: `ancestor` itself or below it; known to be
// elsewhere (the chain of parents was read up to its top without meeting `ancestor`); or unknown
// (no such process any more, or a chain that could not be read whole).
enum class Kinship { Below, Outside, Unknown };
Kinship kinship(pid_t pid, pid_t ancestor);

}  // namespace kp

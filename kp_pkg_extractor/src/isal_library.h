// ISA-L's streaming raw inflate and CRC-32, loaded at run time where the server has
// "libisal.so.2" and never linked: a package must still start on a server without it, where
// zlib does the same work more slowly. Its header serves for the state's layout and the
// constants only; every call goes through the table below.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kp::zip {

// Bytes handed to the loaded library for one inflate state: the header's size and as much again
// behind it. The soname stayed "libisal.so.2" while the state's layout changed between releases,
// so the library's state may be larger than the header says; it then writes into room of ours,
// never past it. The sample check below refuses a library that uses any of that room.
inline constexpr size_t kIsalStateBytes = 2 * sizeof(inflate_state);

struct IsalStateFree {
    void operator()(inflate_state* state) const;
};
using IsalState = std::unique_ptr<inflate_state, IsalStateFree>;

// A state of kIsalStateBytes, not initialised; null when there is no memory for it.
IsalState new_isal_state();

// The few entry points used, as bound from the loaded library.
struct IsalLibrary {
    void (*inflate_init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
    uint32_t (*crc32_gzip_refl)(uint32_t, const unsigned char*, uint64_t) = nullptr;
};

// The library when it is in use, else null (zlib then decodes and checks). Loaded once, on
// first use, and kept: a library whose inflate does not decode a known sample exactly, or whose
// state takes more than the header's size while it does, is not used.
const IsalLibrary* isal_library();

// For tests and the bench only (the package never calls it): true makes zlib decode and check
// as on a server without ISA-L; false gives back the package's own choice.
void use_zlib_only_for_testing(bool zlib_only);
// True when ISA-L could be loaded and passed its check, whatever the switch above says.
bool isal_loadable();
// For tests only: whether the library at `path` (a stand-in) binds and passes the check; it is
// unloaded again either way and never used.
bool isal_accepted_for_testing(const char* path);

}  // namespace kp::zip

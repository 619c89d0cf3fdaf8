// ISA-L's streaming raw inflate and CRC-32, loaded at run time where the server has
// "libisal.so.2" and never linked: a package must still start on a server without it, where
// zlib does the same work more slowly. Its header serves for the state's layout and the
// constants only; every call goes through the table below.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>

namespace kp::zip {

// The few entry points used, as bound from the loaded library.
struct IsalLibrary {
    void (*inflate_init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
    uint32_t (*crc32_gzip_refl)(uint32_t, const unsigned char*, uint64_t) = nullptr;
};

// The library when it is in use, else null (zlib then decodes and checks). Loaded once, on
// first use, and kept: a library whose inflate does not decode a known sample exactly is not
// used.
const IsalLibrary* isal_library();

// For tests and the bench only (the package never calls it): true makes zlib decode and check
// as on a server without ISA-L; false gives back the package's own choice.
void use_zlib_only_for_testing(bool zlib_only);
// True when ISA-L could be loaded and passed its check, whatever the switch above says.
bool isal_loadable();

}  // namespace kp::zip

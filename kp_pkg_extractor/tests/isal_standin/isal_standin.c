/* Stands in for ISA-L in the loader tests: a release whose inflate state is STANDIN_EXTRA_BYTES
   larger than the build's header says. Its init clears the whole of that state, as a real one
   does; inflate and CRC-32 are the system's own ISA-L, opened at run time, so that the sample
   decodes right and only the state's size tells the stand-in apart. */
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#include <stdint.h>
#include <string.h>

#ifndef STANDIN_EXTRA_BYTES
#error "STANDIN_EXTRA_BYTES must give the state's size beyond the header's"
#endif

static void* real_library(void) {
    static void* handle;
    if (handle == 0) handle = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

static void* real(const char* name) {
    void* handle = real_library();
    return handle != 0 ? dlsym(handle, name) : 0;
}

void isal_inflate_init(struct inflate_state* state) {
    void (*init)(struct inflate_state*) = (void (*)(struct inflate_state*))real("isal_inflate_init");
    memset(state, 0, sizeof(struct inflate_state) + STANDIN_EXTRA_BYTES);
    if (init != 0) init(state);
}

int isal_inflate(struct inflate_state* state) {
    int (*inflate)(struct inflate_state*) = (int (*)(struct inflate_state*))real("isal_inflate");
    return inflate != 0 ? inflate(state) : ISAL_INVALID_BLOCK;
}

uint32_t crc32_gzip_refl(uint32_t crc, const unsigned char* bytes, uint64_t length) {
    uint32_t (*checksum)(uint32_t, const unsigned char*, uint64_t) =
        (uint32_t(*)(uint32_t, const unsigned char*, uint64_t))real("crc32_gzip_refl");
    return checksum != 0 ? checksum(crc, bytes, length) : ~crc;
}

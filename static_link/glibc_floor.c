/* Stand-ins for the two C library functions newer than its 2.34 interface that the static C++
 * runtime of Debian 12 calls, so that the product starts on any glibc from 2.34 on (RHEL 9,
 * Ubuntu 22.04). The product's link redirects the calls here (--wrap); everything else of the
 * C library is used as it is.
 *
 * _dl_find_object (2.35): libgcc's unwinder finds the exception-handling frame table of the
 * object a return address lies in with it, for every frame of every throw. The same answer
 * comes from the program headers that dl_iterate_phdr (2.2.4) walks.
 *
 * arc4random (2.36): std::random_device's source where the processor has no random-number
 * instruction. The kernel's getrandom (2.25) gives the same bytes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

int __wrap__dl_find_object(void* address, struct dl_find_object* result);
uint32_t __wrap_arc4random(void);

struct ObjectSearch {
    uintptr_t address;
    uintptr_t page_size;
    struct dl_find_object* result;
};

/* One loaded object: does its mapping hold the address? As the loader records it, the mapping
 * runs from the page of the first loaded segment to the end of the last one. */
static int visit_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct ObjectSearch* search = data;
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
    uintptr_t eh_frame = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* header = &info->dlpi_phdr[i];
        if (header->p_type == PT_GNU_EH_FRAME) eh_frame = info->dlpi_addr + header->p_vaddr;
        if (header->p_type != PT_LOAD) continue;
        const uintptr_t from = (info->dlpi_addr + header->p_vaddr) & ~(search->page_size - 1);
        const uintptr_t to = info->dlpi_addr + header->p_vaddr + header->p_memsz;
        if (from < start) start = from;
        if (to > end) end = to;
    }
    if (search->address < start || search->address >= end) return 0;
    memset(search->result, 0, sizeof *search->result);
    search->result->dlfo_map_start = (void*)start;
    search->result->dlfo_map_end = (void*)end;
    search->result->dlfo_eh_frame = (void*)eh_frame;
    return 1;
}

int __wrap__dl_find_object(void* address, struct dl_find_object* result) {
    struct ObjectSearch search = {(uintptr_t)address, (uintptr_t)sysconf(_SC_PAGESIZE), result};
    if (dl_iterate_phdr(visit_object, &search) == 0) return -1;
    /* Outside dl_iterate_phdr's callback: both take the loader's locks. */
    Dl_info info;
    struct link_map* map = NULL;
    if (dladdr1(address, &info, (void**)&map, RTLD_DL_LINKMAP) != 0) result->dlfo_link_map = map;
    return 0;
}

/* Fills the buffer from the kernel's random source; 0 when it cannot. */
static int fill_random(unsigned char* buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got > 0) {
            filled += (size_t)got;
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (filled == length) return 1;
    /* A kernel older than getrandom (3.17). */
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    while (filled < length) {
        const ssize_t got = read(fd, buffer + filled, length - filled);
        if (got > 0) {
            filled += (size_t)got;
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return filled == length;
}

uint32_t __wrap_arc4random(void) {
    uint32_t value = 0;
    /* arc4random has no way to fail: the C library ends the process too. */
    if (!fill_random((unsigned char*)&value, sizeof value)) abort();
    return value;
}

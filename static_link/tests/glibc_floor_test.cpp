// The stand-ins of the product's static link, in an executable linked the same way: the
// calls of this file to _dl_find_object and arc4random land in the stand-ins, and
// __real__dl_find_object is the C library's own.
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int __real__dl_find_object(void* address, dl_find_object* result);

namespace {

int a_static_variable = 1;

[[gnu::noinline]] void a_function_of_this_executable() {
    ++a_static_variable;
}

struct Place {
    std::string name;
    void* address;
};

TEST(GlibcFloor, FindsTheObjectOfAnAddressAsTheCLibraryDoes) {
    int on_the_stack = 0;
    const auto vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
    std::vector<Place> places = {
        {"this executable's code", reinterpret_cast<void*>(&a_function_of_this_executable)},
        {"this executable's data", &a_static_variable},
        {"the C library", reinterpret_cast<void*>(&::gnu_get_libc_version)},
        {"the stack, in no object", &on_the_stack},
        {"address 0", nullptr},
    };
    if (vdso != 0) places.push_back({"the kernel's vDSO", reinterpret_cast<void*>(vdso + 16)});
    for (const Place& place : places) {
        dl_find_object ours{};
        dl_find_object theirs{};
        const int found = _dl_find_object(place.address, &ours);
        ASSERT_EQ(found, __real__dl_find_object(place.address, &theirs)) << place.name;
        if (found != 0) continue;
        EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start) << place.name;
        EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end) << place.name;
        EXPECT_EQ(ours.dlfo_link_map, theirs.dlfo_link_map) << place.name;
        EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame) << place.name;
        EXPECT_NE(ours.dlfo_eh_frame, nullptr) << place.name;
    }
}

int throwing_comparison(const void*, const void*) {
    throw std::runtime_error("compared");
}

// The unwinder finds the frame tables of this executable and, across qsort, of the C library
// through the stand-in; a miss would end the process in std::terminate.
TEST(GlibcFloor, ExceptionsCrossTheCLibrarysFrames) {
    int values[] = {3, 1, 2};
    try {
        std::qsort(values, 3, sizeof values[0], throwing_comparison);
        ADD_FAILURE() << "the comparison did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "compared");
    }
}

TEST(GlibcFloor, RandomNumbersComeFromTheKernel) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(::arc4random());
    EXPECT_GT(seen.size(), 8u);
}

}  // namespace

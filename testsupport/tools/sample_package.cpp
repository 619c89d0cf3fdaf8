// Writes the fake plug-in's sample package around a given build of the executable, for checks of
// a build outside the test suite (the product check lists it in a private root).
// Usage: sample_package <executable> <package file>
#include <cstdio>
#include <exception>

#include "fake_plugin.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sample_package <executable> <package file>\n");
        return 2;
    }
    try {
        kp::test::fake_plugin_package().stub_from_file(argv[1]).write(argv[2], 0755);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sample_package: %s\n", e.what());
        return 1;
    }
}

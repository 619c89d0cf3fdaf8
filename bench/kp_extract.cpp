// The extraction bench's driver: extracts a package's appended archive into a folder exactly as
// the update package does (recorded executable, extract_package_to_dir), nothing else.
//   kp_extract <package> <folder>
// The folder is created when missing. Exit status 0 on success, 1 otherwise. Only the path of the
// package is bound; every other platform call answers as a machine without anything would.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "file_manager.h"
#include "package_extraction.h"
#include "platform.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kp_extract <package> <folder>\n");
        return 2;
    }
    const std::string package = argv[1];
    const std::string folder = argv[2];
    kp::PlatformBindings bindings;
    bindings.executable_path = [package]() -> std::optional<std::string> { return package; };
    kp::install_platform(std::move(bindings));
    kp::record_executable();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(folder.c_str());
        return 1;
    }
    const kp::ExtractStatus status = kp::extract_package_to_dir(folder);
    if (status != kp::ExtractStatus::Success) {
        std::fprintf(stderr, "kp_extract: %s\n",
                     std::string(kp::extract_status_name(status)).c_str());
        return 1;
    }
    return 0;
}

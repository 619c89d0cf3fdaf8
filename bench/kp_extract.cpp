// The extraction bench's driver: extracts a package's appended archive into a folder exactly as
// the update package does (recorded executable, extract_package_to_dir), nothing else.
//   kp_extract [--isal | --zlib] <package> <folder>
// --isal fails unless ISA-L loads (the package's choice where the server has it); --zlib decodes
// as on a server without it. The folder is created when missing. Exit status 0 on success, 1
// otherwise. Only the path of the package is bound; every other platform call answers as a
// machine without anything would.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "file_manager.h"
#include "isal_library.h"
#include "package_extraction.h"
#include "platform.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string library = !args.empty() && args[0].starts_with("--") ? args[0] : "";
    if (!library.empty()) args.erase(args.begin());
    if (args.size() != 2 || (library != "" && library != "--isal" && library != "--zlib")) {
        std::fprintf(stderr, "usage: kp_extract [--isal | --zlib] <package> <folder>\n");
        return 2;
    }
    if (library == "--isal" && !kp::zip::isal_loadable()) {
        std::fprintf(stderr, "kp_extract: libisal.so.2 does not load\n");
        return 1;
    }
    kp::zip::use_zlib_only_for_testing(library == "--zlib");
    const std::string package = args[0];
    const std::string folder = args[1];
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

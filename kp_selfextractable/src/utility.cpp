/*
 * Answers small questions about the running package: this platform's plug-in folder in the
 * archive, the executable's file name, and whether release behaviour applies; console lines are
 * flushed as soon as they are written.
 */
#include "utility.h"

#include <filesystem>
#include <iostream>

#include "dirs.h"
#include "platform.h"

#ifndef KP_RELEASE_BEHAVIOUR
#error "KP_RELEASE_BEHAVIOUR must be defined by the build (0 or 1)"
#endif

namespace kp {
namespace {

constexpr bool kBuiltWithReleaseBehaviour = KP_RELEASE_BEHAVIOUR != 0;
constexpr std::string_view kDebugExecutableName = "SelfExtractable_deb";

#if defined(__aarch64__)
constexpr std::string_view kPlatformFolder = "laarch64";
#else
constexpr std::string_view kPlatformFolder = "l64";
#endif

}  // namespace

std::string_view platform_folder_name() { return kPlatformFolder; }

std::string exe_file_name() {
    const auto path = executable_path();
    if (!path) return {};
    return path_to_string(std::filesystem::path(*path).filename());
}

void write_line(std::ostream& out, std::string_view text) { out << text << '\n' << std::flush; }

void print_line(std::string_view text) { write_line(std::cout, text); }

bool is_release_build() {
    // An unknown executable path gives an empty name, which differs from the debug name and so
    // keeps release behaviour.
    return kBuiltWithReleaseBehaviour && exe_file_name() != kDebugExecutableName;
}

}  // namespace kp

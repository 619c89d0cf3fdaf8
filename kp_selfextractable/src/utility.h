// Console and build-mode utilities of the update controller.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace kp {

// File name of the running executable as UTF-8 text; empty when it cannot be told.
std::string exe_file_name();

// Writes the text and one line feed, then flushes: child programs write to the same standard
// output, and a line held back in our buffer would appear after theirs.
void write_line(std::ostream& out, std::string_view text);
// write_line to standard output.
void print_line(std::string_view text);

// Release behaviour (work folder, extraction, size check, clean-up) unless the package was
// built without it or the executable has been renamed "SelfExtractable_deb".
bool is_release_build();

// The archive's folder of this platform's plug-ins: "l64" on x86-64, "laarch64" on 64-bit Arm.
std::string_view platform_folder_name();

}  // namespace kp

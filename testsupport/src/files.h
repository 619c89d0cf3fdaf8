#pragma once

#include <string>
#include <string_view>

namespace kp::test {

// Whole-file helpers; they throw std::runtime_error on failure so a broken fixture is loud.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);  // does not follow a final symbolic link

// UTF-8 to UTF-16 code units in the given byte order, with or without a byte-order mark.
enum class ByteOrder { Little, Big };
std::string utf16_bytes(std::string_view utf8, ByteOrder order, bool with_bom = true);
void write_utf16_file(const std::string& path, std::string_view utf8,
                      ByteOrder order = ByteOrder::Little, bool with_bom = true);

}  // namespace kp::test

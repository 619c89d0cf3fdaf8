/*
 * Whole-file read and write helpers that throw runtime_error, an lstat-based existence check, and
 * a UTF-8 to UTF-16 encoder. decode_utf8 turns the text into code points, utf16_bytes splits code
 * points above U+FFFF into surrogate pairs, and put_unit writes each 16-bit unit in the chosen
 * byte order.
 */
#include "files.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kp::test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Binary mode returns the bytes unchanged, with no newline translation.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A second check catches a write that fails after the file opened.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // A dangling symbolic link counts as existing, and any lstat failure, not only a missing path,
    // returns false.
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// Decodes well-formed UTF-8 (fixtures are written by tests, so malformed input is a test bug).
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. For
        // example, C3 A9 gives 0x03<<6 | 0x29 = U+00E9.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + static_cast<size_t>(len) > s.size())
            throw std::runtime_error("fixture text is not UTF-8");
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

void put_unit(std::string& out, uint16_t u, ByteOrder order) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (order == ByteOrder::Big) {
        out.push_back(hi);
        out.push_back(lo);
    } else {
        out.push_back(lo);
        out.push_back(hi);
    }
}

}  // namespace

std::string utf16_bytes(std::string_view utf8, ByteOrder order, bool with_bom) {
    std::string out;
    // The mark is 0xFEFF in the chosen order: FF FE for little-endian, FE FF for big-endian.
    if (with_bom) put_unit(out, 0xFEFF, order);
    for (char32_t cp : decode_utf8(utf8)) {
        // U+1F600 minus 0x10000 is 0xF600; its top ten bits give D800+0x3D = D83D and its low ten
        // bits give DC00+0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_unit(out, static_cast<uint16_t>(0xD800 + (cp >> 10)), order);
            put_unit(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)), order);
        } else {
            put_unit(out, static_cast<uint16_t>(cp), order);
        }
    }
    return out;
}

void write_utf16_file(const std::string& path, std::string_view utf8, ByteOrder order,
                      bool with_bom) {
    write_file(path, utf16_bytes(utf8, order, with_bom));
}

}  // namespace kp::test

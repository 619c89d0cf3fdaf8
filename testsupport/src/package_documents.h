// package.xml fixtures, built in code so a test shows what it feeds the reader.
#pragma once

#include <string>
#include <string_view>

namespace kp::test {

// A package description in UTF-8 that reaches every element path the package reader acts on
// (both dependency kinds, both brand kinds, every Display), with a distinct value in every
// attribute, two devices, text outside the Latin range (é and U+1F600), a comment and an
// element the reader does not know. It declares UTF-16, as a real one does; encode it with
// utf16_bytes.
std::string sample_package_xml();

// `text` with the one occurrence of `from` replaced by `to`; throws std::runtime_error when
// `from` occurs not exactly once, so that an edit that misses is loud.
std::string replace_once(std::string text, std::string_view from, std::string_view to);

}  // namespace kp::test

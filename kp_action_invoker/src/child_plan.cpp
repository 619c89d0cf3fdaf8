/*
 * Builds a ChildPlan before any fork. split_command_words breaks the line at Unicode white space.
 * make_child_plan then prefixes the first word with "./" and copies the process environment
 * without any LD_LIBRARY_PATH entry, adding LD_LIBRARY_PATH=. in its place. Last it builds
 * null-terminated pointer arrays into those strings. The arrays come last, after the string
 * vectors are final, because growing a vector afterwards would leave the pointers dangling.
 */
#include "child_plan.h"

#include <string_view>
#include <utility>

#include "kp_cmd_execute.h"

// The C library's environment array, read to copy the package's own variables.
extern char** environ;

namespace kp {
namespace {

// UTF-8 forms of every character with the White_Space property. None starts with a
// continuation byte, so matching them byte by byte splits exactly as a strict decoder would,
// ill-formed bytes staying in their word.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

// Returns the byte length of the white space at the start of text, or 0 when there is none; " x"
// gives 1.
size_t white_space_at(std::string_view text) {
    for (std::string_view w : kWhiteSpace) {
        if (text.starts_with(w)) return w.size();
    }
    return 0;
}

std::vector<std::string> plug_in_environment() {
    constexpr std::string_view kName = "LD_LIBRARY_PATH=";
    std::vector<std::string> env;
    // Every existing LD_LIBRARY_PATH entry is skipped, so only the one added below remains.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with(kName)) env.emplace_back(entry);
    }
    env.emplace_back("LD_LIBRARY_PATH=.");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    // Each pointer aims into a string's own buffer and stays valid only while texts is neither
    // resized nor destroyed.
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view command_line) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < command_line.size();) {
        size_t space = white_space_at(command_line.substr(i));
        if (space == 0) {
            // Any byte that starts no white space joins the word, ill-formed bytes included.
            word += command_line[i++];
            continue;
        }
        // Runs of white space never make an empty word, and exchange leaves word empty for the
        // next one: "  a\tb " gives "a" and "b".
        if (!word.empty()) words.push_back(std::exchange(word, std::string()));
        i += space;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool make_child_plan(const std::string& command_line, std::string folder, ChildPlan& plan) {
    plan.words = split_command_words(command_line);
    // An empty or all-white line returns false before the folder, environment or arrays are
    // filled.
    if (plan.words.empty()) return false;
    plan.words[0].insert(0, "./");
    plan.folder = std::move(folder);
    plan.environment = plug_in_environment();
    plan.argv = pointers(plan.words);
    plan.envp = pointers(plan.environment);
    return true;
}

}  // namespace kp

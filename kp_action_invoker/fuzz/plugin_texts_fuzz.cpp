// Texts from outside the package's own code: a plug-in command line from PIEConfig.xml and the
// machine's os-release file. Splitting keeps every non-blank byte in order and makes no empty
// word; the identification gives a name and a version for any file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kp_cmd_execute.h"
#include "os_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t kept = 0;
    for (const std::string& word : kp::split_command_words(text)) {
        if (word.empty() || word.size() > text.size() - kept) std::abort();
        kept += word.size();
        if (kp::split_command_words(word).size() != 1) std::abort();
    }
    kp::OsIdentity os = kp::os_identity_from(text, text.substr(0, text.find('\n')));
    if (os.name.empty() || os.version.empty() || os.bitness.empty()) std::abort();
    return 0;
}

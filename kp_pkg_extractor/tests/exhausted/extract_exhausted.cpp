// The extraction with the process's descriptors used up, in a process of its own built without
// UBSan's vptr check (see CMakeLists.txt): the extraction test of that road runs it.
//
//   extract_exhausted <archive> <destination folder> <soft limit> <free> <isal|zlib>
//
// The soft limit on descriptors is lowered to <soft limit>, every descriptor below it is taken
// but the <free> lowest of those taken, and the archive is extracted below the folder with ISA-L
// or zlib alone decoding. Exit status: 0 extracted; 1 the extraction failed, or the decoder in
// use changed on the way; 2 bad arguments or a setup that failed. A line on standard error
// tells why.
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd_io.h"
#include "isal_library.h"
#include "zip_archive.h"
#include "zip_extract.h"

namespace {

int fail(int status, const std::string& why) {
    std::fprintf(stderr, "extract_exhausted: %s\n", why.c_str());
    return status;
}

std::optional<size_t> number(std::string_view text) {
    size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every descriptor the limit leaves, less the `left` lowest of them.
std::optional<std::vector<kp::UniqueFd>> take_all_but(size_t left) {
    std::vector<kp::UniqueFd> taken;
    for (;;) {
        kp::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) break;
        taken.push_back(std::move(fd));
    }
    if (errno != EMFILE || taken.size() < left) return std::nullopt;
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(left));
    return taken;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return fail(2, "five arguments expected");
    const std::optional<size_t> limit = number(argv[3]);
    const std::optional<size_t> left = number(argv[4]);
    const std::string_view decoder = argv[5];
    if (!limit || !left || (decoder != "isal" && decoder != "zlib"))
        return fail(2, "bad limit, count or decoder");
    kp::zip::use_zlib_only_for_testing(decoder == "zlib");
    // Loaded (where it is used) before descriptors are scarce, as a package's first read does.
    if ((kp::zip::isal_library() != nullptr) != (decoder == "isal"))
        return fail(2, "the decoder asked for is not the one in use");
    kp::UniqueFd archive_fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    kp::UniqueFd dest_fd(::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!archive_fd.valid() || !dest_fd.valid()) return fail(2, "cannot open the archive or folder");
    kp::zip::Result<kp::zip::Archive> archive = kp::zip::Archive::open(archive_fd.get());
    if (!archive) return fail(2, "unreadable archive: " + archive.error().text());

    struct rlimit previous {};
    if (::getrlimit(RLIMIT_NOFILE, &previous) != 0) return fail(2, "getrlimit failed");
    struct rlimit lowered = previous;
    lowered.rlim_cur = *limit;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return fail(2, "the limit cannot be set");
    std::optional<std::vector<kp::UniqueFd>> taken = take_all_but(*left);
    if (!taken) return fail(2, "too few descriptors to leave that many free");
    const std::optional<kp::zip::Error> error = kp::zip::extract_all(*archive, dest_fd.get());
    taken.reset();
    ::setrlimit(RLIMIT_NOFILE, &previous);

    if (error) return fail(1, "extraction failed: " + error->text());
    if ((kp::zip::isal_library() != nullptr) != (decoder == "isal"))
        return fail(1, "the decoder in use changed");
    return 0;
}

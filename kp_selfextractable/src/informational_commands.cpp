/*
 * Dispatches the commands that update nothing and runs each one. handle_cmd_args prints help for
 * an interactive run and hands a stop-on-failure run straight to the silent driver. Otherwise it
 * refuses selective update or query inventory when package.xml does not allow them, then runs the
 * first command one_command finds set, in a fixed order. The listing and version commands read the
 * zip archive held in the running executable through the shared file manager record. The extract
 * command unpacks that archive into a folder guarded by ExtractTarget, so a failed run does not
 * leave a partial package behind.
 */
#include "informational_commands.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "controller_bindings.h"
#include "dirs.h"
#include "driver_steps.h"
#include "exit_codes.h"
#include "file_manager.h"
#include "file_tree.h"
#include "framework_rollback.h"
#include "logger.h"
#include "package_extraction.h"
#include "release_notes.h"
#include "selfextractable_controller.h"
#include "silentmode.h"
#include "text.h"
#include "utility.h"
#include "zip_archive.h"

namespace kp {
namespace {

// Version.txt is a few lines; a larger one is treated as unreadable.
constexpr uint64_t kMaxVersionTextBytes = 1u << 20;

// std::to_string promotes the uint8_t to an integer, so a code is logged as its decimal number
// rather than as a character.
std::string code_text(uint8_t code) { return std::to_string(code); }

// The support checks of "-su=" and "-qi"; nullopt when the run goes on.
std::optional<uint8_t> refuse_unsupported(const CmdArgs& args) {
    // Each check reads package.xml afresh. A selective update is refused first when the package
    // lacks support and then when no component was named; each refusal returns 1.
    if (args.selective_update_set) {
        const SelfExtractableController controller = parse_package_xml();
        if (!controller.package.supports_selective_update) {
            log_to("Selective udpate not supported", LogTarget::MainSupport);
            print_line("Selective udpate not supported");
            return 1;
        }
        if (args.selective_update_list.empty()) {
            log_to("Empty component list for selective update", LogTarget::MainSupport);
            print_line("Empty component list for selective update");
            return 1;
        }
    }
    // Query inventory is gated by the same supports_selective_update flag as selective update.
    if (args.query_inventory) {
        const SelfExtractableController controller = parse_package_xml();
        if (!controller.package.supports_selective_update) {
            log_to("Inventory not suppported", LogTarget::MainSupport);
            print_line("Inventory not suppported");
            return 1;
        }
    }
    // Either neither option was set or every check passed, so the caller goes on to the single
    // command.
    return std::nullopt;
}

// The text is fixed because no installer version exists here. A silent run sends it to the debug
// and support logs; an interactive one prints it and logs it to support. The result is always 0.
uint8_t installer_version(const CmdArgs& args) {
    const std::string text = "KOB Installer version : " + std::string("Not Available");
    log_debug("Installer version will not be available for other than windows");
    if (args.silent) {
        log_debug(text);
        log_support("Installer Version " + text, true);
    } else {
        print_line(text);
        log_support("Version Info " + text, true);
    }
    return 0;
}

// Prints the framework version and logs it to every target; the result is always 0.
uint8_t framework_version() {
    const std::string text = framework_version_text();
    print_line(text);
    log_to(text, LogTarget::All);
    return 0;
}

// The entry names, or the failure's text (empty when an entry could not be read).
struct Listing {
    std::vector<std::string> names;
    std::optional<std::string> failure;
};

// Opens the running executable's own file as a zip archive and collects every entry name in
// archive order. A missing executable handle or an archive that cannot be opened gives a failure
// text and no names.
Listing list_archive(const FileManager& record) {
    if (!record.exe_file.valid()) {
        log_debug("Failed to get current exe path");
        return {{}, "Failed to get current exe path"};
    }
    log_debug("Path of this executable is: " + record.exe_path);
    zip::Result<zip::Archive> archive = zip::Archive::open(record.exe_file.get());
    if (!archive) {
        const std::string failure =
            "Failed to open " + record.exe_path + " : err " + archive.error().text();
        log_debug(failure);
        return {{}, failure};
    }
    Listing listing;
    for (const zip::Entry& entry : archive->entries()) listing.names.push_back(entry.name);
    return listing;
}

// Read is the only success. Each other value names the step that failed, which
// version_failure_line turns into its log line.
enum class VersionStatus { Read, NoExecutable, NoArchive, NoEntry, ReadError };

struct VersionEntry {
    VersionStatus status = VersionStatus::Read;
    std::string text;
};

// Reads Version.txt from the executable's archive in chunks of kReadBufferSize. It returns
// ReadError when a read fails, when the text would exceed kMaxVersionTextBytes, or when the text
// is not valid UTF-8.
VersionEntry read_version_entry(const FileManager& record) {
    if (!record.exe_file.valid()) {
        log_debug("Failed to get current exe path");
        return {VersionStatus::NoExecutable, {}};
    }
    zip::Result<zip::Archive> archive = zip::Archive::open(record.exe_file.get());
    if (!archive) {
        print("failed to open " + record.exe_path + " : err " + archive.error().text() + "\n");
        return {VersionStatus::NoArchive, {}};
    }
    zip::Result<zip::EntryReader> entry = open_version_entry(*archive);
    if (!entry) {
        print(std::string("Version.txt") + " File not found in archive " + entry.error().text() +
              "\n");
        return {VersionStatus::NoEntry, {}};
    }
    VersionEntry result;
    std::vector<char> buffer(zip::kReadBufferSize);
    for (;;) {
        zip::Result<size_t> n = entry->read(buffer.data(), buffer.size());
        // The limit is checked before appending, so the text never grows past it. For example,
        // with 1,048,000 bytes held, a 4096-byte chunk would make 1,052,096, which is more than
        // 1,048,576, so the read fails.
        if (!n || result.text.size() + *n > kMaxVersionTextBytes) {
            log_debug("Failed to get the executable version!");
            return {VersionStatus::ReadError, {}};
        }
        // A zero-length read marks the end of the entry.
        if (*n == 0) break;
        result.text.append(buffer.data(), *n);
    }
    if (!is_valid_utf8(result.text)) {
        log_debug("Failed to get the executable version!");
        return {VersionStatus::ReadError, {}};
    }
    return result;
}

// ReadError falls to the default line. get_is_version calls this only when the status is not Read.
std::string_view version_failure_line(VersionStatus status) {
    switch (status) {
        case VersionStatus::NoExecutable:
            return "Failed to get the Executable Path";
        case VersionStatus::NoArchive:
            return "Failed to Open the Archived File";
        case VersionStatus::NoEntry:
            return "Version File not found inside the KOB";
        default:
            return "Failed to get the executable version";
    }
}

// lstat does not follow the link, so this tests whether the path itself is a symbolic link.
bool is_symbolic_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// stat follows links, so a link to a folder counts as a folder here.
bool is_directory_followed(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The extract command's folder until the package is whole in it. On any other way out (a failed
// or stopped extraction) what this run put there goes, and the folder too when this run made
// it: a shortened or missing file must not pass for a whole package, and a second extraction
// into the folder must find it empty.
class ExtractTarget {
public:
    // `made` says whether this run created the folder. If it did, clean-up removes the folder
    // itself; if not, clean-up only empties it.
    ExtractTarget(std::string folder, bool made) : folder_(std::move(folder)), made_(made) {}
    // Runs on every return from the extract command once the target exists. Unless keep() was
    // called, the folder is cleared. A failed clean-up can only be logged, since a destructor has
    // no way to report it.
    ~ExtractTarget() {
        if (kept_) return;
        const std::error_code error = made_ ? remove_tree(folder_) : empty_tree(folder_);
        if (error)
            log_debug("Failed to remove what the extraction left in " + folder_ + ": " +
                      error.message());
        else
            log_debug(made_ ? "Removed the extraction folder " + folder_
                            : "Emptied the extraction folder " + folder_);
    }
    // Not copyable, because each copy would clear the folder again when destroyed.
    ExtractTarget(const ExtractTarget&) = delete;
    ExtractTarget& operator=(const ExtractTarget&) = delete;

    // Called once the package is whole; after that, destruction leaves the folder as it is.
    void keep() { kept_ = true; }

private:
    const std::string folder_;
    const bool made_;
    // Starts false, so every early return clears the folder.
    bool kept_ = false;
};

// Runs only the first set option, in this order, and ignores the rest; with both list and version
// set, only the listing runs. A silent run without any of the first five options goes to the
// silent driver before extract is considered. With nothing set, VALD_CMD_OPTION lets the
// interactive installation go on.
uint8_t one_command(const CmdArgs& args) {
    if (args.list) {
        const uint8_t rc = handle_list_cmd(args);
        log_debug("handle_cmd_args() - handle_list_cmd return code: " + code_text(rc));
        return rc;
    }
    if (args.framework_version) {
        const uint8_t rc = framework_version();
        log_debug("handle_cmd_args() - get_is_framework_version return code: " + code_text(rc));
        return rc;
    }
    if (args.installer_version) {
        const uint8_t rc = installer_version(args);
        log_debug("handle_cmd_args() - get_is_framework_version return code: " + code_text(rc));
        return rc;
    }
    if (args.version) {
        const uint8_t rc = get_is_version(args);
        log_debug("handle_cmd_args() - get_is_version return code: " + code_text(rc));
        return rc;
    }
    if (args.update_rollback) {
        const uint8_t rc = get_is_update_rollback(args);
        log_debug("handle_cmd_args() - get_is_update_rollback code: " + code_text(rc));
        return rc;
    }
    log_debug("handle_cmd_args() - else case");
    if (args.silent) {
        const uint8_t rc = execute_in_silentmode(args);
        log_debug("handle_cmd_args() - return code to proceed installation: " + code_text(rc));
        return rc;
    }
    if (args.extract_set) {
        const uint8_t rc = get_is_extract_path_set(args);
        log_debug("handle_cmd_args() - get_is_extract_path_set return code: " + code_text(rc));
        return rc;
    }
    return VALD_CMD_OPTION;
}

}  // namespace

uint8_t handle_cmd_args(const CmdArgs& args) {
    log_debug("handle_cmd_args() - Begin");
    // Help is printed only for an interactive run; a silent run with help falls through to the
    // checks below.
    if (args.help && !args.silent) {
        print_usage();
        log_debug("handle_cmd_args() - handle_help_cmd return code: 0");
        return 0;
    }
    // Stop-on-failure skips the support checks and every informational command. A silent run goes
    // to the silent driver, and an interactive one goes on to the installation.
    if (args.stop_on_failure) return args.silent ? execute_in_silentmode(args) : VALD_CMD_OPTION;
    // A refusal returns its code before any command runs.
    if (std::optional<uint8_t> refused = refuse_unsupported(args)) return *refused;
    const uint8_t rc = one_command(args);
    log_debug("handle_cmd_args() - End");
    return rc;
}

// Lists while the file manager is held. A silent run writes the names only to the debug log; an
// interactive run prints them through utf8_lossy. The framework version is logged whether or not
// the listing worked.
uint8_t handle_list_cmd(const CmdArgs& args) {
    const Listing listing = with_file_manager(list_archive);
    uint8_t rc = 0;
    if (listing.failure) {
        log_debug("Failed to list files : " + *listing.failure);
        rc = 1;
    } else {
        for (const std::string& name : listing.names) {
            if (args.silent)
                log_debug(name);
            else
                print(utf8_lossy(name) + "\n");
        }
    }
    log_to(framework_version_text(), LogTarget::All);
    return rc;
}

// Builds the header from the compiled version parts and the rights notice, appends Version.txt,
// then applies brand details. If Version.txt cannot be read, the result is 1 and the header is
// never shown.
uint8_t get_is_version(const CmdArgs& args) {
    std::string text = std::string("Update Package") + " " + kVersionMajor + "." + kVersionMinor +
                       "." + kVersionPatch + " " + "(BLD_" + kVersionBuild + ")" + " " + "\n" +
                       std::string(kRightsNotice) + "\n";
    const VersionEntry entry = with_file_manager(read_version_entry);
    if (entry.status != VersionStatus::Read) {
        log_debug(version_failure_line(entry.status));
        return 1;
    }
    text += entry.text;
    update_brand_details(text);
    // No pager for a stopping run.
    if (ended_by_signal()) return 1;
    // A silent run prints the whole text at once; an interactive one goes through
    // page_release_notes.
    if (args.silent)
        print(text + "\n");
    else
        page_release_notes(text);
    log_to("Version info fetched Successfully: " + text, LogTarget::MainDebug);
    return 0;
}

uint8_t get_is_extract_path_set(const CmdArgs& args) {
    // An empty path is an invalid option; nothing is created.
    if (args.extract_path.empty()) {
        const std::string line =
            exe_file_name() + " " + "Error: Please provide a directory name for extraction.";
        print_line(line);
        log_debug(line);
        log_support(line, true);
        return INVALID_CMD_OPTION;
    }
    // Every test and the clean-up below act on the folder itself, never on a "." or ".." that
    // names it from elsewhere: such a step can neither be removed nor tested as a new folder.
    const FolderSpelling spelling = resolve_folder_spelling(args.extract_path);
    // A non-empty `unreachable` names a step that is not an existing folder, so the folder cannot
    // be resolved and the option is refused.
    if (!spelling.unreachable.empty()) {
        const std::string line = "Folder " + args.extract_path + " cannot be reached: " +
                                 spelling.unreachable + " is not an existing folder";
        log_debug(line);
        print_line(line);
        return INVALID_CMD_OPTION;
    }
    const std::string& folder = spelling.path;
    // An existing folder is accepted only when it is empty and is not itself a symbolic link.
    // `existed` also decides whether clean-up may remove the folder or only empty it.
    const bool existed = is_directory_followed(folder);
    if (existed) {
        if (!is_dir_empty(folder) || is_symbolic_link(folder)) {
            const std::string line = "Folder exists , retry with new folder name";
            log_debug(line);
            print_line(line);
            return INVALID_CMD_OPTION;
        }
        log_debug("Empty folder present");
    }
    // Also runs for an existing empty folder. A failure here returns 1 before the guard exists, so
    // nothing is cleared.
    if (!create_dir_secure(folder, DirMode::Extract)) {
        log_support("RecursiveCreateDirectory Directory Failed", true);
        log_support("Unable to create/access the extraction path directory", true);
        log_debug("Unable to create/access the extraction path directory");
        log_debug("RecursiveCreateDirectory Directory Failed");
        return 1;
    }
    // Built only once the folder is in place. From here, every return except the final one clears
    // the folder.
    ExtractTarget target(folder, !existed);
    const ExtractStatus status = extract_package_to_dir(folder);
    if (status != ExtractStatus::Success) {
        log_debug(std::string(extract_status_name(status)));
        log_debug("KOB extraction Failed");
        log_support("Extraction Failed", true);
        print_line("Extraction Failed");
        return 1;
    }
    log_debug("KOB extraction Successfull");
    // A stop after extraction still counts as a failure, so the guard clears the folder instead of
    // keeping a package whose layout was not corrected.
    if (ended_by_signal()) return 1;
    // Lifts the platform subfolder's contents to the top of the folder, then marks everything
    // executable. A failed chmod does not fail the command.
    correct_dir_structure(folder, std::string(platform_folder_name()));
    (void)add_execute_permission(folder);
    if (ended_by_signal()) return 1;
    // Only at this point is the package whole, and keep() turns off the guard's clean-up.
    target.keep();
    // The message shows the path as given, not the resolved spelling.
    print("Successfully extracted to " + args.extract_path + "\n");
    return 0;
}

}  // namespace kp

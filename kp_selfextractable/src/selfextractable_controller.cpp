/*
 * Loads the package description into a SelfExtractableController and prepares the work folder for
 * the run. parse_package_xml reads package.xml in one of two ways. When is_release_build is true,
 * it reads from the archive appended to the executable, under the FILE_MANAGER lock; otherwise it
 * reads from the current folder. Both ways decode UTF-16, log the text and parse it, and any
 * failure leaves the package empty. pre_install_check either creates and extracts a work folder or
 * uses the current folder. It changes into that folder, lifts the platform folder and adds execute
 * permission. It writes the log header's identification lines whether or not preparation failed,
 * and the prepared flag makes later calls return false at once.
 */
#include "selfextractable_controller.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "dirs.h"
#include "document_reading.h"
#include "extract.h"
#include "file_manager.h"
#include "logger.h"
#include "package_extraction.h"
#include "package_update_elements.h"
#include "stop_latch.h"
#include "text.h"
#include "utf16.h"
#include "utility.h"

namespace kp {
namespace {

constexpr const char* kPackageXml = "package.xml";
constexpr const char* kVersionTxt = "Version.txt";
// Scratch space that getpwuid_r fills with the entry's strings. When the buffer is too small, the
// call fails with ERANGE and the result is "unknown".
constexpr size_t kPasswordBuffer = 16384;

// Release steps 7 and 8: decode, hand the text to the log, parse.
void load_text(std::string_view bytes, SelfExtractableController& controller) {
    // decode_utf16 yields nullopt for bytes it cannot decode; the controller then keeps its empty
    // package.
    std::optional<std::string> text = decode_utf16(bytes);
    if (!text) {
        log_debug("parse_package_xml() - Failed to decode package.xml");
        return;
    }
    // The text goes to the log before parsing, so it is recorded even when parsing fails.
    append_package_xml_text(*text);
    std::optional<SoftwareComponent> component = parse_package_xml_text(*text);
    if (!component) {
        log_debug("parse_package_xml() - Failed to parse package xml");
        return;
    }
    log_debug("parse_package_xml() - Successully read package.xml");
    // Only a fully parsed component replaces the package, so a failure at any step leaves it
    // empty.
    controller.package = std::move(*component);
}

void load_from_archive(SelfExtractableController& controller) {
    log_debug("parse_package_xml() - Build mode is release.");
    // The executable's file is shared with the extraction and the log header.
    FileManagerLock record = FILE_MANAGER.lock();
    // The lock is held until return, covering the open, lookup and read of the archive. Without an
    // open executable, nothing is loaded.
    if (!record->exe_file.valid()) {
        log_debug("parse_package_xml() - End");
        return;
    }
    log_debug("parse_package_xml() - File open success. File Path: " + record->exe_path);
    zip::Result<zip::Archive> archive = zip::Archive::open(record->exe_file.get());
    if (!archive) {
        // This failure is the only one also printed to the user, together with the archive's error
        // text.
        print_line("Result is: " + archive.error().text());
        log_debug("parse_package_xml() - Buffered Reader failed to open file");
        return;
    }
    // The lookup is by exact entry name; nullopt means package.xml is not in the archive.
    std::optional<size_t> index = archive->index_of(kPackageXml);
    if (!index) {
        log_debug("parse_package_xml() - Filed to read package.xml from ziparchive");
        return;
    }
    // The read is bounded by kMaxDocumentBytes. An error result is logged with its text, and
    // nothing is parsed.
    zip::Result<std::string> bytes = archive->read_entry(*index, kMaxDocumentBytes);
    if (!bytes) {
        log_debug("parse_package_xml() - Failed to read package.xml: " + bytes.error().text());
        return;
    }
    load_text(*bytes, controller);
}

void load_from_current_dir(SelfExtractableController& controller) {
    log_debug("parse_package_xml() - Build mode is not release");
    const std::string cwd = current_dir_string();
    // In this mode the current folder also becomes the temp folder, just as the work folder does
    // in release mode.
    set_temp_dir(cwd);
    const std::string path = cwd + "/" + kPackageXml;
    log_debug("parse_package_xml() - Package.xml path is: " + path);
    DocumentFile file = read_document_file(path);
    // Opening and reading are reported apart: a file that opened but could not be read carries its
    // errno in file.error.
    if (!file.opened) {
        log_debug("parse_package_xml() - Failed to open package.xml");
        return;
    }
    if (!file.bytes) {
        log_debug("parse_package_xml() - Failed to read package.xml: " +
                  std::generic_category().message(file.error));
        return;
    }
    load_text(*file.bytes, controller);
}

std::string quoted_items() {
    // Builds the argument text of the log lines from the three getters, e.g. /packagename="p"
    // /supportlog_dir="d" /currentpath="c".
    return "/packagename=\"" + get_package_file_name() + "\" /supportlog_dir=\"" +
           get_support_log_dir() + "\" /currentpath=\"" + get_current_dir() + "\"";
}

// Lifts l64 and adds execute permission in the prepared work folder.
void finish_work_folder(const std::string& folder) {
    log_debug("pre_install_check() - System type is linux. Correcting the Dir structure");
    // platform_folder_name names the sub-folder whose content is lifted into the work folder.
    // Failures inside are only logged and do not fail preparation.
    correct_dir_structure(folder, std::string(platform_folder_name()));
    // A failing chmod is also only logged, and preparation still counts as successful.
    if (add_execute_permission(folder))
        log_debug("pre_install_check() - Failed to add the execution permission");
    else
        log_debug("pre_install_check() - Execution permission successfully added.");
}

// Changing into the work folder is a step the plug-ins depend on: they run "./" commands there.
bool enter(const std::string& folder) {
    if (::chdir(folder.c_str()) == 0) return true;
    log_debug("pre_install_check() - Failed to change into the work folder " + folder + ": " +
              std::generic_category().message(errno));
    return false;
}

bool prepare_release(SelfExtractableController& controller) {
    log_debug("pre_install_check() - In release mode");
    // A stopping run makes no work folder and extracts nothing.
    if (stop_requested()) return true;
    std::string path;
    // compuate_space_and_extract fills path with the new work folder. Any nonzero code stops
    // preparation before the controller records anything.
    if (compuate_space_and_extract(path).code != 0) return true;
    controller.work_folder = path;
    // work_folder and the temp folder are set before extraction, so the header lines and later
    // steps see the folder even when extraction fails.
    set_temp_dir(path);
    log_debug("pre_install_check() - Temp location is: " + path);
    log_debug(path);
    if (extract(path)) {
        log_debug("pre_install_check() - Extraction failed, reading from current directory");
        return true;
    }
    // A stop requested during extraction ends preparation before the folder change; the extracted
    // files stay.
    if (stop_requested()) return true;
    if (!enter(path)) return true;
    log_debug("pre_install_check() - KOB extraction success");
    log_to("Extraction Success", LogTarget::All);
    // prepared is set only after the change into the folder; the outcome of finish_work_folder
    // does not affect it.
    controller.prepared = true;
    log_support("Invoking " + path + quoted_items(), false);
    finish_work_folder(path);
    return false;
}

bool prepare_debug(SelfExtractableController& controller) {
    log_debug("pre_install_check() - In debug mode, skipping the space check and KOB extraction");
    // In debug mode the current folder is the work folder, and nothing is extracted or checked for
    // space.
    controller.prepared = true;
    controller.work_folder = current_dir_string();
    log_debug("pre_install_check() - Extraction path is: " + controller.work_folder);
    if (!enter(controller.work_folder)) return true;
    finish_work_folder(controller.work_folder);
    log_debug("pre_install_check() - validate pm data");
    return false;
}

void write_header_lines(const SelfExtractableController& controller) {
    log_to("Release ID: " + controller.package.release_id, LogTarget::MainSupportMarked);
    const std::string version = framework_version_text();
    log_support(version, true);
    log_main(version);
    log_support("Command Line: " + quoted_items(), false);
    // geteuid is used, so the line names the effective user the process runs as.
    log_to("User: " + user_name_of(::geteuid()), LogTarget::MainSupportMarked);
    log_support("Package Source : " + controller.work_folder, true);
}

}  // namespace

SelfExtractableController parse_package_xml() {
    log_debug("parse_package_xml() - Begin");
    SelfExtractableController controller;
    if (is_release_build())
        load_from_archive(controller);
    else
        load_from_current_dir(controller);
    log_debug("parse_package_xml() - End");
    return controller;
}

std::string framework_version_text() {
    return std::string("Update Package version : ") + kVersionMajor + "." + kVersionMinor + "." +
           kVersionPatch + "." + kVersionBuild;
}

zip::Result<zip::EntryReader> open_version_entry(const zip::Archive& archive) {
    return archive.open_entry(kVersionTxt);
}

bool pre_install_check(SelfExtractableController& controller, bool /*unused*/) {
    // Once prepared, neither the preparation nor the header lines are repeated.
    if (controller.prepared) return false;
    log_debug("pre_install_check() - Begin");
    const bool failed =
        is_release_build() ? prepare_release(controller) : prepare_debug(controller);
    // The header lines are written even when preparation failed, using whatever work_folder was
    // set by then.
    write_header_lines(controller);
    log_debug("pre_install_check() - End");
    return failed;
}

std::string user_name_of(uid_t uid) {
    // The entry's strings point into this buffer, so the name is copied out before the buffer goes
    // away.
    std::string buffer(kPasswordBuffer, '\0');
    passwd entry {};
    passwd* found = nullptr;
    // A nonzero return is an error, while a zero return with found null means uid has no entry;
    // both give "unknown".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return "unknown";
    std::string name = found->pw_name;
    // An empty name, or one that is not valid UTF-8, is replaced by "unknown".
    if (name.empty() || !is_valid_utf8(name)) return "unknown";
    return name;
}

}  // namespace kp

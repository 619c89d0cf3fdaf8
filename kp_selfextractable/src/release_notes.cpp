/*
 * Builds the release-notes text from the parsed package description and shows a text through a
 * pager. build_release_notes appends fixed headings in a fixed order. Its helpers take the first
 * display text of each element and drop sections that would be empty. page_release_notes feeds the
 * text to less through a pipe written by a separate echo process, then waits only for less to
 * exit.
 */
#include "release_notes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "fd_io.h"
#include "platform.h"

namespace kp {
namespace {

// The first display's text of each element that has one; elements without are left out.
template <typename T>
std::string first_display_lines(const std::vector<T>& elements) {
    std::string text;
    for (const T& element : elements) {
        // Each text ends with a newline, so two elements with displays give "a\nb\n"; an empty
        // vector gives an empty string.
        if (!element.display.empty()) text += element.display.front().cdata + "\n";
    }
    return text;
}

std::string devices_text(const SoftwareComponent& package) {
    std::string text = first_display_lines(package.supported_devices);
    const InfoLink& info = package.external_additional_info;
    // The extra-info block is added only when a url exists: a blank line, then its first display
    // text if any, then the url with no trailing newline.
    if (!info.url.empty()) {
        text += "\n";
        if (!info.display.empty()) text += info.display.front().cdata + "\n";
        text += info.url;
    }
    return text;
}

// One line per brand and model, each once, in byte order.
std::string systems_text(const SupportedSystems& systems) {
    // The set drops duplicate lines and orders them by byte value, so brand "X" with models "2"
    // and "10" lists "X 10" before "X 2".
    std::set<std::string> lines;
    for (const Brand& brand : systems.brands) {
        // A brand without a display is skipped whole, even when its models have displays.
        if (brand.display.empty()) continue;
        for (const BrandModel& model : brand.models) {
            if (model.display.empty()) continue;
            lines.insert(brand.display.front().cdata + " " + model.display.front().cdata + "\n");
        }
    }
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

void add_optional(std::string& notes, std::string_view heading, const std::string& text) {
    // The heading goes in only together with its text, so an empty section leaves no heading.
    if (!text.empty()) notes += std::string(heading) + text;
}

void add_first_display(std::string& notes, std::string_view heading,
                       const std::vector<Display>& list) {
    // Only the first entry of the list is shown; later revisions or instructions are left out.
    if (!list.empty()) notes += std::string(heading) + list.front().cdata;
}

}  // namespace

std::string build_release_notes(const SoftwareComponent& package) {
    std::string notes(kRightsNotice);
    // Title, date, reboot, description and devices always appear, even with empty values. The
    // sections after them appear only when they have content.
    notes += "\n\nRelease Title\n" + package.name_text;
    notes += "\n\nRelease Date\n" + package.release_date;
    notes += std::string("\n\nReboot Required\n") + (package.reboot_required ? "YES" : "NO");
    notes += "\n\nDescription\n" + package.description_text;
    notes += "\n\nSupported Device(s)\n" + devices_text(package);
    add_optional(notes, "\n\nSupported Systems\n", systems_text(package.supported_systems));
    add_optional(notes, "\n\nSupported Operating System(s)\n",
                 first_display_lines(package.supported_operating_systems));
    add_first_display(notes, "\n\nFixes / Enhancements\n", package.revision_history);
    add_first_display(notes, "\n\nImportant Device Information\n",
                      package.install_instruction_display);
    return notes;
}

void page_release_notes(const std::string& text) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs started later. When no pipe can be made, nothing
    // is shown.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    // The text is passed as echo's argument, not through a shell, so none of its characters are
    // interpreted.
    const int echo = start_program({.argv = {"echo", text}, .stdout_fd = write_end.get()});
    // Only echo may hold the writing end: less sees the end of the text when echo is done.
    write_end.reset();
    if (echo < 0) return;
    // Nothing but this thread runs while the pager is up; later plug-ins inherit the setting.
    ::setenv("LESSSECURE", "1", 1);
    const int less = start_program({.argv = {"less"},
                                    .stdin_fd = read_end.get(),
                                    .environment = {{"LESS", std::string(kLessPrompt)}}});
    // The reading end is closed here once less has started, so this process no longer holds the
    // pipe.
    read_end.reset();
    // Only less is waited for, so the call returns when the user leaves the pager.
    if (less >= 0) wait_child(less);
}

}  // namespace kp

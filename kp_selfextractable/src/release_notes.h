// The release-notes screen of an interactive update, built from the package description, and
// the pager that shows it (and the version text).
#pragma once

#include <string>
#include <string_view>

#include "software_component.h"

namespace kp {

// The rights notice of the build: the first line of the release notes and of the version text.
inline constexpr std::string_view kRightsNotice =
    "Copyright (C) 2008-2025 Vesk Inc. or its subsidiaries. All Rights Reserved.";

// less's prompts: the short prompt, the waiting message and the message of its "=" command.
inline constexpr std::string_view kLessPrompt =
    R"(-PPage notes with 'less', press 'q' to continue KOB exec; .?ltlines %lt-%lb?L/%L. ?e\(END\) :?pB%pB\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines %lt-%lb?L/%L. ?e\(END\) :?pB%pB\%..%t)";
static_assert(kLessPrompt.size() == 194);

// The release notes of the package, in their fixed order of headings.
std::string build_release_notes(const SoftwareComponent& package);

// Shows `text` in "less" (fed by "echo", no shell) and returns when the user has left it. Every
// failure is silent: the run goes on as if the text had been read.
void page_release_notes(const std::string& text);

}  // namespace kp

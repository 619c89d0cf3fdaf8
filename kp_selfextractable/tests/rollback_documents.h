// Package descriptions for the rollback tests: the fake plug-in's package with a LUCategory and
// the update's rollback flag of its FMP wrapper.
#pragma once

#include <string>
#include <string_view>

#include "fake_plugin.h"
#include "package_documents.h"

namespace kp::test {

// `lu_category` empty: no LUCategory element; `rollback` empty: no FMPWrappers element.
inline std::string rollback_package_xml(std::string_view lu_category, std::string_view rollback) {
    std::string xml = fake_plugin_package_xml();
    if (!lu_category.empty())
        xml = replace_once(
            xml, "<Category value=\"NI\">",
            "<LUCategory value=\"" + std::string(lu_category) + "\"/><Category value=\"NI\">");
    if (!rollback.empty())
        xml = replace_once(xml, "</SoftwareComponent>",
                           "<FMPWrappers><FMPWrapperInformation><Update supported=\"true\" "
                           "rollback=\"" +
                               std::string(rollback) +
                               "\"/></FMPWrapperInformation></FMPWrappers></SoftwareComponent>");
    return xml;
}

// A rollback tool that keeps what it found: its list as "seen.lst" beside it.
inline constexpr std::string_view kRecordingTool =
    "#!/bin/sh\ncp UpdRollBack.lst seen.lst\nexit ${ROLLBACK_EXIT:-0}\n";

}  // namespace kp::test

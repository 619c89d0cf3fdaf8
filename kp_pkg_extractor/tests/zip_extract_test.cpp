#include "zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace {

using kp::zip::entry_path;

TEST(EntryPath, StaysBelowTheDestination) {
    struct Case {
        std::string name;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"a/../b", "b"},
        {"./a//b/", "a/b"},
        {"a/b/../../c/", "c"},
        {"", ""},
        {".", ""},
        {"a/..", ""},
        {"...", "..."},
        {"a\\..\\..\\b", "a\\..\\..\\b"},  // a backslash is part of a name here
        {"../evil", std::nullopt},
        {"/abs", std::nullopt},
        {"a/../../b", std::nullopt},
        {"a/b/../../../c", std::nullopt},
        {"..", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_path(c.name), c.path) << c.name;
}

TEST(RecordedMode, FollowsTheSystemThatMadeTheEntry) {
    struct Case {
        const char* name;
        const char* entry_name;
        uint8_t system;
        uint32_t attributes;
        std::optional<mode_t> mode;
    };
    const Case cases[] = {
        {"Unix file with set-user-id", "f", kp::zip::kMadeByUnix, 0104755u << 16, 0755},
        {"Unix folder", "d/", kp::zip::kMadeByUnix, 040750u << 16 | 0x10, 0750},
        {"Unix link", "l", kp::zip::kMadeByUnix, 0120777u << 16, std::nullopt},
        {"Unix entry without bits", "f", kp::zip::kMadeByUnix, 0x20, std::nullopt},
        {"attributes 0", "f", kp::zip::kMadeByDos, 0, std::nullopt},
        {"DOS file", "f", kp::zip::kMadeByDos, 0x20, 0664},
        {"DOS read-only file", "f", kp::zip::kMadeByDos, 0x21, 0444},
        {"DOS folder", "d/", kp::zip::kMadeByDos, 0x10, 0775},
        {"DOS read-only folder", "d/", kp::zip::kMadeByDos, 0x11, 0555},
        {"another system", "f", 10, 0x81ED0000u, std::nullopt},
    };
    for (const Case& c : cases) {
        kp::zip::Entry e;
        e.name = c.entry_name;
        e.made_by_system = c.system;
        e.external_attributes = c.attributes;
        EXPECT_EQ(kp::zip::recorded_mode(e), c.mode) << c.name;
    }
}

}  // namespace

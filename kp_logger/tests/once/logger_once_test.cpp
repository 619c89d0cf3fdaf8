// The process-wide logger can start only once, so this lifecycle runs in a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_platform.h"
#include "file_manager.h"
#include "files.h"
#include "logger.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Counts files at any depth, skipping folders.
size_t files_below(const fs::path& dir) {
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) ++count;
    return count;
}

// Calls every free write function once; before init_logger none of them may leave a file.
void write_everything_once(const std::string& some_file) {
    kp::log_main("m");
    kp::log_support("s", true);
    kp::log_debug("d");
    kp::log_to("all", kp::LogTarget::All);
    kp::log_update_result(0);
    kp::log_update_result_entries();
    kp::log_file_content(some_file);
}

TEST(LoggerOnce, NothingBeforeTheStartAndOnlyTheFirstStartCounts) {
    kp::test::TempDir root;
    const std::string exe = root / "Pkg_A00.BIN";
    kp::test::write_file(exe, "executable");
    // The fake platform puts system paths under root, so the fixed log root lands inside the
    // temporary folder.
    kp::test::FakePlatform platform(root.str(), exe);
    const std::string log_dir = root / "var/log/vesk/updatepackage/log/";
    fs::create_directories(log_dir + "support");
    // Recorded before init_logger, because process_config takes the executable path from this
    // record. The Commands line then shows it instead of argv[0].
    kp::record_executable();
    const char* argv[] = {"./Pkg_A00.BIN", "-q", "-r"};
    kp::set_program_arguments(3, argv);
    // The logger takes its current dir from the working directory at init, which is root here.
    kp::test::ScopedChdir start(root.path());

    // With no logger yet, every write, setter and getter below does nothing or returns "".
    ASSERT_EQ(kp::LOGGER.get(), nullptr);
    write_everything_once(exe);
    kp::set_temp_dir("/tmp/dropped");
    kp::append_package_xml_text("dropped");
    EXPECT_EQ(kp::get_temp_dir(), "");
    EXPECT_EQ(kp::get_package_name(), "");
    EXPECT_EQ(kp::get_current_dir(), "");
    EXPECT_EQ(files_below(log_dir), 0u);

    kp::init_logger(false, kp::ExtraLogKind::None, "");
    kp::Logger* first = kp::LOGGER.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kp::get_package_name(), "Pkg_A00");
    EXPECT_EQ(kp::get_current_dir(), fs::current_path().string());
    EXPECT_EQ(first->package_xml_text(), "");
    // The real pid is inserted directly after the package name.
    EXPECT_EQ(first->debug_log_path(),
              log_dir + "support/Pkg_A00" + std::to_string(::getpid()) + "_debug_log.txt");
    std::string main_log = kp::test::read_file(log_dir + "Pkg_A00.txt");
    EXPECT_EQ(main_log.rfind("<< PACKAGE LOG (Pkg_A00) >>\n", 0), 0u) << main_log;
    EXPECT_NE(main_log.find("Commands:  " + exe + " -q -r \n\n"), std::string::npos) << main_log;
    EXPECT_TRUE(kp::test::file_exists(log_dir + "support/Pkg_A00.log"));

    const std::string unicode_log = root / "unicode.txt";
    // The second call is ignored: the pointer is unchanged and the unicode log is never created.
    kp::init_logger(true, kp::ExtraLogKind::Unicode, unicode_log);
    EXPECT_EQ(kp::LOGGER.get(), first);
    kp::log_main("after");
    EXPECT_FALSE(kp::test::file_exists(unicode_log));
    main_log = kp::test::read_file(log_dir + "Pkg_A00.txt");
    EXPECT_EQ(main_log.substr(main_log.size() - 7), "after\n\n");
    // Once the logger exists, the temp dir it is given is kept.
    kp::set_temp_dir("/tmp/work");
    EXPECT_EQ(kp::get_temp_dir(), "/tmp/work");
}

}  // namespace

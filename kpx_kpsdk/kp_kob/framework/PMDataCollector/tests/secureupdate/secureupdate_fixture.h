// The machine of the secure-update tests, all of it fake: a root folder with release files,
// sysfs, device nodes (image files) and rule folders; programs answered by the test (the fake
// mount fills the mount point from a fixture "kob" folder); SCSI answers per node; sleeps that
// only count; the simulated BMC; and the collector's process-wide state fresh around each test.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "KVTIPMIConfig_testing.h"
#include "KVTLog_testing.h"
#include "PMDetails.h"
#include "PMDetails_testing.h"
#include "USBDevice.h"
#include "fake_platform.h"
#include "fat_image.h"
#include "files.h"
#include "stderr_capture.h"
#include "stop_latch.h"
#include "temp_dir.h"

namespace secupd_test {

namespace fs = std::filesystem;
namespace fat = kp::test::fat;
using kp::test::SimBmc;
using Bytes = SimBmc::Bytes;
using Argv = std::vector<std::string>;
using std::chrono::milliseconds;

inline std::string joined(const Argv& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// The messages of "<file>:<line> <message>" lines; other lines as they are.
inline std::vector<std::string> messages(const std::string& text) {
    static const std::regex diag(R"(^[A-Za-z0-9_.]+\.cpp:[0-9]+ (.*)$)");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        std::smatch m;
        out.push_back(std::regex_match(line, m, diag) ? m[1].str() : line);
        start = end + 1;
    }
    return out;
}

inline bool has_message(const std::vector<std::string>& lines, const std::string& message) {
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

// For the guard's lifetime this thread reads files as any other user would: root's override of
// file permissions leaves its effective capabilities, and comes back after. A file of mode 000
// is then unreadable, as a damaged one on the disk would be.
class PermissionsApply {
public:
    PermissionsApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~PermissionsApply() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    PermissionsApply(const PermissionsApply&) = delete;
    PermissionsApply& operator=(const PermissionsApply&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// For the guard's lifetime no file the process writes grows past `bytes` (a write beyond fails
// with EFBIG instead of raising a signal): what a nearly full temporary folder leaves room for.
class RoomFor {
public:
    explicit RoomFor(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~RoomFor() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    RoomFor(const RoomFor&) = delete;
    RoomFor& operator=(const RoomFor&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

// One command the machine ran, and how many BMC requests came before it.
struct Event {
    std::string command;
    size_t bmc_requests = 0;
};

class SecureUpdateTest : public ::testing::Test {
protected:
    SecureUpdateTest() {
        reset();
        fs::create_directories(root_ + "/tmp");
        fs::create_directories(root_ + "/dev");
        fs::create_directories(work_);
        cwd_.emplace(work_);
        fake_.on_shell([](const std::string& line) {
            EXPECT_EQ(line.rfind("lsmod ", 0), 0u) << line;
            return 0;
        });
        fake_.on_run([this](const Argv& argv) { return run(argv); });
        fake_.on_capture([this](const Argv& argv) { return capture(argv); });
        program("mount", [this](const Argv& argv) { return fake_mount(argv); });
        program("umount", [](const Argv& argv) {
            for (const auto& e : fs::directory_iterator(argv.back())) fs::remove_all(e.path());
            return 0;
        });
        program("esxcli", [](const Argv&) { return 0; });
        program("/sbin/udevadm", [](const Argv&) { return 0; });
        program("/sbin/udevcontrol", [](const Argv&) { return 0; });
        program("/etc/init.d/haldaemon", [](const Argv&) { return 0; });
        output("lsmod", "Module                  Size  Used by\nsg                     40960  0\n");
        output("ps", "");
        output("lsusb", "Bus 001 Device 003: ID 0624:0250 Virtual Media\n");
        output("/etc/init.d/haldaemon", "");
    }
    ~SecureUpdateTest() override { reset(); }

    static void reset() {
        kp::clear_stop_for_tests();
        ResetPMDetailsForTesting();
        ResetKVTIPMIConfigForTesting();
        ResetLevelledLoggerForTesting();
    }

    // Path under the fake root of a fixed system path.
    std::string at(const std::string& fixed) const { return root_ + fixed; }

    void file(const std::string& fixed, const std::string& content,
              fs::perms mode = fs::perms(0644)) {
        fs::create_directories(fs::path(at(fixed)).parent_path());
        kp::test::write_file(at(fixed), content);
        fs::permissions(at(fixed), mode);
    }

    void program(const std::string& name, std::function<int(const Argv&)> answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        programs_[name] = std::move(answer);
    }

    // The standard output `name` prints, with status 0.
    void output(const std::string& name, std::string text, int status = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_[name] = kp::ShellOutput{status, std::move(text)};
    }

    // Files the fake mount puts on the disk, under its "kob" folder.
    void disk_file(const std::string& relative, const std::string& content) {
        fs::create_directories(fs::path(disk_ + "/kob/" + relative).parent_path());
        kp::test::write_file(disk_ + "/kob/" + relative, content);
    }

    // Entries of the disk's "kob" folder that cannot be copied, beside its control file.
    enum class Trouble { None, DeepChain, UnreadableImage, NoRoom };

    // Puts `trouble` on the disk; with_trouble then reads it.
    void add_trouble(Trouble trouble) {
        program("mount", [this](const Argv& argv) { return fake_mount(argv); });
        switch (trouble) {
            case Trouble::None:
                break;
            case Trouble::DeepChain: {
                std::string chain;
                for (int i = 0; i < 40; ++i) chain += "d/";
                disk_file(chain + "deep.png", "png");
                break;
            }
            case Trouble::UnreadableImage:
                disk_file("img/damaged.png", "png");
                program("mount", [this](const Argv& argv) {
                    copy_disk(disk_, argv.back());
                    fs::permissions(argv.back() + "/kob/img/damaged.png", fs::perms::none);
                    return 0;
                });
                break;
            case Trouble::NoRoom:
                disk_file("img/large.png", std::string(64 * 1024, 'p'));
                // The disk is not the temporary folder: the mount shows its files whole.
                program("mount", [this](const Argv& argv) {
                    rlimit limited{};
                    ::getrlimit(RLIMIT_FSIZE, &limited);
                    rlimit unlimited = limited;
                    unlimited.rlim_cur = unlimited.rlim_max;
                    ::setrlimit(RLIMIT_FSIZE, &unlimited);
                    copy_disk(disk_, argv.back());
                    ::setrlimit(RLIMIT_FSIZE, &limited);
                    return 0;
                });
                break;
        }
    }

    // Runs `read` the way `trouble` needs: permissions applying, or little room left.
    static void with_trouble(Trouble trouble, const std::function<void()>& read) {
        if (trouble == Trouble::UnreadableImage) {
            PermissionsApply guard;
            read();
        } else if (trouble == Trouble::NoRoom) {
            RoomFor guard(4096);
            read();
        } else {
            read();
        }
    }

    // A SCSI generic node on an emulated host and the disk at its address, holding `volume`
    // (nullptr: no file system).
    void usb_disk(int sg, const std::string& sd, int host, const fat::Volume* volume) {
        fs::create_directories(at("/sys/class/scsi_generic/sg" + std::to_string(sg)));
        file("/dev/sg" + std::to_string(sg), "");
        sg_scsi_id id{};
        id.host_no = host;
        id.channel = 0;
        id.scsi_id = 0;
        id.lun = 0;
        fake_.set_scsi_answers("/dev/sg" + std::to_string(sg), {1, id, std::nullopt, std::nullopt});
        disk(sd, host, volume);
    }

    void disk(const std::string& sd, int host, const fat::Volume* volume) {
        if (volume != nullptr) {
            volume->write(at("/dev/" + sd));
        } else {
            file("/dev/" + sd, std::string(4096, '\0'));
        }
        fake_.set_scsi_answers("/dev/" + sd,
                               {std::nullopt, std::nullopt, kp::ScsiIdLun{0, 0}, host});
    }

    static fat::Volume labelled(const std::string& label) {
        fat::Volume v = fat::Volume::of(fat::Type::Fat16);
        v.root = {fat::volume_label(label)};
        return v;
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> commands_named(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.command.rfind(name, 0) == 0) out.push_back(e.command);
        return out;
    }
    std::vector<milliseconds> sleeps() const { return fake_.sleeps(); }

    kp::test::TempDir dir_;
    const std::string root_ = dir_ / "root";
    const std::string work_ = dir_ / "work";
    const std::string disk_ = dir_ / "disk";
    kp::test::FakePlatform fake_{root_};
    SimBmc& bmc_ = fake_.bmc();
    std::optional<kp::test::ScopedChdir> cwd_;

private:
    void record(const Argv& argv) {
        const size_t requests = bmc_.requests().size();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({joined(argv), requests});
    }

    int run(const Argv& argv) {
        record(argv);
        std::function<int(const Argv&)> answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = programs_.find(argv.at(0));
            if (it != programs_.end()) answer = it->second;
        }
        if (!answer) {
            ADD_FAILURE() << "unexpected command: " << joined(argv);
            return -1;
        }
        return answer(argv);
    }

    kp::ShellOutput capture(const Argv& argv) {
        record(argv);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = outputs_.find(argv.at(0));
        if (it == outputs_.end()) {
            ADD_FAILURE() << "unexpected command with output: " << joined(argv);
            return kp::ShellOutput{};
        }
        return it->second;
    }

    int fake_mount(const Argv& argv) {
        if (fs::exists(disk_)) copy_disk(disk_, argv.back());
        return 0;
    }

public:
    // The disk's content as it is, links and FIFOs included.
    static void copy_disk(const fs::path& from, const fs::path& to) {
        for (const auto& e : fs::recursive_directory_iterator(from)) {
            const fs::path dest = to / fs::relative(e.path(), from);
            if (e.is_symlink()) {
                fs::copy_symlink(e.path(), dest);
            } else if (e.is_directory()) {
                fs::create_directories(dest);
            } else if (e.is_fifo()) {
                ::mkfifo(dest.c_str(), 0600);
            } else {
                fs::copy_file(e.path(), dest);
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::function<int(const Argv&)>> programs_;
    std::map<std::string, kp::ShellOutput> outputs_;
    std::vector<Event> events_;
};

}  // namespace secupd_test

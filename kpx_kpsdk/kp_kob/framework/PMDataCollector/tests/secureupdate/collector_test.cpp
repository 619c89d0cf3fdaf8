// The permission reader end to end against the simulated BMC and the fake machine: what it
// asks the BMC, in which order it touches rules, disk and BMC, and the permission bits.
#include <cstring>

#include "secureupdate_fixture.h"

namespace secupd_test {
namespace {

using Reply = SimBmc::Reply;

const Bytes kPmStatus = {0x30, 0xA9, 0x12, 0x00, 0x00, 0x00};
const Bytes kLockdown = {0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00};
const Bytes kBrandName = {0x30, 0xA9, 0x14, 0x00, 0x00, 0x00};
const Bytes kDefaultBrandName = {0x30, 0xA9, 0x13, 0x00, 0x00, 0x00};
const Bytes kGetPMData = {0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
const Bytes kEnd = {0x30, 0xA2, 0x23, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
const Bytes kClose = {0x30, 0xA2, 0x01, 0x34, 0x12, 0x00, 0x00};
const Bytes kSecureUpdate = {0x30, 0xA2};

// A full-length status answer (completion code and 29 bytes) with this code and mode.
Reply status_answer(uint8_t code, uint8_t mode) {
    Bytes b(30, 0);
    b[0] = code;
    b[3] = mode;
    return Reply::bytes(b);
}

bool starts_with(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

class Collector : public SecureUpdateTest {
protected:
    Collector() {
        fake_.set_stderr_silencing(true);
        for (const char* f : {"/etc/udev/rules.d", "/lib/udev/rules.d", "/run/udev/rules.d"})
            fs::create_directories(at(f));
        file("/sbin/udevadm", "", fs::perms(0755));
        bmc_.update([](SimBmc::State& s) {
            s.pm_status = 3;
            s.product_name = "Brand R7";
            s.default_product_name = "PowerBox R7";
            s.secure_update.handle = 0x1234;
        });
        usb_disk(0, "sdb", 3, &secupd_);
        disk_file("KOBCtrl.xml", "<kob>\n  <allow_updates>no</allow_updates>\n</kob>\n");
    }

    std::vector<Bytes> secure_update_requests() const {
        std::vector<Bytes> out;
        for (const auto& r : bmc_.requests())
            if (starts_with(r, kSecureUpdate)) out.push_back(r);
        return out;
    }

    // Rule files present now in the first rule folder.
    bool rules_installed() const {
        return fs::exists(at("/etc/udev/rules.d/00-secupd-vesk.rules"));
    }

    // Folders left under the root's /tmp.
    std::vector<std::string> left_in_tmp() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(at("/tmp")))
            out.push_back(e.path().filename().string());
        return out;
    }

    const fat::Volume secupd_ = labelled("SECUPD");
};

TEST_F(Collector, HappyPathInOrder) {
    bool rules_during_mount = false;
    program("mount", [this, &rules_during_mount](const Argv& argv) {
        rules_during_mount = rules_installed();
        copy_disk(disk_, argv.back());
        return 0;
    });
    EXPECT_EQ(GetPMDetailsFlags(), 14u);
    EXPECT_EQ(fake_.stderr_silencings(), 1);

    const auto requests = bmc_.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0], kPmStatus);
    EXPECT_EQ(requests[1], kLockdown);
    EXPECT_EQ(requests[2], kBrandName);
    EXPECT_EQ(requests[3], kDefaultBrandName);
    EXPECT_EQ(requests[4], kGetPMData);
    EXPECT_EQ(requests[5], kEnd);
    EXPECT_EQ(requests[6], kClose);

    // Rules in, then the disk asked for; mount, copy and unmount inside the session; then the
    // session ended and closed, then the rules out.
    std::vector<std::pair<std::string, size_t>> order;
    for (const auto& e : events())
        if (e.command.rfind("lsmod", 0) != 0)
            order.emplace_back(e.command.substr(0, e.command.find(' ')), e.bmc_requests);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], std::make_pair(std::string("/sbin/udevadm"), size_t{4}));
    EXPECT_EQ(order[1], std::make_pair(std::string("mount"), size_t{5}));
    EXPECT_EQ(order[2], std::make_pair(std::string("umount"), size_t{5}));
    EXPECT_EQ(order[3], std::make_pair(std::string("/sbin/udevadm"), size_t{7}));
    EXPECT_TRUE(rules_during_mount);
    EXPECT_FALSE(rules_installed());

    // Target folder and mount point are gone; the BMC's session is closed.
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    EXPECT_FALSE(bmc_.state().secure_update.session_open);
    EXPECT_TRUE(bmc_.open_fds().empty());
}

class CollectorRoads : public Collector {
protected:
    // The signal arriving at this moment, as the latch records it; the first one's moment is
    // kept as the number of steps before it.
    void stop_now(int sig) {
        if (!kp::stop_requested()) {
            stop_steps_ = steps().size();
            stopped_at_ = kp::monotonic_now();
        }
        kp::request_stop(sig);
    }

    // The fake mount mounts the disk, then the signal comes.
    void mount_sends(int sig) {
        program("mount", [this, sig](const Argv& argv) {
            copy_disk(disk_, argv.back());
            stop_now(sig);
            return 0;
        });
    }

    // From here on, steps() shows only what comes after.
    void new_road() {
        events_from_ = events().size();
        requests_from_ = bmc_.requests().size();
        stop_steps_ = std::string::npos;
    }

    // Commands and secure-update requests since new_road, merged by the number of BMC requests
    // before each command: the family's lsmod and status listings left out.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        const auto requests = bmc_.requests();
        const auto all = events();
        size_t sent = requests_from_;
        auto requests_until = [&](size_t n) {
            for (; sent < n && sent < requests.size(); ++sent) {
                const Bytes& r = requests[sent];
                if (!starts_with(r, kSecureUpdate)) continue;
                if (r[2] == 0x21) out.push_back("begin");
                if (r[2] == 0x0A) out.push_back(r[5] == 0x21 ? "begin poll" : "end poll");
                if (r[2] == 0x23) out.push_back("end");
                if (r[2] == 0x01) out.push_back("close");
            }
        };
        for (size_t i = events_from_; i < all.size(); ++i) {
            const Event& e = all[i];
            requests_until(e.bmc_requests);
            const std::string program = e.command.substr(0, e.command.find(' '));
            if (program == "lsmod" || e.command == "/etc/init.d/haldaemon status") continue;
            out.push_back(program == "/etc/init.d/haldaemon" ? e.command : program);
        }
        requests_until(requests.size());
        return out;
    }

    size_t stop_steps_ = std::string::npos;
    // On the fake clock, which the pauses and the BMC's unanswered waits advance.
    milliseconds stopped_at_{0};
    size_t events_from_ = 0;
    size_t requests_from_ = 0;
};

// Every ending road runs the same undo, in the reverse order of making: the disk unmounted, then
// the session ended and closed, then the HAL daemon started again and the rules removed. A stop
// makes no new step and sends nothing but that undo, its pauses are not waited out, nothing is
// left behind, and the run is granted nothing. A second signal during the undo does not cut it
// short.
TEST_F(CollectorRoads, EveryRoadUndoesInTheReverseOrderOfMaking) {
    const std::vector<std::string> all_in = {"/sbin/udevadm", "/etc/init.d/haldaemon stop",
                                             "begin"};
    const std::vector<std::string> all_out = {"end", "close", "/etc/init.d/haldaemon start",
                                              "/sbin/udevadm"};
    auto joined_with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> expected;
        uint32_t flags;
        size_t stop_at;  // steps before the stop; npos: no stop
        unsigned signals;
        // Pauses the undo still takes after the stop (a BMC busy with the end), within its budget.
        std::vector<milliseconds> undo_pauses = {};
        // The time from the stop to the end of the road.
        milliseconds after_stop{0};
        // False: the BMC acts on no request after the stop, so its session stays as it was.
        bool bmc_acts = true;
    };
    const std::vector<std::string> mounted = joined_with(all_in, {"mount", "umount"});
    const std::vector<Case> cases = {
        {"normal road", [] {}, joined_with(mounted, all_out), 14u, std::string::npos, 0},
        {"error road: the folder never shows",
         [this] { fs::remove_all(disk_ + "/kob"); },
         joined_with(mounted, all_out), 15u, std::string::npos, 0},
        {"error road: the disk never mounts",
         [this] { program("mount", [](const Argv&) { return 32 << 8; }); },
         joined_with(joined_with(all_in, std::vector<std::string>(60, "mount")), all_out), 15u,
         std::string::npos, 0},
        {"TERM sent by the mount", [this] { mount_sends(SIGTERM); },
         joined_with(mounted, all_out), 0u, 4, 1},
        {"HUP sent by the mount", [this] { mount_sends(SIGHUP); },
         joined_with(mounted, all_out), 0u, 4, 1},
        {"TERM while the folder is awaited",
         [this] {
             fs::remove_all(disk_ + "/kob");
             fake_.on_sleep([this](milliseconds) { stop_now(SIGTERM); });
         },
         joined_with(mounted, all_out), 0u, 4, 1},
        {"TERM while the BMC is busy with the begin",
         [this] {
             bmc_.update([](SimBmc::State& s) { s.secure_update.begin_busy_polls = 20; });
             fake_.on_sleep([this](milliseconds) { stop_now(SIGTERM); });
         },
         joined_with(all_in, all_out), 0u, 3, 1},
        {"TERM while the rules are reloaded",
         [this] {
             program("/sbin/udevadm", [this](const Argv&) {
                 if (!kp::stop_requested()) stop_now(SIGTERM);
                 return 0;
             });
         },
         {"/sbin/udevadm", "/sbin/udevadm"}, 0u, 1, 1},
        {"TERM by the mount while the BMC will be busy with the end",
         [this] {
             mount_sends(SIGTERM);
             bmc_.update([](SimBmc::State& s) { s.secure_update.end_busy_polls = 6; });
         },
         joined_with(joined_with(mounted, {"end"}),
                     joined_with(std::vector<std::string>(7, "end poll"),
                                 {"close", "/etc/init.d/haldaemon start", "/sbin/udevadm"})),
         0u, 4, 1,
         {milliseconds(2000), milliseconds(2000), milliseconds(2000), milliseconds(2000)},
         milliseconds(8000)},
        // The end waits for its answer as long as the undo's budget lasts, the close gets one
        // look at the device: the road ends within 10 s of the signal.
        {"TERM by the mount, the BMC silent from then on",
         [this] {
             program("mount", [this](const Argv& argv) {
                 copy_disk(disk_, argv.back());
                 stop_now(SIGTERM);
                 bmc_.script(kSecureUpdate, {Reply::none()});
                 return 0;
             });
         },
         joined_with(mounted, all_out), 0u, 4, 1, {}, milliseconds(8000), false},
        {"TERM by the mount, HUP again by the umount",
         [this] {
             mount_sends(SIGTERM);
             program("umount", [this](const Argv& argv) {
                 stop_now(SIGHUP);
                 for (const auto& e : fs::directory_iterator(argv.back())) fs::remove_all(e.path());
                 return 0;
             });
         },
         joined_with(mounted, all_out), 0u, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A SUSE host whose HAL daemon runs, the disk as the fixture made it, the permissions
        // and the latch fresh.
        reset();
        bmc_.clear_scripts();
        bmc_.update([](SimBmc::State& s) { s.secure_update = SimBmc::SecureUpdate{}; });
        bmc_.update([](SimBmc::State& s) { s.secure_update.handle = 0x1234; });
        fake_.set_stderr_silencing(true);
        fake_.on_sleep([](milliseconds) {});
        file("/etc/SuSE-release", "");
        file("/etc/init.d/haldaemon", "#!/bin/sh\n", fs::perms(0755));
        output("/etc/init.d/haldaemon", "haldaemon is running\n");
        program("/sbin/udevadm", [](const Argv&) { return 0; });
        program("mount", [this](const Argv& argv) {
            copy_disk(disk_, argv.back());
            return 0;
        });
        program("umount", [](const Argv& argv) {
            for (const auto& e : fs::directory_iterator(argv.back())) fs::remove_all(e.path());
            return 0;
        });
        fs::remove_all(disk_);
        disk_file("KOBCtrl.xml", "<kob>\n  <allow_updates>no</allow_updates>\n</kob>\n");
        new_road();
        c.arrange();
        const size_t pauses_before = sleeps().size();

        EXPECT_EQ(GetPMDetailsFlags(), c.flags);

        EXPECT_EQ(steps(), c.expected);
        EXPECT_EQ(stop_steps_, c.stop_at);
        for (const char* folder : {"/etc/udev/rules.d/", "/lib/udev/rules.d/", "/run/udev/rules.d/"})
            EXPECT_TRUE(fs::is_empty(at(folder))) << folder;
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
        EXPECT_EQ(bmc_.state().secure_update.session_open, !c.bmc_acts);
        EXPECT_EQ(bmc_.state().secure_update.disk_exposed, !c.bmc_acts);
        if (c.stop_at != std::string::npos && c.undo_pauses.empty()) {
            // At most the pause the stop came in was asked for; none after it.
            EXPECT_LE(sleeps().size() - pauses_before, 1u);
        }
        if (!c.undo_pauses.empty()) {
            const std::vector<milliseconds> all = sleeps();
            EXPECT_EQ(std::vector<milliseconds>(all.begin() + static_cast<long>(pauses_before),
                                                all.end()),
                      c.undo_pauses);
        }
        EXPECT_EQ(kp::stop_requests(), c.signals);
        if (c.stop_at != std::string::npos) {
            EXPECT_EQ(kp::monotonic_now() - stopped_at_, c.after_stop);
        }
    }
}

TEST_F(Collector, RecordByMode) {
    struct Case {
        const char* name;
        std::vector<std::pair<Bytes, std::vector<Reply>>> scripts;
        int32_t result;
        int32_t status;
        int32_t mode;
        bool disk;
        std::optional<std::string> brand;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"mode 0",
         {{kPmStatus, {Reply::bytes(Bytes(30, 0))}}},
         0,
         1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"20-byte status",
         {{kPmStatus,
           {Reply::bytes({0x00, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}}},
         0,
         1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"a short answer of code C9",
         {{kPmStatus, {Reply::code(0xC9)}}},
         0,
         1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"status code C3",
         {{kPmStatus, {status_answer(0xC3, 3)}}},
         0,
         1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"status code 05",
         {{kPmStatus, {status_answer(0x05, 3)}}},
         0,
         -1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"status code C9",
         {{kPmStatus, {status_answer(0xC9, 3)}}},
         1,
         -1,
         0,
         false,
         std::nullopt,
         "IPMI Command failed"},
        {"mode 7",
         {{kPmStatus, {status_answer(0x00, 7)}}},
         0,
         -1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"mode 0xFF is -1",
         {{kPmStatus, {status_answer(0x00, 0xFF)}}},
         0,
         -1,
         0,
         false,
         std::nullopt,
         std::nullopt},
        {"mode 3", {}, 0, 0, 3, true, "Brand R7", std::nullopt},
        {"mode 1 asks only the default name",
         {{kPmStatus, {status_answer(0x00, 1)}}},
         0,
         0,
         1,
         true,
         std::nullopt,
         std::nullopt},
        {"3-byte brand answer",
         {{kBrandName, {Reply::bytes({0x00})}}},
         0,
         -1,
         1,
         true,
         std::nullopt,
         "IPMI Command failed"},
        {"brand name cut by the record",
         {{kBrandName, {Reply::bytes([] {
               Bytes b(253, 'N');
               b[0] = 0;
               return b;
           }())}}},
         0,
         0,
         3,
         true,
         std::string(250, 'N'),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmc_.clear_scripts();
        for (const auto& [prefix, replies] : c.scripts) bmc_.script(prefix, replies);
        const size_t before = secure_update_requests().size();
        std::unique_ptr<PMDetails> record;
        EXPECT_EQ(CollectPMDetails(kPMRequesterKob, record), c.result);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, c.status);
        EXPECT_EQ(record->mode, c.mode);
        EXPECT_EQ(record->brandName, c.brand);
        EXPECT_EQ(record->errorText, c.error);
        EXPECT_EQ(secure_update_requests().size() > before, c.disk);
        EXPECT_EQ(record->pmFolder.has_value(), c.disk);
        if (record->pmFolder) {
            EXPECT_TRUE(fs::exists(*record->pmFolder + "/kob/KOBCtrl.xml"));
            fs::remove_all(*record->pmFolder);
        }
    }
}

TEST_F(Collector, DefaultModeAsksNoSecureUpdate) {
    bmc_.update([](SimBmc::State& s) { s.pm_status = 0; });
    EXPECT_EQ(GetPMDetailsFlags(), 15u);
    EXPECT_TRUE(secure_update_requests().empty());
    EXPECT_TRUE(events().empty() || commands_named("mount").empty());
    EXPECT_FALSE(fs::exists(at("/etc/udev/rules.d/00-secupd-vesk.rules")));
}

// The BMC took the begin and is still busy with it when the polls give up: it may still open the
// session and expose the disk, so the session is ended and closed all the same.
TEST_F(Collector, ABusyBmcIsPolledNineTimesThenGivenUp) {
    bmc_.update([](SimBmc::State& s) { s.secure_update.begin_busy_polls = 20; });
    EXPECT_EQ(GetPMDetailsFlags(), 15u);
    const auto requests = secure_update_requests();
    ASSERT_EQ(requests.size(), 12u);
    EXPECT_EQ(requests[0], kGetPMData);
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(requests[i], (Bytes{0x30, 0xA2, 0x0A, 0x34, 0x12, 0x21, 0x00, 0x00}));
    EXPECT_EQ(requests[10], kEnd);
    EXPECT_EQ(requests[11], kClose);
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(9, milliseconds(2000)));
    EXPECT_TRUE(commands_named("mount").empty());
    EXPECT_FALSE(rules_installed());
    EXPECT_FALSE(bmc_.state().secure_update.session_open);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// A begin the BMC refused opened nothing: nothing is ended.
TEST_F(Collector, ARefusedBeginIsNotEnded) {
    for (bool busy_first : {false, true}) {
        SCOPED_TRACE(busy_first);
        bmc_.clear_scripts();
        const int ends_before = bmc_.state().secure_update.ends;
        if (busy_first) {
            bmc_.update([](SimBmc::State& s) { s.secure_update.begin_busy_polls = 1; });
            bmc_.script({0x30, 0xA2, 0x0A}, {Reply::code(0xC9)});
        } else {
            bmc_.script(kGetPMData, {Reply::code(0xC9)});
        }
        EXPECT_EQ(GetPMDetailsFlags(), 15u);
        EXPECT_EQ(bmc_.state().secure_update.ends, ends_before);
        EXPECT_TRUE(commands_named("mount").empty());
        EXPECT_FALSE(rules_installed());
    }
}

TEST_F(Collector, ABmcBusyForAWhileGivesTheDiskAfterPolling) {
    bmc_.update([](SimBmc::State& s) {
        s.secure_update.begin_busy_polls = 3;
        s.secure_update.end_busy_polls = 2;
    });
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    // The polls' last completion code is 0, but nothing was copied from them.
    EXPECT_EQ(GetPMDetailsFlags(), 14u);
    EXPECT_TRUE(has_message(messages(err.text()),
                            "DEBUG:ZUNIPMOEMVexilEndSecureUpdate vexilhandle:0x34 0x12 Status:0"));
    const auto su = bmc_.state().secure_update;
    EXPECT_EQ(su.ends, 1);
    EXPECT_EQ(su.closes, 1);
    // Three busy polls and a ready one for the begin; for the end, two busy polls and a ready
    // one.
    EXPECT_EQ(sleeps().size(), 4u + 3u);
    const auto requests = secure_update_requests();
    EXPECT_EQ(requests.back(), kClose);
    EXPECT_EQ(requests[requests.size() - 2],
              (Bytes{0x30, 0xA2, 0x0A, 0x34, 0x12, 0x23, 0x00, 0x00}));
}

TEST_F(Collector, OnEsxiTheBeginRequestSaysSo) {
    fake_.set_system_name("VMkernel");
    fs::create_directories(at("/vmfs/volumes"));
    program("esxcli", [this](const Argv& argv) {
        if (argv[3] == "automount" && !fs::exists(at("/vmfs/volumes/SECUPD"))) {
            fs::create_directories(at("/vmfs/volumes/SECUPD"));
            copy_disk(disk_, at("/vmfs/volumes/SECUPD"));
        }
        // The BMC has withdrawn the disk once the session ended.
        if (argv[3] == "rescan" && bmc_.state().secure_update.ends > 0)
            fs::remove_all(at("/vmfs/volumes/SECUPD"));
        return 0;
    });
    EXPECT_EQ(GetPMDetailsFlags(), 14u);
    const auto requests = secure_update_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].back(), 0x01);
    EXPECT_TRUE(bmc_.state().secure_update.esxi_requester);
    EXPECT_TRUE(commands_named("umount").empty());
    EXPECT_TRUE(commands_named("mount").empty());
}

TEST_F(Collector, PermissionsStickAcrossCalls) {
    EXPECT_EQ(GetPMDetailsFlags(), 14u);
    // The second run copies nothing: the first run's answer stands, and no stale copy is read.
    fs::remove_all(disk_);
    EXPECT_EQ(GetPMDetailsFlags(), 14u);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// The control file's verdict holds whatever else the disk holds: it is read from the disk and
// applied first and alone, at the first attempt, and nothing the copy does can cost it, not even
// a temporary folder without room for the control file itself.
TEST_F(Collector, TheControlFileHoldsWhateverElseTheDiskHolds) {
    const std::string no = "<kob>\n  <allow_updates>no</allow_updates>\n</kob>\n";
    struct Case {
        Trouble trouble;
        std::string control;
    };
    const std::vector<Case> cases = {
        {Trouble::None, no},
        {Trouble::DeepChain, no},
        {Trouble::UnreadableImage, no},
        {Trouble::NoRoom, no},
        {Trouble::NoRoom, no + std::string(8192, '\n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.trouble) * 10000 + static_cast<int>(c.control.size()));
        ResetPMPermissionsForTesting();
        fs::remove_all(disk_);
        disk_file("KOBCtrl.xml", c.control);
        add_trouble(c.trouble);
        const size_t pauses_before = sleeps().size();
        uint32_t flags = 0;
        with_trouble(c.trouble, [&flags] { flags = GetPMDetailsFlags(); });
        EXPECT_EQ(flags, 14u);
        EXPECT_EQ(sleeps().size(), pauses_before);
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
        EXPECT_FALSE(bmc_.state().secure_update.session_open);
    }
}

TEST_F(Collector, AFailedCopyInCompleteRebrandLowersTheMode) {
    fs::remove_all(disk_);
    std::unique_ptr<PMDetails> record;
    EXPECT_EQ(CollectPMDetails(kPMRequesterKob, record), 0);
    EXPECT_EQ(record->mode, 2);
    EXPECT_FALSE(record->pmFolder);
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(60, milliseconds(2000)));
    EXPECT_EQ(bmc_.state().secure_update.closes, 1);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    EXPECT_EQ(GetPMDetailsFlags(), 15u);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

TEST_F(Collector, AStderrThatCannotBeSilencedStopsEverything) {
    fake_.set_stderr_silencing(false);
    EXPECT_EQ(GetPMDetailsFlags(), 255u);
    EXPECT_TRUE(bmc_.sent().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(Collector, NoIpmiDeviceLeavesThePermissions) {
    for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) bmc_.fail_open(node);
    std::unique_ptr<PMDetails> record;
    EXPECT_EQ(CollectPMDetails(kPMRequesterKob, record), 1);
    EXPECT_EQ(record->status, -1);
    EXPECT_EQ(record->mode, 1);
    EXPECT_EQ(record->errorText, "KVT IPMI Library Initialization failed");
    EXPECT_EQ(GetPMDetailsFlags(), 15u);
    EXPECT_TRUE(bmc_.sent().empty());
}

TEST_F(Collector, ARunningArbitratorSkipsTheDisk) {
    fake_.set_system_name("VMkernel");
    output("ps", "77 77 vmware-usbarbitrator\n");
    std::unique_ptr<PMDetails> record;
    EXPECT_EQ(CollectPMDetails(kPMRequesterKob, record), 0);
    EXPECT_EQ(record->mode, 2);
    EXPECT_TRUE(secure_update_requests().empty());
    EXPECT_TRUE(commands_named("esxcli").empty());
}

TEST_F(Collector, LockdownFromItsOwnRequest) {
    bmc_.update([](SimBmc::State& s) {
        s.pm_status = 0;
        s.locked = true;
    });
    std::unique_ptr<PMDetails> record;
    CollectPMDetails(kPMRequesterKob, record);
    EXPECT_TRUE(record->lockdown);
    EXPECT_TRUE(InitPMDataIPMI());
    EXPECT_TRUE(GetPMLockdownState());
    bmc_.update([](SimBmc::State& s) { s.locked = false; });
    EXPECT_FALSE(GetPMLockdownState());
    EXPECT_EQ(ReleasePMDataIPMI(), 1);
}

TEST_F(Collector, UnknownCodesAndSmallHelpers) {
    PMCommandContext context;
    EXPECT_EQ(ProcessCommand(5, context), -1);
    EXPECT_EQ(ProcessCommand(7, context), -1);
    EXPECT_TRUE(bmc_.sent().empty());
    auto record = CreatePMDetails();
    EXPECT_EQ(record->status, 0);
    EXPECT_EQ(record->mode, 1);
    record->brandName = "b";
    record->defaultBrandName = "d";
    FreePMDetails(*record);
    EXPECT_FALSE(record->brandName);
    EXPECT_EQ(record->defaultBrandName, "d");
    std::string text = "Brand R7 Server";
    CutAtFirstBlank(text);
    EXPECT_EQ(text, "Brand");
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    CopyText(buffer, "abcdefgh", 4);
    EXPECT_EQ(std::string(buffer), "abcd");
    EXPECT_EQ(buffer[5], 'x');
    EXPECT_EQ(GetPMManufacturerName(), "");
}

}  // namespace
}  // namespace secupd_test

/*
 * Exercises extraction of the recorded package archive into a folder and the "--extract" command
 * built on it. Each test builds a zip with ZipWriter and hands it to the ArchiveTest fixture's
 * record. It then calls extract_package_to_dir, extract, correct_dir_structure,
 * add_execute_permission, or set_extract_path followed by get_is_extract_path_set, and checks the
 * returned status, the resulting tree, modes and bytes, and the lines in the debug and support
 * logs or on stdout. Cases cover names that leave the destination, links planted in it, damaged
 * and unsupported entries, writes cut short by a file-size limit or a stop signal, and entries
 * written in parallel. Hooks set through platform.on_piece_extracted are reset with an empty
 * function before the same test extracts again.
 */
#include "package_extraction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixture.h"
#include "cmd_args.h"
#include "exit_codes.h"
#include "inflate_choice.h"
#include "informational_commands.h"
#include "scoped_stop.h"

namespace {

namespace fs = std::filesystem;
namespace tz = kp::test::zip;
using kp::ExtractStatus;
using kp::test::current_umask;
using kp::test::kTestUmask;
using Names = std::vector<std::string>;

// Gives every test an existing, empty dest folder under root and routes extractions through a
// helper that checks the process umask is back to kTestUmask afterwards. The check also runs after
// failing extractions, so the mask must be restored on every way out.
class ExtractPackage : public kp::test::ArchiveTest {
protected:
    ExtractPackage() { fs::create_directory(dest()); }
    std::string dest() const { return root / "dest"; }

    // Uses EXPECT rather than ASSERT for the umask so the status still reaches the caller, whose
    // own expectation then reports the outcome.
    ExtractStatus extract_into_dest() {
        ExtractStatus status = kp::extract_package_to_dir(dest());
        EXPECT_EQ(current_umask(), kTestUmask);
        return status;
    }
};

// Every bad name sits between "ok" and "z": "ok" must be written and "z" must not be, so the
// extraction stops at the first invalid path instead of skipping it and carrying on. Each name
// gets a fresh dest so one case's leftovers cannot satisfy another case's tree check.
TEST_F(ExtractPackage, NamesThatLeaveTheDestinationStopTheExtraction) {
    // The last name carries an embedded NUL; the length-3 constructor keeps all three bytes,
    // whereas a C string would end after "a".
    const std::string bad_names[] = {"../evil", "/abs", "a/../../b", std::string("a\0b", 3)};
    for (const std::string& bad : bad_names) {
        SCOPED_TRACE(bad);
        fs::remove_all(dest());
        fs::create_directory(dest());
        tz::ZipWriter w;
        w.file("ok", "kept").file(bad, "must not land").file("z", "after the bad one");
        record(w, {.stub = "stub"});
        EXPECT_EQ(extract_into_dest(), ExtractStatus::FailToExtract);
        EXPECT_EQ(tree(dest()), Names{"ok"});
        // Only the package Pkg_A00.BIN, dest and the fixture's tmp stay under root, so "../evil"
        // and "a/../../b" created nothing beside dest.
        EXPECT_EQ(tree(root.str()), (Names{"Pkg_A00.BIN", "dest/", "dest/ok", "tmp/"}));
        EXPECT_TRUE(debug_has("Failed invalid Zip archive: Invalid file path"));
        EXPECT_TRUE(debug_has("extracted! FailToExtract"));
    }
}

// "a/../b" stays inside dest once resolved, so it is accepted and written as "b". The tree shows
// no folder "a" was made on the way, and the debug log holds just the success line and the status
// line.
TEST_F(ExtractPackage, ParentStepsInsideTheNameAreResolvedBeforeCreating) {
    tz::ZipWriter w;
    w.file("a/../b", "b data");
    record(w);
    EXPECT_EQ(extract_into_dest(), ExtractStatus::Success);
    EXPECT_EQ(tree(dest()), Names{"b"});
    EXPECT_EQ(kp::test::read_file(dest() + "/b"), "b data");
    EXPECT_EQ(logger.debug_entries(),
              (Names{"file extracted successfully at " + dest(), "extracted! Success"}));
}

// A stored entry with Unix mode 0120777 (S_IFLNK with 0777) describes a symlink, and "planted"
// meets a symlink already in dest that points outside. Both end as regular 0600 files. The link
// entry holds its target text as ordinary bytes, and the planted link is replaced instead of
// written through, so outside/target keeps "keep".
TEST_F(ExtractPackage, NoLinkIsCreatedOrFollowed) {
    fs::create_directory(root / "outside");
    kp::test::write_file(root / "outside/target", "keep");
    fs::create_symlink(root / "outside/target", dest() + "/planted");
    tz::ZipWriter w;
    w.add({.name = "link", .data = "/etc/passwd", .method = tz::Method::Stored,
           .external_attributes = tz::unix_attributes(0120777)});
    w.file("planted", "entry data");
    record(w);
    EXPECT_EQ(extract_into_dest(), ExtractStatus::Success);
    for (const char* name : {"link", "planted"}) {
        EXPECT_TRUE(S_ISREG(mode_of(dest() + "/" + name))) << name;
        EXPECT_EQ(mode_of(dest() + "/" + name) & 07777, 0600u) << name;
    }
    EXPECT_EQ(kp::test::read_file(dest() + "/link"), "/etc/passwd");
    EXPECT_EQ(kp::test::read_file(dest() + "/planted"), "entry data");
    EXPECT_EQ(kp::test::read_file(root / "outside/target"), "keep");
}

// Names already in the destination make every file go through a temporary name; entries named
// like the temporaries of any stem keep their own bytes and none is left behind.
TEST_F(ExtractPackage, EntriesNamedLikeTemporariesKeepTheirBytes) {
    // 3 << 20 gives 3 MiB. Every 4093rd byte is set from its index, so a piece written at the
    // wrong offset or written twice changes the content that is compared.
    std::string big(3 << 20, 'b');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    // Names built in the shape of temporaries with different counters, one inside sub and one
    // ending in a bare dot. A temporary picked for big.bin or for another of these entries could
    // then coincide with a real entry's name.
    const Names small = {".kpx0.0", ".kpx0.0.0", ".kpx0.1.0", ".kpx1.0.0", ".kpx1.1.1",
                         ".kpx2.", ".kpx3.0.0", "sub/.kpx0.2.0"};
    tz::ZipWriter w;
    w.file("big.bin", big);
    for (const std::string& name : small) w.file(name, "bytes of " + name, tz::Method::Stored);
    record(w);
    // Both passes reuse the recorded archive. In the second pass, big.bin and every small name
    // already exist in dest as dangling links to root/nowhere, so each final name is taken when
    // its file is written.
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "names taken by links" : "fresh folder");
        fs::remove_all(dest());
        fs::create_directories(dest() + "/sub");
        if (planted) {
            fs::create_symlink(root / "nowhere", dest() + "/big.bin");
            for (const std::string& name : small) fs::create_symlink(root / "nowhere", dest() + "/" + name);
        }
        ASSERT_EQ(extract_into_dest(), ExtractStatus::Success);
        Names expected = small;
        expected.push_back("big.bin");
        expected.push_back("sub/");
        // tree lists folders with a trailing slash and in sorted order, so the expected names are
        // sorted the same way before comparing.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(dest()), expected);
        // EXPECT_TRUE on == keeps a mismatch from printing both 3 MiB strings.
        EXPECT_TRUE(kp::test::read_file(dest() + "/big.bin") == big);
        for (const std::string& name : small) {
            // S_ISREG on each name shows the planted links were replaced by files, not followed.
            EXPECT_TRUE(S_ISREG(mode_of(dest() + "/" + name))) << name;
            EXPECT_EQ(kp::test::read_file(dest() + "/" + name), "bytes of " + name);
        }
    }
}

// dest/sub is a link to a folder outside dest, and the entry sub/f needs sub as a folder. The
// extraction fails rather than entering the link, so outside stays empty and the link is left as
// it was.
TEST_F(ExtractPackage, AFolderPlantedAsALinkIsNotEntered) {
    fs::create_directory(root / "outside");
    fs::create_directory_symlink(root / "outside", dest() + "/sub");
    tz::ZipWriter w;
    w.file("sub/f", "data");
    record(w);
    EXPECT_EQ(extract_into_dest(), ExtractStatus::FailToExtract);
    EXPECT_EQ(tree(root / "outside"), Names{});
    EXPECT_TRUE(fs::is_symlink(dest() + "/sub"));
}

// Each case gives the system that made the entry and its external attributes; the expected modes
// show how these become permission bits.
TEST_F(ExtractPackage, ModesFollowTheEntriesAttributesUnderAPrivateMask) {
    struct Case {
        const char* name;
        uint8_t system;
        uint32_t attributes;
        mode_t mode;
    };
    // Worked cases: Unix 04755 loses the setuid bit and becomes 0755, 0666 becomes 0644, and
    // folder 0777 becomes 0755, so group and other write are cleared while 0400 and 0750 pass
    // through. DOS 0x20 (archive) gives 0644, 0x21 (archive plus read-only) gives 0444, and 0x10
    // (directory) gives a 0755 folder. Attributes of 0 fall back to 0600 for files and 0700 for
    // folders.
    const Case cases[] = {
        {"unix_setuid", tz::kMadeByUnix, tz::unix_attributes(0104755), 0100755},
        {"unix_shared", tz::kMadeByUnix, tz::unix_attributes(0100666), 0100644},
        {"unix_read_only", tz::kMadeByUnix, tz::unix_attributes(0100400), 0100400},
        {"unix_shared_folder/", tz::kMadeByUnix, tz::unix_attributes(040777), 040755},
        {"attributes_0", tz::kMadeByDos, 0, 0100600},
        {"dos_read_only", tz::kMadeByDos, 0x21, 0100444},
        {"dos_file", tz::kMadeByDos, 0x20, 0100644},
        {"dos_folder/", tz::kMadeByDos, 0x10, 040755},
        {"folder_attributes_0/", tz::kMadeByUnix, 0, 040700},
        {"unix_folder/", tz::kMadeByUnix, tz::unix_attributes(040750), 040750},
        {"implied/file", tz::kMadeByUnix, 0, 0100600},
    };
    tz::ZipWriter w;
    for (const Case& c : cases)
        w.add({.name = c.name, .data = "", .made_by_system = c.system,
               .external_attributes = c.attributes});
    record(w);
    ASSERT_EQ(extract_into_dest(), ExtractStatus::Success);
    for (const Case& c : cases)
        EXPECT_EQ(mode_of(dest() + "/" + c.name), c.mode) << c.name;
    // The folder "implied" has no entry of its own; it is made for "implied/file" and gets the
    // private folder mode 0700.
    EXPECT_EQ(mode_of(dest() + "/implied"), 040700u);
}

// Each case puts an intact "first" before a 50000-byte "damaged" entry, and only "first" is left,
// so a rejected entry is removed whatever its method. The size cases declare one byte fewer or
// more than the data, "truncated" cuts 10 bytes of compressed data, and method 14 is the zip code
// for LZMA, which is refused here.
TEST_F(ExtractPackage, DamagedDataFailsAndLeavesNoPartialFile) {
    const std::string data(50000, 'd');
    struct Case {
        const char* name;
        tz::Method method;
        tz::Damage damage;
        const char* line;
    };
    const Case cases[] = {
        {"bad CRC", tz::Method::Deflate, {.crc = true}, "Failed invalid Zip archive: Invalid checksum"},
        {"size too small", tz::Method::Zstd, {.declared_size_delta = -1},
         "Failed invalid Zip archive: Entry is longer than its declared size"},
        {"size too large", tz::Method::Stored, {.declared_size_delta = 1},
         "Failed invalid Zip archive: Entry is shorter than its declared size"},
        {"truncated", tz::Method::Bzip2, {.cut_data = 10},
         "Failed invalid Zip archive: Compressed data ends early"},
        {"method 14", tz::Method::Lzma, {},
         "Failed unsupported Zip archive: Compression method not supported"},
        {"encrypted", tz::Method::Deflate, {.encrypted = true},
         "Failed unsupported Zip archive: Encrypted files are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        fs::create_directory(dest());
        tz::ZipWriter w;
        w.file("first", "fine");
        w.add({.name = "damaged", .data = data, .method = c.method, .damage = c.damage});
        record(w);
        EXPECT_EQ(extract_into_dest(), ExtractStatus::FailToExtract);
        EXPECT_EQ(tree(dest()), Names{"first"});
        EXPECT_TRUE(debug_has(c.line));
    }
}

// The large entry is written by a thread of its own while it is decoded.
TEST_F(ExtractPackage, ManyEntriesAtOnceAndTheEarliestFailureIsReported) {
    // Part one: a 9 MiB Zstd entry beside 300 small ones, odd indexes deflated and even ones
    // stored, must all arrive intact.
    tz::ZipWriter w;
    std::string big(9 << 20, 'b');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    w.file("big/image.bin", big, tz::Method::Zstd);
    Names expected = {"big/", "big/image.bin", "small/"};
    for (int i = 0; i < 300; ++i) {
        const std::string name = "small/f" + std::to_string(i);
        w.file(name, "content " + std::to_string(i), i % 2 ? tz::Method::Deflate : tz::Method::Stored);
        expected.push_back(name);
    }
    // "big/" and "small/" are expected because tree also reports the folders the entries imply.
    std::sort(expected.begin(), expected.end());
    record(w);
    ASSERT_EQ(extract_into_dest(), ExtractStatus::Success);
    EXPECT_EQ(tree(dest()), expected);
    EXPECT_TRUE(kp::test::read_file(dest() + "/big/image.bin") == big);
    EXPECT_EQ(kp::test::read_file(dest() + "/small/f299"), "content 299");

    fs::remove_all(dest());
    fs::create_directory(dest());
    // Part two copies the same entries, adds an LZMA entry and an encrypted one, and puts them all
    // behind "early", a 9 MiB entry with a bad CRC. Only the CRC failure is logged, not the later
    // entries' failures however soon they happen, and "early" is not left in dest.
    tz::ZipWriter damaged = w;
    damaged.add({.name = "late", .data = "x", .method = tz::Method::Lzma});
    damaged.add({.name = "later", .data = "y", .damage = {.encrypted = true}});
    tz::ZipWriter early;
    early.add({.name = "early", .data = big, .damage = {.crc = true}});
    for (const auto& e : damaged.entries()) early.add(e);
    record(early);
    EXPECT_EQ(extract_into_dest(), ExtractStatus::FailToExtract);
    EXPECT_TRUE(debug_has("Failed invalid Zip archive: Invalid checksum"));
    EXPECT_FALSE(debug_has("Failed unsupported Zip archive: Compression method not supported"));
    EXPECT_FALSE(debug_has("Failed unsupported Zip archive: Encrypted files are not supported"));
    EXPECT_FALSE(kp::test::file_exists(dest() + "/early"));
}

// A file that cannot be written whole (the file-size limit stands in for a full disk) fails the
// extraction and leaves nothing behind, whether it is written piece by piece or by a thread of
// its own.
TEST_F(ExtractPackage, AFailedWriteLeavesNoPartialFile) {
    // SIGXFSZ is ignored so that writing past RLIMIT_FSIZE fails with EFBIG, reported as "File too
    // large", instead of ending the test process. The previous action is put back at the end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // A 1 MiB soft limit with the hard limit unchanged, so the soft limit can be raised back
    // without privilege. Both sizes, 3 MiB and 12 MiB, exceed it, while "first" fits.
    const rlimit small{1 << 20, limit.rlim_max};
    for (size_t size : {size_t{3} << 20, size_t{12} << 20}) {
        SCOPED_TRACE(size);
        fs::remove_all(dest());
        fs::create_directory(dest());
        tz::ZipWriter w;
        w.file("first", "fine");
        w.file("large", std::string(size, 'l'));
        record(w);
        // The limit covers only the extraction and is lifted before the checks, so record in the
        // next pass can write the package again.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const ExtractStatus status = extract_into_dest();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_EQ(status, ExtractStatus::FailToExtract);
        EXPECT_TRUE(debug_has("Failed i/o error: File too large"));
        EXPECT_EQ(tree(dest()), Names{"first"});
    }
    ::sigaction(SIGXFSZ, &previous, nullptr);
}

// A signal during the extraction: the file being written goes, no entry starts after it, and
// what stays was written whole. Small (piece by piece) and large (by a thread of its own) files.
TEST_F(ExtractPackage, AStopBetweenPiecesLeavesNoPartialFileAndStartsNoEntry) {
    kp::test::ScopedStop stop;
    for (size_t size : {size_t{3} << 20, size_t{12} << 20}) {
        SCOPED_TRACE(size);
        // Resets the stop left by the previous pass so this extraction starts unstopped.
        kp::clear_stop_for_tests();
        fs::remove_all(dest());
        fs::create_directory(dest());
        // "large" comes last in the archive, so that its failure alone does not keep the small
        // entries before it from starting: only the stop does.
        tz::ZipWriter w;
        // 40 small entries come ahead of "large"; each holds "content N" matching its name
        // "small/fN".
        for (int i = 0; i < 40; ++i)
            w.file("small/f" + std::to_string(i), "content " + std::to_string(i));
        w.file("large", std::string(size, 'l'));
        record(w);
        const std::string large = dest() + "/large";
        // lstat sees the file as soon as its name exists, even while it is still being written.
        auto large_exists = [&large] {
            struct stat there {};
            return ::lstat(large.c_str(), &there) == 0;
        };
        // The stop comes at the first piece counted once "large" exists, at the latest its own
        // first one, so only the look between its pieces can keep it from being finished. Until
        // then a small entry's piece waits (at most 10 s), so that the stop finds most small
        // entries not yet started. The hook looks, counts and stops under one lock: a thread that
        // decided to stop but was put to sleep before it asked must not let another count pieces
        // past it unstopped.
        std::mutex hook;
        int after_stop = 0;
        off_t large_at_stop = -1;
        platform.on_piece_extracted([&] {
            for (int i = 0; i < 10000 && !large_exists() && !kp::stop_requested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(hook);
            // Pieces that arrive once the stop is set are only counted, for the bound checked
            // after the extraction.
            if (kp::stop_requested()) {
                ++after_stop;
                return;
            }
            struct stat there {};
            // "large" is not there yet, so this piece goes through unstopped.
            if (::lstat(large.c_str(), &there) != 0) return;
            // The size at the stop is used below to show that "large" was still unfinished when
            // the signal came.
            large_at_stop = there.st_size;
            kp::test::ScopedStop::request(SIGTERM);
        });
        EXPECT_EQ(extract_into_dest(), ExtractStatus::FailToExtract);
        // Clears the hook so nothing from this pass runs in the next one.
        platform.on_piece_extracted({});
        EXPECT_TRUE(debug_has("Failed i/o error: Interrupted system call"));
        ASSERT_GE(large_at_stop, 0) << "no piece was counted once \"large\" existed";
        // Less than the full size means the stop hit "large" mid-write, so its absence afterwards
        // shows the partial file was removed rather than never begun.
        EXPECT_LT(large_at_stop, static_cast<off_t>(size));
        // Only the pieces other threads were writing at that moment came after it.
        EXPECT_LE(after_stop, 3);
        const Names left = tree(dest());
        EXPECT_EQ(std::count(left.begin(), left.end(), "large"), 0);
        // Every file left must be a whole small entry: "small/f12".substr(7) is "12", which is
        // compared with "content 12".
        for (const std::string& name : left) {
            if (name.ends_with("/") || name == "large") continue;  // counted above
            EXPECT_EQ(kp::test::read_file(dest() + "/" + name), "content " + name.substr(7))
                << name;
        }
    }
}

// "--extract" stopped: nothing of it stays, the folder it made goes, an empty folder it was
// given is empty again, and the same command then extracts into it, however the folder is
// spelled.
TEST_F(ExtractPackage, AStoppedExtractCommandLeavesNothingAndCanBeRunAgain) {
    struct Case {
        const char* spelling;  // below the root
        const char* folder;    // the folder it names
        bool given;            // there and empty before the command
    };
    // The spellings cover a nested new folder, a given empty one, a final dot, "./" with a
    // trailing slash, and a ".." that resolves through made/up to made/back.
    const Case cases[] = {
        {"made/sub", "made/sub", false},
        {"given", "given", true},
        {"dotted/.", "dotted", false},
        {"given_dotted/./", "given_dotted", true},
        {"made/up/..//back", "made/back", false},
    };
    // Every command the extract command runs reports exit status 0.
    platform.on_run([](const std::vector<std::string>&) { return 0; });
    tz::ZipWriter w;
    // "l64/tool" is 1 MiB. After a successful run the tree also shows "tool" at the top, lifted
    // out of l64 as in the correct_dir_structure test.
    w.file("first", "fine").file("l64/tool", std::string(1 << 20, 't')).file("second", "data");
    record(w);
    // made/up must exist for "made/up/..//back" to resolve to made/back.
    fs::create_directories(root / "made/up");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelling);
        const bool given = c.given;
        const std::string folder = root / c.folder;
        if (given) fs::create_directory(folder);
        kp::CmdArgs args;
        kp::set_extract_path(args, root / c.spelling);
        {
            kp::test::ScopedStop stop;
            // The first piece raises SIGHUP, so each first run is stopped. The hook and ScopedStop
            // both end with this block, before the retry.
            platform.on_piece_extracted([] { kp::test::ScopedStop::request(SIGHUP); });
            testing::internal::CaptureStdout();
            // The stopped run returns 1 and prints "Extraction Failed".
            EXPECT_EQ(kp::get_is_extract_path_set(args), 1);
            EXPECT_NE(testing::internal::GetCapturedStdout().find("Extraction Failed\n"),
                      std::string::npos);
        }
        // The folder the run made is gone; a given folder stays and is empty again.
        EXPECT_EQ(fs::exists(folder), given);
        if (given) {
            EXPECT_EQ(tree(folder), Names{});
        }
        // Without the hook, the same args extract into the same folder and return 0.
        platform.on_piece_extracted({});
        testing::internal::CaptureStdout();
        EXPECT_EQ(kp::get_is_extract_path_set(args), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Successfully extracted to "),
                  std::string::npos);
        EXPECT_EQ(tree(folder), (Names{"first", "l64/", "second", "tool"}));
    }
}

// A regular file and a missing path both give NotADirectory, and the missing path is not created
// by the attempt.
TEST_F(ExtractPackage, DestinationArchiveAndExecutableAreCheckedFirst) {
    kp::test::write_file(root / "file", "");
    tz::ZipWriter w;
    w.file("a", "a");
    record(w);
    EXPECT_EQ(kp::extract_package_to_dir(root / "file"), ExtractStatus::NotADirectory);
    EXPECT_EQ(kp::extract_package_to_dir(root / "missing"), ExtractStatus::NotADirectory);
    EXPECT_NE(logger.debug_log().find(" error : It is not a directory : " + root / "missing" +
                                      "\n\n\n"),
              std::string::npos);
    EXPECT_FALSE(kp::test::file_exists(root / "missing"));

    // An executable whose bytes hold no zip gives FailToOpenArchive, with the zip reader's error
    // in the log line.
    kp::test::write_file(package_path(), "an executable without archive");
    kp::record_executable();
    EXPECT_EQ(extract_into_dest(), ExtractStatus::FailToOpenArchive);
    EXPECT_TRUE(debug_has("Failed to open " + package_path() +
                          " : err invalid Zip archive: Could not find central directory end"));

    // With no executable path recorded, the status is EexcPathFailed, exactly one debug entry is
    // added, and the umask is restored here as well.
    forget_executable();
    const size_t before = logger.debug_entries().size();
    EXPECT_EQ(extract_into_dest(), ExtractStatus::EexcPathFailed);
    EXPECT_EQ(logger.debug_entries().size(), before + 1);
    EXPECT_TRUE(debug_has("Failed to get current exe path"));
    EXPECT_EQ(current_umask(), kTestUmask);
}

// extract returns false after a successful extraction and true after a failed one, and writes
// either outcome to the support log; a missing folder is the failing case.
TEST_F(ExtractPackage, ExtractReportsTheOutcomeInTheSupportLog) {
    tz::ZipWriter w;
    w.file("a", "a");
    record(w);
    EXPECT_FALSE(kp::extract(dest()));
    EXPECT_NE(logger.support_log().find("Extraction success."), std::string::npos);
    EXPECT_TRUE(kp::extract(root / "missing"));
    EXPECT_NE(logger.support_log().find("Failed to extract the KOB"), std::string::npos);
    EXPECT_TRUE(debug_has("extract() - Failed to extract the KOB"));
}

// Files in l64 move up into the work folder. l64/lib/x.so joins the existing lib beside keep.so,
// l64/package.xml replaces the outer one so "inner" wins, and an empty l64 folder is left behind.
// Each copy is logged.
TEST_F(ExtractPackage, PlatformFolderIsLiftedIntoTheFolder) {
    const std::string work = dest();
    fs::create_directories(work + "/l64/lib");
    fs::create_directories(work + "/lib");
    kp::test::write_file(work + "/l64/tool", "tool");
    kp::test::write_file(work + "/l64/lib/x.so", "x");
    kp::test::write_file(work + "/l64/package.xml", "inner");
    kp::test::write_file(work + "/package.xml", "outer");
    kp::test::write_file(work + "/lib/keep.so", "keep");
    kp::correct_dir_structure(work, "l64");
    EXPECT_EQ(tree(work), (Names{"l64/", "lib/", "lib/keep.so", "lib/x.so", "package.xml", "tool"}));
    EXPECT_EQ(kp::test::read_file(work + "/package.xml"), "inner");
    EXPECT_TRUE(debug_has("correct_dir_structure() - Copying of file from " + work +
                          "/l64/tool to " + work + "/tool success"));

    // A platform folder that is not there only logs that its content could not be read.
    kp::correct_dir_structure(work, "missing");
    EXPECT_TRUE(debug_has("correct_dir_structure() - Failed to read the subdir content"));
}

// The path with a space arrives as one argument, so no shell splits it. add_execute_permission
// returns false when the command returns 0 and true when it returns -1.
TEST_F(ExtractPackage, ExecutePermissionRunsChmodWithoutAShell) {
    platform.on_run([](const std::vector<std::string>&) { return 0; });
    EXPECT_FALSE(kp::add_execute_permission("/tmp/x y"));
    EXPECT_EQ(platform.commands(), (std::vector<Names>{{"chmod", "-R", "+x", "/tmp/x y"}}));
    platform.on_run([](const std::vector<std::string>&) { return -1; });
    EXPECT_TRUE(kp::add_execute_permission("/tmp/x"));
}

// "--extract <folder>": every ending tells the administrator what happened, and a failure after
// files were already written is never silent.
TEST_F(ExtractPackage, ExtractCommandTellsHowItEnded) {
    // Each case runs the command on a freshly recorded archive whose second entry is damaged only
    // where asked, then checks the return code and what was printed.
    struct Case {
        const char* name;
        const char* folder;  // below the root; "" gives no folder
        bool damaged;        // the archive's second entry fails its checksum
        uint8_t code;
        const char* printed;
    };
    const Case cases[] = {
        {"new folder", "new/sub", false, 0, "Successfully extracted to "},
        {"empty folder", "dest", false, 0, "Successfully extracted to "},
        {"folder with content", "full", false, kp::INVALID_CMD_OPTION,
         "Folder exists , retry with new folder name\n"},
        {"link to an empty folder", "link", false, kp::INVALID_CMD_OPTION,
         "Folder exists , retry with new folder name\n"},
        {"no folder", "", false, kp::INVALID_CMD_OPTION,
         "Pkg_A00.BIN Error: Please provide a directory name for extraction.\n"},
        {"regular file", "file", false, 1, "File already exists: "},
        {"damaged entry", "broken", true, 1, "Extraction Failed\n"},
        // The spelling names the folder itself: a link stays refused, and the failed
        // extraction's folder goes however it was named.
        {"link spelled with a final dot", "link/.", false, kp::INVALID_CMD_OPTION,
         "Folder exists , retry with new folder name\n"},
        {"link spelled with a trailing slash", "link/", false, kp::INVALID_CMD_OPTION,
         "Folder exists , retry with new folder name\n"},
        {"damaged entry, new folder spelled with a final dot", "undone/.", true, 1,
         "Extraction Failed\n"},
        {"folder with content reached back from below", "full/sub/..", false,
         kp::INVALID_CMD_OPTION, "Folder exists , retry with new folder name\n"},
        // The kernel reaches nothing through a missing folder: refused before anything is made.
        {"back from a missing folder", "full/missing/..", false, kp::INVALID_CMD_OPTION,
         "/full/missing is not an existing folder\n"},
        {"back from a file", "file/..", false, kp::INVALID_CMD_OPTION,
         "/file is not an existing folder\n"},
    };
    // Commands run by the successful cases report status 0.
    platform.on_run([](const std::vector<std::string>&) { return 0; });
    // "full" holds content, "link" is a link to the empty "linked", and "file" is a regular file;
    // "dest" already exists and is empty from the fixture.
    fs::create_directories(root / "full/sub");
    kp::test::write_file(root / "full/keep", "keep");
    fs::create_directory(root / "linked");
    fs::create_directory_symlink(root / "linked", root / "link");
    kp::test::write_file(root / "file", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tz::ZipWriter w;
        w.file("first", "fine");
        w.add({.name = "second", .data = "data", .damage = {.crc = c.damaged}});
        record(w);
        kp::CmdArgs args;
        // An empty folder string gives set_extract_path an empty path, which is the "no folder"
        // case.
        kp::set_extract_path(args, *c.folder ? root / c.folder : std::string());
        testing::internal::CaptureStdout();
        EXPECT_EQ(kp::get_is_extract_path_set(args), c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
    // Only new/sub received files. full keeps just its own content, and linked stays empty because
    // every spelling of the link was refused.
    EXPECT_EQ(tree(root / "new"), (Names{"sub/", "sub/first", "sub/second"}));
    EXPECT_EQ(tree(root / "full"), (Names{"keep", "sub/"}));
    EXPECT_EQ(tree(root / "linked"), Names{});
    // The folders the failed extractions made are gone with what they held.
    EXPECT_FALSE(fs::exists(root / "broken"));
    EXPECT_FALSE(fs::exists(root / "undone"));
}

}  // namespace

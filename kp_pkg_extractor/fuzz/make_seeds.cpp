// Writes the archive reader's fuzz seeds, built with the test ZIP writer:
//   zip_reader_seeds <folder>
#include <cstdio>
#include <string>

#include "files.h"
#include "zip_writer.h"

namespace tz = kp::test::zip;

// Needs exactly one argument, the seed folder; any other count prints the usage and returns 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zip_reader_seeds <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string text = "update package seed text, repeated: abcabcabcabcabcabc\n";
    // Writes the bytes that `w` gives for `options` to dir/name; the default options give a plain
    // archive.
    auto save = [&](const std::string& name, const tz::ZipWriter& w,
                    const tz::ArchiveOptions& options = {}) {
        kp::test::write_file(dir + "/" + name, w.bytes(options));
    };
    // One archive per method, each holding a folder entry and a file with Unix mode 0100755, a
    // regular file with rwxr-xr-x.
    for (auto [name, method] : {std::pair{"stored", tz::Method::Stored},
                                {"deflate", tz::Method::Deflate},
                                {"bzip2", tz::Method::Bzip2},
                                {"zstd", tz::Method::Zstd}}) {
        tz::ZipWriter w;
        w.folder("dir/");
        w.add({.name = "dir/file", .data = text, .method = method,
               .external_attributes = tz::unix_attributes(0100755)});
        save(name, w);
    }
    tz::ZipWriter two;
    // These two entries use different methods and are saved three ways: ZIP64 records behind a
    // stub, offsets counted from the file behind a stub, and a false end record inside the
    // comment.
    two.file("package.xml", text).file("Version.txt", "1.0\n", tz::Method::Zstd);
    save("zip64_archive_offsets", two, {.stub = "stub bytes", .zip64 = true});
    save("file_offsets", two, {.stub = "stub bytes", .offsets = tz::Offsets::FromFile});
    save("false_end_record", two, {.false_end_record_in_comment = true});

    tz::ZipWriter descriptors;
    // Two entries named "a", the first followed by a data descriptor; Archive::index_of resolves a
    // duplicate name to the last one.
    descriptors.add({.name = "a", .data = text, .data_descriptor = true});
    descriptors.add({.name = "a", .data = "again", .method = tz::Method::Stored});
    save("descriptor_duplicate", descriptors, {.zip64 = true});

    tz::ZipWriter hostile;
    // One plain name, then names that leave the destination through "..", and an absolute one.
    hostile.file("ok", "x").file("../evil", "x").file("a/../../b", "x").file("/abs", "x");
    save("hostile_names", hostile);

    tz::ZipWriter temporaries;
    // Names shaped like the extraction's temporaries, at the top level and inside a folder.
    temporaries.file("big.bin", text + text + text).file(".kpx0.0", "x").file(".kpx0.1.0", "y");
    temporaries.file("d/.kpx1.0.0", "z", tz::Method::Stored);
    save("temporary_names", temporaries);

    // Frames of one entry that ask for different windows.
    tz::ZipWriter frames;
    // The declared data is the text twice, matching the two concatenated frames.
    frames.add({.name = "frames", .data = text + text, .method = tz::Method::Zstd,
                .compressed = tz::zstd_frame(text, 10) + tz::zstd_frame(text, 23)});
    frames.add({.name = "bz1", .data = text, .method = tz::Method::Bzip2, .level = 1});
    save("zstd_frames", frames);

    tz::ZipWriter damaged;
    // Each entry is off in one way: a wrong CRC, data cut by 3 bytes, a method outside Archive's
    // Method list, the encrypted flag, and DOS-made attributes.
    damaged.add({.name = "crc", .data = text, .damage = {.crc = true}});
    damaged.add({.name = "cut", .data = text, .method = tz::Method::Zstd, .damage = {.cut_data = 3}});
    damaged.add({.name = "lzma", .data = text, .method = tz::Method::Lzma});
    damaged.add({.name = "secret", .data = text, .damage = {.encrypted = true}});
    damaged.add({.name = "dos", .data = text, .made_by_system = tz::kMadeByDos,
                 .external_attributes = 0x21});
    save("damaged", damaged);
    return 0;
}

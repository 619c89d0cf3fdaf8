// Update packages built in code: an executable part (any bytes, the product's own executable
// included) with a ZIP archive appended that holds package.xml in UTF-16LE with a byte-order
// mark, PIEConfig.xml, Version.txt, the platform folder l64/ and the payload/ folder, in that
// order, with external attributes 0 as real packages carry them unless a file says otherwise.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zip_writer.h"

namespace kp::test {

class PackageBuilder {
public:
    // The bytes in front of the archive; by default a short text that is no archive.
    PackageBuilder& stub(std::string bytes);
    // The executable at `path` as the stub (the end-to-end packages).
    PackageBuilder& stub_from_file(const std::string& path);
    // package.xml from UTF-8 text, stored as UTF-16LE with a byte-order mark.
    PackageBuilder& package_xml(const std::string& utf8);
    // package.xml exactly as given (a damaged or undecodable one).
    PackageBuilder& package_xml_bytes(std::string bytes);
    PackageBuilder& pie_config(std::string xml);
    PackageBuilder& version_text(std::string text);
    // No Version.txt in the archive.
    PackageBuilder& without_version_text();
    // A file below l64/ or payload/; `mode` given: stored with those Unix permission bits.
    PackageBuilder& l64_file(const std::string& relative, std::string data,
                             std::optional<mode_t> mode = std::nullopt);
    PackageBuilder& payload_file(const std::string& relative, std::string data,
                                 std::optional<mode_t> mode = std::nullopt);
    // Any further entry, after the ones above.
    PackageBuilder& entry(zip::EntrySpec spec);
    // Method of every entry added from now on (deflate by default).
    PackageBuilder& method(zip::Method method);
    // Archive layout: offsets form, ZIP64, comment (the stub set here is ignored).
    PackageBuilder& layout(zip::ArchiveOptions options);

    zip::ZipWriter archive() const;
    std::string bytes() const;
    // Writes the package to `path` with the given permission bits.
    void write(const std::string& path, mode_t mode = 0755) const;

private:
    struct Item {
        std::string name;
        std::string data;
        zip::Method method;
        std::optional<mode_t> mode;
    };
    PackageBuilder& put(std::string name, std::string data, std::optional<mode_t> mode);

    std::string stub_ = "#!/bin/false\nthe executable part of a test package\n";
    zip::Method method_ = zip::Method::Deflate;
    zip::ArchiveOptions layout_;
    std::optional<Item> package_xml_;
    std::optional<Item> pie_config_;
    std::optional<Item> version_;
    std::vector<Item> l64_;
    std::vector<Item> payload_;
    std::vector<zip::EntrySpec> extra_;
};

}  // namespace kp::test

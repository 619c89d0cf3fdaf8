/*
 * Collects the parts of a test update package through chained setters and builds the ZIP archive
 * only when archive, bytes or write is called. Each document and folder file takes the compression
 * method in force when it is added, so method() changes only later additions. archive() writes the
 * three top-level documents first, then l64/ and then payload/, each behind a folder entry, and
 * finally the extra entries. bytes() puts stub_ into the layout options, and write() stores those
 * bytes and then sets the file mode.
 */
#include "package_builder.h"

#include <sys/stat.h>

#include <stdexcept>

#include "files.h"

namespace kp::test {

PackageBuilder& PackageBuilder::stub(std::string bytes) {
    stub_ = std::move(bytes);
    return *this;
}

PackageBuilder& PackageBuilder::stub_from_file(const std::string& path) {
    return stub(read_file(path));
}

PackageBuilder& PackageBuilder::package_xml(const std::string& utf8) {
    return package_xml_bytes(utf16_bytes(utf8, ByteOrder::Little));
}

PackageBuilder& PackageBuilder::package_xml_bytes(std::string bytes) {
    // Calling again replaces the earlier package.xml, and the method stored is the one set at this
    // moment.
    package_xml_ = Item{"package.xml", std::move(bytes), method_, std::nullopt};
    return *this;
}

PackageBuilder& PackageBuilder::pie_config(std::string xml) {
    pie_config_ = Item{"PIEConfig.xml", std::move(xml), method_, std::nullopt};
    return *this;
}

PackageBuilder& PackageBuilder::version_text(std::string text) {
    version_ = Item{"Version.txt", std::move(text), method_, std::nullopt};
    return *this;
}

PackageBuilder& PackageBuilder::without_version_text() {
    version_.reset();
    return *this;
}

PackageBuilder& PackageBuilder::l64_file(const std::string& relative, std::string data,
                                         std::optional<mode_t> mode) {
    // Files keep their insertion order. The prefix makes every name start with l64/, which
    // archive() relies on to name the folder entry.
    l64_.push_back({"l64/" + relative, std::move(data), method_, mode});
    return *this;
}

PackageBuilder& PackageBuilder::payload_file(const std::string& relative, std::string data,
                                             std::optional<mode_t> mode) {
    payload_.push_back({"payload/" + relative, std::move(data), method_, mode});
    return *this;
}

PackageBuilder& PackageBuilder::entry(zip::EntrySpec spec) {
    extra_.push_back(std::move(spec));
    return *this;
}

PackageBuilder& PackageBuilder::method(zip::Method method) {
    method_ = method;
    return *this;
}

PackageBuilder& PackageBuilder::layout(zip::ArchiveOptions options) {
    layout_ = std::move(options);
    return *this;
}

zip::ZipWriter PackageBuilder::archive() const {
    zip::ZipWriter writer;
    auto add = [&writer](const Item& item) {
        zip::EntrySpec spec{.name = item.name, .data = item.data, .method = item.method};
        // Without a mode, the attributes keep EntrySpec's default. With one, S_IFREG marks a
        // regular file; for example, mode 0755 gives S_IFREG | 0755.
        if (item.mode) spec.external_attributes = zip::unix_attributes(S_IFREG | *item.mode);
        writer.add(std::move(spec));
    };
    // The order is fixed as package.xml, PIEConfig.xml, then Version.txt, and any that is unset is
    // skipped.
    for (const auto* item : {&package_xml_, &pie_config_, &version_})
        if (*item) add(**item);
    for (const auto* folder : {&l64_, &payload_}) {
        if (folder->empty()) continue;
        // The folder entry's name is the first item's name up to and including the first slash;
        // for example, "payload/a/b" gives "payload/". An empty folder gets no folder entry at
        // all.
        writer.folder(folder->front().name.substr(0, folder->front().name.find('/') + 1));
        for (const Item& item : *folder) add(item);
    }
    // Extra entries go in exactly as given, keeping their own method rather than method_.
    for (const zip::EntrySpec& spec : extra_) writer.add(spec);
    return writer;
}

std::string PackageBuilder::bytes() const {
    zip::ArchiveOptions options = layout_;
    // This overrides any stub carried in the options passed to layout().
    options.stub = stub_;
    return archive().bytes(options);
}

void PackageBuilder::write(const std::string& path, mode_t mode) const {
    write_file(path, bytes());
    // If chmod fails, the exception comes after the file has already been written.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path);
}

}  // namespace kp::test

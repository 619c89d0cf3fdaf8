/*
 * Builds the files that go with the fake plug-in script: a PIEConfig.xml assembled from the
 * plugin, to_stdout and to_file helpers, a fixed package.xml and an SMBIOS inventory.
 * install_fake_plugin writes these into a folder, and fake_plugin_package hands them to a
 * PackageBuilder. The script's path comes from the KP_FAKE_PLUGIN_SCRIPT macro at build time, and
 * its text is read from that path whenever it is needed. After a run, read_fake_plugin_record
 * parses the script's tab-separated record file, sending each line by its first field into the
 * matching FakePluginRecord list.
 */
#include "fake_plugin.h"

#include <sys/stat.h>

#include <stdexcept>

#include "files.h"
#include "inventory_documents.h"
#include "text.h"

#ifndef KP_FAKE_PLUGIN_SCRIPT
#error "KP_FAKE_PLUGIN_SCRIPT must name testsupport/fake_plugin/fakeplug"
#endif

namespace kp::test {
namespace {

// Wraps pre-indented command elements in one Plugin element, and every block names the same
// Startfile; type, description and body are inserted as given, with no escaping.
std::string plugin(std::string_view type, std::string_view description, uint64_t timeout,
                   std::string_view body) {
    return "    <Plugin type=\"" + std::string(type) + "\" description=\"" +
           std::string(description) + "\" timeout=\"" + std::to_string(timeout) +
           "\">\n      <Startfile>fakeplug</Startfile>\n" + std::string(body) + "    </Plugin>\n";
}

// Gives an element that holds only a Command child, for output to standard output; for example
// ("CliToStdout", "fakeplug update") gives <CliToStdout><Command>fakeplug
// update</Command></CliToStdout>.
std::string to_stdout(std::string_view element, std::string_view command) {
    std::string e(element);
    return "      <" + e + "><Command>" + std::string(command) + "</Command></" + e + ">\n";
}

// Like to_stdout, but with an Output child that names the file the command writes.
std::string to_file(std::string_view element, std::string_view command, std::string_view output) {
    std::string e(element);
    return "      <" + e + "><Command>" + std::string(command) + "</Command><Output>" +
           std::string(output) + "</Output></" + e + ">\n";
}

// Kept as UTF-8 text even though it declares UTF-16; the declaration only becomes true when
// install_fake_plugin writes it through write_utf16_file.
constexpr std::string_view kPackage = R"(<?xml version="1.0" encoding="UTF-16"?>
<SoftwareComponent schemaVersion="2.4" releaseID="FAKE01" releaseDate="January 01, 2026" )"
    R"(vendorVersion="2.0.0" veskVersion="2.0.0-A00" packageType="LWXP" )"
    R"(path="FOLDER00/Fake_Firmware_FAKE01_LN64_2.0.0_A00.BIN" rebootRequired="false" )"
    R"(supportsSelectiveUpdate="true">
  <Name><Display lang="en"><![CDATA[Fake Device Firmware]]></Display></Name>
  <ComponentType value="FRMW"><Display lang="en"><![CDATA[Firmware]]></Display></ComponentType>
  <Description><Display lang="en"><![CDATA[Firmware of the fake device]]></Display></Description>
  <Category value="NI"><Display lang="en"><![CDATA[Fake devices]]></Display></Category>
  <SupportedDevices>
    <Device componentID="4242" embedded="false">
      <Display lang="en"><![CDATA[Fake Device]]></Display>
      <Dependency componentType="FRMW" componentID="777" version="1.0.0">
        <Display lang="en"><![CDATA[Fake Hard Dependency]]></Display>
      </Dependency>
      <SoftDependency componentType="FRMW" componentID="778" version="1.0.0">
        <Display lang="en"><![CDATA[Fake Soft Dependency]]></Display>
      </SoftDependency>
    </Device>
  </SupportedDevices>
  <SupportedSystems display="true">
    <Brand key="1" prefix="FK">
      <Display lang="en"><![CDATA[Fake servers]]></Display>
      <Model systemID="0A1B"><Display lang="en"><![CDATA[Fake Server 1]]></Display></Model>
    </Brand>
  </SupportedSystems>
  <SupportedOperatingSystems>
    <OperatingSystem osCode="FAKE" osVendor="FakeOS" osArch="x64" osType="LIN" )"
    R"(majorVersion="0" minorVersion="0" spMajorVersion="0" spMinorVersion="0">
      <Display lang="en"><![CDATA[FakeOS]]></Display>
    </OperatingSystem>
  </SupportedOperatingSystems>
</SoftwareComponent>
)";

// Splits at every separator and keeps empty fields, so the result always has at least one element:
// "" gives {""}, "a\t\tb" gives {"a","","b"}, and a trailing separator adds a final empty part;
// substr(0, npos) takes the rest once find fails.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        size_t at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A call line needs exactly seven tab fields: the tag, mode, folder, LD_LIBRARY_PATH, a debug
// marker that counts as true only for "yes", the program, and the space-joined arguments.
FakePluginCall parse_call(const std::vector<std::string>& fields) {
    if (fields.size() != 7) throw std::runtime_error("fake plug-in record: bad call line");
    // args starts empty and is filled from the seventh field below.
    FakePluginCall call{fields[1], fields[2], fields[3], fields[4] == "yes", fields[5], {}};
    // Empty pieces are dropped, so doubled spaces collapse, and an argument that itself contains a
    // space comes back as several arguments.
    for (std::string& arg : split(fields[6], ' ')) {
        if (!arg.empty()) call.args.push_back(std::move(arg));
    }
    return call;
}

}  // namespace

// The #error at the top stops the build when the macro is not defined, so this always returns the
// path given at compile time.
std::string fake_plugin_script_path() { return KP_FAKE_PLUGIN_SCRIPT; }

// Reads the script from disk on each call; read_file throws if the path cannot be opened.
std::string fake_plugin_script() { return read_file(fake_plugin_script_path()); }

// Type numbers 0 to 4 give the inventory, execution, uninstall, pre-install and post-install
// blocks. Inventory and update each have their own time-out, while the three phase commands share
// timeouts.phases.
std::string fake_plugin_pie_config(const FakePluginTimeouts& timeouts) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig SchemaVersion=\"1.5\">\n"
           "  <Runtime><OperatingSystem>lx</OperatingSystem></Runtime>\n"
           "  <CopyRequired>0</CopyRequired>\n  <Plugins>\n" +
           plugin("0", "Inventory", timeouts.inventory,
                  to_file("CliToFile", "fakeplug inventory -o inv.xml", "inv.xml")) +
           plugin("1", "Execution", timeouts.update,
                  to_stdout("CliToStdout", "fakeplug update") +
                      to_file("CliToFile", "fakeplug update -o update.xml", "update.xml") +
                      to_stdout("CliforceToStdout", "fakeplug update -f") +
                      to_file("CliforceToFile", "fakeplug update -f -o update.xml", "update.xml")) +
           plugin("2", "UnInstall", timeouts.phases, to_stdout("CliToStdout", "fakeplug uninstall")) +
           plugin("3", "PreInstall", timeouts.phases,
                  to_stdout("CliToStdout", "fakeplug preinstall")) +
           plugin("4", "PostInstall", timeouts.phases,
                  to_stdout("CliToStdout", "fakeplug postinstall")) +
           "  </Plugins>\n  <FeatureSet>\n    <Feature name=\"SelectiveUpdate\">"
           "<commandLine value=\"-su \" valueSeperator=\",\"/></Feature>\n  </FeatureSet>\n"
           "</PIEConfig>\n";
}

// Returns a fresh copy of the constant text.
std::string fake_plugin_package_xml() { return std::string(kPackage); }

// Only bios_version and system_id are set; the other fields keep their defaults, and
// smbios_inventory_xml leaves out any that are empty.
std::string fake_plugin_smbios_xml(bool wrong_system) {
    SmbiosIdentity identity;
    identity.bios_version = "9.9.9";
    identity.system_id = wrong_system ? "0x9999" : "0x0A1B";
    return smbios_inventory_xml(identity);
}

// The script is written and made executable first, so a failed chmod throws before either XML file
// exists.
void install_fake_plugin(const std::string& folder, const FakePluginTimeouts& timeouts) {
    const std::string script = folder + "/" + std::string(kFakePluginName);
    write_file(script, fake_plugin_script());
    if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod " + script);
    write_file(folder + "/PIEConfig.xml", fake_plugin_pie_config(timeouts));
    // Uses write_utf16_file's defaults, little-endian with a byte-order mark, to match the UTF-16
    // declaration inside the text.
    write_utf16_file(folder + "/package.xml", fake_plugin_package_xml());
}

PackageBuilder fake_plugin_package(const FakePluginTimeouts& timeouts) {
    PackageBuilder package;
    package.package_xml(fake_plugin_package_xml())
        .pie_config(fake_plugin_pie_config(timeouts))
        .version_text("Fake plug-in package 2.0.0\n")
        .l64_file(std::string(kFakePluginName), fake_plugin_script(), 0755);
    return package;
}

// A missing file gives an empty record. Every other line must carry a known tag with exactly the
// expected number of fields, or reading throws.
FakePluginRecord read_fake_plugin_record(const std::string& path) {
    FakePluginRecord record;
    if (!file_exists(path)) return record;
    for (const std::string& line : split(read_file(path), '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        // fields always has at least one element, because split never returns an empty vector.
        if (fields[0] == "call") {
            record.calls.push_back(parse_call(fields));
        } else if (fields[0] == "stdin" && fields.size() == 2) {
            record.stdin_lines.push_back(fields[1]);
        } else if (fields[0] == "started" && fields.size() == 4) {
            record.started.push_back(fields[1]);
        } else if (fields[0] == "signal" && fields.size() == 3) {
            // The two fields are joined with a space, so "signal\tupdate\tTERM" becomes "update
            // TERM".
            record.signals.push_back(fields[1] + " " + fields[2]);
        } else if (fields[0] == "read" && fields.size() == 3) {
            // Only the third field is kept; the second is not stored.
            record.read_lines.push_back(fields[2]);
        } else if (fields[0] == "waited" && fields.size() == 6) {
            record.waits.push_back(
                {fields[1], fields[2], fields[3] == "yes", fields[4] == "yes", fields[5] == "yes"});
        } else if (fields[0] == "orphan" && fields.size() == 2) {
            // A pid that does not parse as an unsigned number is skipped silently instead of
            // throwing.
            auto pid = parse_unsigned<uint32_t>(fields[1]);
            if (pid) record.orphans.push_back(static_cast<pid_t>(*pid));
        } else if (fields[0] == "flasher" && fields.size() == 3) {
            auto pid = parse_unsigned<uint32_t>(fields[2]);
            if (pid) record.flashers.push_back(static_cast<pid_t>(*pid));
        } else if (fields[0] == "terminal" && fields.size() == 3) {
            record.terminal.push_back(fields[1] + " " + fields[2]);
        } else if (!line.empty()) {
            // Known tags with the wrong field count also end up here, except "call", which
            // parse_call rejects.
            throw std::runtime_error("fake plug-in record: unknown line " + line);
        }
    }
    return record;
}

}  // namespace kp::test

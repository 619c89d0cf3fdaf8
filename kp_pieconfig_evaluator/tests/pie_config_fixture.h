// A realistic PIEConfig.xml of a network-adapter firmware package and the record it reads as.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>

#include "pie_config.h"

namespace kp::test {

// A full document with an Inventory and an Execution plug-in, one SelectiveUpdate feature, and
// elements the reader ignores (Info, Payload, FMPWrappers). RollbackInformation comes after the
// plug-ins, so its Output only clears the pending command. "&amp;" in one message reads back as
// "&".
inline std::string realistic_pie_config() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<PIEConfig SchemaVersion="1.5">
  <Info>
    <Name>Example network adapter firmware</Name>
    <Version>22.31.6</Version>
  </Info>
  <Runtime>
    <OperatingSystem>lx</OperatingSystem>
  </Runtime>
  <CopyRequired>0</CopyRequired>
  <Plugins>
    <Plugin type="0" description="Inventory" timeout="600">
      <Startfile>nicinv</Startfile>
      <CliToFile>
        <Command>nicinv -inv -o inv.xml</Command>
        <Output>inv.xml</Output>
      </CliToFile>
      <Modules>
        <Module>libnicfw.so</Module>
        <Module>libnicfw_util.so</Module>
        <Module>libxml2.so.2</Module>
        <Module>nicinv.cfg</Module>
      </Modules>
      <Messages>
        <Message id="0">Inventory completed successfully.</Message>
        <Message id="1">No supported adapter was found.</Message>
        <Message id="2">The adapter driver is not loaded.</Message>
        <Message id="3">Insufficient privileges.</Message>
        <Message id="4">Could not write the inventory file.</Message>
        <Message id="5">The adapter did not answer.</Message>
        <Message id="6">Unknown error &amp; no details.</Message>
      </Messages>
    </Plugin>
    <Plugin type="1" description="Execution" timeout="9900">
      <Startfile>nicupd</Startfile>
      <CliToStdout>
        <Command>nicupd -u</Command>
      </CliToStdout>
      <CliToFile>
        <Command>nicupd -u -o update.xml</Command>
        <Output>update.xml</Output>
      </CliToFile>
      <CliforceToStdout>
        <Command>nicupd -u -f</Command>
      </CliforceToStdout>
      <CliforceToFile>
        <Command>nicupd -u -f -o update.xml</Command>
        <Output>update.xml</Output>
      </CliforceToFile>
      <Modules>
        <Module>libnicfw.so</Module>
      </Modules>
      <Messages>
        <Message id="0">Update completed successfully.</Message>
        <Message id="2">Reboot required.</Message>
      </Messages>
    </Plugin>
  </Plugins>
  <FeatureSet>
    <Feature name="SelectiveUpdate">
      <commandLine value="-su " valueSeperator=","/>
    </Feature>
  </FeatureSet>
  <Payload>
    <File name="fw_22_31_6.bin" />
  </Payload>
  <RollbackInformation>
    <Command>UpdRollBack</Command>
    <Output>rollback.xml</Output>
  </RollbackInformation>
  <FMPWrappers>
    <FMPWrapperInformation digitalSignature="false" />
  </FMPWrappers>
</PIEConfig>
)";
}

// The record the realistic document reads as. Each plug-in's braces hold, in order, type,
// description, timeout, startfile, stdout command, file command and output, force stdout command,
// force file pair, modules and messages, as the values line up with the document.
inline PIEConfig realistic_pie_config_record() {
    PIEConfig c;
    c.operating_system = "lx";
    // Set explicitly because the document says CopyRequired 0, while reading would otherwise give
    // true.
    c.copy_required = false;
    // Inventory has no stdout or force forms in the document, so those fields stay empty.
    c.inventory = {0,
                   "Inventory",
                   600,
                   "nicinv",
                   "",
                   {"nicinv -inv -o inv.xml", "inv.xml"},
                   "",
                   {},
                   {"libnicfw.so", "libnicfw_util.so", "libxml2.so.2", "nicinv.cfg"},
                   {{0, "Inventory completed successfully."},
                    {1, "No supported adapter was found."},
                    {2, "The adapter driver is not loaded."},
                    {3, "Insufficient privileges."},
                    {4, "Could not write the inventory file."},
                    {5, "The adapter did not answer."},
                    {6, "Unknown error & no details."}}};
    c.execution = {1,
                   "Execution",
                   9900,
                   "nicupd",
                   "nicupd -u",
                   {"nicupd -u -o update.xml", "update.xml"},
                   "nicupd -u -f",
                   {"nicupd -u -f -o update.xml", "update.xml"},
                   {"libnicfw.so"},
                   {{0, "Update completed successfully."}, {2, "Reboot required."}}};
    // The value keeps its trailing space; the text of attributes is taken unchanged.
    c.selective_update = {"SelectiveUpdate", "-su ", ","};
    return c;
}

}  // namespace kp::test

namespace kp {

// Readable failure output for record comparisons.
inline void PrintTo(const PIEPlugin& p, std::ostream* os) {
    *os << "{type " << p.type << ", '" << p.description << "', timeout " << p.timeout << ", start '"
        << p.startfile << "', stdout '" << p.cli_to_stdout << "', file '" << p.cli_to_file.command
        << "' > '" << p.cli_to_file.output << "', force stdout '" << p.cliforce_to_stdout
        << "', force file '" << p.cliforce_to_file.command << "' > '" << p.cliforce_to_file.output
        << "', modules";
    for (const auto& m : p.modules) *os << " '" << m << "'";
    *os << ", messages";
    for (const auto& m : p.messages) *os << " " << m.id << ":'" << m.text << "'";
    *os << "}";
}

inline void PrintTo(const PIEFeature& f, std::ostream* os) {
    *os << "{'" << f.name << "', '" << f.value << "', '" << f.value_separator << "'}";
}

// Prints the three flags, then all five plug-in slots and all six feature slots on their own
// lines, so a failed record comparison shows every field, empty ones included.
inline void PrintTo(const PIEConfig& c, std::ostream* os) {
    *os << "\n os '" << c.operating_system << "' copy " << c.copy_required << " reboot "
        << c.reboot_required << " redfish " << c.redfish_rollback_required;
    for (const PIEPlugin* p :
         {&c.inventory, &c.execution, &c.uninstall, &c.pre_install, &c.post_install}) {
        *os << "\n plugin ";
        PrintTo(*p, os);
    }
    for (const PIEFeature* f :
         {&c.extract_drivers, &c.install_drivers_only, &c.install_path, &c.disable_force_update,
          &c.selective_update, &c.uninstall_supported}) {
        *os << "\n feature ";
        PrintTo(*f, os);
    }
}

}  // namespace kp

// The two base fixtures of the activation-rule tests, as texts a test can edit with
// replace_once: A tests a PCI device, B a component named by its id.
#pragma once

#include <string>

#include "DeviceComponentDetails.h"
#include "package_documents.h"
#include "validation_documents.h"

namespace kp::test {

// Rule 2 (first) always asks for a reboot; rule 1 asks for a BMC reset when the PCI device is
// present and its minor version grows.
inline const std::string kRulesA = R"(<ActivationRules>
  <Rule index="2" name="Fallback">
    <Message text="Reboot to activate the adapter firmware."/>
    <RebootRequiredRule/>
  </Rule>
  <Rule index="1" name="Minor update">
    <Message text="Reset the BMC to activate the adapter firmware."/>
    <BMCResetRequiredRule/>
    <AND>
      <ComponentRule>
        <Device>
          <PCIInfo vendorID="8086" subVendorID="1028" deviceID="1572" subDeviceID="01F9"/>
        </Device>
      </ComponentRule>
      <ComparisonRule attributeName="vendorVersion" format="major.minor.build" )"
                                   R"(operator="GreaterThan" formatPartForComparison="minor"/>
    </AND>
  </Rule>
</ActivationRules>)";

inline ValidationDevice device_a(const std::string& installed = "20.5.13",
                                 const std::string& packaged = "20.6.13") {
    ValidationDevice d;
    d.display = "Ethernet 10G 4P X710";
    d.vendor_id = "8086";
    d.device_id = "1572";
    d.subvendor_id = "1028";
    d.subdevice_id = "1F9";
    d.application_display = "Adapter firmware";
    d.version = installed;
    d.component_type = "FRMW";
    d.package_version = packaged;
    d.message = " The version of this Update Package is newer than the currently installed version.";
    return d;
}

// Rule 20 (first) asks for a reboot when the build part changes; rule 10 asks for a container
// power cycle when BIOS 1.2.9 is installed and it is not 1.0.0.
inline const std::string kRulesB = R"(<ActivationRules>
  <Rule index="20" name="Build change">
    <Message text="Reboot to finish the BIOS update."/>
    <RebootRequiredRule/>
    <OR>
      <SystemRule/>
      <ComparisonRule attributeName="vendorVersion" format="major.minor.build" )"
                                   R"(operator="NotEqualTo" formatPartForComparison="build"/>
    </OR>
  </Rule>
  <Rule index="10" name="BIOS 1.2.9">
    <Message text="Power-cycle the enclosure."/>
    <ContainerPowerCycleRequiredRule/>
    <AND>
      <ComponentRule version="1.2.9">
        <Device componentID="159"/>
        <ComponentType value="BIOS"/>
      </ComponentRule>
      <NOT>
        <VersionRule version="1.0.0"/>
      </NOT>
    </AND>
  </Rule>
</ActivationRules>)";

inline ValidationDevice device_b(const std::string& installed = "1.2.9",
                                 const std::string& packaged = "1.2.10") {
    ValidationDevice d;
    d.display = "BIOS";
    d.component_id = "159";
    d.application_display = "System BIOS";
    d.version = installed;
    d.component_type = "BIOS";
    d.package_version = packaged;
    d.message = " The version of this Update Package is newer than the currently installed version.";
    return d;
}

// The record the engine reads from validation.xml for this device.
inline DeviceComponentDetails record_of(const ValidationDevice& device) {
    DeviceComponentDetails record;
    record.isPCIDevice = device.component_id.empty();
    if (record.isPCIDevice) {
        record.pciInfoList.push_back({device.vendor_id, device.subvendor_id, device.device_id,
                                      device.subdevice_id, ""});
    }
    record.componentID = device.component_id;
    record.componentType = device.component_type;
    record.version = device.version;
    record.packageVersion = device.package_version;
    return record;
}

inline std::string validation_with(const ValidationDevice& device) {
    ValidationDocument document;
    document.system_id = "0A2B";
    document.operating_systems.push_back({"0", "0", "0", "4", "9", "x64", "RH"});
    document.devices.push_back(device);
    document.compare_state = 1;
    return validation_xml(document);
}

// The sample package description with these rules in place of its own.
inline std::string package_with(const std::string& rules) {
    return replace_once(sample_package_xml(),
                        "  <ActivationRules>\n    <Rule index=\"1\"/>\n  </ActivationRules>\n",
                        rules + "\n");
}

}  // namespace kp::test

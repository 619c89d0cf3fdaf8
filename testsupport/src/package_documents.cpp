#include "package_documents.h"

#include <stdexcept>

namespace kp::test {
namespace {

// The text declares UTF-16 but is held here as UTF-8, so callers must encode it before a reader
// sees it. Size carries 4294967296, one more than the largest 32-bit unsigned value. The
// 4294967295 values further down are exactly that largest value.
constexpr std::string_view kRoot =
    R"(<?xml version="1.0" encoding="UTF-16"?>
<SoftwareComponent schemaVersion="2.4" releaseID="R7K2P" releaseDate="June 03, 2024" )"
    R"(vendorVersion="22.5.7" veskVersion="22.5.7-A00" packageType="LWXP" xmlGenVersion="3.0.1" )"
    R"(path="FOLDER01/Network_Firmware_R7K2P_LN64_22.5.7_A00.BIN" packageID="PKG-9" )"
    R"(dateTime="2024-06-03T10:20:30+00:00" hashMD5="0123456789abcdef0123456789abcdef" )"
    R"(size="4294967296" identifier="a1b2c3d4-0000-4000-8000-000000000001" predecessorID="Q6J1N" )"
    R"(rebootRequired="true" containerPowerCycleRequired="false" signFile="pkg.sign" )"
    R"(supportsSelectiveUpdate="true" disableSupportedSystemDisplay="true" hash="c0ffee" )"
    R"(hashAlgorithm="SHA256" rebootContext="after-update" containerPowerCycleContext="never">
)";

// Non-ASCII characters are spelled as UTF-8 byte escapes between the raw literals, which keeps the
// source itself ASCII.
constexpr std::string_view kTexts = R"(  <Name>
    <Display lang="en"><![CDATA[Network Firmware]]></Display>
    <Display lang="fr"><![CDATA[Micrologiciel r)"
                                    "\xC3\xA9"
                                    R"(seau]]></Display>
  </Name>
  <ComponentType value="FRMW">
    <Display lang="en"><![CDATA[Firmware]]></Display>
  </ComponentType>
  <Description>
    <Display lang="en"><![CDATA[Adapter firmware )"
                                    "\xF0\x9F\x98\x80"
                                    R"(]]></Display>
  </Description>
  <LUCategory value="Network">
    <Display lang="en"><![CDATA[Network LU]]></Display>
  </LUCategory>
  <Category value="NI">
    <Display lang="en"><![CDATA[Network adapters]]></Display>
  </Category>
)";

// The same shape below Dependency and SoftDependency; %s marks the element name.
constexpr std::string_view kDependency =
    R"(      <%s componentType="DRVR" componentID="42" )"
    R"(uniqueIdentifiers="%s-uid" version="4.1" prerequisite="%s-pre" path="drivers/%s.BIN" )"
    R"(releaseID="%s-rel" context="%s-ctx" rebootToContinue="true">
        <Display lang="en"><![CDATA[%s display]]></Display>
        <PCIInfo deviceID="10fb" vendorID="8086"/>
        <DepPCIInfo deviceID="0x0x15" subVendorID="1028"/>
        <PnPInfo PNPID="%s-pnp" ACPIID="%s-acpi" PnPProductID="%s-product"/>
        <OperatingSystem osCode="LIN" osVendor="Vendor" osArch="x64" osType="Linux" )"
    R"(majorVersion="9" minorVersion="2" spMajorVersion="0" spMinorVersion="1" buildNumber="100" )"
    R"(revisionNumber="5" preinstallationEnvironment="false" suiteMask="3">
          <Display lang="en"><![CDATA[%s os]]></Display>
        </OperatingSystem>
        <DepOperatingSystem osCode="ESX" majorVersion="8" preinstallationEnvironment="true" )"
    R"(suiteMask="+7">
          <Display lang="en"><![CDATA[%s dep os]]></Display>
        </DepOperatingSystem>
        <DepBrand key="%s-key" prefix="PX">
          <Display lang="en"><![CDATA[%s brand]]></Display>
          <DepModel systemID="0A2B">
            <Display lang="en"><![CDATA[%s model]]></Display>
          </DepModel>
        </DepBrand>
      </%s>
)";

// Ends inside the first Device without its closing tag, so the two dependency blocks appended
// after it nest inside that device. The second Image carries only version and skip, leaving the
// other Image attributes absent.
constexpr std::string_view kFirstDevice =
    R"(  <SupportedDevices>
    <Device componentID="104334" uniqueIdentifiers="uid-1" embedded="true">
      <Display lang="en"><![CDATA[Adapter One]]></Display>
      <PCIInfo deviceID="1572" vendorID="8086" subDeviceID="0x0006" subVendorID="0x1af4"/>
      <PnPInfo PNPID="PNP0A08" ACPIID="ACPI0001" PnPProductID="PP-1"/>
      <Applicability minVersion="20.0" maxVersion="22.5"/>
      <RollbackInformation rollbackIdentifier="rb-1" rollbackVolume="MAS022" )"
    R"(fmpWrapperIdentifier="fw-id" fmpWrapperVersion="1.2" fmpIdentifier="fmp-1" )"
    R"(rollbackTimeout="4294967295" impactsTPMmeasurements="true" fieldService="fs-1" )"
    R"(alternateRollbackIdentifier="alt-1"/>
      <PayloadConfiguration>
        <Image type="FRMW" id="img-1" version="22.5.7" filename="*.bin" skip="false"/>
        <Image version="22.5.8" skip="true"/>
      </PayloadConfiguration>
)";

// Opens by closing the first Device. The second device writes componentID with leading zeros and
// embedded as 1 rather than true. UnsupportedOperatingSystems holds the text "not read", and an
// XML comment sits just before ActivationRules.
constexpr std::string_view kRest =
    R"(    </Device>
    <Device componentID="00042" uniqueIdentifiers="uid-2" embedded="1">
      <Display lang="en"><![CDATA[Adapter Two]]></Display>
    </Device>
  </SupportedDevices>
  <SupportedSystems display="true">
    <Brand key="3" prefix="SRV">
      <Display lang="en"><![CDATA[Server line]]></Display>
      <Model systemID="0B1C">
        <Display lang="en"><![CDATA[Model 760]]></Display>
      </Model>
    </Brand>
  </SupportedSystems>
  <SupportedOperatingSystems>
    <OperatingSystem osCode="RHEL9" osVendor="RH" osArch="x64" osType="LIN" majorVersion="9" )"
    R"(minorVersion="4" spMajorVersion="1" spMinorVersion="2" buildNumber="3" revisionNumber="4" )"
    R"(preinstallationEnvironment="true" suiteMask="4294967295">
      <Display lang="en"><![CDATA[Linux 9]]></Display>
    </OperatingSystem>
  </SupportedOperatingSystems>
  <UnsupportedOperatingSystems>
    <OperatingSystem osCode="WIN" majorVersion="10">
      <Display lang="en"><![CDATA[not read]]></Display>
    </OperatingSystem>
  </UnsupportedOperatingSystems>
  <InstallInstruction fileName="setup.sh" typeCode="SH">
    <Display lang="en"><![CDATA[Run the package]]></Display>
  </InstallInstruction>
  <RevisionHistory>
    <Display lang="en"><![CDATA[First release]]></Display>
  </RevisionHistory>
  <ImportantInfo URL="https://example.com/important">
    <Display lang="en"><![CDATA[Read this]]></Display>
  </ImportantInfo>
  <ExternalAdditionalInfo URL="https://example.com/more">
    <Display lang="en"><![CDATA[More]]></Display>
  </ExternalAdditionalInfo>
  <FMPWrappers>
    <FMPWrapperInformation identifier="fmp-w" name="Wrapper" filePathName="fmp/wrap.efi" )"
    R"(driverFileName="wrap.efi" digitalSignature="true" vendorCode="VC" vendorCodeType="T">
      <Inventory supported="true" source="fmp-src"/>
      <Update supported="false" rollback="true"/>
    </FMPWrapperInformation>
  </FMPWrappers>
  <!-- activation rules are read elsewhere -->
  <ActivationRules>
    <Rule index="1"/>
  </ActivationRules>
  <Criticality value="2"/>
</SoftwareComponent>
)";

// Every %s becomes the element name, including those in the opening and closing tags; for example,
// "Dependency" yields uniqueIdentifiers="Dependency-uid". Each search restarts from the beginning,
// which ends because neither name passed in contains %s.
std::string dependency(std::string_view element) {
    std::string text(kDependency);
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, element);
    return text;
}

}  // namespace

// The order matters: the dependencies must come between kFirstDevice and kRest to fall inside the
// first Device.
std::string sample_package_xml() {
    return std::string(kRoot) + std::string(kTexts) + std::string(kFirstDevice) +
           dependency("Dependency") + dependency("SoftDependency") + std::string(kRest);
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    // An empty from is rejected, since it would match at position 0 of any text. The second search
    // starts one past the first match, so overlapping matches count; for example, "aa" in "aaa" is
    // found twice and throws.
    if (from.empty() || at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("replace_once: \"" + std::string(from) + "\" is not there once");
    return text.replace(at, from.size(), to);
}

}  // namespace kp::test

/*
 * Builds, once, a table from absolute package.xml element paths to what each start tag does, and
 * find_path_row looks rows up in it. Each row pairs a path with a Resolve chain that locates the
 * target record inside the SoftwareComponent being filled. Chains built with last_of aim children
 * at the most recently appended entry, so rows rely on start tags arriving in document order. The
 * attribute rule arrays map XML attribute names to fields and converters. The read_* functions at
 * the end build the Display, PCIInfo and OperatingSystem records that some rows append.
 */
#include "package_path_table.h"

#include <map>
#include <span>
#include <utility>

#include "document_reading.h"
#include "package_update_elements.h"

namespace kp {
namespace package {
namespace {

using SC = SoftwareComponent;
using SD = SupportedDevice;

// Finds a record inside the one being filled; null when a list it lives in is still empty.
template <class T>
using Resolve = std::function<T*(SC&)>;

// Chains a field access onto a resolver. It yields &(owner->*field), or null whenever the owner
// resolver yields null, so a missing parent anywhere up the chain makes every row beneath it a
// no-op.
template <class Owner, class Field>
Resolve<Field> member(Resolve<Owner> owner, Field Owner::*field) {
    return [owner = std::move(owner), field](SC& c) -> Field* {
        Owner* o = owner(c);
        return o != nullptr ? &(o->*field) : nullptr;
    };
}

// Targets the entry whose start tag was seen last at that level. For example, after two Device
// start tags, Device children land in supported_devices[1]. It yields null when the list is null
// or empty, so children of an element never appended are dropped.
template <class T>
Resolve<T> last_of(Resolve<std::vector<T>> list) {
    return [list = std::move(list)](SC& c) -> T* {
        std::vector<T>* l = list(c);
        return l != nullptr && !l->empty() ? &l->back() : nullptr;
    };
}

// Attributes of the root SoftwareComponent element, each name paired with the converter that
// writes its field. Text attributes cannot fail, while a number or strict flag that does not
// convert makes read_attributes return false and so refuses the document.
constexpr AttributeRule<SC> kRootRules[] = {
    {"schemaVersion", rule::text<&SC::schema_version>},
    {"releaseID", rule::text<&SC::release_id>},
    {"releaseDate", rule::text<&SC::release_date>},
    {"vendorVersion", rule::text<&SC::vendor_version>},
    {"veskVersion", rule::text<&SC::vesk_version>},
    {"packageType", rule::text<&SC::package_type>},
    {"xmlGenVersion", rule::text<&SC::xml_gen_version>},
    {"path", rule::text<&SC::path>},
    {"packageID", rule::text<&SC::package_id>},
    {"dateTime", rule::text<&SC::date_time>},
    {"hashMD5", rule::text<&SC::hash_md5>},
    {"size", rule::number<&SC::size>},
    {"identifier", rule::text<&SC::identifier>},
    {"predecessorID", rule::text<&SC::predecessor_id>},
    {"rebootRequired", rule::strict_flag<&SC::reboot_required>},
    {"containerPowerCycleRequired", rule::strict_flag<&SC::container_power_cycle_required>},
    {"signFile", rule::text<&SC::sign_file>},
    {"supportsSelectiveUpdate", rule::strict_flag<&SC::supports_selective_update>},
    {"disableSupportedSystemDisplay", rule::strict_flag<&SC::disable_supported_system_display>},
    {"hash", rule::text<&SC::hash>},
    {"hashAlgorithm", rule::text<&SC::hash_algorithm>},
    {"rebootContext", rule::text<&SC::reboot_context>},
    {"containerPowerCycleContext", rule::text<&SC::container_power_cycle_context>},
};
// These children carry a single value attribute that lands in a plain root string, while their
// Display children go to separate root lists.
constexpr AttributeRule<SC> kComponentTypeRules[] = {{"value", rule::text<&SC::component_type>}};
constexpr AttributeRule<SC> kLuCategoryRules[] = {{"value", rule::text<&SC::lu_category>}};
constexpr AttributeRule<SC> kCategoryRules[] = {{"value", rule::text<&SC::category>}};
constexpr AttributeRule<SC> kInstallRules[] = {
    {"fileName", rule::text<&SC::install_file_name>},
    {"typeCode", rule::text<&SC::install_type_code>},
};
constexpr AttributeRule<InfoLink> kInfoLinkRules[] = {{"URL", rule::text<&InfoLink::url>}};
constexpr AttributeRule<SupportedSystems> kSupportedSystemsRules[] = {
    {"display", rule::lenient_flag<&SupportedSystems::display>},
};
constexpr AttributeRule<Brand> kBrandRules[] = {
    {"key", rule::text<&Brand::key>},
    {"prefix", rule::text<&Brand::prefix>},
};
constexpr AttributeRule<BrandModel> kModelRules[] = {
    {"systemID", rule::text<&BrandModel::system_id>},
};
constexpr AttributeRule<SD> kDeviceRules[] = {
    {"componentID", rule::number<&SD::component_id>},
    {"uniqueIdentifiers", rule::text<&SD::unique_identifiers>},
    {"embedded", rule::lenient_flag<&SD::embedded>},
};
constexpr AttributeRule<Applicability> kApplicabilityRules[] = {
    {"minVersion", rule::text<&Applicability::min_version>},
    {"maxVersion", rule::text<&Applicability::max_version>},
};
constexpr AttributeRule<PnPInfo> kPnPRules[] = {
    {"PNPID", rule::text<&PnPInfo::pnp_id>},
    {"ACPIID", rule::text<&PnPInfo::acpi_id>},
    {"PnPProductID", rule::text<&PnPInfo::pnp_product_id>},
};
using RI = RollbackInformation;
constexpr AttributeRule<RI> kRollbackRules[] = {
    {"rollbackIdentifier", rule::text<&RI::rollback_identifier>},
    {"rollbackVolume", rule::text<&RI::rollback_volume>},
    {"fmpWrapperIdentifier", rule::text<&RI::fmp_wrapper_identifier>},
    {"fmpWrapperVersion", rule::text<&RI::fmp_wrapper_version>},
    {"fmpIdentifier", rule::text<&RI::fmp_identifier>},
    {"rollbackTimeout", rule::number<&RI::rollback_timeout>},
    {"impactsTPMmeasurements", rule::strict_flag<&RI::impacts_tpm_measurements>},
    {"fieldService", rule::text<&RI::field_service>},
    {"alternateRollbackIdentifier", rule::text<&RI::alternate_rollback_identifier>},
};
constexpr AttributeRule<PayloadImage> kImageRules[] = {
    {"type", rule::text<&PayloadImage::type>},
    {"id", rule::text<&PayloadImage::id>},
    {"version", rule::text<&PayloadImage::version>},
    {"filename", rule::text<&PayloadImage::filename>},
    {"skip", rule::strict_flag<&PayloadImage::skip>},
};
// Shared by Dependency and SoftDependency, whose fields carry the same names.
template <class Dep>
constexpr AttributeRule<Dep> kDependencyRules[] = {
    {"componentType", rule::text<&Dep::component_type>},
    {"componentID", rule::number<&Dep::component_id>},
    {"uniqueIdentifiers", rule::text<&Dep::unique_identifiers>},
    {"version", rule::text<&Dep::version>},
    {"prerequisite", rule::text<&Dep::prerequisite>},
    {"path", rule::text<&Dep::path>},
    {"releaseID", rule::text<&Dep::release_id>},
    {"context", rule::text<&Dep::context>},
    {"rebootToContinue", rule::strict_flag<&Dep::reboot_to_continue>},
};
using FMP = FMPWrapperInformation;
constexpr AttributeRule<FMP> kFmpRules[] = {
    {"identifier", rule::text<&FMP::identifier>},
    {"name", rule::text<&FMP::name>},
    {"filePathName", rule::text<&FMP::file_path_name>},
    {"driverFileName", rule::text<&FMP::driver_file_name>},
    {"digitalSignature", rule::strict_flag<&FMP::digital_signature>},
    {"vendorCode", rule::text<&FMP::vendor_code>},
    {"vendorCodeType", rule::text<&FMP::vendor_code_type>},
};
constexpr AttributeRule<FMPInventory> kFmpInventoryRules[] = {
    {"supported", rule::strict_flag<&FMPInventory::supported>},
    {"source", rule::text<&FMPInventory::source>},
};
constexpr AttributeRule<FMPUpdate> kFmpUpdateRules[] = {
    {"supported", rule::strict_flag<&FMPUpdate::supported>},
    {"rollback", rule::strict_flag<&FMPUpdate::rollback>},
};
constexpr AttributeRule<Display> kDisplayRules[] = {{"lang", rule::text<&Display::lang>}};
// hex_id writes each identifier in normalised form. read_pci_info does not consult the conversion
// result, so every PCIInfo element reaching an owner is appended.
constexpr AttributeRule<PCIInfo> kPciRules[] = {
    {"deviceID", rule::hex_id<&PCIInfo::device_id>},
    {"vendorID", rule::hex_id<&PCIInfo::vendor_id>},
    {"subDeviceID", rule::hex_id<&PCIInfo::subdevice_id>},
    {"subVendorID", rule::hex_id<&PCIInfo::subvendor_id>},
};
using OS = OperatingSystem;
constexpr AttributeRule<OS> kOperatingSystemRules[] = {
    {"osCode", rule::text<&OS::os_code>},
    {"osVendor", rule::text<&OS::os_vendor>},
    {"osArch", rule::text<&OS::os_arch>},
    {"osType", rule::text<&OS::os_type>},
    {"majorVersion", rule::text<&OS::major_version>},
    {"minorVersion", rule::text<&OS::minor_version>},
    {"spMajorVersion", rule::text<&OS::sp_major_version>},
    {"spMinorVersion", rule::text<&OS::sp_minor_version>},
    {"buildNumber", rule::text<&OS::build_number>},
    {"revisionNumber", rule::text<&OS::revision_number>},
    {"preinstallationEnvironment", rule::strict_flag<&OS::preinstallation_environment>},
    {"suiteMask", rule::number<&OS::suite_mask>},
};

// A map filled only by build_table and read-only afterwards. Each helper stores a start action for
// a path, and display also stores where that element's CDATA goes.
class PathTable {
public:
    using Start = std::function<bool(SC&, const Attributes&)>;

    const PathRow* find(std::string_view path) const {
        auto it = rows_.find(path);
        return it != rows_.end() ? &it->second : nullptr;
    }

    // operator[] creates the row on first use and replaces only its start action, so registering a
    // path twice keeps the later action and leaves display_list and copy_to as they were.
    void action(std::string path, Start start) { rows_[std::move(path)].start = std::move(start); }

    // Writes the same row twice, so action receives a copy of path, keeping it valid for the
    // second lookup. The start action appends a Display taking lang from the attributes and never
    // refuses. The stored resolver lets on_cdata find that same last entry again to set its text.
    void display(std::string path, Resolve<std::vector<Display>> list,
                 std::string SC::*copy_to = nullptr) {
        action(path, [list](SC& c, const Attributes& a) {
            if (std::vector<Display>* l = list(c)) read_display(*l, a);
            return true;
        });
        PathRow& row = rows_[std::move(path)];
        row.display_list = std::move(list);
        row.copy_to = copy_to;
    }

    // Attributes into a record that already exists.
    template <class R>
    void fill(std::string path, Resolve<R> record,
              std::span<const AttributeRule<std::type_identity_t<R>>> rules) {
        // A null record, meaning its parent is not present, is skipped without refusing. Otherwise
        // the conversion result decides acceptance, and a repeated element writes into the same
        // record again.
        action(std::move(path), [record = std::move(record), rules](SC& c, const Attributes& a) {
            R* r = record(c);
            return r == nullptr || read_attributes(*r, a, rules);
        });
    }

    // A new record with the attributes, appended when they all convert.
    template <class R>
    void append(std::string path, Resolve<std::vector<R>> list,
                std::span<const AttributeRule<std::type_identity_t<R>>> rules) {
        // The record is pushed only after every attribute converted, so a refused element never
        // leaves a half-filled entry. A null list skips the element yet still accepts the
        // document.
        action(std::move(path), [list = std::move(list), rules](SC& c, const Attributes& a) {
            std::vector<R>* l = list(c);
            R record;
            if (l == nullptr) return true;
            if (!read_attributes(record, a, rules)) return false;
            l->push_back(std::move(record));
            return true;
        });
    }

    // Owner must have a pci_info_present field, which both the PCIInfo and DepPCIInfo rows of one
    // owner set. This row never refuses, and a null owner drops the element.
    template <class Owner>
    void pci_info(std::string path, Resolve<Owner> owner, std::vector<PCIInfo> Owner::*list) {
        action(std::move(path), [owner = std::move(owner), list](SC& c, const Attributes& a) {
            if (Owner* o = owner(c)) {
                read_pci_info(o->*list, a);
                o->pci_info_present = true;
            }
            return true;
        });
    }

    // Has the same contract as append, with read_operating_system doing both the conversion and
    // the push.
    void operating_system(std::string path, Resolve<std::vector<OS>> list) {
        action(std::move(path), [list = std::move(list)](SC& c, const Attributes& a) {
            std::vector<OS>* l = list(c);
            return l == nullptr || read_operating_system(*l, a);
        });
    }

private:
    // std::less<> allows heterogeneous lookup, so find can search with a string_view path without
    // building a std::string.
    std::map<std::string, PathRow, std::less<>> rows_;
};

// The root resolver never yields null, so rows registered directly against it always act.
const Resolve<SC> kRoot = [](SC& c) { return &c; };

// Registers one dependency subtree under prefix p for either dependency type. Every child resolves
// through the last dependency. For example, p/DepBrand/DepModel/Display goes to the last model of
// the last dependency's dep_brand. DepBrand is one field, so a second DepBrand refills the same
// brand while models keep accumulating.
template <class Dep>
void add_dependency_rows(PathTable& t, const std::string& p, Resolve<std::vector<Dep>> list) {
    Resolve<Dep> dep = last_of(list);
    Resolve<Brand> brand = member(dep, &Dep::dep_brand);
    Resolve<std::vector<OS>> systems = member(dep, &Dep::operating_systems);
    Resolve<std::vector<OS>> dep_systems = member(dep, &Dep::dep_operating_systems);
    t.append(p, list, std::span(kDependencyRules<Dep>));
    t.display(p + "/Display", member(dep, &Dep::display));
    t.pci_info(p + "/PCIInfo", dep, &Dep::pci_info);
    t.pci_info(p + "/DepPCIInfo", dep, &Dep::dep_pci_info);
    t.fill(p + "/PnPInfo", member(dep, &Dep::pnp_info), kPnPRules);
    t.operating_system(p + "/OperatingSystem", systems);
    t.display(p + "/OperatingSystem/Display", member(last_of(systems), &OS::display));
    t.operating_system(p + "/DepOperatingSystem", dep_systems);
    t.display(p + "/DepOperatingSystem/Display", member(last_of(dep_systems), &OS::display));
    t.fill(p + "/DepBrand", brand, kBrandRules);
    t.display(p + "/DepBrand/Display", member(brand, &Brand::display));
    t.append(p + "/DepBrand/DepModel", member(brand, &Brand::models), kModelRules);
    t.display(p + "/DepBrand/DepModel/Display",
              member(last_of(member(brand, &Brand::models)), &BrandModel::display));
}

// Every row here targets the last SupportedDevice. Intermediate elements such as
// PayloadConfiguration have no row and pass over silently; only their listed children act.
void add_device_rows(PathTable& t, const std::string& d) {
    Resolve<std::vector<SD>> devices = member(kRoot, &SC::supported_devices);
    Resolve<SD> device = last_of(devices);
    t.append(d, devices, kDeviceRules);
    t.display(d + "/Display", member(device, &SD::display));
    t.append(d + "/Applicability", member(device, &SD::applicability), kApplicabilityRules);
    t.pci_info(d + "/PCIInfo", device, &SD::pci_info);
    t.fill(d + "/PnPInfo", member(device, &SD::pnp_info), kPnPRules);
    t.fill(d + "/RollbackInformation", member(device, &SD::rollback_information), kRollbackRules);
    // fill, not append: each Image under one device writes into the same payload_image.
    t.fill(d + "/PayloadConfiguration/Image", member(device, &SD::payload_image), kImageRules);
    add_dependency_rows(t, d + "/Dependency", member(device, &SD::dependencies));
    add_dependency_rows(t, d + "/SoftDependency", member(device, &SD::soft_dependencies));
}

// SupportedSystems is one root field filled by its own element. Brand entries accumulate inside
// it, and Model entries go to the last brand.
void add_system_rows(PathTable& t, const std::string& s) {
    Resolve<SupportedSystems> systems = member(kRoot, &SC::supported_systems);
    Resolve<std::vector<Brand>> brands = member(systems, &SupportedSystems::brands);
    Resolve<Brand> brand = last_of(brands);
    Resolve<std::vector<BrandModel>> models = member(brand, &Brand::models);
    t.fill(s, systems, kSupportedSystemsRules);
    t.append(s + "/Brand", brands, kBrandRules);
    t.display(s + "/Brand/Display", member(brand, &Brand::display));
    t.append(s + "/Brand/Model", models, kModelRules);
    t.display(s + "/Brand/Model/Display", member(last_of(models), &BrandModel::display));
}

// All FMPWrapperInformation elements write through fill into the single fmp_wrapper, so later
// attributes overwrite earlier ones.
void add_fmp_rows(PathTable& t, const std::string& f) {
    Resolve<FMP> fmp = member(kRoot, &SC::fmp_wrapper);
    t.fill(f, fmp, kFmpRules);
    t.fill(f + "/Inventory", member(fmp, &FMP::inventory), kFmpInventoryRules);
    t.fill(f + "/Update", member(fmp, &FMP::update), kFmpUpdateRules);
}

// Both lists use the same OperatingSystem conversion. A non-converting preinstallationEnvironment
// or suiteMask in either list refuses the document.
void add_operating_system_rows(PathTable& t, const std::string& r) {
    Resolve<std::vector<OS>> supported = member(kRoot, &SC::supported_operating_systems);
    t.operating_system(r + "/SupportedOperatingSystems/OperatingSystem", supported);
    t.display(r + "/SupportedOperatingSystems/OperatingSystem/Display",
              member(last_of(supported), &OS::display));
    // Their Display children are not read.
    t.operating_system(r + "/UnsupportedOperatingSystems/OperatingSystem",
                       member(kRoot, &SC::unsupported_operating_systems));
}

// Name and Description Display rows also copy their CDATA into name_text and description_text,
// which therefore hold the latest text read. The value-bearing children write through kRoot and so
// are never skipped.
void add_text_rows(PathTable& t, const std::string& r) {
    t.display(r + "/Name/Display", member(kRoot, &SC::name), &SC::name_text);
    t.display(r + "/Description/Display", member(kRoot, &SC::description), &SC::description_text);
    t.fill(r + "/ComponentType", kRoot, kComponentTypeRules);
    t.display(r + "/ComponentType/Display", member(kRoot, &SC::component_type_display));
    t.fill(r + "/LUCategory", kRoot, kLuCategoryRules);
    t.display(r + "/LUCategory/Display", member(kRoot, &SC::lu_category_display));
    t.fill(r + "/Category", kRoot, kCategoryRules);
    t.display(r + "/Category/Display", member(kRoot, &SC::category_display));
    t.fill(r + "/InstallInstruction", kRoot, kInstallRules);
    t.display(r + "/InstallInstruction/Display", member(kRoot, &SC::install_instruction_display));
    t.display(r + "/RevisionHistory/Display", member(kRoot, &SC::revision_history));
    // ImportantInfo and ExternalAdditionalInfo share the InfoLink shape, so one loop registers a
    // URL row and a Display row for each, such as /SoftwareComponent/ImportantInfo/Display.
    for (auto [name, link] :
         {std::pair{"/ImportantInfo", &SC::important_info},
          std::pair{"/ExternalAdditionalInfo", &SC::external_additional_info}}) {
        Resolve<InfoLink> info = member(kRoot, link);
        t.fill(r + name, info, kInfoLinkRules);
        t.display(r + name + "/Display", member(info, &InfoLink::display));
    }
}

// Every path is absolute from /SoftwareComponent, so a document with another root name matches no
// row. ActivationRules only records that the element occurred; its children have no rows here.
PathTable build_table() {
    const std::string r = "/SoftwareComponent";
    PathTable t;
    t.fill(r, kRoot, kRootRules);
    add_text_rows(t, r);
    add_operating_system_rows(t, r);
    add_system_rows(t, r + "/SupportedSystems");
    add_device_rows(t, r + "/SupportedDevices/Device");
    add_fmp_rows(t, r + "/FMPWrappers/FMPWrapperInformation");
    t.action(r + "/ActivationRules", [](SC& c, const Attributes&) {
        c.has_activation_rules = true;
        return true;
    });
    return t;
}

}  // namespace

// Built on the first call as a function-local static, which C++ initialises once even with
// concurrent callers, and only read afterwards.
const PathRow* find_path_row(std::string_view path) {
    static const PathTable table = build_table();
    return table.find(path);
}

}  // namespace package

// The read_attributes result is not consulted, so a Display is always appended. on_cdata later
// fills its cdata through the row's display_list.
void read_display(std::vector<Display>& list, const std::vector<xml::Attribute>& attributes) {
    Display display;
    read_attributes(display, attributes, package::kDisplayRules);
    list.push_back(std::move(display));
}

void read_pci_info(std::vector<PCIInfo>& list, const std::vector<xml::Attribute>& attributes) {
    PCIInfo info;
    read_attributes(info, attributes, package::kPciRules);
    list.push_back(std::move(info));
}

bool read_operating_system(std::vector<OperatingSystem>& list,
                           const std::vector<xml::Attribute>& attributes) {
    OperatingSystem system;
    // Converts into a local first, so a refused element leaves the list unchanged.
    if (!read_attributes(system, attributes, package::kOperatingSystemRules)) return false;
    list.push_back(std::move(system));
    return true;
}

}  // namespace kp

// Shows what the SMBIOS inventory writes for each way of reaching the table, on a fixture built
// in a fresh temporary root: the machine's own SMBIOS, /dev/mem and sysfs are never read.
// Usage: smbios_demo --route sysfs|devmem|esxi|none
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "GetSMBIOSInformation.h"
#include "fake_platform.h"
#include "files.h"
#include "smbios_builder.h"
#include "temp_dir.h"

namespace {

namespace sm = kp::test::smbios;

bool build_fixture(std::string_view route, const std::string& root) {
    const sm::Table table = sm::sample_table();
    if (route == "sysfs") {
        sm::write_sysfs(root, table);
    } else if (route == "devmem") {
        sm::write_dev_mem(root, sm::dev_mem_of(table));
    } else if (route == "esxi") {
        sm::write_esxi(root, table);
    } else if (route != "none") {
        return false;
    }
    return true;
}

void show(const std::string& title, const std::string& path) {
    std::cout << "== " << title << '\n';
    std::cout << (kp::test::file_exists(path) ? kp::test::read_file(path) : "(no file)\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--route") {
        std::cerr << "usage: smbios_demo --route sysfs|devmem|esxi|none\n";
        return 2;
    }
    kp::test::TempDir root;
    kp::test::TempDir work;
    kp::test::FakePlatform platform(root.str());  // every system path lands under the fixture root
    if (!build_fixture(argv[2], root.str())) {
        std::cerr << "smbios_demo: unknown route " << argv[2] << '\n';
        return 2;
    }
    kp::test::write_file(work / "kobdebuglog", "");
    {
        kp::test::ScopedChdir in_work(work.path());
        getsmbiosinventory();
    }
    std::cout << "== route " << argv[2] << ", fixture root " << root.str() << '\n';
    show("smbios_inv.xml", work / "smbios_inv.xml");
    show("baseutils.log", work / "baseutils.log");
    return 0;
}

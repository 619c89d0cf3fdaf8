// Any bytes as package.xml: a record or a refusal, never a crash, a leak or a hang. Also
// checks that is_populated tells the truth and that one text read as UTF-16LE and as UTF-16BE
// gives the same answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_controller.h"
#include "files.h"
#include "package_update_elements.h"
#include "text.h"

namespace {

void check_populated_flag(const kp::PackageXmlResult& result) {
    if (!result.record) return;
    kp::SoftwareComponent unflagged = *result.record;
    unflagged.is_populated = false;
    if (result.record->is_populated == (unflagged == kp::SoftwareComponent{})) std::abort();
}

bool same_answer(const kp::PackageXmlResult& a, const kp::PackageXmlResult& b) {
    return a.failure == b.failure && a.record == b.record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kp::test::start_quiet_fuzzing_without_controller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_populated_flag(kp::read_package_xml_bytes(bytes));

    // The same input as text, so that the dictionary's names reach the reader undamaged.
    const std::string text = kp::utf8_lossy(bytes);
    using kp::test::ByteOrder;
    kp::PackageXmlResult little =
        kp::read_package_xml_bytes(kp::test::utf16_bytes(text, ByteOrder::Little));
    kp::PackageXmlResult big =
        kp::read_package_xml_bytes(kp::test::utf16_bytes(text, ByteOrder::Big));
    check_populated_flag(little);
    if (!same_answer(little, big)) std::abort();
    return 0;
}

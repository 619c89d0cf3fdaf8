// Any bytes as an update-result document: a record or a failure, never a crash, a leak or a
// hang. Also checks that one text read as UTF-16LE and as UTF-16BE gives the same answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_controller.h"
#include "files.h"
#include "text.h"
#include "update.h"

namespace {

bool same_answer(const kp::ReadResult<kp::SVMExecution>& a,
                 const kp::ReadResult<kp::SVMExecution>& b) {
    return a.failure == b.failure && a.record == b.record;
}

void check_consistent(const kp::ReadResult<kp::SVMExecution>& result) {
    if (result.record.has_value() != (result.failure == kp::ReadFailure::None)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kp::test::start_quiet_fuzzing_without_controller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_consistent(kp::read_update_result_bytes(bytes));

    // The same input as text, so that the dictionary's names reach the second reading intact.
    const std::string text = kp::utf8_lossy(bytes);
    using kp::test::ByteOrder;
    auto little = kp::read_update_result_bytes(kp::test::utf16_bytes(text, ByteOrder::Little));
    auto big = kp::read_update_result_bytes(kp::test::utf16_bytes(text, ByteOrder::Big));
    check_consistent(little);
    if (!same_answer(little, big)) std::abort();
    return 0;
}

#include <optional>

#include "IPMIProcessor.h"
#include "ipmi_fixture.h"

namespace ipmi_test {
namespace {

using Reply = SimBmc::Reply;
using Wait = SimBmc::Wait;

struct ProcessingCase {
    const char* name;
    Bytes request;
    std::vector<Reply> replies;
    std::vector<Wait> waits;
    // Settings file; none when null.
    const char* config;
    // The record's own settings; none (null pointer) when empty.
    std::optional<IPMISessionSettings> own_settings;
    unsigned status;
    Bytes response_head;
    uint32_t response_length;
    size_t sends;
    size_t wait_count;
    std::vector<milliseconds> sleeps;
    // The time the receive waits took in all, on the fake clock.
    milliseconds waited{0};
};

void PrintTo(const ProcessingCase& c, std::ostream* os) { *os << c.name; }

std::vector<milliseconds> times(size_t n, milliseconds each) { return std::vector<milliseconds>(n, each); }

const milliseconds k50ms{50};
// A silent device is watched in looks of at most 100 ms, 20 s for each receive attempt.
const milliseconds kLook{100};
constexpr size_t kLooksPerAttempt = 200;

// `head` followed by zero bytes up to `size`: what the record holds when nothing else shows.
Bytes padded(Bytes head, size_t size) {
    head.resize(size, 0);
    return head;
}

// A 20-byte answer (completion code 0xC3, then a tail that must not show behind a shorter one).
Reply long_retryable() {
    Bytes b(18, 0xEE);
    b[0] = 0xC3;
    return Reply::bytes(b);
}

const ProcessingCase kProcessingCases[] = {
    {"RequestWithoutData", {0x06, 0x01}, {Reply::bytes({0x00, 0x20, 0x81})}, {}, nullptr, {},
     0, {0x07, 0x01, 0x00, 0x20, 0x81}, 5, 1, 1, {}},
    {"RetryableCodeResentUntilDone", {0x30, 0xBD},
     {Reply::code(0xC3), Reply::code(0xC3), Reply::code(0xC3), Reply::model()}, {}, nullptr, {},
     0, {0x31, 0xBD, 0x00}, 9, 4, 4, times(3, k50ms)},
    {"NotSupportedNotResent", {0x30, 0xBD}, {Reply::code(0xC1)}, {}, nullptr, {},
     0, {0x31, 0xBD, 0xC1}, 3, 1, 1, {}},
    {"RetryableCodeUntilTheBudgetIsSpent", {0x30, 0xBD}, {Reply::code(0xC0)}, {}, nullptr, {},
     0, {0x31, 0xBD, 0xC0}, 3, 5, 5, times(5, k50ms)},
    {"ForeignMessageIdSkipped", {0x30, 0xBD}, {Reply::model().then_after_foreign()}, {}, nullptr,
     {}, 0, {0x31, 0xBD, 0x00}, 9, 1, 2, {}},
    // Nothing of an earlier answer shows behind the accepted one, which is 6 bytes long: not of
    // a 20-byte answer before a resend, nor of the 40-byte stray answer skipped for its id.
    {"ResentAnswerLeavesNoTail", {0x30, 0xBD},
     {long_retryable(), Reply::bytes({0x00, 0x61, 0x62, 0x63})}, {}, nullptr, {}, 0,
     padded({0x31, 0xBD, 0x00, 0x61, 0x62, 0x63}, 20), 6, 2, 2, {k50ms}},
    {"SkippedStrayAnswerLeavesNoTail", {0x30, 0xBD},
     {Reply::bytes({0x00, 0x61, 0x62, 0x63}).then_after_foreign()}, {}, nullptr, {}, 0,
     padded({0x31, 0xBD, 0x00, 0x61, 0x62, 0x63}, 42), 6, 1, 2, {}},
    // Not even a completion code: a failed request, whose code reads as unspecified.
    {"EmptyAnswerIsAFailedRequest", {0x30, 0xBD}, {Reply::bytes({})}, {}, nullptr, {},
     320, padded({0x31, 0xBD, 0xFF}, 20), 32, 1, 1, {}},
    {"EmptyAnswerAfterAResendIsAFailedRequest", {0x30, 0xBD}, {long_retryable(), Reply::bytes({})},
     {}, nullptr, {}, 320, padded({0x31, 0xBD, 0xFF}, 20), 20, 2, 2, {k50ms}},
    // Accepted and never answered: each of the five attempts waits out its 20 s.
    {"NoReply", {0x30, 0xBD}, {Reply::none()}, {}, nullptr, {},
     320, {0x00, 0x00, 0x00}, 32, 1, 5 * kLooksPerAttempt, times(5, k50ms), milliseconds(100000)},
    {"SendRefused", {0x30, 0xBD}, {Reply::send_fails()}, {}, nullptr, {},
     320, {0x00, 0x00, 0x01}, 32, 1, 0, {}},
    {"AnswerTooLong", {0x30, 0xBD}, {Reply::oversized()}, {}, nullptr, {},
     320, {0x31, 0xBD, 0x10}, 32, 1, 1, {}},
    {"InterruptedWaitCountsAsAnAttempt", {0x30, 0xBD}, {}, {Wait::Interrupted}, nullptr, {},
     0, {0x31, 0xBD, 0x00}, 9, 1, 2, {k50ms}},
    {"WakeWithoutInputCountsAsAnAttempt", {0x30, 0xBD}, {}, {Wait::HangUp}, nullptr, {},
     0, {0x31, 0xBD, 0x00}, 9, 1, 2, {k50ms}},
    {"RetryCountZeroFromFile", {0x30, 0xBD}, {}, {}, "<RetryCount>0</RetryCount>", {},
     320, {0x00, 0x00, 0x00}, 32, 1, 0, {}},
    {"RecordsOwnSettingsWithoutFile", {0x30, 0xBD}, {Reply::code(0xC3)}, {}, nullptr,
     IPMISessionSettings{60, 5, 2, 7, 0, 0}, 0, {0x31, 0xBD, 0xC3}, 3, 2, 2,
     times(2, milliseconds(7))},
    // Once the file was read the session's settings apply, even without its settings element.
    {"FileOverridesRecordsSettings", {0x30, 0xBD}, {Reply::code(0xC3)}, {}, "",
     IPMISessionSettings{60, 5, 2, 7, 0, 0}, 0, {0x31, 0xBD, 0xC3}, 3, 5, 5, times(5, k50ms)},
    {"RetryIntervalFromFile", {0x30, 0xBD}, {Reply::code(0xC3), Reply::model()}, {},
     "<RetryInterval>120</RetryInterval>", {}, 0, {0x31, 0xBD, 0x00}, 9, 2, 2,
     {milliseconds(120)}},
};

class IpmiProcessor : public IpmiTest, public ::testing::WithParamInterface<ProcessingCase> {};

TEST_P(IpmiProcessor, StatusAnswerSendsWaitsAndSleeps) {
    const ProcessingCase& c = GetParam();
    if (c.config != nullptr) write_config(*c.config != '\0' ? config_with(c.config) : "<Config/>");
    if (!c.replies.empty()) bmc_.script(c.request, c.replies);
    bmc_.script_waits(c.waits);
    IPMISessionSettings own = c.own_settings.value_or(IPMISessionSettings{});
    IPMIRequestRecord record = make_record(c.request);
    if (c.own_settings) record.settings = &own;

    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    const milliseconds start = kp::monotonic_now();
    EXPECT_EQ(facade.IPMIRequest(&record), c.status);
    milliseconds slept{0};
    for (milliseconds s : fake_.sleeps()) slept += s;
    EXPECT_EQ(kp::monotonic_now() - start - slept, c.waited);

    EXPECT_EQ(head(record, c.response_head.size()), c.response_head);
    EXPECT_EQ(record.responseLength, c.response_length);
    const auto sent = bmc_.sent();
    ASSERT_EQ(sent.size(), c.sends);
    for (const auto& s : sent) {
        EXPECT_EQ(s.bytes, c.request);
        EXPECT_EQ(s.addr_type, 0x0C);
        EXPECT_EQ(s.channel, 0x0F);
        EXPECT_EQ(s.lun, 0);
    }
    const auto waits = bmc_.waits();
    EXPECT_EQ(waits.size(), c.wait_count);
    for (const auto& w : waits) {
        EXPECT_EQ(w.tv_sec, 0);
        EXPECT_LE(w.tv_nsec, std::chrono::nanoseconds(kLook).count());
    }
    EXPECT_EQ(fake_.sleeps(), c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpmiProcessor, ::testing::ValuesIn(kProcessingCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every send takes a new message id from one counter, across sessions and resends.
TEST_F(IpmiProcessor, MessageIdsRiseByOneAcrossResends) {
    bmc_.script({0x30, 0xBD}, {Reply::code(0xC3), Reply::code(0xC3), Reply::model()});
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    IPMIRequestRecord record = make_record({0x30, 0xBD});
    ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    const auto sent = bmc_.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].msgid, sent[0].msgid + 1);
    EXPECT_EQ(sent[2].msgid, sent[1].msgid + 1);
}

// The answer to a request that gave up stays queued; the next request skips it by its id.
TEST_F(IpmiProcessor, StaleAnswerOfAnEarlierRequestIsSkipped) {
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    IPMISessionSettings no_receive{60, 5, 0, 50, 0, 0};
    IPMIRequestRecord first = make_record({0x30, 0xBD});
    first.settings = &no_receive;
    ASSERT_EQ(facade.IPMIRequest(&first), 320u);
    bmc_.update([](SimBmc::State& s) { s.generation = 0x61; });
    IPMIRequestRecord second = make_record({0x30, 0xBD});
    EXPECT_EQ(facade.IPMIRequest(&second), 0u);
    EXPECT_EQ(second.response[8], 0x61);
    EXPECT_EQ(bmc_.receives(), 2);
    EXPECT_TRUE(fake_.sleeps().empty());
}

TEST(IpmiCommandData, ConstructionClearsTheAnswerAndThePollingFieldsOnly) {
    IPMISessionSettings settings{1, 2, 3, 4, -1, 9};
    IPMIRequestRecord record = make_record({0x06, 0x01}, 7);
    record.settings = &settings;
    std::memset(record.response, 0xAA, sizeof record.response);
    CKVTIPMICommandData command(&record);
    EXPECT_EQ(head(record, 255), Bytes(255, 0));
    EXPECT_EQ(settings.PollingCommand, 0);
    EXPECT_EQ(settings.PollingByte, 0);
    EXPECT_EQ(settings.RetryCount, 3);
    EXPECT_EQ(record.requestLength, 2u);
    EXPECT_EQ(record.responseLength, 7u);
    EXPECT_TRUE(command.IsPollingRequired());
    command.SetPolling(-1, 0);
    EXPECT_FALSE(command.IsPollingRequired());
    EXPECT_EQ(command.GetResponseByte(255), nullptr);
}

TEST(IpmiCommandData, BufferSettersRefuse256BytesOrMore) {
    IPMIRequestRecord record = make_record({0x06, 0x01}, 7);
    CKVTIPMICommandData command(&record);
    const Bytes bytes(256, 0x5A);
    command.SetRequestBufferData(bytes.data(), 256);
    command.SetResponseBufferData(bytes.data(), 256);
    EXPECT_EQ(record.requestLength, 2u);
    EXPECT_EQ(record.responseLength, 7u);
    command.SetRequestBufferData(bytes.data(), 255);
    command.SetResponseBufferData(nullptr, 9);
    EXPECT_EQ(record.requestLength, 255u);
    EXPECT_EQ(record.request[254], 0x5A);
    EXPECT_EQ(record.responseLength, 9u);
    EXPECT_EQ(record.response[0], 0);
}

}  // namespace
}  // namespace ipmi_test

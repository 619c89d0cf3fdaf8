// The Redfish library's IPMI channel against the simulated BMC: the bytes of every request, how
// answers are read, the token in pieces, and what reaches the logs.
#include <gtest/gtest.h>

#include <cstdio>

#include "RedfishLinkSettings.h"
#include "usb_link_fixture.h"

namespace {

using namespace redfish_test;
using Reply = SimBmc::Reply;

class UsbnicIpmi : public UsbLinkTest {};

// Builds a string of `n` copies of `c`, used for token and address bodies of a known length.
std::string repeated(char c, size_t n) { return std::string(n, c); }

TEST_F(UsbnicIpmi, EveryRequestGoesOutByteForByte) {
    // The non-default enterprise number and requester name are chosen so that they show up as
    // their own bytes in the port and token requests below.
    RedfishLinkSettings settings;
    settings.ianaEnterpriseNumber = 0x0102A3;
    settings.tokenRequester = {'A', 'B', 'C', 'D'};
    ASSERT_TRUE(storeLinkSettings(settings));
    KPXUsbnicIPMIHelper& ipmi = Channel();
    NewRequests();
    // Appends a 16-byte field to `head`, holding `text` and padded with zeros. Text longer than 16
    // bytes overflows the field, so the 17G case expects only its first 16 characters to be sent.
    auto with16 = [](Bytes head, const std::string& text) {
        Bytes field(16, 0);
        std::copy(text.begin(), text.end(), field.begin());
        head.insert(head.end(), field.begin(), field.end());
        return head;
    };
    struct Case {
        const char* name;
        std::function<void()> call;
        Bytes expected;
    };
    bool on = false;
    uint32_t value = 0;
    // Each case makes one call and must produce exactly one request that matches the expected
    // bytes. The enterprise number 0x0102A3 appears in the port request low byte first, as A3 02
    // 01.
    const std::vector<Case> cases = {
        {"status", [&] { ipmi.GetNICStatus(on); },
         {0x30, 0xCF, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"status 17G", [&] { ipmi.GetNICStatus17G(on); },
         {0x30, 0xCF, 0x01, 0x02, 0x1E, 0x00, 0x00, 0x00, 0x01}},
        {"port", [&] { ipmi.GetNICPort(value); },
         {0x2E, 0x02, 0xA3, 0x02, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xFF}},
        {"address length", [&] { ipmi.GetNICIpAddrLength(value); },
         {0x30, 0xD6, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"mode on", [&] { ipmi.SetIPandPTMode(true); },
         {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x15}},
        {"mode off", [&] { ipmi.SetIPandPTMode(false); },
         {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00}},
        {"trovik empty", [&] { ipmi.SetTrovikIPAddr(""); },
         with16({0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00}, "")},
        {"trovik text", [&] { ipmi.SetTrovikIPAddr("169.254.0.1"); },
         with16({0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, 0x04, 0x00}, "169.254.0.1")},
        {"trovik 17G, longer than the field",
         [&] { ipmi.SetTrovikIPAddr17G("0123456789abcdefXYZ"); },
         with16({0x30, 0xCF, 0x00, 0x02, 0x10, 0x00, 0x04, 0x00}, "0123456789abcdef")},
        {"host", [&] { ipmi.SetHostIPAddr(""); },
         with16({0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, 0x14, 0x00}, "")},
        {"host 17G", [&] { ipmi.SetHostIPAddr17G("fe80::2"); },
         with16({0x30, 0xCF, 0x00, 0x02, 0x10, 0x00, 0x14, 0x00}, "fe80::2")},
        {"subnet", [&] { ipmi.SetIPSubnetAddr(); },
         {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"subnet 17G", [&] { ipmi.SetIPSubnetAddr17G(); },
         {0x30, 0xCF, 0x00, 0x02, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"vlan", [&] { ipmi.SetVLANId(); }, {0x30, 0xCF, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00}},
        {"token request", [&] { ipmi.SetDataForOAuth(); },
         {0x30, 0xD6, 0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 'A', 'B', 'C', 'D', 0xF3, 0x01}},
        {"lockdown", [&] { ipmi.GetLockDownStatus(on); },
         {0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}},
        {"kind", [&] {
             int kind = 0;
             ipmi.GetConnectedBMCType(kind);
         },
         {0x30, 0xA2, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"generation", [&] { ipmi.GetSystemGeneration(); }, {0x30, 0xBD}},
    };
    for (const auto& c : cases) {
        c.call();
        // Returns the requests recorded since the last drain, so every case sees only its own
        // request.
        auto sent = NewRequests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], c.expected) << c.name;
    }
}

TEST_F(UsbnicIpmi, The17GStateRequestSendsBackTheStoredAddressAndSubnet) {
    // The address the BMC stores is later sent back unchanged in the 17G mode request.
    const auto address = ipv6_bytes("fde1:53ba:e9a0:de11::1");
    bmc_.update([&](SimBmc::State& s) {
        s.usb.address = address;
        s.usb.subnet = {255, 255, 255, 0};
    });
    KPXUsbnicIPMIHelper& ipmi = Channel();
    bool on = true;
    // The NIC is off in the simulated state, so the status call returns 0 and clears `on`.
    ASSERT_EQ(ipmi.GetNICStatus17G(on), 0u);
    EXPECT_FALSE(on);
    std::string text;
    EXPECT_EQ(ipmi.FormatNICIpv6Addr(text), 0u);
    // The text is the full form: eight groups of four hex digits, with no zero-run compression.
    EXPECT_EQ(text, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
    NewRequests();
    EXPECT_EQ(ipmi.SetIPandPTMode17G(1), 0u);
    // The stored 16-byte address and 4-byte subnet from the status answer are appended in that
    // order after the fixed header.
    Bytes expected = {0x30, 0xCF, 0x00, 0x02, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00, 0x01, 0x01};
    expected.insert(expected.end(), address.begin(), address.end());
    expected.insert(expected.end(), {255, 255, 255, 0});
    auto sent = NewRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], expected);
    EXPECT_TRUE(bmc_.state().usb.nic_on);
    EXPECT_EQ(CountLog("USB PT IP [fde1:53ba:e9a0:de11:0000:0000:0000:0001]"), 1u);
    EXPECT_EQ(CountLog("USB PT subnet IP [255.255.255.0]"), 1u);
}

TEST_F(UsbnicIpmi, A17GBmcWithoutAddressGivesTheLinkLocalFallback) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    bool on = false;
    ASSERT_EQ(ipmi.GetNICStatus17G(on), 0u);
    std::string text;
    ipmi.FormatNICIpv6Addr(text);
    // When the BMC has stored no address, the formatted text is this fixed fallback.
    EXPECT_EQ(text, "a9fe:0101:0000:0000:0000:0000:0000:0000");
    // A failed request keeps what was stored.
    bmc_.script(kNicStatus17G, {Reply::code(0xCC)});
    on = true;
    // The completion code becomes the result. Neither `on` nor the formatted address changes.
    EXPECT_EQ(ipmi.GetNICStatus17G(on), 0xCCu);
    EXPECT_TRUE(on);
    ipmi.FormatNICIpv6Addr(text);
    EXPECT_EQ(text, "a9fe:0101:0000:0000:0000:0000:0000:0000");
}

TEST_F(UsbnicIpmi, StatusByteTellsOnAndOff) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    // The cases show that the state byte is not a plain zero/non-zero test: 0x40 and 0xFF read as
    // off, while 0x01 and 0x80 read as on.
    const std::vector<std::pair<uint8_t, bool>> cases = {
        {0x00, false}, {0x40, false}, {0xFF, false}, {0x01, true}, {0x80, true}};
    for (auto [state, expected] : cases) {
        Bytes answer(9, 0);  // completion code, then response bytes 3 to 10
        // Index 8 is response byte 10 under the layout in the comment above, so index i holds
        // response byte i + 2.
        answer[8] = state;
        bmc_.script(kNicStatus, {Reply::bytes(answer)});
        bool on = !expected;
        EXPECT_EQ(ipmi.GetNICStatus(on), 0u);
        EXPECT_EQ(on, expected) << static_cast<int>(state);
    }
    // A completion code is the result and leaves the flag; no answer is 1.
    bmc_.script(kNicStatus, {Reply::code(0xD5)});
    bool on = true;
    EXPECT_EQ(ipmi.GetNICStatus(on), 0xD5u);
    EXPECT_TRUE(on);
    bmc_.script(kNicStatus, {Reply::send_fails()});
    // When the send itself fails, the result is 1 and there is no completion code. Both results
    // are logged in decimal (0xD5 is 213).
    EXPECT_EQ(ipmi.GetNICStatus(on), 1u);
    EXPECT_EQ(CountLog("GetNICStatus Ret value = 213"), 1u);
    EXPECT_EQ(CountLog("GetNICStatus Ret value = 1"), 1u);
}

TEST_F(UsbnicIpmi, GenerationByteDecidesInOrder) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    // Before the first query, the generation code is -1.
    EXPECT_EQ(ipmi.GenerationCode(), -1);
    const std::vector<std::pair<uint8_t, int>> cases = {
        {0x61, 6}, {0x62, 6}, {0x50, 5}, {0x43, 2}, {0x42, 4}, {0x31, 3}, {0x12, 1},
        {0x15, 1}, {0x16, 2}, {0x0E, 0}, {0x00, 0}, {0x63, 2}};
    for (auto [byte, expected] : cases) {
        bmc_.update([byte = byte](SimBmc::State& s) { s.generation = byte; });
        EXPECT_EQ(ipmi.GetSystemGeneration(), expected) << std::hex << static_cast<int>(byte);
        EXPECT_EQ(ipmi.GenerationCode(), expected);
    }
    // A completion code gives 0; a request that does not complete keeps the code.
    bmc_.script(kGeneration, {Reply::code(0xC3)});
    // A completion code makes the call return 0, which is what the log shows.
    EXPECT_EQ(ipmi.GetSystemGeneration(), 0);
    EXPECT_EQ(CountLog("Get System Generation Failed"), 1u);
    bmc_.update([](SimBmc::State& s) { s.generation = 0x61; });
    // The model reply first stores code 6 for byte 0x61. The send failure that follows makes the
    // call return 320 and leaves the stored code at 6.
    bmc_.script(kGeneration, {Reply::model()});
    ipmi.GetSystemGeneration();
    bmc_.script(kGeneration, {Reply::send_fails()});
    EXPECT_EQ(ipmi.GetSystemGeneration(), 320);
    EXPECT_EQ(ipmi.GenerationCode(), 6);
}

TEST_F(UsbnicIpmi, KindIsYmbOnlyForNotSupported) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    struct Case {
        Reply reply;
        unsigned result;
        int kind;
    };
    // Only the 0xC1 completion sets kind 2. The send failure returns 1 and leaves kind at 1. The
    // log counts show that three of the four cases log a connection.
    const std::vector<Case> cases = {{Reply::code(0xD5), 0, 1},
                                     {Reply::code(0xC1), 0, 2},
                                     {Reply::model(), 0, 1},
                                     {Reply::send_fails(), 1, 1}};
    for (const auto& c : cases) {
        bmc_.script(kBmcKind, {c.reply});
        int kind = 0;
        EXPECT_EQ(ipmi.GetConnectedBMCType(kind), c.result);
        EXPECT_EQ(ipmi.BMCType(), c.kind);
    }
    EXPECT_EQ(CountLog("Connected to OpenBMC."), 1u);
    EXPECT_EQ(CountLog("Connected to Trovik."), 2u);
}

TEST_F(UsbnicIpmi, PortAndAddressAreReadWhereTheBmcPutsThem) {
    bmc_.update([](SimBmc::State& s) {
        s.usb.https_port = 0x1234;
        // The BMC's text is returned as is, including the trailing "#x". It is not checked to be
        // an address.
        s.usb.address_text = "169.254.0.1#x";
    });
    KPXUsbnicIPMIHelper& ipmi = Channel();
    uint32_t port = 0;
    EXPECT_EQ(ipmi.GetNICPort(port), 0u);
    EXPECT_EQ(port, 0x1234u);
    std::string text;
    EXPECT_EQ(ipmi.GetNICIpAddr(text), 0u);
    EXPECT_EQ(text, "169.254.0.1#x");
    // Failures: the port is 0, the text stays.
    bmc_.script(kNicPort, {Reply::code(0xC1)});
    EXPECT_EQ(ipmi.GetNICPort(port), 0xC1u);
    EXPECT_EQ(port, 0u);
    bmc_.script(kNicAddressLength, {Reply::code(0xCC)});
    NewRequests();
    // The length request fails first, so the address request is never sent and the earlier text is
    // kept.
    EXPECT_EQ(ipmi.GetNICIpAddr(text), 0xCCu);
    EXPECT_EQ(NewRequests().size(), 1u);  // no second request
    EXPECT_EQ(text, "169.254.0.1#x");
}

TEST_F(UsbnicIpmi, AddressRequestCarriesTheLengthAndNeverReadsPastTheAnswer) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    // Length 11: the request names it, low byte first.
    bmc_.update([](SimBmc::State& s) { s.usb.address_text = "169.254.0.1"; });
    NewRequests();
    std::string text;
    ASSERT_EQ(ipmi.GetNICIpAddr(text), 0u);
    auto sent = NewRequests();
    // Reading the address takes two requests: the length first, then the address. The second
    // request carries the length 11 as 0x0B 0x00.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Bytes{0x30, 0xD6, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00}));
    EXPECT_EQ(CountLog("GetNICIpAddrLength u32DataLength = 11"), 1u);

    // The BMC claims 300 bytes and sends all it can, none of them zero: the text ends with the
    // answer, not 300 bytes further on.
    Bytes length = {0x00, 0, 0, 0, 0, 0x01, 0x2C};  // response bytes 7-8: 0x012C
    bmc_.script(kNicAddressLength, {Reply::bytes(length)});
    Bytes full(253, 'A');
    full[0] = 0x00;
    // The request key carries 300 low byte first, as 0x2C 0x01. The answer is 253 bytes: a zero
    // completion code followed by response bytes 3 to 254, all of them 'A'.
    bmc_.script({0x30, 0xD6, 0x01, 0x00, 0x2C, 0x01}, {Reply::bytes(full)});
    ASSERT_EQ(ipmi.GetNICIpAddr(text), 0u);
    // The address starts at response byte 10 and runs to the end of the answer, response byte 254:
    // 254 - 10 + 1 = 245 bytes, not the 300 claimed.
    EXPECT_EQ(text, repeated('A', 245));
}

TEST_F(UsbnicIpmi, TokenComesInPiecesOf64FromOffset2) {
    struct Case {
        size_t size;
        std::vector<std::pair<uint16_t, uint16_t>> pieces;  // offset, length
    };
    // Pieces start at offset 2 and hold at most 64 bytes. For 128 bytes that gives pieces at
    // offsets 2 and 66. For 70 bytes it gives a 64-byte piece and then 70 - 64 = 6 bytes at offset
    // 66. For 5 bytes it gives a single 5-byte piece.
    const std::vector<Case> cases = {{128, {{2, 64}, {66, 64}}}, {70, {{2, 64}, {66, 6}}},
                                     {5, {{2, 5}}}};
    for (const auto& c : cases) {
        std::string token;
        for (size_t i = 0; i < c.size; ++i) token.push_back(static_cast<char>('a' + i % 26));
        bmc_.update([&](SimBmc::State& s) { s.usb.token = token; });
        KPXUsbnicIPMIHelper& ipmi = Channel();
        NewRequests();
        EXPECT_EQ(ipmi.GetOAuthToken(), token);
        auto sent = NewRequests();
        // Two requests come before the pieces: the token request, then the length request.
        ASSERT_EQ(sent.size(), 2 + c.pieces.size()) << c.size;
        EXPECT_EQ(sent[1], kTokenLength);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            auto [offset, length] = c.pieces[i];
            EXPECT_EQ(sent[2 + i], (Bytes{0x30, 0xD6, 0x01, 0x06, static_cast<uint8_t>(length), 0,
                                          static_cast<uint8_t>(offset), 0}))
                << c.size << " piece " << i;
        }
        // The simulated BMC records the requester name sent in the token request.
        EXPECT_EQ(bmc_.state().usb.token_requester, "KPKG");
    }
    EXPECT_EQ(CountLog("Payload Len = 128"), 1u);
    EXPECT_EQ(CountLog("GetOAuthToken Ret Value = 0"), 3u);
}

TEST_F(UsbnicIpmi, AnEmptyPieceRestartsAndFiveFailuresGiveNoToken) {
    bmc_.update([](SimBmc::State& s) { s.usb.token = repeated('t', 128); });
    KPXUsbnicIPMIHelper& ipmi = Channel();
    // The second piece comes back empty every time.
    bmc_.script({0x30, 0xD6, 0x01, 0x06, 0x40, 0x00, 0x42, 0x00}, {Reply::code(0x00)});
    EXPECT_EQ(ipmi.GetOAuthToken(), "");
    // Five attempts each send one token request and one length request before GetOAuthToken gives
    // up and returns "".
    EXPECT_EQ(CountRequests(kTokenRequest), 5u);
    EXPECT_EQ(CountRequests(kTokenLength), 5u);
    EXPECT_EQ(CountLog("GetOAuthToken Ret Value = 1"), 1u);
    // Once the BMC answers again, the next attempt starts over and succeeds.
    bmc_.clear_scripts();
    // The first retry hits the empty reply again and the second gets the model answer, so two more
    // attempts take the count from 5 to 7.
    bmc_.script({0x30, 0xD6, 0x01, 0x06, 0x40, 0x00, 0x42, 0x00}, {Reply::code(0x00), Reply::model()});
    EXPECT_EQ(ipmi.GetOAuthToken(), repeated('t', 128));
    EXPECT_EQ(CountRequests(kTokenRequest), 7u);
}

TEST_F(UsbnicIpmi, TokenLengthOfTwoOrLessFails) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    bmc_.update([](SimBmc::State& s) { s.usb.token_issued = true; });
    for (uint8_t payload : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        Bytes answer(8, 0);
        // Under the answer layout used here, index 6 is response byte 8, the payload length.
        answer[6] = payload;  // response byte 8
        bmc_.script(kTokenLength, {Reply::bytes(answer)});
        uint16_t length = 99;
        // Lengths of 0, 1 and 2 fail with result 1 and set the length to 0. A length of 2 is still
        // logged.
        EXPECT_EQ(ipmi.GetOAuthTokenLength(length), 1u);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(CountLog("Payload Len = 2"), 1u);
    // Without token support: 0xC1, the length left alone, and GetOAuthToken gives up empty.
    bmc_.clear_scripts();
    bmc_.update([](SimBmc::State& s) { s.usb.token_supported = false; });
    uint16_t length = 7;
    // Without token support the BMC returns completion 0xC1, and the length keeps its earlier
    // value.
    EXPECT_EQ(ipmi.GetOAuthTokenLength(length), 0xC1u);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(ipmi.GetOAuthToken(), "");
    EXPECT_EQ(CountLog("GetOAuthToken Ret Value = 193"), 1u);
}

TEST_F(UsbnicIpmi, TokenBytesReachNoLog) {
    kp::test::write_file(dir_ / "kobdebuglog", "");
    const std::string token = "Zq8-bearer-" + repeated('x', 80);
    bmc_.update([&](SimBmc::State& s) { s.usb.token = token; });
    KPXUsbnicIPMIHelper& ipmi = Channel();
    ASSERT_EQ(ipmi.GetOAuthToken(), token);
    KPXUsbnicIPMIHelper::DestroyInstance();  // closes the IPMI logs
    const std::string internal = kp::test::read_file(dir_ / "kvtipmi_internal.log");
    // The internal log shows a redaction marker where the token bytes would have appeared.
    EXPECT_NE(internal.find("bytes redacted>"), std::string::npos);
    std::string hex;
    char item[8];
    // Builds the first eight token bytes in the logger's " 0x.." hex form, so that a raw byte dump
    // is caught as well as the plain text.
    for (char ch : token.substr(0, 8)) {
        std::snprintf(item, sizeof item, " 0x%02x", static_cast<unsigned char>(ch));
        hex += item;
    }
    for (const char* log : {"kvtipmi_internal.log", "kvtipmi.log", "debug_status.log"}) {
        const std::string text = kp::test::read_file(dir_ / log);
        EXPECT_EQ(text.find("Zq8-bearer"), std::string::npos) << log;
        EXPECT_EQ(text.find(hex), std::string::npos) << log;
    }
}

TEST_F(UsbnicIpmi, LockdownAndResponding) {
    KPXUsbnicIPMIHelper& ipmi = Channel();
    bmc_.update([](SimBmc::State& s) { s.locked = true; });
    bool locked = false;
    EXPECT_EQ(ipmi.GetLockDownStatus(locked), 0u);
    EXPECT_TRUE(locked);
    bmc_.script({0x30, 0xD0}, {Reply::code(0xCC)});
    // Unlike the NIC status call, a failed lockdown request clears the flag.
    EXPECT_EQ(ipmi.GetLockDownStatus(locked), 0xCCu);
    EXPECT_FALSE(locked);

    struct Case {
        Reply reply;
        bool responding;
    };
    // Only completions 0xD5, 0xC0 and 0xFF count as not responding. A model answer, completion
    // 0xC1 and even a send failure all count as responding.
    const std::vector<Case> cases = {{Reply::model(), true},        {Reply::code(0xD5), false},
                                     {Reply::code(0xC0), false},    {Reply::code(0xFF), false},
                                     {Reply::code(0xC1), true},     {Reply::send_fails(), true}};
    for (const auto& c : cases) {
        bmc_.script(kNicStatus, {c.reply});
        EXPECT_EQ(ipmi.IsBMCResponding(), c.responding);
    }
    // A 17th-generation Trovik is asked with the 17G status request.
    int kind = 0;
    // The BMC kind is read first, and then the generation is set to 0x60. After that, the
    // responding check sends the 17G status request as its second request.
    ipmi.GetConnectedBMCType(kind);
    bmc_.update([](SimBmc::State& s) { s.generation = 0x60; });
    NewRequests();
    ipmi.IsBMCResponding();
    auto sent = NewRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::equal(kNicStatus17G.begin(), kNicStatus17G.end(), sent[1].begin()));
}

TEST_F(UsbnicIpmi, CreationFailureLeavesNothingAndTheNextCallTriesAgain) {
    // Every device node the helper tries is made to fail, so creation fails and no instance is
    // kept.
    for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) {
        bmc_.fail_open(node);
    }
    EXPECT_FALSE(KPXUsbnicIPMIHelper::CreateInstance());
    EXPECT_EQ(KPXUsbnicIPMIHelper::GetInstance(), nullptr);
    for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) {
        // The 0 clears each node's failure, so the next creation succeeds. A second creation keeps
        // the same instance rather than replacing it.
        bmc_.fail_open(node, 0);
    }
    EXPECT_TRUE(KPXUsbnicIPMIHelper::CreateInstance());
    KPXUsbnicIPMIHelper* first = KPXUsbnicIPMIHelper::GetInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(KPXUsbnicIPMIHelper::CreateInstance());
    EXPECT_EQ(KPXUsbnicIPMIHelper::GetInstance(), first);
}

TEST(RedfishLinkSettings, OnlyValuesThatCanBeSentAreStored) {
    ResetLinkSettingsForTesting();
    RedfishLinkSettings good;
    good.usbVendorId = "A1b2";
    // The vendor id is accepted in mixed case.
    EXPECT_TRUE(storeLinkSettings(good));
    std::vector<RedfishLinkSettings> bad(4);
    // Each value here is refused. The enterprise number needs a fourth byte, the requester name
    // contains a space, and the vendor ids are too long or not hex.
    bad[0].ianaEnterpriseNumber = 0x1000000;
    bad[1].tokenRequester = {'K', 'P', ' ', 'G'};
    bad[2].usbVendorId = "12345";
    bad[3].usbVendorId = "12;x";
    for (const auto& b : bad) EXPECT_FALSE(storeLinkSettings(b));
    // Failed stores leave the last good settings in place.
    EXPECT_EQ(currentLinkSettings().usbVendorId, "A1b2");
    ResetLinkSettingsForTesting();
}

}  // namespace

/*
 * Checks three free functions against fixed cases: the cached VMkernel check, the address-family
 * resolver that also insists on an auth object, and the mapping of HTTP statuses and transfer
 * errors to result codes.
 */
#include <gtest/gtest.h>

#include "RedfishCommon.h"
#include "redfish_fixture.h"

namespace {

using redfish_test::RedfishTest;
using redfish_test::TestTokenSource;

class RedfishRecords : public RedfishTest {};

// The system name is matched in any case but must equal the whole word, so "VMkernel2" is refused.
TEST_F(RedfishRecords, TheEsxiFlagIsDecidedOnceFromTheSystemName) {
    struct Case {
        const char* name;
        bool esxi;
    } cases[] = {{"VMkernel", true}, {"vmkernel", true}, {"VMKERNEL", true},
                 {"Linux", false},   {"", false},        {"VMkernel2", false}};
    for (const auto& c : cases) {
        // The answer is cached after the first call; without this reset each case would see the
        // first case's answer.
        ResetVMkernelFlagForTesting();
        platform_.set_system_name(c.name);
        EXPECT_EQ(IsVMkernel(), c.esxi) << c.name;
        // The opposite name is set before the second call, so an unchanged answer proves the
        // cached value is reused.
        platform_.set_system_name(c.esxi ? "Linux" : "VMkernel");
        EXPECT_EQ(IsVMkernel(), c.esxi) << c.name << " (second call)";
    }
}

// IPv6 literals give family 10 and the IPv4 literal gives 2; an empty host leaves the marker 99
// untouched and fails.
TEST_F(RedfishRecords, TheHostsAddressFamilyIsResolvedAndAnAuthObjectIsRequired) {
    TestTokenSource token({"t"});
    struct Case {
        const char* host;
        bool with_auth;
        bool answer;
        int family;  // after the call
    } cases[] = {
        {"::1", true, true, 10},
        {"fe80::1", true, true, 10},
        {"169.254.1.1", true, true, 2},
        {"::1", false, false, 10},  // recorded, but no authentication object
        {"", true, false, 99},
    };
    for (const auto& c : cases) {
        RedfishConnectionInfo connection;
        // The marker 99 shows whether the call wrote a family at all.
        connection.addressFamily = 99;
        connection.host = c.host;
        // Without an auth object the family is still recorded but the call answers false.
        if (c.with_auth) connection.auth.authObject = &token;
        EXPECT_EQ(ResolveHostAddressFamily(connection), c.answer) << c.host;
        EXPECT_EQ(connection.addressFamily, c.family) << c.host;
    }
}

TEST_F(RedfishRecords, FailuresCarryTheirStatusOrTransferCode) {
    // 404 is 0x194, so the code is 0xE000 | 404; 199 gives 0xE000 | 199 because only 2xx counts as
    // success, and transfer error 7 gives 0xC000 | 7.
    EXPECT_EQ(ConvertHTTPStatus(404), 0xE194);
    EXPECT_EQ(ConvertHTTPStatus(204), 0);
    EXPECT_EQ(ConvertHTTPStatus(199), 0xE0C7);
    EXPECT_EQ(ConvertCurlError(7), 0xC007);
    // An existing library code passes through unchanged rather than being wrapped again.
    EXPECT_EQ(ConvertCurlError(RF_GENERAL_FAILURE), RF_GENERAL_FAILURE);
}

}  // namespace

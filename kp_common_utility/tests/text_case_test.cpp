#include "text_case.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

namespace {

struct CaseRow {
    std::string text;
    std::string upper;
    std::string lower;
};

TEST(TextCase, MapsFullUnicodeAndCopiesIllFormedBytes) {
    const CaseRow rows[] = {
        {"0x0a1b", "0X0A1B", "0x0a1b"},
        {"Stra\xC3\x9F"
         "e",
         "STRASSE",
         "stra\xC3\x9F"
         "e"},                                                            // ß widens
        {"-\xCE\x91\xCE\xA3", "-\xCE\x91\xCE\xA3", "-\xCE\xB1\xCF\x82"},  // final sigma
        {"\xC7\x86", "\xC7\x84", "\xC7\x86"},                             // dž digraph
        {"a\xFF"
         "b\xC3",
         "A\xFF"
         "B\xC3",
         "a\xFF"
         "b\xC3"},  // ill-formed
        {"", "", ""},
    };
    for (const CaseRow& row : rows) {
        EXPECT_EQ(kp::unicode_upper(row.text), row.upper) << row.text;
        EXPECT_EQ(kp::unicode_lower(row.text), row.lower) << row.text;
    }
}

// A Turkish default locale would map "i" to a dotted capital I and "I" to a dotless i.
TEST(TextCase, TheDefaultLocaleChangesNothing) {
    const std::string previous = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string upper = kp::unicode_upper("fqdd.nic.i");
    const std::string lower = kp::unicode_lower("FQDD.NIC.I");
    uloc_setDefault(previous.c_str(), &status);
    EXPECT_EQ(upper, "FQDD.NIC.I");
    EXPECT_EQ(lower, "fqdd.nic.i");
}

struct NumericRow {
    std::string text;
    bool numeric;
};

TEST(TextCase, NumericMeansDecimalLetterOrOtherNumber) {
    const NumericRow rows[] = {
        {"0123456789", true},
        {"", true},
        {"\xD9\xA3", true},          // Arabic-Indic three (Nd)
        {"\xEF\xBC\x91", true},      // fullwidth one (Nd)
        {"\xE2\x85\xAB", true},      // Roman numeral twelve (Nl)
        {"\xC2\xBD", true},          // one half (No)
        {"2\xC2\xB2", true},         // superscript two (No)
        {"\xF0\x9D\x9F\x8E", true},  // mathematical bold zero, outside the BMP (Nd)
        {"\xE4\xB8\x80", false},     // CJK "one" is a letter (Lo)
        {"1a", false},
        {"+1", false},
        {"-1", false},
        {"1 ", false},
        {"\xD9", false},          // cut short
        {"\xC0\xB1", false},      // overlong '1'
        {"\xED\xA0\x80", false},  // surrogate
    };
    for (const NumericRow& row : rows)
        EXPECT_EQ(kp::is_all_numeric(row.text), row.numeric) << row.text;
    EXPECT_FALSE(kp::is_unicode_numeric(0x110000));
}

}  // namespace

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
        {"\xC7\x85", "\xC7\x84", "\xC7\x86"},                             // Dž title case
        // Special casing: one character to several, context-free in the root locale.
        {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                     // İ: i + dot above
        {"\xC5\x89", "\xCA\xBCN", "\xC5\x89"},                     // ŉ
        {"\xEF\xAC\x81", "FI", "\xEF\xAC\x81"},                    // ﬁ ligature
        {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99", "\xE1\xBE\xB3"},      // ᾳ: ypogegrammeni
        {"\xE1\xBE\x88", "\xE1\xBC\x88\xCE\x99", "\xE1\xBE\x80"},  // ᾈ
        // Sigma is final only after a cased letter and before none, case-ignorable ones
        // ('.') skipped.
        {"\xCE\xA3\xCE\x91", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
        {"\xCE\xA3", "\xCE\xA3", "\xCF\x83"},
        {"\xCE\x91\xCE\xA3.\xCE\x91", "\xCE\x91\xCE\xA3.\xCE\x91", "\xCE\xB1\xCF\x83.\xCE\xB1"},
        {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},
        // Pairs of later Unicode versions: Cherokee (8.0), Georgian Mtavruli (11.0), and
        // Deseret outside the BMP.
        {"\xE1\x8E\xA0", "\xE1\x8E\xA0", "\xEA\xAD\xB0"},
        {"\xEA\xAD\xB0", "\xE1\x8E\xA0", "\xEA\xAD\xB0"},
        {"\xE1\x83\x90", "\xE1\xB2\x90", "\xE1\x83\x90"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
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
        {"\xE0\xAF\xB0", true},      // Tamil number ten (No)
        {"\xE3\x80\x87", true},      // ideographic number zero (Nl)
        {"\xF0\x91\xBD\x90", true},  // Kawi digit zero, new in Unicode 15.0 (Nd)
        {"\xE4\xB8\x80", false},     // CJK "one" is a letter (Lo)
        {"\xC2\xB5", false},         // micro sign (Ll)
        {"1\xCC\x81", false},        // combining acute accent (Mn)
        {"\xCD\xB8", false},         // unassigned
        {"\xEE\x80\x80", false},     // private use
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

// The control file's tokens and the permission bytes they set.
#include "secureupdate_fixture.h"

namespace secupd_test {
namespace {

class ControlFile : public ::testing::Test {
protected:
    // The permission flags live outside the fixture, so they are reset on entry and exit to keep
    // one test's bits from reaching the next.
    ControlFile() { ResetPMPermissionsForTesting(); }
    ~ControlFile() override { ResetPMPermissionsForTesting(); }
};

// Each "<x/>" with its newline is one blank-separated token that sets nothing. It is used to push
// a real element to a chosen token number.
std::string tokens(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "<x/>\n";
    return s;
}

TEST_F(ControlFile, TokensSwitchTheirBits) {
    // The 37-character element covers characters 2500 to 2536, inside the third 1023-character
    // part (2046 to 2999). In split_token it covers 1010 to 1046, across the cut at 1023.
    std::string long_token(3000, 'a');
    long_token.replace(2500, 37, "<ALLOW_JV_UPDATE>NO</ALLOW_JV_UPDATE>");
    std::string split_token(3000, 'a');
    split_token.replace(1010, 37, "<ALLOW_JV_UPDATE>NO</ALLOW_JV_UPDATE>");
    struct Case {
        const char* name;
        std::string text;
        uint32_t expected;
    };
    // 15 has every bit set. The expected values show each NO clearing one bit: UPDATES 1, BIOS 2,
    // TROVIK 4, JV 8, so BIOS, TROVIK and JV together leave 1. Matching ignores case, and blanks
    // around NO defeat it. Only the first 101 tokens count, and a 3000-character token spends
    // three of them, so the UPDATES element after 98 more lands at token 102 and is ignored. In
    // the shared token only UPDATES takes effect, though BIOS comes first.
    const std::vector<Case> cases = {
        {"lower-case no", "<xml>\n <allow_updates>no</allow_updates>\n</xml>\n", 14},
        {"blanks around NO", "<ALLOW_UPDATES> NO </ALLOW_UPDATES>", 15},
        {"each bit",
         "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>\t<ALLOW_TROVIK_UPDATE>NO</ALLOW_TROVIK_UPDATE>"
         "\r\n<ALLOW_JV_UPDATE>NO</ALLOW_JV_UPDATE>",
         1},
        {"a later YES wins", "<ALLOW_UPDATES>NO</ALLOW_UPDATES> <ALLOW_UPDATES>YES</ALLOW_UPDATES>",
         15},
        {"BIOS NO as token 101", tokens(100) + "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>", 13},
        {"BIOS NO as token 102", tokens(101) + "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>", 15},
        {"UPDATES NO and BIOS NO in one token",
         "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE><ALLOW_UPDATES>NO</ALLOW_UPDATES>", 14},
        {"an element in a 3000-character token's third part", long_token, 7},
        {"an element across the 1023-character cut", split_token, 15},
        {"a 3000-character token takes three attempts",
         long_token + "\n" + tokens(98) + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 7},
        {"a zero byte ends the token's text",
         std::string("<ALLOW_UPDATES>\0NO</ALLOW_UPDATES>", 34), 15},
        {"blanks only", " \n\t ", 15},
        {"empty", "", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags accumulate across calls, so each case starts again from all bits set.
        ResetPMPermissionsForTesting();
        ApplyPMControlText(c.text.data(), c.text.size());
        EXPECT_EQ(PMPermissionFlags(), c.expected);
    }
}

TEST_F(ControlFile, ReadFromTheCopiedFolder) {
    kp::test::TempDir dir;
    fs::create_directories(dir / "kob");
    // Larger than one read: the element sits past the first 4096 bytes.
    kp::test::write_file(dir / "kob/KOBCtrl.xml",
                         std::string(10000, ' ') + "<ALLOW_TROVIK_UPDATE>NO</ALLOW_TROVIK_UPDATE>");
    // It is given the folder above "kob" and reads kob/KOBCtrl.xml inside it. 11 is 15 with the
    // TROVIK bit cleared.
    ReadPMControlFile(dir.str());
    EXPECT_EQ(PMPermissionFlags(), 11u);
    // The bytes stay as the last file left them; a missing file changes nothing.
    ReadPMControlFile(dir / "missing");
    EXPECT_EQ(PMPermissionFlags(), 11u);
}

TEST_F(ControlFile, ALinkAtTheControlFileIsNotRead) {
    kp::test::TempDir dir;
    fs::create_directories(dir / "kob");
    kp::test::write_file(dir / "elsewhere.xml", "<ALLOW_UPDATES>NO</ALLOW_UPDATES>");
    fs::create_symlink(dir / "elsewhere.xml", dir / "kob/KOBCtrl.xml");
    ReadPMControlFile(dir.str());
    // The link points at a file saying NO, yet the flags stay at 15: the link is not followed.
    EXPECT_EQ(PMPermissionFlags(), 15u);
}

}  // namespace
}  // namespace secupd_test

/*
 * Tests the KVTTime value type together with KVTGuid and the KVTMutex functions. Every KVTTime
 * test runs under a fixture that pins the process time zone to UTC, so the fixed epoch constants
 * map to known local text. Tests that need another zone stack a second ScopedTimeZone on top; it
 * is destroyed first, which brings UTC back before the fixture restores the original zone. The
 * KVTGuid and KVTMutex tests need no time zone and use plain TEST.
 */
#include "KVTTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The process's time zone for the test's lifetime; the previous one comes back afterwards.
class ScopedTimeZone {
public:
    // Remembers TZ only when it is set, so the destructor can tell "was unset" from "was set to
    // something". tzset makes the C library re-read TZ, which the localtime and mktime conversions
    // behind KVTTime depend on.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the exact earlier TZ, or removes the variable when there was none. The final tzset
    // is needed again, or later conversions keep using the test zone.
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ twice, and the second restore could undo a zone set in between, so
    // copying is forbidden.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

class KVTTimeTest : public ::testing::Test {
protected:
    // Built before each test body runs and destroyed after it, so every expectation below reads
    // times in UTC whatever the host's zone is.
    ScopedTimeZone utc{"UTC"};
};

// Seconds since the epoch of some UTC moments.
constexpr uint64_t k2026Jan05 = 1767571200;      // Monday 2026-01-05 00:00:00
constexpr uint64_t k2025Dec31Late = 1767225599;  // Wednesday 2025-12-31 23:59:59
constexpr uint64_t k2026Jan05At1407 = 1767622020;
constexpr uint64_t k2026Jan05At0030 = 1767573000;
constexpr uint64_t k2025Dec29Noon = 1767009600;  // Monday of ISO week 1 of 2026
constexpr uint64_t k2024Mar01 = 1709251200;
constexpr uint64_t k10000Jan01 = 253402300800;

// A default-constructed KVTTime is unset. Each formatter must return false and also clear a
// non-empty output, while Breakdown must leave the caller's int alone, which is why year starts at
// the marker -7.
TEST_F(KVTTimeTest, UnsetTimeGivesFalseAndEmptiesTheOutput) {
    const KVTTime unset;
    EXPECT_FALSE(unset.IsSet());
    KVTString out("left over");
    EXPECT_FALSE(unset.FormatDate(out, true));
    EXPECT_TRUE(out.empty());
    out = KVTString("left over");
    EXPECT_FALSE(unset.FormatDate(out, false));
    EXPECT_TRUE(out.empty());
    out = KVTString("left over");
    EXPECT_FALSE(unset.FormatTime(out));
    EXPECT_TRUE(out.empty());
    int year = -7;
    EXPECT_FALSE(unset.Breakdown(&year));
    EXPECT_EQ(year, -7);
}

TEST_F(KVTTimeTest, TextFormsOfLocalTime) {
    struct Case {
        uint64_t time;
        const char* short_date;
        const char* long_date;
        const char* time_of_day;
    };
    // The short date has no zero padding (1/5/2026) and the time is a zero-padded 12-hour clock.
    // In the long date the year is the ISO week-based year: 2025-12-29 and 2025-12-31 fall in ISO
    // week 1 of 2026, and 10000-01-01, a Saturday, belongs to the last week of 9999.
    const Case cases[] = {
        {k2026Jan05, "1/5/2026", "Monday, January 05, 2026", "12:00AM"},
        {k2025Dec31Late, "12/31/2025", "Wednesday, December 31, 2026", "11:59PM"},
        {k2025Dec29Noon, "12/29/2025", "Monday, December 29, 2026", "12:00PM"},
        {k2026Jan05At1407, "1/5/2026", "Monday, January 05, 2026", "02:07PM"},
        {k2026Jan05At0030, "1/5/2026", "Monday, January 05, 2026", "12:30AM"},
        {k10000Jan01, "1/1/10000", "Saturday, January 01, 9999", "12:00AM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const KVTTime time(c.time);
        KVTString out;
        EXPECT_TRUE(time.FormatDate(out, true));
        EXPECT_EQ(out.ToUTF8String(), c.short_date);
        EXPECT_TRUE(time.FormatDate(out, false));
        EXPECT_EQ(out.ToUTF8String(), c.long_date);
        EXPECT_TRUE(time.FormatTime(out));
        EXPECT_EQ(out.ToUTF8String(), c.time_of_day);
    }
}

TEST_F(KVTTimeTest, TextFormsFollowTheTimeZone) {
    // New York is UTC-5 in January, so 00:30 UTC on 2026-01-05 becomes 19:30 on 2026-01-04, giving
    // "1/4/2026" and "07:30PM".
    ScopedTimeZone new_york{"EST5EDT,M3.2.0,M11.1.0"};
    KVTString out;
    ASSERT_TRUE(KVTTime(k2026Jan05At0030).FormatDate(out, true));
    EXPECT_EQ(out, "1/4/2026");
    ASSERT_TRUE(KVTTime(k2026Jan05At0030).FormatTime(out));
    EXPECT_EQ(out, "07:30PM");
}

TEST_F(KVTTimeTest, TimesBeyondTheLocalCalendarAreNotFormatted) {
    KVTString out("left over");
    // Half of the uint64_t range, in seconds, lies far past any year the local calendar conversion
    // can express. Both formatters and Breakdown must then report failure, and the output is still
    // cleared.
    const KVTTime far(std::numeric_limits<uint64_t>::max() / 2);
    EXPECT_FALSE(far.FormatDate(out, true));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(far.FormatTime(out));
    EXPECT_FALSE(far.Breakdown());
}

TEST_F(KVTTimeTest, BreakdownFillsEveryGivenField) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
    ASSERT_TRUE(
        KVTTime(k2025Dec31Late).Breakdown(&year, &month, &day, &hour, &minute, &second, &weekday));
    // Weekdays count from Sunday as 1, so Wednesday 2025-12-31 gives 4.
    EXPECT_EQ((std::vector<int>{year, month, day, hour, minute, second, weekday}),
              (std::vector<int>{2025, 12, 31, 23, 59, 59, 4}));

    const struct {
        uint64_t time;
        int weekday;
    } days[] = {{k2026Jan05 - 86400, 1}, {k2026Jan05, 2}, {k2026Jan05 + 5 * 86400, 7}};
    for (const auto& d : days) {
        int got = 0;
        EXPECT_TRUE(
            KVTTime(d.time).Breakdown(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &got));
        EXPECT_EQ(got, d.weekday) << d.time;
    }
}

TEST_F(KVTTimeTest, SetFromFieldsChecksRangesAndCarriesOverflowingDays) {
    struct Case {
        int year;
        unsigned month, day, hour, minute, second;
        bool accepted;
        uint64_t time;
    };
    // Accepted values are month 1-12, day 1-31, hour 0-23, and minute and second 0-59. A day that
    // is in range but past the month's end rolls over: 2024 is a leap year, so 2024-02-30 is one
    // day after Feb 29, which is 2024-03-01. Year 1600 is rejected and year 10000 is accepted.
    const Case cases[] = {
        {2026, 1, 5, 0, 0, 0, true, k2026Jan05},   {2026, 1, 5, 14, 7, 0, true, k2026Jan05At1407},
        {2024, 2, 30, 0, 0, 0, true, k2024Mar01},  {2025, 12, 31, 23, 59, 59, true, k2025Dec31Late},
        {10000, 1, 1, 0, 0, 0, true, k10000Jan01}, {1600, 1, 1, 0, 0, 0, false, 0},
        {2026, 0, 1, 0, 0, 0, false, 0},           {2026, 13, 1, 0, 0, 0, false, 0},
        {2026, 1, 0, 0, 0, 0, false, 0},           {2026, 1, 32, 0, 0, 0, false, 0},
        {2026, 1, 1, 24, 0, 0, false, 0},          {2026, 1, 1, 0, 60, 0, false, 0},
        {2026, 1, 1, 0, 0, 60, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute) + ":" + std::to_string(c.second));
        // The value 42 marks the starting time, so a rejected set can be seen to leave the stored
        // time unchanged.
        KVTTime time(42);
        EXPECT_EQ(time.SetFromFields(c.year, c.month, c.day, c.hour, c.minute, c.second),
                  c.accepted);
        EXPECT_EQ(time.GetTime(), c.accepted ? c.time : 42u);
    }
}

TEST_F(KVTTimeTest, SetFromFieldsLetsTheCalendarDecideDaylightSaving) {
    // Central European rules: local time is UTC+1, and UTC+2 from the last Sunday of March to the
    // last Sunday of October. So 12:00 local on 1 July is 10:00 UTC, and 01:00 local on 5 January
    // is 00:00 UTC, which is k2026Jan05.
    ScopedTimeZone central_europe{"CET-1CEST,M3.5.0,M10.5.0/3"};
    KVTTime summer, winter;
    ASSERT_TRUE(summer.SetFromFields(2025, 7, 1, 12, 0, 0));
    ASSERT_TRUE(winter.SetFromFields(2026, 1, 5, 1, 0, 0));
    EXPECT_EQ(summer.GetTime(), 1751364000u);  // 10:00 UTC: two hours ahead in summer
    EXPECT_EQ(winter.GetTime(), k2026Jan05);   // one hour ahead in winter
}

TEST_F(KVTTimeTest, ValueComparisonsAndNow) {
    // Using the full uint64_t maximum shows that comparisons and GetTime work on the whole
    // unsigned range with no signed conversion.
    const KVTTime low(1), high(std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high > low);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(low != high);
    KVTTime copy(high);
    EXPECT_TRUE(copy == high);
    copy.SetTime(1);
    EXPECT_TRUE(copy == low);
    EXPECT_EQ(high.GetTime(), std::numeric_limits<uint64_t>::max());

    // Now is bracketed by two std::time readings, so it must return whole seconds since the epoch,
    // matching std::time.
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t now = KVTTime::Now();
    const auto after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// Every field gets a distinct nonzero value, so a change to any single field can be detected.
KVTGuid sample_guid() {
    KVTGuid g;
    g.data1 = 0x11223344;
    g.data2 = 0x5566;
    g.data3 = 0x7788;
    for (uint8_t i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(0x90 + i);
    return g;
}

// Each of the eleven fields, raised by one in a copy of the sample.
std::vector<KVTGuid> raised_one_field() {
    std::vector<KVTGuid> out;
    // There are 11 fields: data1, data2 and data3, then the 8 bytes of data4 at indexes 3 to 10.
    // Incrementing never wraps, because none of the sample's values is at its type's maximum.
    for (int field = 0; field < 11; ++field) {
        KVTGuid g = sample_guid();
        if (field == 0) ++g.data1;
        if (field == 1) ++g.data2;
        if (field == 2) ++g.data3;
        if (field >= 3) ++g.data4[field - 3];
        out.push_back(g);
    }
    return out;
}

TEST(KVTGuid, DefaultIsZeroAndEveryFieldCounts) {
    const KVTGuid zero;
    // Reading the raw bytes shows that a default KVTGuid is exactly 16 bytes with no padding, and
    // that all of them are zero.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&zero);
    EXPECT_EQ(sizeof zero, 16u);
    for (size_t i = 0; i < sizeof zero; ++i) EXPECT_EQ(bytes[i], 0) << i;

    const KVTGuid sample = sample_guid();
    const KVTGuid copy = sample;
    EXPECT_TRUE(copy == sample);
    EXPECT_FALSE(copy < sample);
    EXPECT_TRUE(copy >= sample);
    int field = 0;
    // Changing only one field, whichever it is, must make the GUID unequal and greater, so every
    // field takes part in ==, < and >=.
    for (const KVTGuid& raised : raised_one_field()) {
        SCOPED_TRACE(field++);
        EXPECT_TRUE(raised != sample);
        EXPECT_TRUE(sample < raised);
        EXPECT_FALSE(raised < sample);
        EXPECT_TRUE(raised >= sample);
    }
}

TEST(KVTGuid, LessThanIsNoOrdering) {
    KVTGuid a = sample_guid(), b = sample_guid();
    ++a.data2;
    ++b.data4[7];
    // a is larger in data2 and b is larger in data4[7], and both a < b and b < a must hold. Each
    // direction is true because the other GUID has one larger field.
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a >= b);
}

TEST(KVTMutex, GuardsACounterAcrossThreads) {
    KVTMutex mutex;
    ASSERT_EQ(KVTMutexInit(&mutex), 0);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Counter is read, the thread yields, and then the value is written back. Without the
        // mutex another thread could run between the read and the write and an increment would be
        // lost, so the total of 8 × 2000 = 16000 proves mutual exclusion.
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                EXPECT_TRUE(KVTMutexLock(&mutex));
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                EXPECT_TRUE(KVTMutexUnlock(&mutex));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 2000);
    // Init and Destroy report success as 0, while Lock and Unlock report it as true.
    EXPECT_EQ(KVTMutexDestroy(&mutex), 0);
}

}  // namespace

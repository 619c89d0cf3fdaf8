/*
 * Turns second counts into local calendar text and fields and back, and adds GUID comparison and
 * thin wrappers over pthread mutexes. Each conversion to local time goes through localtime_r into
 * a caller-owned record. A time_ of 0 counts as unset, and FormatDate, FormatTime and Breakdown
 * then return false.
 */
#include "KVTTime.h"

#include <cerrno>
#include <ctime>
#include <iterator>
#include <string>

namespace {

// A value that does not fit the platform's time or the broken-down year has no local time;
// it is reported rather than formatted from an unset record.
bool local_time(uint64_t time, std::tm& out) {
    const auto seconds = static_cast<time_t>(time);
    return localtime_r(&seconds, &out) != nullptr;
}

bool format_local(uint64_t time, const char* format, KVTString& out) {
    std::tm tm{};
    // Zero is turned away before conversion, so the epoch itself is never formatted.
    if (time == 0 || !local_time(time, tm)) return false;
    char text[100];
    // Only this file's two fixed formats reach here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t length = std::strftime(text, sizeof text, format, &tm);
#pragma GCC diagnostic pop
    // strftime returns 0 when the text does not fit 100 bytes; ending the buffer at length then
    // gives an empty string rather than unset bytes.
    text[length] = '\0';
    out = KVTString(text);
    return true;
}

}  // namespace

uint64_t KVTTime::Now() {
    return static_cast<uint64_t>(std::time(nullptr));
}

bool KVTTime::FormatDate(KVTString& out, bool short_form) const {
    out.clear();
    if (!short_form) return format_local(time_, "%A, %B %d, %G", out);
    std::tm tm{};
    if (time_ == 0 || !local_time(time_, tm)) return false;
    // tm_mon counts from 0 and tm_year from 1900, and nothing is zero-padded: tm_mon 2 and tm_mday
    // 4 start the text with "3/4/". The long cast keeps the year sum out of int arithmetic.
    const std::string text = std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday) +
                             "/" + std::to_string(static_cast<long>(tm.tm_year) + 1900);
    out = KVTString(text.c_str());
    return true;
}

bool KVTTime::FormatTime(KVTString& out) const {
    out.clear();
    // Twelve-hour clock with the locale's AM/PM marker: hour 14, minute 5 gives "02:05PM" in the C
    // locale.
    return format_local(time_, "%I:%M%p", out);
}

bool KVTTime::Breakdown(int* year, int* month, int* day, int* hour, int* minute, int* second,
                        int* weekday) const {
    std::tm tm{};
    if (time_ == 0 || !local_time(time_, tm)) return false;
    // Month and weekday move to counting from 1; weekday 1 is Sunday, since tm_wday 0 is Sunday.
    const int values[] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,    tm.tm_hour,
                          tm.tm_min,         tm.tm_sec,     tm.tm_wday + 1};
    int* targets[] = {year, month, day, hour, minute, second, weekday};
    for (size_t i = 0; i < std::size(targets); ++i) {
        // Null targets are skipped, so a caller asks only for the fields it needs.
        if (targets[i] != nullptr) *targets[i] = values[i];
    }
    return true;
}

// The fields go to mktime directly: the same result as printing and re-reading them with
// "%Y-%m-%d %H:%M:%S", without strptime's four-digit limit on the year.
bool KVTTime::SetFromFields(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                            unsigned second) {
    // Day 31 passes for every month and mktime normalizes it, so month 2 day 31 lands early in
    // month 3.
    if (year <= 1600 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59) {
        return false;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    // -1 lets mktime decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    errno = 0;
    const time_t value = std::mktime(&tm);
    // -1 is also a real time, one second before the epoch, so it counts as failure only when
    // mktime has set errno, which was cleared just before.
    if (value == static_cast<time_t>(-1) && errno != 0) return false;
    time_ = static_cast<uint64_t>(value);
    return true;
}

bool KVTGuid::operator==(const KVTGuid& other) const {
    if (data1 != other.data1 || data2 != other.data2 || data3 != other.data3) return false;
    for (size_t i = 0; i < std::size(data4); ++i) {
        if (data4[i] != other.data4[i]) return false;
    }
    return true;
}

bool KVTGuid::operator<(const KVTGuid& other) const {
    if (data1 < other.data1 || data2 < other.data2 || data3 < other.data3) return true;
    for (size_t i = 0; i < std::size(data4); ++i) {
        if (data4[i] < other.data4[i]) return true;
    }
    return false;
}

int KVTMutexInit(KVTMutex* mutex) {
    return pthread_mutex_init(mutex, nullptr);
}

int KVTMutexDestroy(KVTMutex* mutex) {
    return pthread_mutex_destroy(mutex);
}

bool KVTMutexLock(KVTMutex* mutex) {
    pthread_mutex_lock(mutex);
    return true;
}

bool KVTMutexUnlock(KVTMutex* mutex) {
    pthread_mutex_unlock(mutex);
    return true;
}

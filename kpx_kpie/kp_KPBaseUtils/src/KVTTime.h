// A point in time with its local-time text forms, a 16-byte identifier record, and the mutex
// functions of the management-controller side.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "KVTString.h"

// Seconds since the epoch; 0 means unset. Local-time conversions use localtime_r and the
// process's POSIX locale (AM/PM markers and names are the C locale's).
class KVTTime {
public:
    static uint64_t Now();

    KVTTime() = default;
    explicit KVTTime(uint64_t time) : time_(time) {}
    KVTTime(const KVTTime&) = default;
    KVTTime& operator=(const KVTTime&) = default;
    virtual ~KVTTime() = default;

    bool operator==(const KVTTime& other) const { return time_ == other.time_; }
    bool operator!=(const KVTTime& other) const { return time_ != other.time_; }
    bool operator<(const KVTTime& other) const { return time_ < other.time_; }
    bool operator>(const KVTTime& other) const { return time_ > other.time_; }

    void SetTime(uint64_t time) { time_ = time; }
    uint64_t GetTime() const { return time_; }
    bool IsSet() const { return time_ != 0; }

    // Short form "1/5/2026" (month/day/year, no padding); long form "%A, %B %d, %G". The
    // output is emptied first; false, output empty, when the time is unset or not convertible.
    bool FormatDate(KVTString& out, bool short_form) const;
    // "%I:%M%p", e.g. "02:07PM"; false, output empty, as FormatDate.
    bool FormatTime(KVTString& out) const;
    // Local time into every pointer given: full year, month 1-12, day, hour 0-23, minute,
    // second, weekday 1 (Sunday) to 7 (Saturday). False when the time is unset.
    bool Breakdown(int* year = nullptr, int* month = nullptr, int* day = nullptr,
                   int* hour = nullptr, int* minute = nullptr, int* second = nullptr,
                   int* weekday = nullptr) const;
    // Local time from fields; false, time unchanged, unless the year is above 1600, month 1-12,
    // day 1-31, hour <= 23, minute and second <= 59. A day past the month's end carries into
    // the next month; daylight saving time is the one in force at that moment.
    bool SetFromFields(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                       unsigned second);

private:
    uint64_t time_ = 0;
};

// Plain 16-byte record.
struct KVTGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    bool operator==(const KVTGuid& other) const;
    bool operator!=(const KVTGuid& other) const { return !(*this == other); }
    // True when any one field is lower than the other record's: two records can each be less
    // than the other, so this is no ordering. Never a map key or a sort comparator.
    bool operator<(const KVTGuid& other) const;
    bool operator>=(const KVTGuid& other) const { return !(*this < other); }
};

using KVTMutex = pthread_mutex_t;

// Default attributes (normal, non-recursive); the platform's result, 0 on success.
int KVTMutexInit(KVTMutex* mutex);
int KVTMutexDestroy(KVTMutex* mutex);
// Wait as long as needed; always true.
bool KVTMutexLock(KVTMutex* mutex);
bool KVTMutexUnlock(KVTMutex* mutex);

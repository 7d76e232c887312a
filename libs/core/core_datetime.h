#pragma once
// Calendar conversions, the compact calendar value DateTime and the short
// duration texts of the diagnostics.

#include <cstdint>
#include <ctime>
#include <string>

#include "core_clock.h"

namespace NS_CORE {

struct Timespec32 {
    int32_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// UTC broken-down time of t (1900-01-01 00:00:00 when it cannot be converted).
tm UtcTm(time_t t);
// Local broken-down time of t; false (and 1900-01-01) when it cannot be converted.
bool LocalTm(tm& out, time_t t);
tm LocalTm(time_t t);
// Seconds since 1970 of a UTC broken-down time; fields out of range carry over.
time_t TimeGm(const tm& t);
// The local offset from UTC in effect at t.
int LocalOffsetSeconds(time_t t);
int LocalOffsetHalfHours(time_t t);

#pragma pack(push, 2)
class DateTime {
public:
    static constexpr int UnknownDto = 25;

    struct Converted {
        Timespec32 ts;
        int8_t dto = UnknownDto;
    };

    DateTime() { clear(); }
    void clear();

    void now();
    void setUtc(time_t t);
    void setTimespec(const timespec& t);
    void setTm(const tm& t, int dto);
    void setDate(uint16_t year, int month, int day);
    void setTime(int hour, int minute, int second);
    void setDto(int dto);
    void setMs(int ms) { d_ms = static_cast<uint16_t>(ms); }

    bool isDtoSet() const { return i_dto >= -24 && i_dto <= 24; }
    Converted toTimespec32() const;

    // a - b, through 64-bit seconds.
    static timespec difference(const DateTime& a, const DateTime& b);

    uint16_t year() const { return d_year; }
    int month() const { return static_cast<int>(d_month); }
    int day() const { return static_cast<int>(d_day); }
    int hour() const { return static_cast<int>(d_hour); }
    int minute() const { return static_cast<int>(d_minute); }
    int second() const { return static_cast<int>(d_second); }
    int dto() const { return static_cast<int>(i_dto); }
    int ms() const { return d_ms; }

private:
    // Seconds since 1970 (UTC) of the fields, read with the given offset in half hours.
    int64_t seconds64(int dto) const;

    uint16_t d_year;
    uint32_t d_month : 4;
    uint32_t d_day : 5;
    uint32_t d_hour : 5;
    uint32_t d_minute : 6;
    uint32_t d_second : 6;
    int32_t i_dto : 6;
    uint16_t d_ms;
};
#pragma pack(pop)
static_assert(sizeof(DateTime) == 8, "DateTime is 8 bytes");

// "999ms", "1.23s", "10.0s", "1m, 00s".
std::string DurationToString(uint64_t ms);

} // namespace NS_CORE

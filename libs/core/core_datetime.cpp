#include "core_datetime.h"

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "core_assert.h"
#include "core_varargs.h"

namespace NS_CORE {

namespace {

// A zeroed tm means year 1900 and month January but day 0, so the day has to be set to 1.
tm epoch1900()
{
    tm t{};
    t.tm_mday = 1;
    return t;
}

bool utcTm(tm& out, time_t t)
{
    if (!::gmtime_r(&t, &out)) {
        CHECKF(false, VarArgs::format("%lld", static_cast<long long>(t)));
        out = epoch1900();
        return false;
    }
    return true;
}

// setDto calls this only with a value other than UnknownDto, so the assertion fails on each such
// call; that is how a bad offset is reported.
void checkDto(int i_dto)
{
    constexpr int UnknownDto = DateTime::UnknownDto;
    GASSERT(i_dto == UnknownDto);
}

} // namespace

tm UtcTm(time_t t)
{
    tm out{};
    if (!utcTm(out, t)) CHECKF(false, VarArgs::format("%lld", static_cast<long long>(t)));
    return out;
}

bool LocalTm(tm& out, time_t t)
{
    if (!::localtime_r(&t, &out)) {
        CHECKF(false, VarArgs::format("%lld", static_cast<long long>(t)));
        out = epoch1900();
        return false;
    }
    return true;
}

tm LocalTm(time_t t)
{
    tm out{};
    if (!LocalTm(out, t)) CHECKF(false, VarArgs::format("%lld", static_cast<long long>(t)));
    return out;
}

time_t TimeGm(const tm& t)
{
    // CivilSecond normalises its fields: tm_year 123 with tm_mon 12 becomes month 13 of 2023,
    // which is January 2024. The tm's own offset and daylight-saving fields are ignored.
    const absl::CivilSecond cs(static_cast<int64_t>(t.tm_year) + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                               t.tm_sec);
    return absl::ToTimeT(absl::FromCivil(cs, absl::UTCTimeZone()));
}

int LocalOffsetSeconds(time_t t)
{
    // The offset the local time zone gives this very instant (also right after
    // a daylight-saving change).
    tm local{};
    if (!LocalTm(local, t)) {
        CHECKF(false, VarArgs::format("%lld", static_cast<long long>(t)));
        return 0;
    }
    // The local broken-down time read as UTC is ahead of the instant by the offset.
    return static_cast<int>(TimeGm(local) - t);
}

int LocalOffsetHalfHours(time_t t)
{
    return LocalOffsetSeconds(t) / 1800;
}

void DateTime::clear()
{
    d_year = 0;
    d_month = 0;
    d_day = 0;
    d_hour = 0;
    d_minute = 0;
    d_second = 0;
    i_dto = UnknownDto;
    d_ms = 0;
}

void DateTime::now()
{
    timespec ts{};
    WallClockNow(&ts);
    setUtc(ts.tv_sec);
    // Must follow setUtc, which sets the milliseconds to 0.
    d_ms = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

void DateTime::setUtc(time_t t)
{
    // The fields are UTC shifted by the rounded half-hour offset, not the result of localtime_r.
    // At +05:45 both the shift and the stored offset are 11 half hours, so seconds64 subtracts
    // exactly what was added here.
    const int o = LocalOffsetHalfHours(t);
    tm wall{};
    if (!utcTm(wall, t + static_cast<time_t>(o) * 1800))
        CHECKF(false, VarArgs::format("%lld", static_cast<long long>(t)));
    d_year = static_cast<uint16_t>(wall.tm_year + 1900);
    d_month = static_cast<uint32_t>(wall.tm_mon + 1);
    d_day = static_cast<uint32_t>(wall.tm_mday);
    d_hour = static_cast<uint32_t>(wall.tm_hour);
    d_minute = static_cast<uint32_t>(wall.tm_min);
    d_second = static_cast<uint32_t>(wall.tm_sec);
    d_ms = 0;
    setDto(o);
}

void DateTime::setTimespec(const timespec& t)
{
    setUtc(t.tv_sec);
    d_ms = static_cast<uint16_t>(t.tv_nsec / 1000000);
}

void DateTime::setTm(const tm& t, int dto)
{
    d_year = static_cast<uint16_t>(t.tm_year + 1900);
    d_month = static_cast<uint32_t>(t.tm_mon + 1);
    d_day = static_cast<uint32_t>(t.tm_mday);
    d_hour = static_cast<uint32_t>(t.tm_hour);
    d_minute = static_cast<uint32_t>(t.tm_min);
    d_second = static_cast<uint32_t>(t.tm_sec);
    d_ms = 0;
    setDto(dto);
}

// Values are masked to the width of their bit fields, not range-checked: month 17 is stored as 1.
// Time, offset and milliseconds stay as they were.
void DateTime::setDate(uint16_t year, int month, int day)
{
    d_year = year;
    d_month = static_cast<uint32_t>(month) & 0xf;
    d_day = static_cast<uint32_t>(day) & 0x1f;
}

void DateTime::setTime(int hour, int minute, int second)
{
    d_hour = static_cast<uint32_t>(hour) & 0x1f;
    d_minute = static_cast<uint32_t>(minute) & 0x3f;
    d_second = static_cast<uint32_t>(second) & 0x3f;
}

// Accepts -24 to 24, which is -12:00 to +12:00. Any other value is stored as UnknownDto, and
// reported unless it already was UnknownDto. The marker 25 fits the signed 6-bit field, whose
// largest value is 31.
void DateTime::setDto(int dto)
{
    if (dto >= -24 && dto <= 24) {
        i_dto = dto;
        return;
    }
    if (dto != UnknownDto) checkDto(dto);
    i_dto = UnknownDto;
}

int64_t DateTime::seconds64(int dto) const
{
    const absl::CivilSecond cs(d_year, static_cast<int>(d_month), static_cast<int>(d_day), static_cast<int>(d_hour),
                               static_cast<int>(d_minute), static_cast<int>(d_second));
    const int64_t utc = absl::ToUnixSeconds(absl::FromCivil(cs, absl::UTCTimeZone()));
    // Local time is ahead of UTC for a positive offset, hence the subtraction: 12:00 with dto 4 is
    // 10:00 UTC.
    return utc - static_cast<int64_t>(dto) * 1800;
}

DateTime::Converted DateTime::toTimespec32() const
{
    GASSERT(isDtoSet());
    Converted c;
    // Without a known offset the fields count as UTC, and the result's dto carries UnknownDto to
    // say so.
    c.ts.seconds = static_cast<int32_t>(seconds64(isDtoSet() ? i_dto : 0));
    c.ts.nanoseconds = static_cast<uint32_t>(d_ms) * 1000000u;
    c.dto = static_cast<int8_t>(i_dto);
    return c;
}

timespec DateTime::difference(const DateTime& a, const DateTime& b)
{
    const bool known = a.isDtoSet() && b.isDtoSet();
    int64_t sec = a.seconds64(known ? a.i_dto : 0) - b.seconds64(known ? b.i_dto : 0);
    int64_t ns = static_cast<int64_t>(a.d_ms) * 1000000 - static_cast<int64_t>(b.d_ms) * 1000000;
    while (ns < 0) {
        ns += 1000000000;
        sec -= 1;
    }
    while (ns >= 1000000000) { // a millisecond field set beyond 999
        ns -= 1000000000;
        sec += 1;
    }
    timespec out{};
    out.tv_sec = static_cast<time_t>(sec);
    out.tv_nsec = static_cast<long>(ns);
    return out;
}

// Fractions are cut, not rounded: 1239 gives "1.23s" and 59999 gives "59.9s". Minutes do not roll
// over into hours, so 3600000 gives "60m, 00s".
std::string DurationToString(uint64_t ms)
{
    if (ms < 1000) return VarArgs::format("%ums", ms);
    if (ms < 10000) return VarArgs::format("%u.%02us", ms / 1000, (ms % 1000) / 10);
    if (ms < 60000) return VarArgs::format("%u.%us", ms / 1000, (ms % 1000) / 100);
    return VarArgs::format("%um, %02ds", ms / 60000, (ms / 1000) % 60);
}

} // namespace NS_CORE

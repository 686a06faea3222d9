// Next-run calculation: calendar arithmetic on the local wall clock.
#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "cron/cron.h"
#include "platform/platform.h"

namespace cron {
namespace {

// A wall-clock date and time with no zone.
struct Civil {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

// The civil time read as if it were UTC, in seconds since the epoch.
std::int64_t CivilSeconds(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil ToLocal(std::int64_t t) {
  std::tm tm = platform::LocalTime(static_cast<std::time_t>(t));
  Civil c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  return c;
}

// Seconds east of UTC of the local zone at instant t.
std::int64_t OffsetAt(std::int64_t t) { return CivilSeconds(ToLocal(t)) - t; }

// The instant at which the local wall clock reads c. A time skipped by a
// daylight-saving change is moved forward by the length of the skip; a
// time that occurs twice is taken at its first occurrence.
Instant FromLocal(const Civil& c) {
  const std::int64_t local = CivilSeconds(c);
  // Zones change their offset at most once within a day either side.
  const std::int64_t before = OffsetAt(local - 86400), after = OffsetAt(local + 86400);
  std::int64_t best = 0;
  bool found = false;
  for (std::int64_t off : {before, after}) {
    std::int64_t t = local - off;
    if (CivilSeconds(ToLocal(t)) == local && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  if (!found) best = local - before;
  return Instant(std::chrono::seconds(best));
}

int DaysInMonth(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// A strict reader of the layouts "2006-01-02 15:04:05" and "15:04:05": the
// hour may have one or two digits, every other field exactly its width; a
// fraction of a second after the seconds is accepted and dropped.
class Parser {
 public:
  Parser(std::string_view value, const char* layout) : s_(value), value_(value), layout_(layout) {}

  velk::Status Digits(int min, int max, int* out) {
    int n = 0, v = 0;
    while (n < max && pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      v = v * 10 + (s_[pos_++] - '0');
      ++n;
    }
    if (n < min) return Fail("cannot parse \"" + std::string(s_.substr(pos_ - n)) + "\"");
    *out = v;
    return {};
  }
  velk::Status Literal(char ch) {
    if (pos_ >= s_.size() || s_[pos_] != ch) {
      return Fail("cannot parse \"" + std::string(s_.substr(pos_)) + "\" as \"" + std::string(1, ch) + "\"");
    }
    ++pos_;
    return {};
  }
  velk::Status End() {
    if (pos_ < s_.size() && s_[pos_] == '.') {
      std::size_t p = pos_ + 1;
      while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p;
      if (p > pos_ + 1) pos_ = p;
    }
    if (pos_ != s_.size()) return Fail("extra text: \"" + std::string(s_.substr(pos_)) + "\"");
    return {};
  }
  velk::Error Fail(const std::string& why) const {
    return velk::Error(fmt::format("parsing time \"{}\" as \"{}\": {}", value_, layout_, why));
  }

 private:
  std::string_view s_;
  std::string_view value_;
  const char* layout_;
  std::size_t pos_ = 0;
};

velk::Status ParseClock(Parser& p, Civil* c) {
  if (auto st = p.Digits(1, 2, &c->hour); !st) return st;
  if (c->hour > 23) return p.Fail("hour out of range");
  if (auto st = p.Literal(':'); !st) return st;
  if (auto st = p.Digits(2, 2, &c->minute); !st) return st;
  if (c->minute > 59) return p.Fail("minute out of range");
  if (auto st = p.Literal(':'); !st) return st;
  if (auto st = p.Digits(2, 2, &c->second); !st) return st;
  if (c->second > 59) return p.Fail("second out of range");
  return p.End();
}

velk::Result<Instant> ParseDateTime(std::string_view text) {
  Parser p(text, "2006-01-02 15:04:05");
  Civil c;
  int year = 0;
  velk::Status st = p.Digits(4, 4, &year);
  if (st) st = p.Literal('-');
  if (st) st = p.Digits(2, 2, &c.month);
  if (st && (c.month < 1 || c.month > 12)) st = p.Fail("month out of range");
  if (st) st = p.Literal('-');
  if (st) st = p.Digits(2, 2, &c.day);
  c.year = year;
  if (st && (c.day < 1 || c.day > DaysInMonth(c.year, c.month))) st = p.Fail("day out of range");
  if (st) st = p.Literal(' ');
  if (st) st = ParseClock(p, &c);
  if (!st) return st.error();
  return FromLocal(c);
}

velk::Result<Instant> ParseHour(std::string_view text) {
  Parser p(text, "15:04:05");
  Civil c;
  c.year = 2000;
  if (auto st = ParseClock(p, &c); !st) return st.error();
  // Only the clock fields of this instant are used; a day with no
  // daylight-saving change in either hemisphere keeps them unchanged.
  c.month = 3;
  c.day = 1;
  return FromLocal(c);
}

}  // namespace

velk::Result<Instant> CalculateNextBackupDate(Instant lastBackupDate, Instant hour, int frequency) {
  const Civil date = ToLocal(lastBackupDate.time_since_epoch().count());
  const Civil clock = ToLocal(hour.time_since_epoch().count());
  Civil next = date;
  next.hour = clock.hour;
  next.minute = clock.minute;
  next.second = clock.second;
  std::int64_t extraDays = 0;
  switch (frequency) {
    case 1:
      extraDays = 1;
      break;
    case 2:
      extraDays = 7;
      break;
    case 3:
      if (++next.month > 12) {
        next.month = 1;
        ++next.year;
      }
      break;
    case 4:
      ++next.year;
      break;
    default:
      return velk::Error(fmt::format("frecuencia {} invalida", frequency));
  }
  // Normalise: a day past the end of the month spills into the next one.
  const std::int64_t days = DaysFromCivil(next.year, next.month, 1) + (next.day - 1) + extraDays;
  Civil d = CivilFromDays(days);
  next.year = d.year;
  next.month = d.month;
  next.day = d.day;
  return FromLocal(next);
}

velk::Result<Instant> CalculateRespaldoProgramadoNextBackupDate(const model::RespaldoProgramado& respaldoProgramado) {
  auto last = ParseDateTime(respaldoProgramado.Ultimo);
  if (!last) {
    last = ParseDateTime(respaldoProgramado.Created);
    if (!last) return velk::Error::Wrap("Failed to parse created date", last.error());
  }
  auto hour = ParseHour(respaldoProgramado.Hora);
  if (!hour) return velk::Error::Wrap("Failed to parse backup hour", hour.error());
  auto next = CalculateNextBackupDate(*last, *hour, respaldoProgramado.Frecuencia);
  if (!next) return velk::Error::Wrap("Failed to calculate next backup date", next.error());
  return *next;
}

std::string FormatLocal(Instant t) {
  std::tm tm = platform::LocalTime(static_cast<std::time_t>(t.time_since_epoch().count()));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string FormatInstant(Instant t) {
  const auto secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm = platform::LocalTime(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + " " + platform::ZoneOf(tm, secs);
}

std::string FormatSpan(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Magnitude as unsigned so that the most negative value has one too.
  std::uint64_t u = ns < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, std::uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      std::string f = std::string(std::to_string(unit).size() - 1 - digits.size(), '0') + digits;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "\xC2\xB5s");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  const std::uint64_t secNs = 1000000000ull;
  std::uint64_t h = u / (3600 * secNs);
  u -= h * 3600 * secNs;
  std::uint64_t m = u / (60 * secNs);
  u -= m * 60 * secNs;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + frac(u, secNs, "s");
}

}  // namespace cron

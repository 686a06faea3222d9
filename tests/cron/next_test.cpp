/*
 * Tests the next-backup-date calculation and the log text formatters of the cron code against
 * wall-clock time in a zone with daylight saving. A global gtest environment sets that zone before
 * any test runs. Each case builds a backup record with `Record`, calls
 * `cron::CalculateRespaldoProgramadoNextBackupDate` on it, and checks the result. Results are
 * compared either as local text through `cron::FormatLocal` or as exact instants built with `Utc`.
 * The error cases check that each message starts with a fixed prefix and carries a cause after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cron/cron.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every case reads and writes wall-clock times of a zone with daylight
// saving (in 2020: CDT from 8 March 02:00, back to CST on 1 November 02:00).
class CronEnv : public ::testing::Environment {
 public:
  // gtest calls SetUp before the first test, so every conversion between local and UTC time sees
  // this zone; tzset makes the C library reread TZ.
  void SetUp() override {
    setenv("TZ", "America/Chicago", 1);
    tzset();
  }
};
// Registering during static initialisation hands ownership of the environment to gtest, so the
// zone is set before any test body runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CronEnv);

// Counts days from the epoch through sys_days, then adds the time of day, so all fields are UTC.
// For example, Utc(2020, 3, 8, 15, 0, 0) is 10:00 CDT, because CDT is UTC−5.
cron::Instant Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return cron::Instant(std::chrono::sys_days(std::chrono::year(y) / mo / d).time_since_epoch() + hours(h) +
                       std::chrono::minutes(mi) + seconds(s));
}

// Only these four fields are set; every other field of the record keeps its default value.
model::RespaldoProgramado Record(std::string ultimo, std::string created, std::string hora, int frecuencia) {
  model::RespaldoProgramado r;
  r.Ultimo = std::move(ultimo);
  r.Created = std::move(created);
  r.Hora = std::move(hora);
  r.Frecuencia = frecuencia;
  return r;
}

struct NextCase {
  const char* what;
  const char* ultimo;
  const char* created;
  const char* hora;
  int frecuencia;
  const char* want;  // local wall clock
};

// The cases' labels read frecuencia 1 to 4 as daily, weekly, monthly and yearly. In the
// short-February cases, 31 January plus one month lands on 31 February, which rolls over to 2
// March in 2020 (29 days) and to 3 March in 2021 (28 days).
TEST(NextBackupDate, CalendarArithmetic) {
  const NextCase cases[] = {
      {"never ran: the day after creation", "", "2020-03-30 10:15:00", "23:00:00", 1, "2020-03-31 23:00:00"},
      {"weekly", "2020-03-30 23:04:17", "2020-01-01 00:00:00", "23:00:00", 2, "2020-04-06 23:00:00"},
      {"monthly spills past a short February (leap year)", "2020-01-31 02:10:00", "", "02:00:00", 3,
       "2020-03-02 02:00:00"},
      {"monthly spills past a short February", "2021-01-31 02:10:00", "", "02:00:00", 3, "2021-03-03 02:00:00"},
      {"monthly across the year end", "2020-12-15 08:00:00", "", "08:00:00", 3, "2021-01-15 08:00:00"},
      {"yearly from 29 February", "2020-02-29 04:00:00", "", "04:00:00", 4, "2021-03-01 04:00:00"},
      {"the day a late run ended counts", "2020-04-01 00:30:00", "", "23:00:00", 1, "2020-04-02 23:00:00"},
      {"a past result is returned unchanged", "2020-03-25 05:00:00", "", "05:00:00", 1, "2020-03-26 05:00:00"},
      {"time of day of ultimo ignored (early)", "2020-03-30 00:00:01", "", "12:00:00", 1, "2020-03-31 12:00:00"},
      {"time of day of ultimo ignored (late)", "2020-03-30 23:59:59", "", "12:00:00", 1, "2020-03-31 12:00:00"},
      {"one-digit hour", "2020-03-30 10:00:00", "", "9:30:00", 1, "2020-03-31 09:30:00"},
      {"fraction of a second accepted", "2020-03-30 10:00:00", "", "09:30:00.250", 1, "2020-03-31 09:30:00"},
      {"unreadable ultimo falls back to created", "yesterday", "2020-03-30 10:15:00", "23:00:00", 1,
       "2020-03-31 23:00:00"},
      {"clock time kept across the spring change", "2020-03-07 10:00:00", "", "10:00:00", 1, "2020-03-08 10:00:00"},
      {"clock time kept across the autumn change", "2020-10-31 10:00:00", "", "10:00:00", 1, "2020-11-01 10:00:00"},
      {"skipped clock time moves forward by the skip", "2020-03-07 10:00:00", "", "02:30:00", 1, "2020-03-08 03:30:00"},
  };
  // An ASSERT inside the loop ends the whole test at the first failing case, so the cases after it
  // are not run.
  for (const auto& c : cases) {
    auto next = cron::CalculateRespaldoProgramadoNextBackupDate(Record(c.ultimo, c.created, c.hora, c.frecuencia));
    ASSERT_TRUE(next.ok()) << c.what << ": " << next.error().Text();
    EXPECT_EQ(cron::FormatLocal(*next), c.want) << c.what;
  }
}

TEST(NextBackupDate, DaylightSavingInstants) {
  // 10:00 CDT the day after 10:00 CST: 23 hours later, not 24.
  auto spring = cron::CalculateRespaldoProgramadoNextBackupDate(Record("2020-03-07 10:00:00", "", "10:00:00", 1));
  ASSERT_TRUE(spring.ok());
  // 10:00 CDT is 15:00 UTC; the run a day earlier at 10:00 CST was 16:00 UTC, so the gap is 23
  // hours.
  EXPECT_EQ(*spring, Utc(2020, 3, 8, 15, 0, 0));
  // 01:30 occurs twice on 1 November: the first one (CDT, -0500) is taken.
  auto twice = cron::CalculateRespaldoProgramadoNextBackupDate(Record("2020-10-31 09:00:00", "", "01:30:00", 1));
  ASSERT_TRUE(twice.ok());
  // 01:30 CDT is 06:30 UTC; taking the second 01:30, in CST, would give 07:30 UTC.
  EXPECT_EQ(*twice, Utc(2020, 11, 1, 6, 30, 0));
  // 02:30 does not exist on 8 March: 03:30 CDT.
  auto skipped = cron::CalculateRespaldoProgramadoNextBackupDate(Record("2020-03-07 09:00:00", "", "02:30:00", 1));
  ASSERT_TRUE(skipped.ok());
  // The clocks jump from 02:00 to 03:00, so 02:30 is pushed one hour later to 03:30 CDT, which is
  // 08:30 UTC.
  EXPECT_EQ(*skipped, Utc(2020, 3, 8, 8, 30, 0));
}

TEST(NextBackupDate, Errors) {
  struct ErrCase {
    const char* ultimo;
    const char* created;
    const char* hora;
    int frecuencia;
    const char* prefix;
  };
  // An empty created date fails when ultimo is empty too, since there is nothing to fall back to.
  // 30 February fails as an impossible date. The hour must be exactly HH:MM:SS in range: a missing
  // seconds field, hour 24, minute 60, a trailing space and a one-digit minute are all rejected.
  const ErrCase cases[] = {
      {"", "", "23:00:00", 1, "Failed to parse created date: "},
      {"", "2020-02-30 10:00:00", "23:00:00", 1, "Failed to parse created date: "},
      {"2020-03-30 10:00:00", "", "09:30", 1, "Failed to parse backup hour: "},
      {"2020-03-30 10:00:00", "", "24:00:00", 1, "Failed to parse backup hour: "},
      {"2020-03-30 10:00:00", "", "09:60:00", 1, "Failed to parse backup hour: "},
      {"2020-03-30 10:00:00", "", "09:05:00 ", 1, "Failed to parse backup hour: "},
      {"2020-03-30 10:00:00", "", "09:5:00", 1, "Failed to parse backup hour: "},
  };
  for (const auto& c : cases) {
    auto next = cron::CalculateRespaldoProgramadoNextBackupDate(Record(c.ultimo, c.created, c.hora, c.frecuencia));
    ASSERT_FALSE(next.ok()) << c.hora;
    // rfind with position 0 checks only whether the text starts with the prefix; the next check
    // makes sure a cause follows it.
    EXPECT_EQ(next.error().Text().rfind(c.prefix, 0), 0u) << next.error().Text();
    EXPECT_GT(next.error().Text().size(), std::string(c.prefix).size()) << "the cause is missing";
  }
  // Frecuencia 0, a negative value and 5 all sit outside 1 to 4, and each must produce this exact
  // message with the number written into it.
  for (int f : {0, -1, 5}) {
    auto next = cron::CalculateRespaldoProgramadoNextBackupDate(Record("2020-03-30 10:00:00", "", "09:30:00", f));
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().Text(),
              "Failed to calculate next backup date: frecuencia " + std::to_string(f) + " invalida");
  }
}

TEST(LogTexts, InstantAndSpan) {
  // FormatInstant prints local time, then the numeric offset, then the zone abbreviation. 04:00
  // UTC on 1 April is 23:00 CDT the evening before.
  EXPECT_EQ(cron::FormatInstant(Utc(2020, 4, 1, 4, 0, 0)), "2020-03-31 23:00:00 -0500 CDT");
  EXPECT_EQ(cron::FormatInstant(Utc(2020, 1, 15, 6, 0, 5)), "2020-01-15 00:00:05 -0600 CST");
  // Spans print as hours, minutes and seconds, with trailing zero digits of the fraction dropped.
  // For example, 2995148800 ns is 2.9951488 s, added to 26h14m. Spans under one second switch to
  // ms, a micro unit or ns, and a negative span keeps its sign.
  const std::pair<nanoseconds, const char*> spans[] = {
      {hours(26) + std::chrono::minutes(14) + nanoseconds(2995148800), "26h14m2.9951488s"},
      {nanoseconds(0), "0s"},
      {std::chrono::minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {-milliseconds(5500), "-5.5s"},
      {milliseconds(350), "350ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(42), "42ns"},
  };
  for (const auto& [d, want] : spans) EXPECT_EQ(cron::FormatSpan(d), want);
}

}  // namespace

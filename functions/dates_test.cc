/*
 * Checks the date functions by evaluating template expressions against a clock and a time zone
 * that the test controls. The fixture sets the zone and installs a clock function that returns one
 * shared variable, so a test moves the present by assigning that variable after it has chosen the
 * zone. A table of expressions covers the plain results in UTC. The tests after it look at what a
 * failed call logs and at Berlin, where a day can last 23 or 25 hours.
 */
#include "functions/dates.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"

namespace vyx {
namespace {

// 1997-05-03 09:05:07 UTC, a Saturday.
constexpr std::time_t kSaturday = 862650307;
// 2024-01-15 12:00:00 UTC (winter) and 2024-07-15 12:00:00 UTC (summer).
constexpr std::time_t kWinter = 1705320000;
constexpr std::time_t kSummer = 1721044800;

// TimeSource is a plain function pointer and cannot carry state, so the instant lives here and
// fixed_clock reads it on each call. An assignment takes effect at once, with no second
// set_time_source.
std::time_t fixed_now = kSaturday;
std::time_t fixed_clock() {
  return fixed_now;
}

// Runs in the zone given, with the clock fixed.
class DatesTest : public test::FunctionTest {
 protected:
  // UTC keeps the expected values of the table independent of the zone of the machine that runs
  // the tests.
  DatesTest() { use_zone("UTC"); }
  ~DatesTest() override {
    set_time_source(nullptr);
    use_zone("UTC");
  }
  // Also puts the clock back to Saturday, so a test that wants another instant must assign
  // fixed_now after this call, not before it. The tzset makes the C library take up the changed
  // TZ.
  void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    fixed_now = kSaturday;
    set_time_source(fixed_clock);
  }
};

// WeekDay counts from Sunday as 1: 4 July 1976 gives 1, Wednesday 1 January 1997 gives 4 and
// Saturday 3 May 1997 gives 7. It wants the full month name and the comma, and a bare number
// yields an empty value rather than a failure.
TEST_F(DatesTest, Values) {
  // DateDiff drops an unfinished unit: two and a half hours give 2, and 90 seconds give 1 minute.
  // Month 13 of 1997 carries over to January 1998, one day after 31 December. IsDate is looser
  // than the calendar: 29 February 1900 passes, and "Feb 30" passes as a month and a year.
  const test::FunctionCase cases[] = {
      {"current date", "#CurrentDate#", "1997-05-03"},
      {"current date with parentheses", "#CurrentDate()#", "1997-05-03"},
      {"current time", "#CurrentTime()#", "09:05:07"},
      {"current date and time", "#CurrentDateTime#", "1997-05-03 09:05:07"},
      {"dateformat", "#DateFormat(\"1999-12-31\")#", "31/12/99"},
      {"dateformat 2000", "#DateFormat(\"2000-12-31\")#", "31/12/00"},
      {"dateformat with a time", "#DateFormat(\"1997-05-03 14:30:00\")#", "03/05/97"},
      {"dateformat 1905", "#DateFormat(\"1905-1-2\")#", "02/01/05"},
      {"dateformat of today", "#DateFormat(CurrentDate())#", "03/05/97"},
      {"dateformat text", "#DateFormat(\"abc\")#", "<fail>"},
      {"timeformat afternoon", "#TimeFormat(\"13:05:00\")#", "01:05 PM"},
      {"timeformat noon", "#TimeFormat(\"12:30\")#", "12:30 PM"},
      {"timeformat midnight", "#TimeFormat(\"0:07\")#", "12:07 AM"},
      {"timeformat morning", "#TimeFormat(\"9:15\")#", "09:15 AM"},
      {"timeformat with a date", "#TimeFormat(\"1997-05-03 21:10:00\")#", "09:10 PM"},
      {"timeformat text", "#TimeFormat(\"x\")#", "<fail>"},
      {"isdate month day year", "#IsDate(\"5/13/1997\")#", "1"},
      {"isdate day month year", "#IsDate(\"13/5/1997\")#", "1"},
      {"isdate year month day", "#IsDate(\"1997-5-13\")#", "1"},
      {"isdate name", "#IsDate(\"May 13, 1997\")#", "1"},
      {"isdate abbreviation with a point", "#IsDate(\"Jan. 5, 1997\")#", "1"},
      {"isdate day with a point after a month", "#IsDate(\"May 5., 1997\")#", "1"},
      {"isdate no 29 February", "#IsDate(\"1997-02-29\")#", "0"},
      {"isdate leap year", "#IsDate(\"1996-02-29\")#", "1"},
      {"isdate no century rule", "#IsDate(\"1900-02-29\")#", "1"},
      {"isdate month and day", "#IsDate(\"May 5\")#", "1"},
      {"isdate month and year", "#IsDate(\"Feb 30\")#", "1"},
      {"isdate year alone", "#IsDate(\"1997\")#", "0"},
      {"isdate time", "#IsDate(\"10:30\")#", "1"},
      {"isdate time pm", "#IsDate(\"10:30 PM\")#", "1"},
      {"isdate time with a point", "#IsDate(\"12.30\")#", "1"},
      {"isdate date and time", "#IsDate(\"5/13/1997 10:30:15\")#", "1"},
      {"isdate hour 25", "#IsDate(\"25:00\")#", "0"},
      {"isdate minute 60", "#IsDate(\"10:60\")#", "0"},
      {"isdate no hour", "#IsDate(\":30\")#", "0"},
      {"isdate any seconds", "#IsDate(\"10:30:xx\")#", "1"},
      {"isdate am without a time", "#IsDate(\"Jan 5 1997 am\")#", "0"},
      {"datediff day", "#DateDiff(\"d\", \"1997-01-31\", \"1997-02-01\")#", "1"},
      {"datediff back", "#DateDiff(\"d\", \"1997-01-02\", \"1997-01-01\")#", "-1"},
      {"datediff hours", "#DateDiff(\"h\", \"1997-01-01 10:00:00\", \"1997-01-01 12:30:00\")#", "2"},
      {"datediff minutes", "#DateDiff(\"n\", \"10:00:00\", \"10:01:30\")#", "1"},
      {"datediff seconds", "#DateDiff(\"s\", \"10:00:00\", \"10:01:30\")#", "90"},
      {"datediff unit", "#DateDiff(\"w\", \"1997-01-01\", \"1997-01-02\")#", "<fail>"},
      {"datediff text", "#DateDiff(\"d\", \"x\", \"1997-01-01\")#", "<fail>"},
      {"datediff missing seconds", "#DateDiff(\"d\", \"1997-01-01 10:00\", \"1997-01-02\")#", "<fail>"},
      {"datediff leap year", "#DateDiff(\"d\", \"1996-01-01\", \"1997-01-01\")#", "366"},
      {"datediff month 13", "#DateDiff(\"d\", \"1997-12-31\", \"1997-13-01\")#", "1"},
      {"weekday", "#WeekDay(\"January 1, 1997\")#", "4"},
      {"weekday any case", "#WeekDay(\"july 4, 1976\")#", "1"},
      {"weekday saturday", "#WeekDay(\"May 3, 1997\")#", "7"},
      {"weekday abbreviation", "#WeekDay(\"Jan 1, 1997\")#", "<fail>"},
      {"weekday no comma", "#WeekDay(\"January 1 1997\")#", "<fail>"},
      {"weekday of a number", "#WeekDay(12)#", ""},
  };
  expect_values(cases);
}

TEST_F(DatesTest, DateDiffLogsAFormatError) {
  EXPECT_EQ(eval("#DateDiff(\"d\", \"x\", \"1997-01-01\")#"), "<fail>");
  EXPECT_NE(log().find("Error: Date format error of x\n"), std::string::npos);
  // Both dates are good here and the unit is what fails, so no date may be blamed. The search text
  // includes 1997 so that the message about x from the first call cannot match it.
  EXPECT_EQ(eval("#DateDiff(\"w\", \"1997-01-01\", \"1997-01-02\")#"), "<fail>");
  EXPECT_EQ(log().find("Error: Date format error of 1997"), std::string::npos);
}

TEST_F(DatesTest, DaylightSavingChangeInBerlin) {
  // The two values of today lie in different seasons, to show that DateDiff uses the offset in
  // force at each of its own dates. One offset for both ends would give 24 hours below instead of
  // 23.
  for (const std::time_t today : {kWinter, kSummer}) {
    use_zone("Europe/Berlin");
    fixed_now = today;  // the season of today changes nothing
    // The night of 31 March 2024 is one hour short.
    EXPECT_EQ(eval("#DateDiff(\"h\", \"2024-03-30 12:00:00\", \"2024-03-31 12:00:00\")#"), "23");
    // Still one day, though only 23 hours passed: 82,800 seconds divided by 86,400 and cut would
    // give 0.
    EXPECT_EQ(eval("#DateDiff(\"d\", \"2024-03-30 12:00:00\", \"2024-03-31 12:00:00\")#"), "1");
    // Both midnights come before the change in the early hours of the 31st, so this day has its
    // full 24 hours.
    EXPECT_EQ(eval("#DateDiff(\"d\", \"2024-03-30\", \"2024-03-31\")#"), "1");
    EXPECT_EQ(eval("#DateDiff(\"h\", \"2024-10-26 12:00:00\", \"2024-10-27 12:00:00\")#"), "25");
    // The day of the change is a Sunday, and the short night must not move it to a neighbouring
    // day.
    EXPECT_EQ(eval("#WeekDay(\"March 31, 2024\")#"), "1");
  }
}

TEST_F(DatesTest, CurrentTimeIsLocal) {
  use_zone("Europe/Berlin");
  // Noon UTC is 14:00 in Berlin in July, two hours ahead, but 13:00 in January, so an offset kept
  // from the first reading would fail the second.
  fixed_now = kSummer;
  EXPECT_EQ(eval("#CurrentDateTime()#"), "2024-07-15 14:00:00");
  fixed_now = kWinter;
  EXPECT_EQ(eval("#CurrentTime#"), "13:00:00");
}

}  // namespace
}  // namespace vyx

// Date and time functions in the server's local time: the current date and time, DateFormat, TimeFormat,
// IsDate, DateDiff and WeekDay. Dates are texts read token by token.
#include "functions/dates.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "functions/call_reader.h"
#include "functions/families.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/lexer.h"
#include "template/numbers.h"

namespace vyx {
namespace {

// The size given to the argument reader, which cuts to one less: 8,191 characters of text at most.
constexpr std::size_t kText = 8192;

// Null stands for the real clock. Relaxed order is enough, because the pointer is the only thing
// passed between threads here.
std::atomic<TimeSource> time_source{nullptr};

// The pointer is loaded once, so the null test and the call use the same source even when
// set_time_source runs in between.
std::time_t now() {
  const TimeSource source = time_source.load(std::memory_order_relaxed);
  return source ? source() : locked_time(nullptr);
}

std::tm local_now() {
  const std::time_t t = now();
  return locked_localtime(&t);
}

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// The tokens of a text, read one after another with a lexer of their own.
class Tokens {
 public:
  // Holds only a view, so the text must outlive the object, and a changed text needs a new one.
  // `from` is an offset into the text, which lets a scan resume in the middle.
  explicit Tokens(std::string_view text, HashMode mode = kHashExpressions, int32_t from = 0) : text_(text) {
    lexer_.hash_mode = mode;
    lexer_.position = from;
  }
  bool next(std::string& token) { return read_token(lexer_, text_, token) != TOKEN_END; }
  // Used where a value must come: at the start of a text and after a separator. Separators
  // themselves are read with next().
  bool next_signed(std::string& token) {
    return read_signed_value_token(lexer_, text_, false, token) != TOKEN_END;
  }
  int32_t position() const { return lexer_.position; }

 private:
  std::string_view text_;
  Lexer lexer_;
};

// "%d" of a token: its leading whole number.
std::optional<int32_t> leading_number(std::string_view token) {
  return read_leading_int32(token);
}

// Two is the least width, not the greatest: 5 gives "05" and 123 gives "123". The buffer holds any
// int32 with its sign.
std::string two_digits(int32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// CurrentDateTime (0), CurrentTime (1) and CurrentDate (2).
int current_value(RequestContext& ctx, std::string& call, std::size_t size, RowView, int part) {
  // One reading serves both halves, so date and time belong to the same second.
  const std::tm t = local_now();
  char date[32], time[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return put_value(ctx, call, size, part == 0 ? std::string(date) + " " + time : part == 1 ? time : date);
}

// DateFormat (1): day, month and the year modulo 100. TimeFormat (2): the 12-hour clock with AM or PM.
int date_time_format_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int mode) {
  CallReader reader(ctx, call, row);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  unquoted(value);
  Tokens tokens(value);
  std::string token;
  // Year, month and day for DateFormat; hour and minutes for TimeFormat, which leaves the third
  // unset.
  std::optional<int32_t> numbers[3];
  if (mode == 1) {
    // Tokens 0, 2 and 4 are the numbers and go to places 0, 1 and 2; the tokens between them are
    // separators and are read without being compared. "1997-01-05" becomes 1997, 1, 5 and is shown
    // as "05/01/97".
    for (int i = 0; i < 5; ++i) {
      if (!tokens.next(token)) return 0;
      if (i % 2 == 0 && !(numbers[i / 2] = leading_number(token))) return 0;
    }
    // The second modulo keeps a negative year in 0 to 99: -3 % 100 is -3, which becomes 97.
    const int32_t year = ((*numbers[0] % 100) + 100) % 100;
    return put_value(ctx, call, size,
                     two_digits(*numbers[2]) + "/" + two_digits(*numbers[1]) + "/" + two_digits(year));
  }
  // A "-" means that a date stands before the time; its five tokens (year, "-", month, "-", day)
  // are passed over so that the next one is the hour.
  if (value.find('-') != std::string::npos) {
    for (int i = 0; i < 5; ++i) {
      if (!tokens.next(token)) return 0;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!tokens.next(token)) return 0;
    if (i % 2 == 0 && !(numbers[i / 2] = leading_number(token))) return 0;
  }
  const int32_t hour = *numbers[0];
  const bool pm = hour >= 12;
  // Hour 0 is shown as 12 AM, 12 stays 12 PM, and 13 becomes 01 PM.
  const int32_t shown = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
  return put_value(ctx, call, size, two_digits(shown) + ":" + two_digits(*numbers[1]) + (pm ? " PM" : " AM"));
}

// A month named by a token of three characters or more: its whole name or a piece of it ("May" only whole).
int month_number(std::string_view token) {
  // Shorter tokens are refused since they would match inside many names. A piece may come from
  // anywhere in a name and the first month in table order wins: "Sept" gives 9, and so does
  // "ember", which November and December hold too.
  if (token.size() < 3) return 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (equals_nocase(token, kMonths[m])) return static_cast<int>(m + 1);
    if (kMonths[m] != "May" && find_nocase(kMonths[m], token) != std::string_view::npos) {
      return static_cast<int>(m + 1);
    }
  }
  return 0;
}

// The token as a whole must be a number; one that does not parse counts as out of range.
bool whole_in(std::string_view token, int32_t low, int32_t high) {
  const auto n = parse_int32(token);
  return n && *n >= low && *n <= high;
}

bool am_pm(std::string_view token) {
  return equals_nocase(token, "AM") || equals_nocase(token, "PM");
}

// Takes its own copy because points are turned into colons, so "10.30" is checked as "10:30". The
// form is hour, ":", minutes, then optionally ":" and seconds, with AM or PM allowed at the end.
// The hour runs from 0 to 23 whether or not AM or PM follows.
bool check_time_text(std::string text) {
  replace_char(text, '.', ':');
  Tokens tokens(text);
  std::string token;
  if (!tokens.next_signed(token) || !whole_in(token, 0, 23)) return false;
  if (!tokens.next(token) || token != ":") return false;
  if (!tokens.next_signed(token) || !whole_in(token, 0, 59)) return false;
  if (!tokens.next(token) || am_pm(token)) return true;
  if (token != ":") return false;
  if (!tokens.next_signed(token)) return false;
  if (parse_int32(token) && !whole_in(token, 0, 59)) return false;
  return !tokens.next(token) || am_pm(token);
}

// The month must already be known to lie in 1 to 12, as any other value would be treated like
// February; check_date_text tests it before each call. A year below 100 belongs to the 1900s: 96
// is 1996, so 29 February passes.
bool valid_day(int64_t year, int64_t month, int64_t day) {
  if (year < 100) year += 1900;
  int64_t last = 28;
  if (month == 1 || month == 3 || month == 5 || month == 7 || month == 8 || month == 10 || month == 12) {
    last = 31;
  } else if (month == 4 || month == 6 || month == 9 || month == 11) {
    last = 30;
  } else if (year % 4 == 0) {
    last = 29;  // no century rule: 1900 and 2100 count as leap years
  }
  return day >= 1 && day <= last;
}

// One part of a date: a whole number, or a month name (only one per date).
bool date_part(std::string_view token, bool& named, int64_t& part) {
  if (const auto n = parse_int32(token)) {
    part = *n;
    return true;
  }
  // Once a month has been named, a second name yields 0 and the date fails. The name is stored as
  // its number, so the order checks treat "Jan" and "1" alike.
  const int month = named ? 0 : month_number(token);
  if (month == 0) return false;
  named = true;
  part = month;
  return true;
}

bool separator(std::string_view token) {
  return token == "/" || token == "-" || token == ",";
}

// Collects two or three parts first and only then asks whether some order of them makes a date.
// `current_year` matters just for a month and day without a year, where it decides on 29 February.
bool check_date_text(std::string_view text, int64_t current_year) {
  Tokens tokens(text);
  std::string token;
  bool named = false;
  int64_t p[3] = {0, 0, 0};
  if (!tokens.next_signed(token) || !date_part(token, named, p[0])) return false;
  if (!tokens.next(token)) return false;
  // Separators are optional: without one, the token just read is itself the next part, as the 5 in
  // "Jan 5, 1997".
  if (separator(token) && !tokens.next_signed(token)) return false;
  if (!date_part(token, named, p[1])) return false;
  const auto m = [](int64_t x) { return x >= 1 && x <= 12; };
  const auto y = [](int64_t x) { return x >= 0 && x <= 9999; };
  if (!tokens.next(token)) {
    // Two parts may be month and day, day and month, year and month, or month and year. "13/5"
    // passes as 13 May; "3/45" has no such day but passes as March of year 45.
    return (m(p[0]) && valid_day(current_year, p[0], p[1])) ||
           (m(p[1]) && valid_day(current_year, p[1], p[0])) || (y(p[0]) && m(p[1])) || (y(p[1]) && m(p[0]));
  }
  if (separator(token) && !tokens.next_signed(token)) return false;
  if (!date_part(token, named, p[2])) return false;
  // Three parts are tried as month-day-year, day-month-year and year-month-day; one fit is enough.
  // "13/2/1997" fails the first, as 13 is no month, and passes the second.
  return (m(p[0]) && y(p[2]) && valid_day(p[2], p[0], p[1])) ||
         (m(p[1]) && y(p[2]) && valid_day(p[2], p[1], p[0])) ||
         (y(p[0]) && m(p[1]) && valid_day(p[0], p[1], p[2]));
}

// Removes the "." that ends the token after a month name ("Jan. 5, 1997"), one at a time; each scan goes on
// from the month whose point it removed, since the text before it reads as before.
void drop_points_after_months(std::string& text) {
  int32_t from = 0;
  for (bool again = true; again;) {
    again = false;
    // Erasing a character shifts the text under the lexer, so each removal starts a new one. Every
    // further pass follows a removal, so the text shrinks and the loop ends.
    Tokens tokens(text, kHashPlain, from);
    std::string token;
    bool after_month = false;
    // `start` is the offset before the token being read, so `from` ends up before the month name.
    // The next pass reads that name again and still knows that a month precedes what follows.
    for (int32_t start = from; tokens.next(token); start = tokens.position()) {
      if (after_month && token.back() == '.') {
        text.erase(static_cast<std::size_t>(tokens.position() - 1), 1);
        again = true;
        break;
      }
      after_month = month_number(token) != 0;
      if (after_month) from = start;
    }
  }
}

bool is_date(std::string text, int64_t current_year) {
  // Must come before the search for a time: the point of "Jan. 5, 1997" would otherwise be taken
  // for the one in "10.30".
  drop_points_after_months(text);
  const std::size_t mark = text.find_first_of(".:");
  if (mark == std::string::npos) {
    // Without a "." or ":" there is no time to read, so a text such as "10 AM" is no date.
    if (find_nocase(text, "AM") != std::string::npos || find_nocase(text, "PM") != std::string::npos) {
      return false;
    }
    return check_date_text(text, current_year);
  }
  if (mark == 0) return false;
  // The last blank up to the first "." or ":" parts date from time: "1/5/1997 10:30" splits into
  // "1/5/1997" and "10:30". In "10:30 PM" the blank comes after the mark, so the whole text is a
  // time.
  const std::size_t blank = text.find_last_of(" \t", mark);
  if (blank == std::string::npos) return check_time_text(text);
  return check_date_text(std::string_view(text).substr(0, blank), current_year) &&
         check_time_text(text.substr(blank + 1));
}

// Once the argument has been read the call gets a value, "1" or "0"; a text that is no date is not
// a failure.
int isdate_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  return put_value(ctx, call, size, is_date(std::move(text), local_now().tm_year + 1900) ? "1" : "0");
}

// A token that does not begin with a number counts as 0 instead of failing.
int32_t atoi_of(std::string_view token) {
  return read_leading_int32(token).value_or(0);
}

// The time of day of a date-time text: hour ":" minutes, a separator, seconds.
bool read_time_of_day(Tokens& tokens, std::string_view hour, std::string_view colon, std::tm& fields) {
  std::string minutes, skipped, seconds;
  if (colon != ":" || !tokens.next(minutes) || !tokens.next(skipped) || !tokens.next(seconds)) return false;
  fields.tm_hour = atoi_of(hour);
  fields.tm_min = atoi_of(minutes);
  fields.tm_sec = atoi_of(seconds);
  return true;
}

// A date, a date and a time, or a time of today, broken down from `today`; the fields are normalised.
bool parse_date_time(std::string_view text, const std::tm& today, std::tm& fields) {
  // A time alone thus falls on today, and a date alone keeps today's time of day. Two plain dates
  // compared from the same `today` share that time, so it cancels out.
  fields = today;
  fields.tm_isdst = -1;  // the flag of the date read, not of today
  Tokens tokens(text);
  std::string first, second;
  if (!tokens.next(first) || !tokens.next(second)) return false;
  // The second token decides: "-" makes the text a year-month-day date, anything else must be a
  // time.
  if (second == "-") {
    std::string month, skipped, day;
    if (!tokens.next(month) || !tokens.next(skipped) || !tokens.next(day)) return false;
    fields.tm_year = atoi_of(first) - 1900;
    fields.tm_mon = atoi_of(month) - 1;
    fields.tm_mday = atoi_of(day);
    // The time after a date is optional, but once something follows the day it must be a complete
    // time.
    if (tokens.next(first)) {
      if (!tokens.next(second) || !read_time_of_day(tokens, first, second, fields)) return false;
    }
  } else if (!read_time_of_day(tokens, first, second, fields)) {
    return false;
  }
  // mktime also carries fields out of range into the next ones: month 13 becomes January of the
  // following year.
  return locked_mktime(&fields) != -1;
}

// Seconds of the calendar fields as if the day had no daylight-saving change: whole days stay whole.
int64_t calendar_seconds(const std::tm& f) {
  // The year is taken to begin in March, which puts the leap day at its end; January and February
  // belong to the year before.
  const int64_t y = f.tm_year + 1900LL - (f.tm_mon < 2 ? 1 : 0);
  const int64_t m = (f.tm_mon + 10) % 12;  // March is month 0
  // Division truncates towards zero, so negative years are shifted first to round down; yoe then
  // stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31 for April, 61 for May.
  const int64_t doy = (153 * m + 2) / 5 + f.tm_mday - 1;
  // 400 years have 146,097 days, and the last term makes 1 January 1970 day 0: y = 1969 gives era
  // 4, yoe 369 and doy 306, and 584388 + 134685 + 92 - 3 + 306 - 719468 is 0.
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + f.tm_hour * 3600LL + f.tm_min * 60LL + f.tm_sec;
}

int datediff_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string unit, from, to;
  // Unit and first date must each be followed by another argument; the second date may be the
  // last.
  if (!reader.open() || reader.next(unit, 1024) != kArgumentMore ||
      reader.next(from, 4096) != kArgumentMore || reader.next(to, 4096) == kArgumentFailed) {
    return 0;
  }
  const std::tm today = local_now();  // read once: two reads could straddle a second or midnight
  std::tm from_fields{}, to_fields{};
  for (const auto& [text, fields] : {std::pair{&from, &from_fields}, std::pair{&to, &to_fields}}) {
    if (!parse_date_time(*text, today, *fields)) {
      log_line(ctx.thread_id, LOG_ERROR, "Error: Date format error of ", *text);
      return 0;
    }
  }
  static constexpr struct {
    std::string_view unit;
    int64_t seconds;
  } kUnits[] = {{"d", 86400}, {"h", 3600}, {"n", 60}, {"s", 1}};
  for (const auto& u : kUnits) {
    if (!equals_nocase(unit, u.unit)) continue;
    // Copies, because mktime writes to the fields it is given.
    std::tm a = from_fields, b = to_fields;
    // Days are counted on the calendar, as a local day of 23 hours has 82,800 seconds and would
    // divide to 0 days. The smaller units measure the time that really passed.
    const int64_t elapsed = u.seconds == 86400 ? calendar_seconds(b) - calendar_seconds(a)
                                               : static_cast<int64_t>(locked_mktime(&b) - locked_mktime(&a));
    // Rounds towards zero: a day and a half is 1 with "d", and -1 when the dates are swapped.
    const int64_t quotient = elapsed / u.seconds;
    // Seconds pass the 32-bit range after some 68 years; the call then gets no value rather than a
    // wrapped one.
    if (quotient < INT32_MIN || quotient > INT32_MAX) return 0;
    return put_value(ctx, call, size, format_int(static_cast<int32_t>(quotient)));
  }
  return 0;
}

// WeekDay("Month day, year"): 1 for Sunday to 7 for Saturday; a number gives the empty text.
int weekday_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string value;
  if (!reader.open() || reader.next(value, 1024) == kArgumentFailed) return 0;
  if (is_decimal(value)) return put_value(ctx, call, size, "");
  Tokens tokens(value);
  std::string month, day, skipped, year;
  if (!tokens.next(month) || !tokens.next(day) || !tokens.next(skipped) || !tokens.next(year)) return 0;
  std::size_t index = 0;
  while (index < kMonths.size() && !equals_nocase(month, kMonths[index])) ++index;
  // The month had to match a whole name, ignoring case, so "Jan" is refused here although IsDate
  // takes it.
  const auto d = leading_number(day);
  const auto y = leading_number(year);
  if (index == kMonths.size() || !d || !y) return 0;
  std::tm fields{};
  fields.tm_year = *y - 1900;
  fields.tm_mon = static_cast<int>(index);
  fields.tm_mday = *d;
  fields.tm_isdst = -1;
  // mktime is called for tm_wday, which it works out from the other fields. Sunday is 0 there, so
  // "January 5, 1997", a Sunday, gives 1.
  if (locked_mktime(&fields) == -1) return 0;
  return put_value(ctx, call, size, format_int(fields.tm_wday + 1));
}

}  // namespace

// Null brings back the real clock. A call that has already loaded the old source still finishes
// with it.
void set_time_source(TimeSource source) {
  time_source.store(source, std::memory_order_relaxed);
}

void register_date_functions() {
  // Handlers that serve several names tell them apart by their last parameter, which these rows do
  // not carry.
  static constexpr HandlerRow kHandlers[] = {
      {"CurrentDateTime", current_value},     {"CurrentTime", current_value},
      {"CurrentDate", current_value},         {"DateFormat", date_time_format_value},
      {"TimeFormat", date_time_format_value}, {"IsDate", isdate_value},
      {"DateDiff", datediff_value},           {"WeekDay", weekday_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx

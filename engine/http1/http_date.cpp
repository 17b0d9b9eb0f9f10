// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The Date header's value.
#include "http1/http_date.h"

#include <ctime>

namespace engine {
namespace {

// HTTP's day and month names are English whatever the locale: strftime would follow setlocale.
constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char* put_two_digits(char* at, int value) {
  *at++ = static_cast<char>('0' + value / 10);
  *at++ = static_cast<char>('0' + value % 10);
  return at;
}

char* put_text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

}  // namespace

std::size_t format_http_date(std::time_t time, char (&text)[32]) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  char* at = put_text(text, day_names[utc.tm_wday]);
  at = put_text(at, ", ");
  at = put_two_digits(at, utc.tm_mday);
  *at++ = ' ';
  at = put_text(at, month_names[utc.tm_mon]);
  *at++ = ' ';
  const int year = utc.tm_year + 1900;
  at = put_two_digits(at, year / 100 % 100);
  at = put_two_digits(at, year % 100);
  *at++ = ' ';
  at = put_two_digits(at, utc.tm_hour);
  *at++ = ':';
  at = put_two_digits(at, utc.tm_min);
  *at++ = ':';
  at = put_two_digits(at, utc.tm_sec);
  at = put_text(at, " GMT");
  return static_cast<std::size_t>(at - text);
}

// One thread-local object, so one look-up of the thread's storage a call (the module is
// loaded at run time, where each look-up is a call into the dynamic linker).
std::string_view http_date_now() {
  struct formatted {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t length = 0;
  };
  thread_local formatted date;
  const std::time_t now = std::time(nullptr);
  if (now != date.second) {
    date.length = format_http_date(now, date.text);
    date.second = now;
  }
  return std::string_view(date.text, date.length);
}

}  // namespace engine

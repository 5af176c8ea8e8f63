/* Calendar time: conversions both ways under time zones given as rules (no zone files
 * needed), text forms and differences. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "area_check.h"

/* 2001-09-09 01:46:40 UTC, a Sunday. */
static const time_t kBillion = 1000000000;

static int in_utc(void) {
  CHECK(setenv("TZ", "UTC0", 1) == 0);
  tzset();
  struct tm broken = {0};
  broken.tm_year = 101;
  broken.tm_mon = 8;
  broken.tm_mday = 9;
  broken.tm_hour = 1;
  broken.tm_min = 46;
  broken.tm_sec = 40;
  broken.tm_isdst = -1;
  CHECK(mktime(&broken) == kBillion);
  CHECK(broken.tm_wday == 0 && broken.tm_yday == 251);  /* filled in by mktime */

  /* Out-of-range fields are normalised: 90 seconds past 23:59 on 31 December. */
  struct tm overflow = {.tm_year = 99, .tm_mon = 11, .tm_mday = 31, .tm_hour = 23, .tm_min = 59,
                        .tm_sec = 90, .tm_isdst = 0};
  const time_t later = mktime(&overflow);
  CHECK(overflow.tm_year == 100 && overflow.tm_mon == 0 && overflow.tm_mday == 1 &&
        overflow.tm_min == 0 && overflow.tm_sec == 30);
  CHECK(difftime(later, kBillion) == -53315170.0);

  struct tm utc;
  CHECK(gmtime_r(&kBillion, &utc) == &utc);
  CHECK(strcmp(asctime(&utc), "Sun Sep  9 01:46:40 2001\n") == 0);
  CHECK(strcmp(ctime(&kBillion), "Sun Sep  9 01:46:40 2001\n") == 0);
  char text[64];
  CHECK(strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a %j %Z", &utc) == 31);
  CHECK(strcmp(text, "2001-09-09 01:46:40 Sun 252 GMT") == 0);
  CHECK(strftime(text, 4, "%Y-%m", &utc) == 0);  /* does not fit */
  return 0;
}

static int in_a_zone_with_summer_time(void) {
  /* Three hours behind UTC, one hour less from the first Sunday of September. */
  CHECK(setenv("TZ", "AAA3BBB,M9.1.0/0,M12.1.0/0", 1) == 0);
  tzset();
  struct tm local;
  CHECK(localtime_r(&kBillion, &local) == &local);
  CHECK(local.tm_mday == 8 && local.tm_hour == 23 && local.tm_min == 46 && local.tm_isdst == 1);
  char text[32];
  CHECK(strftime(text, sizeof text, "%H:%M %Z %z", &local) > 0);
  CHECK(strcmp(text, "23:46 BBB -0200") == 0);
  CHECK(strcmp(ctime(&kBillion), "Sat Sep  8 23:46:40 2001\n") == 0);
  local.tm_isdst = -1;
  CHECK(mktime(&local) == kBillion);
  CHECK(unsetenv("TZ") == 0);
  tzset();
  return 0;
}

int run_area(void) {
  RUN(in_utc());
  RUN(in_a_zone_with_summer_time());
  return 0;
}

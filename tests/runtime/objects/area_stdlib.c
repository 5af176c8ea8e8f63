/* General utilities: number conversions, integer division, multibyte characters in a
 * UTF-8 locale, the environment, unique files, path resolution, sorting and search. */
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "area_check.h"

/* Referenced, never called: the object must still bind it. */
void (*volatile exit_now_reference)(int) = _Exit;

static int conversions(void) {
  /* The volatile pointer keeps the call from being folded; atof reads 1.5e3 and ignores the
     trailing xyz. */
  const char *volatile text = "1.5e3xyz";
  CHECK(atof(text) == 1500.0);
  char *end = NULL;
  /* 0x1.8p1 is 1.5 times 2, so 3.0, and end is left at the first character not used. */
  const long double hex = strtold("0x1.8p1 rest", &end);
  CHECK(hex == 3.0L && strcmp(end, " rest") == 0);
  /* More digits than a double keeps: the long double form holds them. */
  const long double fine = strtold("1.0000000000000000001", NULL);
  /* Comparing with the long double literal checks that strtold rounds the digits the same way the
     compiler's literal does. */
  CHECK(fine > 1.0L && fine == 1.0000000000000000001L);
  errno = 0;
  /* 1e5000 is beyond the long double range, so strtold returns HUGE_VALL and sets ERANGE; errno
     was cleared so the check sees this call's error. */
  CHECK(strtold("1e5000", &end) == HUGE_VALL && errno == ERANGE);

  volatile long n = -7;
  const ldiv_t l = ldiv(n, 2);
  CHECK(l.quot == -3 && l.rem == -1);  /* truncates towards zero */
  volatile long long big = LLONG_MIN + 1;
  const lldiv_t ll = lldiv(big, 10);
  /* LLONG_MIN + 1 is -9223372036854775807; dividing by 10 with truncation gives quotient
     -922337203685477580 and remainder -7. */
  CHECK(ll.quot == -922337203685477580LL && ll.rem == -7);
  return 0;
}

static int multibyte(void) {
  /* All the checks below depend on this UTF-8 locale being available; LC_CTYPE is set back to C at
     the end. */
  CHECK(setlocale(LC_CTYPE, "C.UTF-8") != NULL);
  CHECK(MB_CUR_MAX == 6 || MB_CUR_MAX == 4);
  const char text[] = "a\xc3\xa9\xe2\x82\xac";  /* a, e acute, euro sign */
  CHECK(mblen(text, sizeof text) == 1);
  /* mblen gives the byte length of the first character: 1 for a, 2 for the two-byte e acute. */
  CHECK(mblen(text + 1, sizeof text - 1) == 2);
  CHECK(mblen(text + 3, 2) == -1);  /* cut short */
  wchar_t wc = 0;
  /* The three bytes E2 82 AC decode to the euro sign, code point 0x20AC. */
  CHECK(mbtowc(&wc, text + 3, 3) == 3 && wc == 0x20AC);
  char out[8] = {0};
  CHECK(wctomb(out, 0xE9) == 2 && memcmp(out, "\xc3\xa9", 2) == 0);
  wchar_t wide[8] = {0};
  /* The three characters fill wide[0..2] and the terminator goes to wide[3]; the returned count
     excludes it. */
  CHECK(mbstowcs(wide, text, 8) == 3);
  CHECK(wide[0] == L'a' && wide[1] == 0xE9 && wide[2] == 0x20AC && wide[3] == 0);
  char narrow[16] = {0};
  /* Converting back writes 1 + 2 + 3 = 6 bytes plus a terminator, the original text. */
  CHECK(wcstombs(narrow, wide, sizeof narrow) == 6 && strcmp(narrow, text) == 0);
  CHECK(mbstowcs(NULL, "\xff", 0) == (size_t)-1);  /* not UTF-8 */
  CHECK(setlocale(LC_CTYPE, "C") != NULL);
  return 0;
}

static int environment(void) {
  CHECK(getenv("RUNTIME_AREA_VALUE") == NULL);
  CHECK(setenv("RUNTIME_AREA_VALUE", "first", 0) == 0);
  CHECK(setenv("RUNTIME_AREA_VALUE", "kept?", 0) == 0);  /* no overwrite */
  CHECK(strcmp(getenv("RUNTIME_AREA_VALUE"), "first") == 0);
  CHECK(setenv("RUNTIME_AREA_VALUE", "second", 1) == 0);
  CHECK(strcmp(getenv("RUNTIME_AREA_VALUE"), "second") == 0);
  CHECK(unsetenv("RUNTIME_AREA_VALUE") == 0);
  CHECK(getenv("RUNTIME_AREA_VALUE") == NULL);
  /* A name containing = is refused with EINVAL. */
  CHECK(setenv("BAD=NAME", "x", 1) == -1 && errno == EINVAL);
  return 0;
}

static int files(void) {
  char name[] = "stdlib_area_XXXXXX";
  /* mkstemp replaces the six X's in place and creates the file with mode 0600, so name must be a
     writable array. */
  const int fd = mkstemp(name);
  CHECK(fd >= 0);
  /* 12 prefix characters plus the six replaced ones keep the length at 18. */
  CHECK(strncmp(name, "stdlib_area_", 12) == 0 && strlen(name) == 18);
  /* The name given back is the file's. */
  struct stat st, by_name;
  CHECK(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600);
  CHECK(stat(name, &by_name) == 0 && by_name.st_ino == st.st_ino);
  CHECK(close(fd) == 0);

  char cwd[PATH_MAX], resolved[PATH_MAX], expected[PATH_MAX];
  CHECK(getcwd(cwd, sizeof cwd) != NULL);
  char indirect[64];
  snprintf(indirect, sizeof indirect, "./missing/../%s", name);
  /* realpath resolves missing before it applies .., so the path fails until that folder exists. */
  CHECK(realpath(indirect, resolved) == NULL && errno == ENOENT);  /* each step must exist */
  CHECK(mkdir("missing", 0700) == 0);
  CHECK(realpath(indirect, resolved) == resolved);
  snprintf(expected, sizeof expected, "%s/%s", cwd, name);
  /* The result is absolute with ./ and missing/.. removed, so it equals the working folder joined
     with the file name. */
  CHECK(strcmp(resolved, expected) == 0);
  CHECK(rmdir("missing") == 0);
  CHECK(unlink(name) == 0);
  return 0;
}

static int compare_ints(const void *a, const void *b) {
  const int x = *(const int *)a, y = *(const int *)b;
  /* Two comparisons give -1, 0 or 1 without the overflow that x - y would have for values far
     apart. */
  return (x > y) - (x < y);
}

static int sorting(void) {
  int values[] = {42, -5, 17, 0, 99, -5, 3};
  const size_t n = sizeof values / sizeof values[0];
  qsort(values, n, sizeof values[0], compare_ints);
  const int sorted[] = {-5, -5, 0, 3, 17, 42, 99};
  CHECK(memcmp(values, sorted, sizeof sorted) == 0);
  const int key = 17, absent = 4;
  const int *found = bsearch(&key, values, n, sizeof values[0], compare_ints);
  /* bsearch needs the same ordering the array was sorted with; 17 sits at index 4 of the sorted
     array. */
  CHECK(found == &values[4]);
  CHECK(bsearch(&absent, values, n, sizeof values[0], compare_ints) == NULL);
  return 0;
}

int run_area(void) {
  RUN(conversions());
  RUN(multibyte());
  RUN(environment());
  RUN(files());
  RUN(sorting());
  /* Reading the volatile pointer keeps the reference to _Exit in use. */
  CHECK(exit_now_reference != NULL);
  return 0;
}

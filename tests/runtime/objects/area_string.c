/* Strings and character classes, including the calls an optimising compiler makes on
 * its own: memcmp compared with zero becomes bcmp, sprintf(buffer, "%s", text)
 * becomes a string copy (stpcpy when its result is used). */
#include <ctype.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "area_check.h"

static int collation(void) {
  CHECK(setlocale(LC_COLLATE, "C") != NULL);
  const char *volatile a = "apple", *volatile b = "banana";
  CHECK(strcoll(a, b) < 0 && strcoll(b, a) > 0 && strcoll(a, a) == 0);
  char key_a[16], key_b[16];
  const size_t length = strxfrm(key_a, a, sizeof key_a);
  CHECK(length == 5);  /* in the C locale the key is the text */
  CHECK(strxfrm(key_b, b, sizeof key_b) == 6);
  CHECK(strcmp(key_a, key_b) < 0);
  CHECK(strxfrm(NULL, "0123456789", 0) == 10);  /* the size a key needs */
  return 0;
}

static int copies(void) {
  char buffer[32];
  const char *volatile part = "head";
  char *end = stpcpy(buffer, part);
  CHECK(end == buffer + 4 && *end == '\0');
  end = stpcpy(end, "-tail");
  CHECK(end - buffer == 9 && strcmp(buffer, "head-tail") == 0);

  char formatted[32];
  const int written = sprintf(formatted, "%s", part);  /* result used: stpcpy */
  CHECK(written == 4 && strcmp(formatted, "head") == 0);
  sprintf(formatted, "%s", buffer);  /* result unused: strcpy */
  CHECK(strcmp(formatted, "head-tail") == 0);

  char same[16], other[16];
  memcpy(same, buffer, 10);
  memcpy(other, buffer, 10);
  other[6] = 'X';
  const volatile size_t n = 9;
  CHECK(memcmp(same, buffer, n) == 0);
  CHECK(!(memcmp(other, buffer, n) == 0));
  CHECK(memcmp(other, buffer, 6) == 0);  /* the difference lies beyond */
  return 0;
}

static int classes(void) {
  struct {
    int c, blank, cntrl, graph;
  } const cases[] = {
      {' ', 1, 0, 0}, {'\t', 1, 1, 0}, {'\n', 0, 1, 0}, {'\x7f', 0, 1, 0},
      {'a', 0, 0, 1}, {'~', 0, 0, 1},  {'\0', 0, 1, 0}, {EOF, 0, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    volatile int c = cases[i].c;
    /* The macros read the class table; the parenthesised names call the functions. */
    CHECK(!!isblank(c) == cases[i].blank && !!(isblank)(c) == cases[i].blank);
    CHECK(!!iscntrl(c) == cases[i].cntrl && !!(iscntrl)(c) == cases[i].cntrl);
    CHECK(!!isgraph(c) == cases[i].graph && !!(isgraph)(c) == cases[i].graph);
  }
  CHECK(toupper('q') == 'Q' && (tolower)('Q') == 'q');
  return 0;
}

int run_area(void) {
  RUN(collation());
  RUN(copies());
  RUN(classes());
  return 0;
}

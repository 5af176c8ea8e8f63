/* The every-name object: the generated units take the address of every C library
 * name (every_name.py), under both feature sets; then calls whose destination size
 * the compiler knows, which the fortified build turns into the checked forms
 * (__memcpy_chk, __strcpy_chk, __sprintf_chk, __snprintf_chk, __printf_chk,
 * __fgets_chk, __read_chk). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "area_check.h"

int check_gnu_names(void);
int check_posix_names(void);

/* Lengths the compiler cannot see: with a length it can prove safe, the headers
 * and the optimiser call the unchecked form. */
static volatile size_t four = 4, five = 5, six = 6, eight = 8;

static int checked_calls(void) {
  char small[8];
  char copy[16];
  const char *volatile source = "copied";
  memcpy(small, source, five);
  small[5] = '\0';
  CHECK(strcmp(small, "copie") == 0);
  strcpy(copy, source);
  CHECK(strcmp(copy, "copied") == 0);
  CHECK(sprintf(copy, "%d:%s", 7, source) == 8 && strcmp(copy, "7:copied") == 0);
  CHECK(snprintf(small, eight, "%s-%s", source, source) == 13);
  CHECK(strcmp(small, "copied-") == 0);  /* cut to the buffer */
  CHECK(printf("fortified printf %s\n", source) == 24);

  FILE *f = fopen("every_name.txt", "w+");
  CHECK(f != NULL);
  CHECK(fputs("line one\nline two\n", f) >= 0);
  rewind(f);
  char line[6];
  CHECK(fgets(line, (int)six, f) == line && strcmp(line, "line ") == 0);
  CHECK(fclose(f) == 0);

  const int fd = open("every_name.txt", O_RDONLY);
  CHECK(fd >= 0);
  char bytes[4];
  CHECK(read(fd, bytes, four) == 4 && memcmp(bytes, "line", 4) == 0);
  CHECK(close(fd) == 0);
  CHECK(unlink("every_name.txt") == 0);
  return 0;
}

int run_area(void) {
  RUN(check_gnu_names());
  RUN(check_posix_names());
  RUN(checked_calls());
  return 0;
}

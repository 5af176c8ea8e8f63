/* Streams: pushback, reopening, temporary files and names, caller buffers, positions,
 * formatted input with real conversions, line reading, streams over descriptors and
 * explicit stream locking. Files go to the working folder. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "area_check.h"

/* Shared by several groups; each one that uses it truncates or rewrites it first, and run_area
   removes it once after all groups have run. */
static const char kFile[] = "stdio_area.txt";

/* Returns 0 only when fputs succeeded and fclose flushed and closed without error; the stream is
   closed even when fputs failed. */
static int write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (!f) return -1;
  const int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok ? 0 : -1;
}

static int pushback_and_reopen(void) {
  CHECK(write_file(kFile, "xyz\n") == 0);
  FILE *f = fopen(kFile, "r");
  CHECK(f != NULL);
  CHECK(fgetc(f) == 'x');
  /* A pushed-back character may differ from the one read; the next read returns Q, and reading
     then continues at y. */
  CHECK(ungetc('Q', f) == 'Q');  /* a different character than was read */
  CHECK(fgetc(f) == 'Q');
  CHECK(fgetc(f) == 'y');
  /* The same stream, now writing another file. */
  CHECK(freopen("stdio_area_2.txt", "w", f) == f);
  /* After freopen the same FILE pointer writes to stdio_area_2.txt, which mode w created or
     truncated. */
  CHECK(fputs("reopened", f) >= 0);
  CHECK(fclose(f) == 0);
  f = fopen("stdio_area_2.txt", "r");
  CHECK(f != NULL);
  char line[32];
  /* The text was written without a newline, so fgets stops at end of file and the line compares
     equal with nothing after it. */
  CHECK(fgets(line, sizeof line, f) != NULL);
  CHECK(strcmp(line, "reopened") == 0);
  CHECK(fclose(f) == 0);
  CHECK(remove("stdio_area_2.txt") == 0);
  return 0;
}

static int temporaries(void) {
  FILE *t = tmpfile();
  CHECK(t != NULL);
  CHECK(fprintf(t, "%d-%s", 42, "tmp") == 6);
  /* rewind moves back to the start, so the six bytes just written can be read; a read straight
     after a write needs a positioning call between them. */
  rewind(t);
  char text[16] = {0};
  /* At most 15 bytes are asked for, but end of file stops the read after 6, and the zeroed array
     terminates the string. */
  CHECK(fread(text, 1, sizeof text - 1, t) == 6);
  CHECK(strcmp(text, "42-tmp") == 0);
  CHECK(fclose(t) == 0);

  char first[L_tmpnam], second[L_tmpnam];
  CHECK(tmpnam(first) == first);
  CHECK(tmpnam(second) == second);
  CHECK(strcmp(first, second) != 0);
  struct stat st;
  CHECK(stat(first, &st) != 0 && errno == ENOENT);  /* a name, nothing made */
  return 0;
}

static int caller_buffer(void) {
  static char buffer[BUFSIZ];
  FILE *f = fopen(kFile, "w");
  CHECK(f != NULL);
  /* A non-null buffer makes the stream fully buffered in that BUFSIZ array, so the 13 bytes stay
     there until fclose flushes them. */
  setbuf(f, buffer);
  CHECK(fputs("buffered text", f) >= 0);
  /* Not written yet: the text sits in the caller's buffer. */
  CHECK(memcmp(buffer, "buffered text", 13) == 0);
  struct stat st;
  CHECK(stat(kFile, &st) == 0 && st.st_size == 0);
  CHECK(fclose(f) == 0);
  CHECK(stat(kFile, &st) == 0 && st.st_size == 13);
  return 0;
}

static int positions(void) {
  CHECK(write_file(kFile, "0123456789abcdef") == 0);
  FILE *f = fopen(kFile, "r");
  CHECK(f != NULL);
  CHECK(fseeko(f, 4, SEEK_SET) == 0);
  fpos_t mark;
  CHECK(fgetpos(f, &mark) == 0);
  CHECK(fgetc(f) == '4');
  /* Three bytes back from the end of the 16-byte file is offset 13, the character d; reading it
     moves the stream to 14. */
  CHECK(fseeko(f, -3, SEEK_END) == 0);
  CHECK(ftello(f) == 13);
  CHECK(fgetc(f) == 'd');
  /* fpos_t is opaque, so fsetpos is the only way to use mark; it brings the stream back from 14 to
     4. */
  CHECK(fsetpos(f, &mark) == 0);
  CHECK(ftello(f) == 4);
  CHECK(fgetc(f) == '4');
  CHECK(fclose(f) == 0);
  return 0;
}

/* Hands its own variable arguments to vsscanf as a va_list, so the v form is exercised; va_end
   comes before returning. */
static int scan_list(const char *text, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsscanf(text, format, args);
  va_end(args);
  return n;
}

static int formatted_input(void) {
  int i = 0, consumed = 0;
  unsigned x = 0;
  double d = 0;
  long long big = 0;
  char word[8] = {0}, letters[8] = {0};
  /* %5s takes only abcde, and %n stores the 20 characters consumed so far without counting as a
     conversion, so sscanf returns 4. */
  CHECK(sscanf("-17 0x1F 2.5e2 abcdefghij", "%d %x %lf %5s%n", &i, &x, &d, word, &consumed) == 4);
  CHECK(i == -17 && x == 0x1F && d == 250.0 && strcmp(word, "abcde") == 0 && consumed == 20);
  /* The set a-z plus a hyphen stops at U, so lower- is taken, six characters within the limit of
     seven. */
  CHECK(sscanf("123456789012 lower-UPPER", "%lld %7[a-z-]", &big, letters) == 2);
  CHECK(big == 123456789012LL && strcmp(letters, "lower-") == 0);
  /* x cannot start a number, so nothing is converted and 0 comes back; an empty input ends before
     any conversion and gives EOF. */
  CHECK(sscanf("x", "%d", &i) == 0);  /* a matching failure, not end of input */
  CHECK(sscanf("", "%d", &i) == EOF);

  float f = 0;
  char c = 0;
  CHECK(scan_list("3.25;Z", "%f;%c", &f, &c) == 2);
  CHECK(f == 3.25f && c == 'Z');

  CHECK(write_file(kFile, "name=alpha count=12\n") == 0);
  FILE *in = fopen(kFile, "r");
  CHECK(in != NULL);
  char name[16] = {0};
  int count = 0;
  /* %15s leaves room for the terminator in name[16]; the space before count= skips the blank, and
     the literal text must match exactly. */
  CHECK(fscanf(in, "name=%15s count=%d", name, &count) == 2);
  CHECK(strcmp(name, "alpha") == 0 && count == 12);
  CHECK(fclose(in) == 0);
  return 0;
}

static int line_reading(void) {
  /* The second line is longer than any first buffer, so getline must grow it. */
  char long_line[301];
  memset(long_line, 'L', 300);
  long_line[300] = '\0';
  FILE *f = fopen(kFile, "w");
  CHECK(f != NULL);
  CHECK(fprintf(f, "short\n%s\nlast", long_line) > 0);
  CHECK(fclose(f) == 0);
  f = fopen(kFile, "r");
  CHECK(f != NULL);
  char *line = NULL;
  size_t capacity = 0;
  CHECK(getline(&line, &capacity, f) == 6 && strcmp(line, "short\n") == 0);
  /* getline counts the newline: 300 L's plus one make 301, and the buffer it enlarges also holds
     the terminator, so capacity exceeds 301. */
  CHECK(getline(&line, &capacity, f) == 301 && capacity > 301 && line[299] == 'L');
  CHECK(getline(&line, &capacity, f) == 4 && strcmp(line, "last") == 0);
  /* At end of file getline returns -1 and sets the end-of-file flag; the caller must still free
     the buffer. */
  CHECK(getline(&line, &capacity, f) == -1 && feof(f));
  free(line);
  CHECK(fclose(f) == 0);
  return 0;
}

static int descriptor_streams(void) {
  const int fd = open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0);
  /* The mode w+ has to fit the descriptor's O_RDWR access; fdopen does not truncate the file a
     second time. */
  FILE *f = fdopen(fd, "w+");
  CHECK(f != NULL);
  CHECK(fileno(f) == fd);
  /* The unlocked calls expect the caller to hold the stream's lock, so each run of them is
     bracketed by flockfile and funlockfile. */
  flockfile(f);
  for (const char *p = "locked"; *p; ++p) CHECK(putc_unlocked(*p, f) == *p);
  funlockfile(f);
  rewind(f);
  char got[8] = {0};
  flockfile(f);
  /* The six reads take "locked", and the seventh finds end of file and returns EOF. */
  for (int i = 0; i < 6; ++i) got[i] = (char)getc_unlocked(f);
  const int end = getc_unlocked(f);
  funlockfile(f);
  CHECK(strcmp(got, "locked") == 0 && end == EOF);
  CHECK(fclose(f) == 0);
  /* fclose also closed fd, so closing the descriptor again fails with EBADF. */
  CHECK(close(fd) == -1 && errno == EBADF);  /* the stream owned the descriptor */
  return 0;
}

int run_area(void) {
  RUN(pushback_and_reopen());
  RUN(temporaries());
  RUN(caller_buffer());
  RUN(positions());
  RUN(formatted_input());
  RUN(line_reading());
  RUN(descriptor_streams());
  CHECK(remove(kFile) == 0);
  return 0;
}

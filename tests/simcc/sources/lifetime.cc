// Construction at open, destruction at close: statics, a function-local static
// and an atexit handler, each printing when it runs.
#include <cstdio>
#include <cstdlib>

struct Tracer {
  explicit Tracer(const char* name) : name_(name) { std::printf("construct %s\n", name_); }
  ~Tracer() { std::printf("destroy %s\n", name_); }
  const char* name_;
};

Tracer first("first");
Tracer second("second");

static void at_exit_handler() { std::puts("atexit handler"); }

extern "C" const char* touch() {
  static Tracer local("local");
  std::atexit(at_exit_handler);
  return local.name_;
}

// Static construction and destruction in C++.
#include <cstdio>

struct Tracer {
  explicit Tracer(const char* name) : name_(name) { std::printf("construct %s\n", name_); }
  ~Tracer() { std::printf("destroy %s\n", name_); }
  const char* name_;
};

Tracer first("first");
Tracer second("second");

// local is constructed on the first call only, and the result is the first letter of its name.
int touch() {
  static Tracer local("local");
  return local.name_[0];
}

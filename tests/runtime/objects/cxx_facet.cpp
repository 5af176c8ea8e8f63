// A locale built with a facet of the object's own: the locale's constructor, made in
// the object, refers to the standard facet's id (std::numpunct<char>::id).
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>

namespace {

// Groups thousands in threes with a comma.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace

extern "C" int run_area() {
  const std::locale grouped(std::locale::classic(), new Grouping);
  std::ostringstream out;
  out.imbue(grouped);
  out << 1234567;
  std::istringstream in("9,876,543");
  in.imbue(grouped);
  long parsed = 0;
  in >> parsed;
  const bool facet = std::use_facet<std::numpunct<char>>(grouped).thousands_sep() == ',';
  if (out.str() != "1,234,567" || parsed != 9876543 || !facet) {
    std::printf("grouped \"%s\", parsed %ld, facet %d\n", out.str().c_str(), parsed, facet);
    return __LINE__;
  }
  return 0;
}

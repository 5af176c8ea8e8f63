// A needed library, bound to itself first so nothing of the object that needs it
// can take the place of its own definitions.
int fuzz_dep_counter;

int fuzz_dep_add(int n) {
  fuzz_dep_counter += n;
  return fuzz_dep_counter;
}

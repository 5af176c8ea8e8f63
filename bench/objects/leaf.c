/* One needed library of the tree object; LEAF numbers it. */
#ifndef LEAF
#error LEAF must number the library
#endif

#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)

int CAT(bench_leaf_value_, LEAF)(void) { return LEAF; }

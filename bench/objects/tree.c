/* An object with three needed libraries (found through its run-time search path). */
int bench_leaf_value_1(void);
int bench_leaf_value_2(void);
int bench_leaf_value_3(void);

int bench_tree_value(void) {
  return bench_leaf_value_1() + bench_leaf_value_2() + bench_leaf_value_3();
}

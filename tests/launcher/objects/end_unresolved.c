/* An object that calls a function no object defines: an open that binds immediately
 * fails once it is mapped. */
int end_defined_nowhere(int value);

int end_unresolved_call(int value) { return end_defined_nowhere(value); }

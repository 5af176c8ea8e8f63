/* An object without main. */
int not_main(int argc, char **argv) {
  (void)argv;
  return argc;
}

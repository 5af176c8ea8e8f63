/* An object that a program opens while it ends: its initialiser registers an exit
 * handler, and its destructor function reports. */
#include <stdio.h>
#include <stdlib.h>

static void exit_handler(void) { printf("late object exit handler\n"); }

__attribute__((constructor)) static void initialiser(void) {
  printf("late object initialised\n");
  atexit(exit_handler);
}

__attribute__((destructor)) static void destructor_function(void) { printf("late object finalised\n"); }

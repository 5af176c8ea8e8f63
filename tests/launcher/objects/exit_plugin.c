/* A plug-in of the exit-handler tests, built twice ("a" and "b"): the program has it
 * register its handlers, then closes it or leaves it open. */
#define NAME_TEXT(name) #name
#define NAME_OF(name) NAME_TEXT(name)
#define OBJECT_NAME NAME_OF(PLUGIN_NAME)
#include "exit_parts.h"

void exit_plugin_mixed(void) { register_mixed(); }
void exit_plugin_quick(void) { at_quick_exit(first_quick_handler); }
void exit_plugin_numbered(int number, int follower) { register_numbered(number, follower); }
void exit_plugin_counted(long count, long *counter) { register_counted(count, counter); }

/* Opened lazily and reloaded again and again: each load has a fresh thread-local
 * block to make and a fresh PLT slot to bind, both first reached from a signal
 * handler. */
int signal_target_value(int x);

static __thread int slot_counter = 7;

/* The thread's count of calls since this load, through the lazily bound call. */
int signal_slot_touch(void) { return signal_target_value(slot_counter++); }

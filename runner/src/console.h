// Standard streams of vantu-t2e-run: text that cannot reach standard output fails the run.
#pragma once

// At start: false after a message when standard output is closed (its number
// would go to the next file the run opens, and the console text with it).
bool standardOutputOpen();

// Flushes standard output: false after a message on the error stream when any
// text written to it so far was lost (a full or broken output).
bool standardOutputIntact();

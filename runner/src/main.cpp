// vantu-t2e-run: turns one text prompt into an embedding vector through libVantu.so.
#include "console.h"
#include "embedding_run.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (!standardOutputOpen()) return 1;
  if (!parseCommandLine(argc, argv)) return 1;
  return runEmbedding();
}

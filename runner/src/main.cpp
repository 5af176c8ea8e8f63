// vantu-t2e-run: turns one text prompt into an embedding vector through libVantu.so.
#include "embedding_run.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (!parseCommandLine(argc, argv)) return 1;
  return runEmbedding();
}

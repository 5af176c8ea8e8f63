/* Imports eight functions that the image exports (one PLT entry each) and calls
 * each once per call of bench_image_call_all. */
#include <stdint.h>

uint32_t atomic_Add(volatile uint32_t* word, int add);
uint32_t atomic_Exchange(volatile uint32_t* word, uint32_t value);
uint32_t atomic_CompareOrAdd(volatile uint32_t* word, uint32_t compare, int add);
uint32_t atomic_CompareAndExchange(volatile uint32_t* word, uint32_t exchange, uint32_t compare);
int abs(int value);
long labs(long value);
unsigned long strlen(const char* text);
int strcmp(const char* a, const char* b);

static volatile uint32_t word;

int bench_image_count(void) { return 8; }

int bench_image_call_all(int x) {
  int sum = 0;
  sum += (int)atomic_Exchange(&word, 0);
  sum += (int)atomic_Add(&word, x);
  sum += (int)atomic_CompareOrAdd(&word, 0, 1);
  sum += (int)atomic_CompareAndExchange(&word, 0, x + 1);
  sum += abs(-x);
  sum += (int)labs(-x);
  sum += (int)strlen("four");
  sum += strcmp("same", "same");
  return sum;
}

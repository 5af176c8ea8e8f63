/* C99 mathematics in double, float and long double. The arguments are read from
 * volatile objects so that the compiler calls the functions instead of folding them. */
#include <fenv.h>
#include <math.h>

#include "area_check.h"

static volatile double d_half = 2.5, d_neg_half = -2.5, d_three_half = 3.5, d_ten = 10.0,
                       d_eleven = 11.0, d_three = 3.0, d_five = 5.0, d_neg_zero = -0.0;
static volatile float f_half = 2.5f, f_ten = 10.0f, f_three = 3.0f, f_five = 5.0f;
static volatile long double l_half = 2.5L, l_neg_half = -2.5L, l_three = 3.0L, l_five = 5.0L;

static int rounding(void) {
  /* The default mode rounds halves to even. */
  CHECK(rint(d_half) == 2.0 && rint(d_three_half) == 4.0 && rint(d_neg_half) == -2.0);
  CHECK(lrint(d_neg_half) == -2L && lrint(d_three_half) == 4L);
  CHECK(nearbyint(d_three_half) == 4.0);
  CHECK(rintf(f_half) == 2.0f && lrintf(f_half) == 2L && nearbyintf(f_half) == 2.0f);
  CHECK(rintl(l_half) == 2.0L && lrintl(l_neg_half) == -2L && llrintl(l_half) == 2LL);
  CHECK(nearbyintl(l_half) == 2.0L);

  /* The mode the program sets is the one they follow. Called through pointers: the
   * compiler takes them for pure functions and would move them past fesetround. */
  double (*volatile rint_call)(double) = rint;
  long (*volatile lrintl_call)(long double) = lrintl;
  CHECK(fesetround(FE_UPWARD) == 0);
  const double up = rint_call(d_half);
  const long upl = lrintl_call(l_half);
  CHECK(fegetround() == FE_UPWARD);
  CHECK(fesetround(FE_TONEAREST) == 0);
  CHECK(up == 3.0 && upl == 3L);
  return 0;
}

static int exact_operations(void) {
  CHECK(copysign(d_three, d_neg_zero) == -3.0);
  CHECK(copysignf(f_three, -1.0f) == -3.0f && copysignl(l_three, -0.0L) == -3.0L);
  CHECK(signbit(copysign(0.0, d_neg_zero)));

  /* x * x - (1 + 2^-26) with x = 1 + 2^-27 is 2^-54 exactly: only a fused
   * multiply-add keeps it. */
  volatile double x = 1.0 + ldexp(1.0, -27);
  volatile double c = -(1.0 + ldexp(1.0, -26));
  CHECK(fma(x, x, c) == ldexp(1.0, -54));
  volatile float xf = 1.0f + ldexpf(1.0f, -12);
  volatile float cf = -(1.0f + ldexpf(1.0f, -11));
  CHECK(fmaf(xf, xf, cf) == ldexpf(1.0f, -24));
  CHECK(fmal(l_three, l_five, l_three) == 18.0L);

  /* The quotient rounds to nearest: 11/3 = 3.67 -> 4, so the remainder is -1. */
  CHECK(remainder(d_ten, d_three) == 1.0 && remainder(d_eleven, d_three) == -1.0);
  CHECK(remainderf(f_ten, f_three) == 1.0f && remainderl(l_five, l_three) == -1.0L);
  return 0;
}

static int gamma_values(void) {
  CHECK(tgamma(d_five) == 24.0);
  CHECK(fabs(tgamma(0.5 * d_three / d_three) - sqrt(M_PI)) < 1e-15);
  CHECK(tgammaf(f_five) == 24.0f && tgammal(l_five) == 24.0L);
  CHECK(isinf(tgamma(d_neg_zero)) && signbit(tgamma(d_neg_zero)));
  return 0;
}

int run_area(void) {
  RUN(rounding());
  RUN(exact_operations());
  RUN(gamma_values());
  return 0;
}

// A library that the lazy-link tests load on first use: functions whose arguments fill every argument
// register and spill onto the stack, a variadic one, and a variable that holds a function.
#include <cstdarg>

#include "Probe.h"

extern "C" {

long probe_sum_integers(long a, long b, long c, long d, long e, long f, long g, long h) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

double probe_sum_doubles(double a, double b, double c, double d, double e, double f, double g, double h, double i,
                         double j) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j;
}

double probe_mixed(long a, double b, long c, double d, long e, double f) { return a * b + c * d + e * f; }

double probe_variadic(int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += (i + 1) * va_arg(arguments, double);
    va_end(arguments);
    return sum;
}

static long Twice(long value) { return 2 * value; }
probe_function probe_hook = Twice;
}

/*
 * Declares C-linkage functions with long, mixed or variable argument lists.
 */
#pragma once

extern "C" {
long probe_sum_integers(long a, long b, long c, long d, long e, long f, long g, long h);
double probe_sum_doubles(double a, double b, double c, double d, double e, double f, double g, double h, double i,
                         double j);
double probe_mixed(long a, double b, long c, double d, long e, double f);
/* Reads exactly count doubles, so pass 1.0 rather than 1. */
double probe_variadic(int count, ...);
typedef long (*probe_function)(long);
extern probe_function probe_hook;
}

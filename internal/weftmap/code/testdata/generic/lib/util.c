/*
 * run fires the callback in x, then make requests 3 bytes.
 */
#include <sys/types.h>
#include "local.h"
static int add(int a, int b) { return a + b; }
int *make(void) { return malloc(add(1, 2)); }
void run(struct s *x) { x->cb(); make(); }

/* A function that takes nothing and always returns two. */
int reader(void) { return 2; }

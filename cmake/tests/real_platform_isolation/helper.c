/* A function that takes nothing and always returns zero. */
int helper(void) { return 0; }

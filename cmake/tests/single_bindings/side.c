/* Returns one, so main's status of side() minus one is zero. */
int side(void) { return 1; }

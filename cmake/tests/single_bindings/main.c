/* Declares side, which side.c defines, and exits with side's result minus one. */
int side(void);
int main(void) { return side() - 1; }

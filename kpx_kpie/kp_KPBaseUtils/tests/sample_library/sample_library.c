/* A tiny shared library for the library-loading tests. */
int kp_sample_answer(void);
int kp_sample_answer(void) { return 42; }

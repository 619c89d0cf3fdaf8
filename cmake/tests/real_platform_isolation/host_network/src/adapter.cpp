// A C-linkage function, network, that takes nothing and returns zero.
extern "C" int network(void) { return 0; }

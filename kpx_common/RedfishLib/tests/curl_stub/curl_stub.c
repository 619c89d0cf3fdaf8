/* Stands in for the HTTP library in the loader tests: eight of its nine entry points, without
   curl_formfree. None of them is ever called. */
void* curl_easy_init(void) { return 0; }
int curl_easy_perform(void* h) { (void)h; return 2; }
void curl_easy_cleanup(void* h) { (void)h; }
int curl_easy_setopt(void* h, int o, ...) { (void)h; (void)o; return 48; }
void curl_slist_free_all(void* l) { (void)l; }
void* curl_slist_append(void* l, const char* s) { (void)l; (void)s; return 0; }
int curl_easy_getinfo(void* h, int i, ...) { (void)h; (void)i; return 48; }
int curl_formadd(void* a, void* b, ...) { (void)a; (void)b; return 1; }

// A shared module that is not mirel-flash's PostgreSQL module: it loads,
// but has no entry (tests/test_flash_modules.cpp).
extern "C" int mirel_test_module_without_entry() {
  return 0;
}

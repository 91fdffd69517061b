// Linked into the tests under ThreadSanitizer only. The test servers' HTTP
// library is a system library built without instrumentation, so the sanitizer
// cannot see its synchronization and reports the string copies and compares
// that its worker threads make on shared data. Accesses made from inside that
// library are left out; every access of the project's code is still checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

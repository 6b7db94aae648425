// In the sanitizer build, the leak checker reports what the engine and its libraries keep until exit. Those
// are not ours to fix; our own allocations are still checked.

extern "C" __attribute__((visibility("default"), used)) const char*
__lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier): the hook's name
  return "leak:libQt5WebKit.so\n"
         "leak:libQt5WebKitWidgets.so\n"
         "leak:libQt5Gui.so\n"
         "leak:libQt5XcbQpa.so\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}

// A loadable module without the device getter.
extern "C" __attribute__((visibility("default"))) int TalvoNotTheGetter() { return 0; }

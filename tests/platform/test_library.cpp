// The one export of the library that the loading tests open.
extern "C" int KyphTestLibraryAnswer() { return 42; }

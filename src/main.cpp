#include "win/entry.h"

int kvupdate_main(win::HINSTANCE, char*, int) { return 1; }

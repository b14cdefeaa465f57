#include "win/entry.h"

int main() { return kvupdate_main(nullptr, nullptr, 0); }

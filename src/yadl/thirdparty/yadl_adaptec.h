#pragma once
// Drives on Adaptec controllers, reached through the vendor's library.
#include "yadl/yadl_dev.h"

// 1 when the library still answers for the record's drive, else 0. Changes nothing.
int yadl_adaptec_probe(yadl_dev* dev);

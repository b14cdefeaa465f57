#include "yadl/thirdparty/yadl_megaraid.h"

int yadl_megaraid_probe(yadl_dev*) {
    // This build carries no MegaRAID vendor library transport: the probe accepts no device.
    return 0;
}

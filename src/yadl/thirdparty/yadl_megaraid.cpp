#include "yadl/thirdparty/yadl_megaraid.h"

int yadl_megaraid_probe(yadl_dev*) {
    return 0; // The MegaRAID vendor library transport is not built yet, so it accepts no device.
}

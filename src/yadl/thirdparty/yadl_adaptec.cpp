#include "yadl/thirdparty/yadl_adaptec.h"

int yadl_adaptec_probe(yadl_dev*) {
    return 0; // The Adaptec vendor library transport is not built yet, so it accepts no device.
}

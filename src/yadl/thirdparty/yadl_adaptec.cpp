#include "yadl/thirdparty/yadl_adaptec.h"

int yadl_adaptec_probe(yadl_dev*) {
    // This build carries no Adaptec vendor library transport: the probe accepts no device.
    return 0;
}

// Compile-only: the identify data the simulated NVMe drive fills, against libnvme's
// struct nvme_id_ctrl and struct nvme_id_ns.
#include <nvme/types.h>

#include <cstddef>

#include "sim/layouts/nvme.h"

namespace L = kvsim::layout;

// Takes one field name for both structures, so a field of ours has to keep libnvme's spelling to
// be compared here. Offset and size are separate asserts because a narrowed field followed by
// padding would leave the later offsets unchanged. The # operators build the message, so a
// mismatch in vid reports NvmeIdCtrl.vid. The last assert has no semicolon because the line that
// uses the macro supplies it.
#define KV_SAME_FIELD(ours, theirs, field)                                                         \
    static_assert(offsetof(L::ours, field) == offsetof(theirs, field), #ours "." #field);          \
    static_assert(sizeof(L::ours::field) == sizeof(theirs::field), #ours "." #field " size")

// The total also counts the reserved bytes, which the field lines below do not name.
static_assert(sizeof(L::NvmeIdCtrl) == sizeof(nvme_id_ctrl));
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, vid);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, ssvid);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, sn);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, mn);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, fr);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, rab);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, ieee);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, cmic);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, mdts);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, cntlid);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, ver);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, oacs);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, acl);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, aerl);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, frmw);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, lpa);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, elpe);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, npss);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, avscc);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, apsta);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, wctemp);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, cctemp);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, fwug);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, sqes);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, cqes);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, maxcmd);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, nn);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, oncs);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, vwc);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, psd);
KV_SAME_FIELD(NvmeIdCtrl, nvme_id_ctrl, vs);
// The maker's component id lies in the vendor-specific area.
static_assert(offsetof(nvme_id_ctrl, vs) + 54 == L::kNvmeIdCtrlComponentId);

// The psd line above compares the whole array of descriptors. These three look inside one element,
// so that the latencies sit at the same place within each power state.
static_assert(sizeof(L::NvmePowerStateDescriptor) == sizeof(nvme_id_psd));
static_assert(offsetof(L::NvmePowerStateDescriptor, enlat) == offsetof(nvme_id_psd, enlat));
static_assert(offsetof(L::NvmePowerStateDescriptor, exlat) == offsetof(nvme_id_psd, exlat));

static_assert(sizeof(L::NvmeIdNs) == sizeof(nvme_id_ns));
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, nsze);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, ncap);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, nuse);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, nsfeat);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, nlbaf);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, flbas);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, nguid);
KV_SAME_FIELD(NvmeIdNs, nvme_id_ns, eui64);
// Compared by offset alone, so the element type may be declared differently from libnvme's as long
// as the formats start at the same byte.
static_assert(offsetof(L::NvmeIdNs, lbaf) == offsetof(nvme_id_ns, lbaf));

static_assert(sizeof(L::NvmeFwSlotLog) == sizeof(nvme_firmware_slot));
static_assert(offsetof(L::NvmeFwSlotLog, afi) == offsetof(nvme_firmware_slot, afi));
static_assert(offsetof(L::NvmeFwSlotLog, frs) == offsetof(nvme_firmware_slot, frs));

// This is a transfer length, not an offset: 32 entries of 8 bytes make 256 bytes for the
// autonomous power state table.
static_assert(L::kNvmeApstDataLen == sizeof(nvme_feat_auto_pst));

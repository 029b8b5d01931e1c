/* Counts the guest instructions a program executes under qemu-user per translated block's start
 * address, for bench/insn_profile_product.sh: qemu names only the symbols of the program and the
 * dynamic loader, so the plug-in that the offline host loads is profiled by address and the script
 * maps the addresses to the plug-in's functions.
 *
 * Usage: qemu-aarch64 -plugin ./insn_addr_plugin.so,out=FILE PROGRAM ARGS...
 * writes "HEX_ADDRESS COUNT" lines (unsorted) to FILE when the program exits. The counters are plain
 * inline adds: with several guest threads a count may lose an add now and then (a profile, not the
 * exact figure bench/insn_count_product.sh gives). */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* Open-addressed table keyed by the block's address (address 0 never starts a block). */
enum { kSlots = 1 << 21 };
static struct Slot {
    uint64_t address, count;
} slots[kSlots];
static char outPath[4096];

static uint64_t* counterOf(uint64_t address) {
    size_t h = (size_t)((address * 0x9E3779B97F4A7C15ull) >> 43) & (kSlots - 1);
    for (;; h = (h + 1) & (kSlots - 1)) {
        if (slots[h].address == address) return &slots[h].count;
        if (slots[h].address == 0) {
            slots[h].address = address;
            return &slots[h].count;
        }
    }
}

static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0) return;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, counterOf(qemu_plugin_tb_vaddr(tb)), n);
}

static void onExit(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    FILE* f = fopen(outPath, "w");
    if (f == NULL) return;
    for (size_t i = 0; i < kSlots; ++i)
        if (slots[i].count > 0) fprintf(f, "%" PRIx64 " %" PRIu64 "\n", slots[i].address, slots[i].count);
    fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t* info,
                                                               int argc, char** argv) {
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "out=", 4) == 0 && strlen(argv[i] + 4) < sizeof outPath) strcpy(outPath, argv[i] + 4);
    if (outPath[0] == '\0') {
        fprintf(stderr, "insn_addr_plugin: needs out=FILE\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}

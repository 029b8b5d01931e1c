/* Counts the guest instructions a program executes under qemu-user per translated block's start
 * address, for bench/insn_profile_vst.sh: qemu names only the main program's symbols, so the plug-in's
 * functions (a library the host loads) are found by address afterwards.
 *
 * Usage: qemu-aarch64 -plugin ./insn_addr_plugin.so,out=FILE PROGRAM ARGS...
 * writes "COUNT HEXADDRESS" lines (unsorted) to FILE when the program exits. Built like
 * insn_profile_plugin.c, whose declarations of qemu's plain C plugin ABI it repeats. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const char* qemu_plugin_insn_symbol(const struct qemu_plugin_insn* insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* Open-addressed table keyed by the symbol's name pointer (qemu keeps one string per symbol). */
enum { kSlots = 1 << 20 };
static struct Slot {
    uint64_t name;
    uint64_t count;
} slots[kSlots];
static uint64_t unknown;
static char outPath[4096];

static uint64_t* counterOf(uint64_t name) {
    size_t h = ((name >> 2) * 2654435761u) & (kSlots - 1);
    for (size_t probe = 0; probe < kSlots; ++probe, h = (h + 1) & (kSlots - 1)) {
        if (slots[h].name == name) return &slots[h].count;
        if (slots[h].name == 0) {
            slots[h].name = name;
            return &slots[h].count;
        }
    }
    return &unknown;
}

static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0) return;
    uint64_t* counter = counterOf(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, 0)));
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, counter, n);
}

static void onExit(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    FILE* f = fopen(outPath, "w");
    if (f == NULL) return;
    for (size_t i = 0; i < kSlots; ++i)
        if (slots[i].name != 0 && slots[i].count > 0) fprintf(f, "%" PRIu64 " %" PRIx64 "\n", slots[i].count, slots[i].name);
    if (unknown > 0) fprintf(f, "%" PRIu64 " ?\n", unknown);
    fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t* info,
                                                               int argc, char** argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0 && strlen(argv[i] + 4) < sizeof outPath) {
            strcpy(outPath, argv[i] + 4);
        }
    }
    if (outPath[0] == '\0') {
        fprintf(stderr, "insn_addr_plugin: needs out=FILE\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}

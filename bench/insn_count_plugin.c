/* Counts the guest instructions a program executes under qemu-user, for bench/insn_counts.sh.
 *
 * Every translated block gets an inline add of its instruction count, run each time the block is
 * entered, so the emulator keeps chaining blocks and runs at nearly its normal speed (logging every
 * executed instruction one block at a time is about a hundred times slower). A block left half-way
 * by a fault would count whole; the engine driver takes no faults, so the total is exact.
 *
 * Usage: qemu-aarch64 -plugin ./insn_count_plugin.so,out=FILE PROGRAM ARGS...
 * writes the total as one decimal line to FILE when the program exits.
 *
 * qemu's plugin interface is a plain C ABI; the few declarations used here are written out below
 * (Debian ships the emulator without its plugin header). The counter is one shared word: the driver
 * runs the engine on one thread. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t executed;
static char outPath[4096];

static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                             qemu_plugin_tb_n_insns(tb));
}

static void onExit(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    FILE* f = fopen(outPath, "w");
    if (f == NULL) return;
    fprintf(f, "%" PRIu64 "\n", executed);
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
        fprintf(stderr, "insn_count_plugin: needs out=FILE\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}

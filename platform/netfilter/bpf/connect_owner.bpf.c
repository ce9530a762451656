// Runs in the kernel at every TCP connect, in the connecting task, before its first packet leaves:
// records which process connects the socket, which program it runs (its exec count and its
// executable file) and whether that process is the socket's only holder, under the socket's
// cookie, for the content filter to read when the first packet reaches its queue. A second
// program runs at every exec and keeps the process's new exec count with the process itself, so
// that the filter can tell whether the process runs another program than the one that connected.
//
// Only the fields read are declared; their offsets are relocated against the running kernel's
// type information when the program is loaded.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

typedef struct {
  int counter;
} atomic_t;
typedef struct {
  long counter;
} atomic_long_t;

struct files_struct {
  atomic_t count;
} __attribute__((preserve_access_index));

struct signal_struct {
  int nr_threads;
} __attribute__((preserve_access_index));

struct super_block {
  unsigned int s_dev;
} __attribute__((preserve_access_index));

struct inode {
  unsigned long i_ino;
  struct super_block* i_sb;
} __attribute__((preserve_access_index));

struct file {
  struct inode* f_inode;
} __attribute__((preserve_access_index));

struct mm_struct {
  struct file* exe_file;
} __attribute__((preserve_access_index));

struct task_struct {
  int tgid;
  unsigned long long self_exec_id;
  unsigned long long start_boottime;
  struct task_struct* group_leader;
  struct files_struct* files;
  struct signal_struct* signal;
  struct mm_struct* mm;
} __attribute__((preserve_access_index));

struct linux_binprm;

// The file's reference count: an atomic long before 6.13, a reference whose value is one less
// than the count since.
struct file___counted {
  atomic_long_t f_count;
} __attribute__((preserve_access_index));
struct file_ref___new {
  atomic_long_t refcnt;
};
struct file___referenced {
  struct file_ref___new f_ref;
} __attribute__((preserve_access_index));
struct socket {
  struct file* file;
} __attribute__((preserve_access_index));

struct sock {
  struct socket* sk_socket;
} __attribute__((preserve_access_index));

enum { kClose = 7, kSynSent = 2 };

// Shared with the extension (ConnectIndex).
struct connect_owner {
  unsigned long long start_boottime;  // of the process (its thread-group leader), boot-time ns
  unsigned int tgid;
  unsigned int shared;  // another reference to the socket's file than the connect's own
  // Counts the programs the process has started: one more at every exec, the same in all its
  // threads (a thread takes it from the thread that made it; an exec ends every other thread).
  unsigned long long exec_id;
  unsigned long long exe_inode;  // the executable file the process runs
  unsigned int exe_device;       // its device, as the kernel encodes it (major << 20 | minor)
  unsigned int pad;
};

// Kept with each process that started a program since this was loaded: its exec count then. A
// process without it has not started one since.
struct exec_run {
  unsigned long long exec_id;
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, unsigned long long);
  __type(value, struct connect_owner);
} connect_owners SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct exec_run);
} exec_runs SEC(".maps");

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(record_connect, struct sock* sk, int oldstate, int newstate) {
  if (oldstate != kClose || newstate != kSynSent) return 0;
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct connect_owner owner = {};
  owner.tgid = BPF_CORE_READ(task, tgid);
  owner.start_boottime = BPF_CORE_READ(task, group_leader, start_boottime);
  owner.exec_id = BPF_CORE_READ(task, self_exec_id);
  owner.exe_inode = BPF_CORE_READ(task, mm, exe_file, f_inode, i_ino);
  owner.exe_device = BPF_CORE_READ(task, mm, exe_file, f_inode, i_sb, s_dev);
  struct file* file = BPF_CORE_READ(sk, sk_socket, file);
  long count = 0;
  if (bpf_core_field_exists(((struct file___referenced*)0)->f_ref))
    count = BPF_CORE_READ((struct file___referenced*)file, f_ref.refcnt.counter) + 1;
  else
    count = BPF_CORE_READ((struct file___counted*)file, f_count.counter);
  // The connect holds a reference of its own while the descriptor table is shared (threads), and
  // then every sharer of the table must be a thread of this process.
  int tables = BPF_CORE_READ(task, files, count.counter);
  int threads = BPF_CORE_READ(task, signal, nr_threads);
  long expected = tables > 1 ? 2 : 1;
  owner.shared = !file || tables <= 0 || count != expected || (tables > 1 && tables > threads);
  unsigned long long cookie = bpf_get_socket_cookie(sk);
  bpf_map_update_elem(&connect_owners, &cookie, &owner, BPF_ANY);
  return 0;
}

// After an exec has replaced the process's program (the process is a single thread by then, with
// its thread-group id): its new exec count, kept with it.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(record_exec, struct task_struct* task, int old_pid, struct linux_binprm* bprm) {
  struct exec_run* run = bpf_task_storage_get(&exec_runs, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (run) run->exec_id = BPF_CORE_READ(task, self_exec_id);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";

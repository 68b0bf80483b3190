// Simulated SD card: each FAT volume is a host directory ("<card>/bkp" for "0:",
// "<card>/ext" for "1:"). What FAT does differently from Linux is reproduced here:
// names match without regard to letter case, names FAT cannot store are refused,
// sizes come from the partition table rather than the host disk, and the file
// position is the handle's own (append positions once, like FAT). Paths are walked
// one name at a time from the volume's directory with O_NOFOLLOW, so neither ".."
// nor a symlink planted in the directory can lead outside it.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mivo/core/log.h"
#include "mivo_hal/fatfs/fat_host.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/host_control.h"

#define TAG "HostSd"

namespace {

// Every size counted against a volume is rounded up to this cluster size. A 1-byte file costs 4096
// bytes, and each directory costs one cluster of its own.
constexpr uint64_t kClusterBytes = 4096;
// Reported by fat_getfree as the cluster geometry. It assumes 4096 is a whole multiple of
// FAT_SECTOR_SIZE.
constexpr uint16_t kSectorsPerCluster = kClusterBytes / FAT_SECTOR_SIZE;
// 8 << 30 is 8 GiB, the card size used when the configuration gives none.
constexpr uint64_t kDefaultCardBytes = 8ULL << 30;
// Size of volume 0 unless the configuration or the card's saved partition table says otherwise;
// volume 1 takes whatever is left of the card.
constexpr uint64_t kDefaultFirstBytes = 0x80000ULL * FAT_SECTOR_SIZE;
// Indexed by drive number: "0:" lives in the directory bkp and "1:" in ext under the card
// directory. The same names with ".volume" hold each volume's label and type.
const char* const kVolumeNames[FAT_VOLUMES] = {"bkp", "ext"};

// Per-volume mount state. While mounted, root_fd is an open handle on the volume directory, and
// every path lookup starts from it rather than from the directory's host path.
struct Volume {
    int root_fd = -1;
    bool mounted = false;
    uint32_t generation = 0; // bumped by unmount and mkfs: older handles go stale
    // Nonzero replaces the size the partition table gives; set through fat_host_set_capacity and
    // the sd_capacity command, and 0 clears it.
    uint64_t capacity_override = 0;
    // Updated by each write, resize, mkdir, unlink and rename. It is recounted from the host tree
    // on mount and on every fat_getfree, so files changed from outside catch up there.
    uint64_t used = 0; // bytes in whole clusters
};

// Everything below is guarded by `mutex`: the storage thread, tests and the control
// socket's thread all reach the card.
struct Card {
    std::mutex mutex;
    std::string dir; // empty: no card
    // The second volume gets what is left after first_bytes, and fat_disk_sector_count divides
    // this by the sector size.
    uint64_t card_bytes = kDefaultCardBytes;
    uint64_t first_bytes = kDefaultFirstBytes;
    Volume volumes[FAT_VOLUMES];
    // Nonzero freezes the clock that fat_rtc_seconds reports.
    uint32_t fixed_time = 0;
    // Armed by fat_host_fault_arm: the fault fires when steps reaches fault_step, counting
    // modifying operations since arming.
    FatHostFault fault = FatHostFaultNone;
    uint32_t fault_step = 0;
    uint32_t steps = 0;
};

// Allocated on first use and never deleted, so no destructor runs for the card at exit.
Card& card() {
    static Card* instance = new Card();
    return *instance;
}

} // namespace

// An open file. Reads and writes use pread and pwrite at `position`, so the descriptor's own
// offset plays no part. `size` is kept here and updated by writes and resizes; `generation` ties
// the handle to the mount it was opened in.
struct FatFile {
    int fd;
    uint8_t volume;
    uint8_t mode;
    uint32_t generation;
    uint64_t position;
    uint64_t size;
};

// A listing taken whole when the directory is opened. fat_readdir hands out entries[index] one at
// a time, and the listing goes stale with the volume's generation, like a file handle.
struct FatDir {
    uint8_t volume;
    uint32_t generation;
    size_t index;
    std::vector<FatFileInfo> entries;
};

namespace {

// Rounds up to whole clusters: 0 gives 0, 1 and 4096 give 4096, and 4097 gives 8192.
uint64_t clusters_bytes(uint64_t size) {
    return (size + kClusterBytes - 1) / kClusterBytes * kClusterBytes;
}

// A file written from outside since the last count is not in `used`; shrinking it
// must not wrap the count around (which reads as a full volume).
void replace_usage(uint64_t* used, uint64_t old_bytes, uint64_t new_bytes) {
    *used = (*used > old_bytes ? *used - old_bytes : 0) + new_bytes;
}

// Order of precedence is the override, then the first partition for volume 0, then the rest of the
// card for volume 1. Volume 1 gets 0 if the first partition covers the whole card.
uint64_t volume_capacity(const Card& c, uint8_t volume) {
    if(c.volumes[volume].capacity_override) return c.volumes[volume].capacity_override;
    if(volume == 0) return c.first_bytes;
    return c.card_bytes > c.first_bytes ? c.card_bytes - c.first_bytes : 0;
}

// Capacity is rounded down to whole clusters before `used` is taken off. With a capacity of 10000
// and 4096 used, the free space is 8192 - 4096 = 4096. Usage above capacity, for example from
// files added outside, yields 0 instead of wrapping.
uint64_t volume_free(const Card& c, uint8_t volume) {
    uint64_t capacity = volume_capacity(c, volume) / kClusterBytes * kClusterBytes;
    uint64_t used = c.volumes[volume].used;
    return used >= capacity ? 0 : capacity - used;
}

std::string volume_dir(const Card& c, uint8_t volume) {
    return c.dir + "/" + kVolumeNames[volume];
}

std::string meta_path(const Card& c, uint8_t volume) {
    return c.dir + "/" + kVolumeNames[volume] + ".volume";
}

// A full host disk, a symlink refused by O_NOFOLLOW (ELOOP) and a non-empty directory all read as
// Denied, as FAT would report them. Any errno not listed becomes a disk error.
FatResult from_errno(int error) {
    switch(error) {
    case ENOENT:
    case ENOTDIR:
        return FatResultNoFile;
    case EEXIST:
        return FatResultExist;
    case ENOTEMPTY:
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ELOOP:
    case ENOSPC:
        return FatResultDenied;
    case ENAMETOOLONG:
    case EINVAL:
        return FatResultInvalidName;
    default:
        return FatResultDiskError;
    }
}

// One modifying step for fault injection. Returns the fault to apply now.
FatHostFault take_step(Card& c) {
    // Every modifying step counts, armed or not, so fat_host_fault_steps can report how many steps
    // a sequence of operations took.
    c.steps++;
    // The fault fires on exactly the fault_step-th step after arming and then disarms itself. A
    // fault_step of 0 never matches, because steps is at least 1 here.
    if(c.fault != FatHostFaultNone && c.steps == c.fault_step) {
        FatHostFault fault = c.fault;
        c.fault = FatHostFaultNone;
        return fault;
    }
    return FatHostFaultNone;
}

// _exit skips atexit handlers and stdio flushing, so the process dies the way a power cut would.
// It exits with HostExitCodeRestart.
[[noreturn]] void power_cut(void) {
    MIVO_LOG_W(TAG, "Simulated power cut");
    _exit(HostExitCodeRestart);
}

// One modifying step: false when an injected fault fails it; a cut never returns.
bool step_passes(Card& c) {
    // Kill ends the process here, Fail makes the step report failure, and no fault lets it pass.
    // The caller must call this before touching the disk, so a failed step changes nothing.
    FatHostFault fault = take_step(c);
    if(fault == FatHostFaultKill) power_cut();
    return fault != FatHostFaultFail;
}

// Volume metadata beside the volume directory: label, then file-system type.
struct Meta {
    std::string label;
    FatFsType type = FatFsTypeFat32;
};

// With no metadata file the label is empty and the type is FAT32. A second line outside
// FatFsTypeFat12..FatFsTypeExfat is ignored, and FAT32 stays.
Meta read_meta(const Card& c, uint8_t volume) {
    Meta meta;
    FILE* file = fopen(meta_path(c, volume).c_str(), "r");
    if(!file) return meta;
    char line[64];
    if(fgets(line, sizeof(line), file)) {
        line[strcspn(line, "\r\n")] = 0;
        meta.label = line;
    }
    if(fgets(line, sizeof(line), file)) {
        int type = atoi(line);
        if(type >= FatFsTypeFat12 && type <= FatFsTypeExfat) meta.type = (FatFsType)type;
    }
    fclose(file);
    return meta;
}

// Writes to a .tmp file, flushes and fsyncs it, then renames it over the old file. A crash
// therefore leaves either the old metadata or the new, and any failing step returns false before
// the rename.
bool write_meta(const Card& c, uint8_t volume, const Meta& meta) {
    std::string path = meta_path(c, volume);
    std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    if(!file) return false;
    fprintf(file, "%s\n%d\n", meta.label.c_str(), (int)meta.type);
    bool ok = fflush(file) == 0 && fsync(fileno(file)) == 0;
    ok = fclose(file) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

// A missing file, an unreadable number or 0 keeps first_bytes as configured.
void load_partition_table(Card& c) {
    FILE* file = fopen((c.dir + "/partitions").c_str(), "r");
    if(!file) return;
    unsigned long long first = 0;
    if(fscanf(file, "%llu", &first) == 1 && first > 0) c.first_bytes = first;
    fclose(file);
}

// Only the first partition's size is stored; the second partition always follows from card_bytes.
bool save_partition_table(const Card& c) {
    FILE* file = fopen((c.dir + "/partitions").c_str(), "w");
    if(!file) return false;
    fprintf(file, "%llu\n", (unsigned long long)c.first_bytes);
    return fclose(file) == 0;
}

// Sum of what the tree under `fd` occupies, counted in whole clusters. Symlinks and
// other special entries are not part of the volume and count nothing.
uint64_t tree_usage(int fd) {
    // A fresh descriptor is opened on "." because fdopendir takes it over and closedir closes it.
    // The caller's fd stays open.
    int walk_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(walk_fd < 0) return 0;
    DIR* dir = fdopendir(walk_fd);
    if(!dir) {
        close(walk_fd);
        return 0;
    }
    uint64_t total = 0;
    while(dirent* entry = readdir(dir)) {
        if(!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a symlink stats as a link, so neither branch below matches it
        // and it counts nothing.
        if(fstatat(walk_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if(S_ISREG(st.st_mode)) {
            total += clusters_bytes((uint64_t)st.st_size);
        } else if(S_ISDIR(st.st_mode)) {
            // A directory costs one cluster on top of its contents. A subdirectory holding one
            // 5000-byte file counts 4096 + 8192 = 12288.
            total += kClusterBytes;
            // O_NOFOLLOW refuses the open if the entry was swapped for a symlink after the stat.
            int child = openat(walk_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if(child >= 0) {
                total += tree_usage(child);
                close(child);
            }
        }
    }
    closedir(dir);
    return total;
}

// Removes everything below `fd` without following symlinks.
bool wipe_tree(int fd) {
    int walk_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(walk_fd < 0) return false;
    DIR* dir = fdopendir(walk_fd);
    if(!dir) {
        close(walk_fd);
        return false;
    }
    // All names are collected before anything is removed, so removals do not disturb the directory
    // stream while it is being read.
    std::vector<std::string> names;
    while(dirent* entry = readdir(dir)) {
        if(strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) names.emplace_back(entry->d_name);
    }
    bool ok = true;
    for(const std::string& name : names) {
        struct stat st;
        // An entry that vanished in the meantime is skipped and does not count as a failure.
        if(fstatat(walk_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if(S_ISDIR(st.st_mode)) {
            int child = openat(walk_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if(child >= 0) {
                // Contents go first, then the emptied directory itself. Once any removal fails, ok
                // stays false, but the remaining entries are still attempted.
                ok = wipe_tree(child) && ok;
                close(child);
            }
            ok = unlinkat(walk_fd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        } else {
            // Files, symlinks and special nodes are unlinked, never followed.
            ok = unlinkat(walk_fd, name.c_str(), 0) == 0 && ok;
        }
    }
    closedir(dir);
    return ok;
}

// Refuses names that are empty, longer than FAT_NAME_MAX, or contain control characters, DEL or
// characters FAT forbids. Separators never reach here, because parse_path splits on them.
bool name_is_valid(const std::string& name) {
    if(name.empty() || name.size() > FAT_NAME_MAX) return false;
    for(unsigned char ch : name) {
        if(ch < 0x20 || ch == 0x7F || strchr("\"*:<>?|", ch)) return false;
    }
    return true;
}

// A parsed path: the volume and its names, "." and empty names dropped, trailing
// dots and spaces cut as FAT does.
struct ParsedPath {
    uint8_t volume = 0;
    std::vector<std::string> names;
};

// The path must start with a drive digit below FAT_VOLUMES and a colon. For example,
// "1:/logs//a.txt" gives volume 1 and the names logs and a.txt. Both '/' and '\' separate names.
FatResult parse_path(const char* path, ParsedPath* parsed) {
    if(!path || path[0] < '0' || path[0] >= '0' + FAT_VOLUMES || path[1] != ':') return FatResultInvalidDrive;
    parsed->volume = (uint8_t)(path[0] - '0');
    const char* cursor = path + 2;
    while(*cursor) {
        size_t length = strcspn(cursor, "/\\");
        std::string name(cursor, length);
        cursor += length;
        if(*cursor) cursor++;
        // Empty segments from doubled or trailing separators are dropped, and so is ".".
        if(name.empty() || name == ".") continue;
        // ".." is refused, not resolved, so no path can climb above the volume directory.
        if(name == "..") return FatResultInvalidName;
        while(!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
        // This check runs after the trimming above. "notes. " becomes "notes", while "..." trims
        // to an empty name and is refused here.
        if(!name_is_valid(name)) return FatResultInvalidName;
        parsed->names.push_back(std::move(name));
    }
    return FatResultOk;
}

// The name of an entry of `dir_fd` that FAT would take as `name`: the exact one if
// present, else the first that differs only in letter case.
bool find_entry(int dir_fd, const std::string& name, std::string* actual, struct stat* st) {
    // The exact name is tried first with a single stat; the directory scan runs only when that
    // misses.
    if(fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *actual = name;
        return true;
    }
    int walk_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(walk_fd < 0) return false;
    DIR* dir = fdopendir(walk_fd);
    if(!dir) {
        close(walk_fd);
        return false;
    }
    bool found = false;
    while(dirent* entry = readdir(dir)) {
        // The first case-insensitive match in readdir order wins. An entry that disappears between
        // readdir and fstatat is passed over.
        if(strcasecmp(entry->d_name, name.c_str()) == 0 &&
            fstatat(walk_fd, entry->d_name, st, AT_SYMLINK_NOFOLLOW) == 0) {
            *actual = entry->d_name;
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Where a path points: an open handle on its parent directory and the entry in it.
struct Resolved {
    uint8_t volume = 0;
    // Owned by this object: the destructor closes it, and copying is deleted so it cannot be
    // closed twice. For the volume root it is the root directory itself, and name stays empty.
    int parent_fd = -1;
    bool is_root = false;
    bool exists = false;
    std::string name; // the entry's real name when it exists, else the one asked for
    struct stat st {};

    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved() {
        if(parent_fd >= 0) close(parent_fd);
    }
};

// Takes a volume offline: its directory handle closes and every handle opened on it
// goes stale.
void detach(Volume& volume) {
    if(volume.root_fd >= 0) close(volume.root_fd);
    volume.root_fd = -1;
    volume.mounted = false;
    // Bumping the generation makes handle_current fail for every FatFile and FatDir opened before,
    // even after a remount of the same directory.
    volume.generation++;
}

// NotReady means no card directory is configured. NotEnabled means the card exists but this volume
// is not mounted.
FatResult volume_ready(const Card& c, uint8_t volume) {
    if(c.dir.empty()) return FatResultNotReady;
    if(!c.volumes[volume].mounted) return FatResultNotEnabled;
    return FatResultOk;
}

FatResult resolve(Card& c, const char* path, Resolved* out) {
    ParsedPath parsed;
    FatResult result = parse_path(path, &parsed);
    if(result != FatResultOk) return result;
    out->volume = parsed.volume;
    result = volume_ready(c, parsed.volume);
    if(result != FatResultOk) return result;
    // A separate descriptor on the root lets the walk close and replace fd at each step without
    // touching root_fd.
    int fd = openat(c.volumes[parsed.volume].root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(fd < 0) return FatResultDiskError;
    if(parsed.names.empty()) {
        out->parent_fd = fd;
        out->is_root = true;
        out->exists = true;
        fstat(fd, &out->st);
        return FatResultOk;
    }
    // Every name except the last must be an existing directory. Each step opens from the previous
    // handle with O_NOFOLLOW, so a symlink in the path ends the walk with NoPath.
    for(size_t i = 0; i + 1 < parsed.names.size(); i++) {
        std::string actual;
        struct stat st;
        if(!find_entry(fd, parsed.names[i], &actual, &st) || !S_ISDIR(st.st_mode)) {
            close(fd);
            return FatResultNoPath;
        }
        int next = openat(fd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if(next < 0) return FatResultNoPath;
        fd = next;
    }
    // The last name need not exist. Creating callers then use it as parsed, with trailing dots and
    // spaces already trimmed, under parent_fd.
    out->parent_fd = fd;
    out->name = parsed.names.back();
    std::string actual;
    if(find_entry(fd, out->name, &actual, &out->st)) {
        // Symlinks and device nodes are not FAT entries: they cannot be used.
        if(!S_ISREG(out->st.st_mode) && !S_ISDIR(out->st.st_mode)) return FatResultDenied;
        out->exists = true;
        out->name = actual;
    }
    return FatResultOk;
}

// Whether a handle opened on `volume` in its `generation` may still be used.
bool handle_current(const Card& c, uint8_t volume, uint32_t generation) {
    // Fails for a volume that is unmounted, was remounted since, or was formatted or repartitioned
    // since the handle was opened.
    return c.volumes[volume].mounted && c.volumes[volume].generation == generation;
}

FatResult check_file(const Card& c, const FatFile* file) {
    if(!file || file->fd < 0) return FatResultInvalidObject;
    if(!handle_current(c, file->volume, file->generation)) return FatResultInvalidObject;
    return FatResultOk;
}

// Runs `operation(c)` with the card locked once `check(c)`, under the same lock,
// has passed; otherwise returns what the check found.
template <typename Check, typename Operation> FatResult when_ready(Check check, Operation operation) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    FatResult result = check(c);
    return result != FatResultOk ? result : operation(c);
}

// One operation on an open file whose volume has not gone away since.
template <typename Operation> FatResult on_file(FatFile* file, Operation operation) {
    return when_ready([file](const Card& c) { return check_file(c, file); }, operation);
}

// One operation on a mounted volume.
template <typename Operation> FatResult on_volume(uint8_t index, Operation operation) {
    return when_ready([index](const Card& c) { return volume_ready(c, index); }, operation);
}

// One operation on where `path` points, with the card locked; a path that does not
// resolve returns its error.
template <typename Operation> FatResult on_path(const char* path, Operation operation) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    Resolved resolved;
    FatResult result = resolve(c, path, &resolved);
    return result != FatResultOk ? result : operation(c, resolved);
}

// Grows or shrinks the file to `new_size` within the free space; returns the size
// reached.
uint64_t resize_within_quota(Card& c, FatFile* file, uint64_t new_size) {
    Volume& volume = c.volumes[file->volume];
    uint64_t old_bytes = clusters_bytes(file->size);
    // Growth is capped at the file's current clusters plus the free space. A 100-byte file on a
    // volume with 8192 bytes free may grow to 4096 + 8192 = 12288. If the cap leaves no growth,
    // the old size is returned and nothing changes.
    if(new_size > file->size) {
        uint64_t limit = old_bytes + volume_free(c, file->volume);
        if(new_size > limit) new_size = limit;
        if(new_size <= file->size) return file->size;
    }
    // When ftruncate fails, neither the size nor `used` changes; callers detect it by comparing
    // the returned size with what they asked for.
    if(ftruncate(file->fd, (off_t)new_size) != 0) return file->size;
    replace_usage(&volume.used, old_bytes, clusters_bytes(new_size));
    file->size = new_size;
    return new_size;
}

// Handles sd_capacity. bytes must be a whole number from 0 to 2^53, and 0 drops the override. The
// reply reports the resulting capacity and the current used count.
bool control_capacity(const cJSON* request, cJSON* reply, void*) {
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(request, "volume");
    bool has_bytes = false;
    double bytes = 0;
    if(!host_control_number(request, "bytes", 0, 9007199254740992.0, HostControlNumberWhole, &has_bytes, &bytes, reply))
        return false;
    if(!cJSON_IsString(name) || !has_bytes) {
        cJSON_AddStringToObject(reply, "error", "need \"volume\" (bkp or ext) and \"bytes\"");
        return false;
    }
    // Any name other than bkp or ext gets index 2, past the two named volumes, so the range check
    // below refuses it.
    uint8_t volume = strcmp(name->valuestring, "bkp") == 0 ? 0 : strcmp(name->valuestring, "ext") == 0 ? 1 : 2;
    if(volume >= FAT_VOLUMES) {
        cJSON_AddStringToObject(reply, "error", "unknown volume");
        return false;
    }
    // fat_host_set_capacity takes the lock itself, so the reply is read under a second, separate
    // lock hold.
    fat_host_set_capacity(volume, (uint64_t)bytes);
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    cJSON_AddNumberToObject(reply, "total", (double)volume_capacity(c, volume));
    cJSON_AddNumberToObject(reply, "used", (double)c.volumes[volume].used);
    return true;
}

// Handles sd_fault. fail or kill needs a step of at least 1, while none or no action disarms. The
// reply carries the steps counted before this call, because arming resets the count to 0.
bool control_fault(const cJSON* request, cJSON* reply, void*) {
    const cJSON* action = cJSON_GetObjectItemCaseSensitive(request, "action");
    FatHostFault fault = FatHostFaultNone;
    if(action) {
        // A non-string action reads as an empty name and is refused as unknown.
        const char* name = cJSON_IsString(action) ? action->valuestring : "";
        if(!strcmp(name, "fail"))
            fault = FatHostFaultFail;
        else if(!strcmp(name, "kill"))
            fault = FatHostFaultKill;
        else if(strcmp(name, "none")) {
            cJSON_AddStringToObject(reply, "error", "action is fail, kill or none");
            return false;
        }
    }
    bool has_step = false;
    double step = 0;
    if(!host_control_number(request, "step", 0, UINT32_MAX, HostControlNumberWhole, &has_step, &step, reply))
        return false;
    if(fault != FatHostFaultNone && step < 1) {
        cJSON_AddStringToObject(reply, "error", "need \"step\" >= 1");
        return false;
    }
    cJSON_AddNumberToObject(reply, "steps", fat_host_fault_steps());
    fat_host_fault_arm(fault == FatHostFaultNone ? 0 : (uint32_t)step, fault);
    return true;
}

// Unmounts every volume, which stales all handles, and drops capacity overrides and usage. It also
// disarms faults and returns to the host clock; the card directory and sizes are left for the
// caller.
void reset_locked(Card& c) {
    for(Volume& volume : c.volumes) {
        detach(volume);
        volume.capacity_override = 0;
        volume.used = 0;
    }
    c.fault = FatHostFaultNone;
    c.steps = 0;
    c.fixed_time = 0;
}

} // namespace

extern "C" {

// A null config or zero fields fall back to no card and the default sizes. A partition table saved
// in the card directory then overrides first_bytes.
void fat_host_configure(const FatHostConfig* config) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    reset_locked(c);
    c.dir = config && config->card_dir ? config->card_dir : "";
    c.card_bytes = config && config->card_bytes ? config->card_bytes : kDefaultCardBytes;
    c.first_bytes = config && config->first_partition_bytes ? config->first_partition_bytes : kDefaultFirstBytes;
    if(!c.dir.empty()) load_partition_table(c);
}

// Out-of-range volumes are ignored. The new size applies from the next capacity or free-space
// query; nothing is recounted or checked here.
void fat_host_set_capacity(uint8_t volume, uint64_t bytes) {
    if(volume >= FAT_VOLUMES) return;
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.volumes[volume].capacity_override = bytes;
}

void fat_host_set_time(uint32_t seconds) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.fixed_time = seconds;
}

// Resets the counter so steps count from this call: arming step 3 hits the third modifying
// operation after it. Step 0 disarms, whatever fault is passed.
void fat_host_fault_arm(uint32_t step, FatHostFault fault) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.steps = 0;
    c.fault = step ? fault : FatHostFaultNone;
    c.fault_step = step;
}

uint32_t fat_host_fault_steps(void) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.steps;
}

// Control commands are registered once per process, however often the disk is initialised. A
// configured card directory is only created if missing. Without one, the card is configured at the
// "sd" state path with default sizes.
bool fat_disk_init(void) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        host_control_register("sd_capacity", "volume bytes",
            "the size of \"volume\" (bkp or ext) in \"bytes\"; 0 gives back the size from the partition table",
            control_capacity, nullptr);
        host_control_register("sd_fault", "action step",
            "\"action\" fail (the card refuses) or kill (the firmware dies) at the \"step\"th write from now; none "
            "clears; answers the writes counted so far",
            control_fault, nullptr);
    });
    Card& c = card();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // mkdir creates only the last level of the path; an existing directory counts as success.
        if(!c.dir.empty()) return mkdir(c.dir.c_str(), 0755) == 0 || errno == EEXIST;
    }
    char path[512];
    if(!host_state_path(path, sizeof(path), "sd")) return false;
    FatHostConfig config = {path, 0, 0};
    fat_host_configure(&config);
    return mkdir(path, 0755) == 0 || errno == EEXIST;
}

// Fails only when no card directory is configured; otherwise it reports the same fixed identity
// every time.
bool fat_disk_card_info(FatCardInfo* info) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.dir.empty()) return false;
    *info = FatCardInfo{};
    info->manufacturer_id = 0x03;
    memcpy(info->oem_id, "SD", 3);
    memcpy(info->product_name, "ZSD08", 6);
    info->product_revision_major = 8;
    info->product_revision_minor = 0;
    info->product_serial_number = 0x5A454E54;
    info->manufacturing_month = 6;
    info->manufacturing_year = 2024;
    return true;
}

// Rounded down to whole sectors and independent of the partitions.
FatResult fat_disk_sector_count(uint64_t* sectors) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.dir.empty()) return FatResultNotReady;
    *sectors = c.card_bytes / FAT_SECTOR_SIZE;
    return FatResultOk;
}

uint32_t fat_rtc_seconds(void) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.fixed_time ? c.fixed_time : (uint32_t)time(nullptr);
}

// Detaches first, so handles from an earlier mount go stale. A missing volume directory reads as
// no file system, as on an unformatted partition, and usage is counted from the tree at mount
// time.
FatResult fat_mount(uint8_t index) {
    if(index >= FAT_VOLUMES) return FatResultInvalidDrive;
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.dir.empty()) return FatResultNotReady;
    Volume& volume = c.volumes[index];
    detach(volume);
    int fd = open(volume_dir(c, index).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if(fd < 0) return errno == ENOENT ? FatResultNoFilesystem : FatResultDiskError;
    volume.root_fd = fd;
    volume.mounted = true;
    volume.used = tree_usage(fd);
    return FatResultOk;
}

FatResult fat_unmount(uint8_t index) {
    if(index >= FAT_VOLUMES) return FatResultInvalidDrive;
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    detach(c.volumes[index]);
    return FatResultOk;
}

FatResult fat_getfree(uint8_t index, FatVolumeSpace* space) {
    if(index >= FAT_VOLUMES) return FatResultInvalidDrive;
    return on_volume(index, [&](Card& c) {
        // Files may have been changed from outside (tests, the launcher): count afresh.
        c.volumes[index].used = tree_usage(c.volumes[index].root_fd);
        // Capacity is truncated to whole clusters, the same rounding volume_free uses, and both
        // counts are cut to 32 bits.
        space->total_clusters = (uint32_t)(volume_capacity(c, index) / kClusterBytes);
        space->free_clusters = (uint32_t)(volume_free(c, index) / kClusterBytes);
        space->sectors_per_cluster = kSectorsPerCluster;
        // The type comes from the volume metadata, and is FAT32 when there is none.
        space->fs_type = read_meta(c, index).type;
        return FatResultOk;
    });
}

// A label longer than label_size - 1 is cut short by snprintf.
FatResult fat_getlabel(uint8_t index, char* label, size_t label_size) {
    if(index >= FAT_VOLUMES || !label || !label_size) return FatResultInvalidParameter;
    return on_volume(index, [&](const Card& c) {
        snprintf(label, label_size, "%s", read_meta(c, index).label.c_str());
        return FatResultOk;
    });
}

FatResult fat_setlabel(uint8_t index, const char* label) {
    if(index >= FAT_VOLUMES || !label) return FatResultInvalidParameter;
    // FAT labels: at most 11 characters, none of the characters names may not hold.
    std::string text(label);
    // An empty label is allowed and clears the label. The checks run before the lock is taken and
    // before the volume is known to be mounted.
    if(text.size() > 11 || (!text.empty() && !name_is_valid(text)) ||
        text.find_first_of("+,.;=[]/\\") != std::string::npos) {
        return FatResultInvalidName;
    }
    return on_volume(index, [&](const Card& c) {
        Meta meta = read_meta(c, index);
        meta.label = text;
        return write_meta(c, index, meta) ? FatResultOk : FatResultDiskError;
    });
}

// Detaches first, so open handles go stale even if formatting then fails. Volumes under 64
// clusters (262144 bytes) are refused. Otherwise the directory is created or emptied and fresh
// metadata is written with an empty label; the volume stays unmounted until fat_mount.
FatResult fat_mkfs(uint8_t index, FatFsType type) {
    if(index >= FAT_VOLUMES) return FatResultInvalidDrive;
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.dir.empty()) return FatResultNotReady;
    detach(c.volumes[index]);
    if(volume_capacity(c, index) < 64 * kClusterBytes) return FatResultMkfsAborted;
    std::string dir = volume_dir(c, index);
    if(mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return FatResultDiskError;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if(fd < 0) return FatResultDiskError;
    bool wiped = wipe_tree(fd);
    close(fd);
    if(!wiped) return FatResultDiskError;
    Meta meta;
    // The threshold 32ULL << 30 is 32 GiB; a volume of exactly 32 GiB still gets FAT32.
    if(type == FatFsTypeUnknown) {
        // The automatic choice: exFAT only where FAT32 is not used by convention.
        type = volume_capacity(c, index) > (32ULL << 30) ? FatFsTypeExfat : FatFsTypeFat32;
    }
    meta.type = type;
    return write_meta(c, index, meta) ? FatResultOk : FatResultDiskError;
}

FatResult fat_fdisk(uint64_t first_sectors) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.dir.empty()) return FatResultNotReady;
    uint64_t first_bytes = first_sectors * FAT_SECTOR_SIZE;
    // The first partition must be nonzero and smaller than the card, so the second partition is
    // never empty.
    if(first_sectors == 0 || first_bytes >= c.card_bytes) return FatResultInvalidParameter;
    // A new table loses both file systems: the volume directories go away.
    for(uint8_t index = 0; index < FAT_VOLUMES; index++) {
        detach(c.volumes[index]);
        std::string dir = volume_dir(c, index);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if(fd >= 0) {
            bool wiped = wipe_tree(fd);
            close(fd);
            // A failure here returns before the table is saved, but volumes handled earlier in the
            // loop are already wiped.
            if(!wiped || rmdir(dir.c_str()) != 0) return FatResultDiskError;
        }
        // The metadata goes too, so mounting finds no file system until fat_mkfs runs.
        unlink(meta_path(c, index).c_str());
    }
    c.first_bytes = first_bytes;
    return save_partition_table(c) ? FatResultOk : FatResultDiskError;
}

FatResult fat_open(FatFile** file, const char* path, uint8_t mode) {
    if(!file) return FatResultInvalidParameter;
    *file = nullptr;
    return on_path(path, [&](Card& c, const Resolved& resolved) {
        if(resolved.is_root) return FatResultInvalidName;
        if(resolved.exists && S_ISDIR(resolved.st.st_mode)) return FatResultDenied;

        // Any bit of FAT_MODE_OPEN_APPEND allows creating the file. The position moves to the end
        // only when all of its bits are set.
        uint8_t disposition = mode & FAT_MODE_OPEN_APPEND;
        bool create_new = mode & FAT_MODE_CREATE_NEW;
        bool create_always = mode & FAT_MODE_CREATE_ALWAYS;
        bool may_create = create_new || create_always || disposition;
        if(resolved.exists && create_new) return FatResultExist;
        if(!resolved.exists && !may_create) return FatResultNoFile;

        // Creating modes open the descriptor read-write even without FAT_MODE_WRITE, but fat_read
        // and fat_write still check the handle's mode bits.
        bool writable = (mode & FAT_MODE_WRITE) || may_create;
        bool creating = !resolved.exists;
        // Truncating an already empty file changes nothing, so it uses no fault step.
        bool truncating = resolved.exists && create_always && resolved.st.st_size > 0;
        if(creating || truncating) {
            // Creating or truncating is one modifying step, and a failed step returns before the
            // disk is touched.
            if(!step_passes(c)) return FatResultDiskError;
        }
        int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
        // O_EXCL makes a file that appeared in the meantime fail with Exist instead of being
        // opened.
        if(creating) flags |= O_CREAT | O_EXCL;
        int fd = openat(resolved.parent_fd, resolved.name.c_str(), flags, 0644);
        if(fd < 0) return from_errno(errno);
        struct stat st;
        fstat(fd, &st);
        FatFile* opened =
            new FatFile{fd, resolved.volume, mode, c.volumes[resolved.volume].generation, 0, (uint64_t)st.st_size};
        // Truncating through resize_within_quota takes the freed clusters off `used`; opening with
        // O_TRUNC would leave the count behind.
        if(truncating) resize_within_quota(c, opened, 0);
        if(disposition == FAT_MODE_OPEN_APPEND) opened->position = opened->size;
        *file = opened;
        return FatResultOk;
    });
}

// No generation check here: a handle made stale by unmount or mkfs is still released.
FatResult fat_close(FatFile* file) {
    if(!file) return FatResultInvalidObject;
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(file->fd >= 0) close(file->fd);
    delete file;
    return FatResultOk;
}

FatResult fat_read(FatFile* file, void* buffer, size_t count, size_t* done) {
    *done = 0;
    return on_file(file, [&](Card&) {
        if(!(file->mode & FAT_MODE_READ)) return FatResultDenied;
        // Loops over short reads and retries on EINTR. End of file stops early with Ok and a short
        // *done.
        while(*done < count) {
            ssize_t got = pread(file->fd, (char*)buffer + *done, count - *done, (off_t)(file->position));
            if(got < 0 && errno == EINTR) continue;
            if(got < 0) return FatResultDiskError;
            if(got == 0) break;
            *done += (size_t)got;
            file->position += (uint64_t)got;
        }
        return FatResultOk;
    });
}

FatResult fat_write(FatFile* file, const void* buffer, size_t count, size_t* done) {
    *done = 0;
    return on_file(file, [&](Card& c) {
        if(!(file->mode & FAT_MODE_WRITE)) return FatResultDenied;
        if(count == 0) return FatResultOk;

        // A write is one fault step. When a fault fires on it, only the first half is written
        // before failing or cutting power: a 1000-byte write puts 500 bytes on disk.
        size_t allowed = count;
        FatHostFault fault = take_step(c);
        if(fault != FatHostFaultNone) allowed = count / 2;
        // The end this write may reach: what the file's clusters already cover plus the
        // free clusters.
        uint64_t limit = clusters_bytes(file->size) + volume_free(c, file->volume);
        // A write starting at or past the limit writes nothing; otherwise it is cut at the limit.
        // For a 5000-byte file with 4096 bytes free, the limit is 8192 + 4096 = 12288, so 1000
        // bytes at position 12000 become 288.
        if(file->position >= limit)
            allowed = 0;
        else if(file->position + allowed > limit)
            allowed = (size_t)(limit - file->position);

        FatResult result = FatResultOk;
        while(*done < allowed) {
            ssize_t put = pwrite(file->fd, (const char*)buffer + *done, allowed - *done, (off_t)file->position);
            if(put < 0 && errno == EINTR) continue;
            if(put < 0) {
                result = errno == ENOSPC ? FatResultDenied : FatResultDiskError;
                break;
            }
            *done += (size_t)put;
            file->position += (uint64_t)put;
        }
        // Only growth moves `used`, from the old cluster count to the new; overwriting inside the
        // file changes nothing.
        if(file->position > file->size) {
            Volume& volume = c.volumes[file->volume];
            replace_usage(&volume.used, clusters_bytes(file->size), clusters_bytes(file->position));
            file->size = file->position;
        }
        // The fault acts after the partial data is on disk and counted, so a restart finds the
        // torn write.
        if(fault == FatHostFaultKill) power_cut();
        if(fault == FatHostFaultFail) return FatResultDiskError;
        // Bytes left unwritten because the volume is full report Denied.
        if(result == FatResultOk && *done < count) result = FatResultDenied;
        return result;
    });
}

// Past the end, read-only handles stop at the size. Writable handles extend the file with zeros
// through ftruncate, within the quota. If the quota stops short, the position goes to the end
// reached and Denied is returned.
FatResult fat_lseek(FatFile* file, uint64_t position) {
    return on_file(file, [&](Card& c) {
        if(position > file->size) {
            if(!(file->mode & FAT_MODE_WRITE)) {
                position = file->size;
            } else if(resize_within_quota(c, file, position) < position) {
                file->position = file->size;
                return FatResultDenied;
            }
        }
        file->position = position;
        return FatResultOk;
    });
}

// fat_tell, fat_size and fat_eof read only the handle's own fields, without the lock or a
// generation check.
uint64_t fat_tell(const FatFile* file) {
    return file ? file->position : 0;
}

uint64_t fat_size(const FatFile* file) {
    return file ? file->size : 0;
}

bool fat_eof(const FatFile* file) {
    return file ? file->position >= file->size : true;
}

// Cuts the file at the current position. The fault step is taken even when there is nothing to
// cut.
FatResult fat_truncate(FatFile* file) {
    return on_file(file, [&](Card& c) {
        if(!(file->mode & FAT_MODE_WRITE)) return FatResultDenied;
        if(!step_passes(c)) return FatResultDiskError;
        if(file->position >= file->size) return FatResultOk;
        return resize_within_quota(c, file, file->position) == file->position ? FatResultOk : FatResultDiskError;
    });
}

// Read-only handles return Ok without taking a fault step.
FatResult fat_sync(FatFile* file) {
    return on_file(file, [&](Card& c) {
        if(!(file->mode & FAT_MODE_WRITE)) return FatResultOk;
        if(!step_passes(c)) return FatResultDiskError;
        return fsync(file->fd) == 0 ? FatResultOk : FatResultDiskError;
    });
}

// Lists only regular files and directories. A name longer than FAT_NAME_MAX is hidden, since
// parse_path could never open it. The listing reflects the directory at this moment.
FatResult fat_opendir(FatDir** dir, const char* path) {
    if(!dir) return FatResultInvalidParameter;
    *dir = nullptr;
    return on_path(path, [&](Card& c, const Resolved& resolved) {
        if(!resolved.exists) return FatResultNoPath;
        if(!S_ISDIR(resolved.st.st_mode)) return FatResultNoPath;
        int fd = resolved.is_root ? openat(resolved.parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : openat(resolved.parent_fd, resolved.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if(fd < 0) return FatResultNoPath;
        DIR* stream = fdopendir(fd);
        if(!stream) {
            close(fd);
            return FatResultDiskError;
        }
        // A snapshot, sorted: walkers that reopen a directory and skip what they have
        // seen need the same order every time.
        FatDir* opened = new FatDir{resolved.volume, c.volumes[resolved.volume].generation, 0, {}};
        while(dirent* entry = readdir(stream)) {
            if(!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
            struct stat st;
            if(fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if(!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
            // Names longer than FAT_NAME_MAX are skipped here, since no path could name them.
            if(strlen(entry->d_name) > FAT_NAME_MAX) continue;
            FatFileInfo info{};
            info.size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
            info.attributes = S_ISDIR(st.st_mode) ? FAT_ATTR_DIRECTORY : 0;
            snprintf(info.name, sizeof(info.name), "%s", entry->d_name);
            opened->entries.push_back(info);
        }
        closedir(stream);
        // The sort uses strcmp byte order, so case matters for order: "B" comes before "a".
        std::sort(opened->entries.begin(), opened->entries.end(),
            [](const FatFileInfo& a, const FatFileInfo& b) { return strcmp(a.name, b.name) < 0; });
        *dir = opened;
        return FatResultOk;
    });
}

// Unlike fat_rewinddir and fat_closedir, this checks that the volume is still the same mount.
FatResult fat_readdir(FatDir* dir, FatFileInfo* info) {
    Card& c = card();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!dir || !info) return FatResultInvalidObject;
    if(!handle_current(c, dir->volume, dir->generation)) return FatResultInvalidObject;
    // An exhausted listing still returns Ok, with a zeroed info whose empty name marks the end.
    if(dir->index >= dir->entries.size()) {
        *info = FatFileInfo{};
        return FatResultOk;
    }
    *info = dir->entries[dir->index++];
    return FatResultOk;
}

// Only the index resets; the snapshot is not reread, so changes made since fat_opendir stay
// unseen.
FatResult fat_rewinddir(FatDir* dir) {
    if(!dir) return FatResultInvalidObject;
    dir->index = 0;
    return FatResultOk;
}

FatResult fat_closedir(FatDir* dir) {
    if(!dir) return FatResultInvalidObject;
    delete dir;
    return FatResultOk;
}

// info may be null to test existence only. The name reported is the entry's actual case on the
// host.
FatResult fat_stat(const char* path, FatFileInfo* info) {
    return on_path(path, [&](Card&, const Resolved& resolved) {
        if(!resolved.exists) return FatResultNoFile;
        if(info) {
            *info = FatFileInfo{};
            info->attributes = S_ISDIR(resolved.st.st_mode) ? FAT_ATTR_DIRECTORY : 0;
            info->size = S_ISREG(resolved.st.st_mode) ? (uint64_t)resolved.st.st_size : 0;
            snprintf(info->name, sizeof(info->name), "%s", resolved.name.c_str());
        }
        return FatResultOk;
    });
}

// Directories are removed with AT_REMOVEDIR, which fails as Denied (ENOTEMPTY) unless they are
// empty. That is why removing one frees only its own cluster.
FatResult fat_unlink(const char* path) {
    return on_path(path, [&](Card& c, const Resolved& resolved) {
        if(resolved.is_root) return FatResultDenied;
        if(!resolved.exists) return FatResultNoFile;
        if(!step_passes(c)) return FatResultDiskError;
        bool is_dir = S_ISDIR(resolved.st.st_mode);
        if(unlinkat(resolved.parent_fd, resolved.name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0)
            return from_errno(errno);
        Volume& volume = c.volumes[resolved.volume];
        // Any floor at 0 here matches replace_usage: files counted from outside may not be in
        // `used`.
        uint64_t freed = is_dir ? kClusterBytes : clusters_bytes((uint64_t)resolved.st.st_size);
        volume.used = volume.used > freed ? volume.used - freed : 0;
        return FatResultOk;
    });
}

FatResult fat_mkdir(const char* path) {
    return on_path(path, [&](Card& c, const Resolved& resolved) {
        if(resolved.exists) return FatResultExist;
        // A new directory needs one free cluster, which is charged after mkdirat succeeds.
        if(volume_free(c, resolved.volume) < kClusterBytes) return FatResultDenied;
        if(!step_passes(c)) return FatResultDiskError;
        if(mkdirat(resolved.parent_fd, resolved.name.c_str(), 0755) != 0) return from_errno(errno);
        c.volumes[resolved.volume].used += kClusterBytes;
        return FatResultOk;
    });
}

// Both paths resolve under the same lock, and different volumes give InvalidDrive. An existing
// different target is replaced in one renameat when both entries are files; when either is a
// directory, the result is Exist.
FatResult fat_rename(const char* old_path, const char* new_path) {
    return on_path(old_path, [&](Card& c, const Resolved& from) {
        Resolved to;
        FatResult result = resolve(c, new_path, &to);
        if(result != FatResultOk) return result;
        if(from.volume != to.volume) return FatResultInvalidDrive;
        if(from.is_root || to.is_root) return FatResultInvalidName;
        if(!from.exists) return FatResultNoFile;
        // The same inode and device mean both paths reach one entry, as when the names differ only
        // in letter case.
        bool same_entry = to.exists && to.st.st_ino == from.st.st_ino && to.st.st_dev == from.st.st_dev;
        if(to.exists && !same_entry && (S_ISDIR(to.st.st_mode) || S_ISDIR(from.st.st_mode))) return FatResultExist;
        if(!step_passes(c)) return FatResultDiskError;
        // A name that differs only in case renames the entry in place; otherwise an
        // existing file is replaced in one step.
        std::string target = to.name;
        if(same_entry) {
            ParsedPath parsed;
            // The new name as written and trimmed. resolve returned the existing case, so renaming
            // to it would change nothing. Parsing cannot fail here, because resolve already
            // accepted the path.
            parse_path(new_path, &parsed);
            target = parsed.names.back();
        }
        if(renameat(from.parent_fd, from.name.c_str(), to.parent_fd, target.c_str()) != 0) return from_errno(errno);
        if(to.exists && !same_entry) {
            Volume& volume = c.volumes[to.volume];
            // The replaced file's clusters come off `used`; the moved entry keeps its own.
            uint64_t freed = clusters_bytes((uint64_t)to.st.st_size);
            volume.used = volume.used > freed ? volume.used - freed : 0;
        }
        return FatResultOk;
    });
}

} // extern "C"

// Walking a directory tree depth first on kiv_dir_read. Each directory
// being listed is a level with a pool of its own (its listing, its path),
// destroyed when its listing ends, so a walk holds only the levels from the
// top down to where it is. The entry handed out last may be a directory
// that is already open as the next level ("pending"): it is entered by the
// next read unless the caller skips it.
#include <cstring>

#include "internal/failure.h"
#include "internal/win.h"
#include "kiv_dir.h"
#include "kiv_strings.h"

namespace {

struct Level {
    kiv_pool_t *pool;  // the level's own; destroying it ends the listing
    kiv_dir_t *dir;
    const char *path;   // the directory's path as walked: the prefix of its entries
    const char *name;   // its last component
    kiv_int32_t depth;  // of its entries
    bool ident_known;
    kiv_ino_t inode;
    kiv_dev_t device;
    Level *parent;
};

}  // namespace

struct kiv_dir_walk_t {
    kiv_pool_t *pool;
    kiv_int32_t flags;
    Level *top;           // the level being listed; null once the walk is over
    Level *pending;       // the directory handed out last, open, not entered yet
    kiv_pool_t *scratch;  // the strings of the entry handed out last
    kiv_int32_t depth;    // of the entry handed out last
};

namespace {

// The status for a directory that would be entered a second time from
// inside itself (through a link): the system's own for a name that cannot
// be resolved for the links in it.
const kiv_status_t kLoop = KIV_FROM_OS_ERROR(ERROR_CANT_RESOLVE_FILENAME);

// dir + '/' + name, with no second separator after a dir that ends in one
// and none at all after an empty dir (the current directory).
char *join(const char *dir, const char *name, kiv_pool_t *pool) noexcept {
    const std::size_t n = std::strlen(dir);
    if (n == 0) {
        return kiv_pstrdup(pool, name);
    }
    const char last = dir[n - 1];
    return kiv_pstrcat(pool, dir, last == '/' || last == '\\' ? "" : "/", name, nullptr);
}

void end_level(kiv_dir_walk_t *walk) noexcept {
    Level *level = walk->top;
    walk->top = level->parent;
    kiv_pool_destroy(level->pool);
}

// Opens path (named name) as a level below parent. A directory that is one
// of the levels above it (its identity, device and file index, is theirs)
// is refused: following it would never end.
kiv_status_t open_level(Level **out, const char *path, const char *name, Level *parent,
                        kiv_dir_walk_t *walk) noexcept {
    *out = nullptr;
    kiv_finfo_t ident{};
    const bool ident_known = kiv_stat(&ident, path, KIV_FINFO_IDENT, walk->scratch) == KIV_SUCCESS &&
                             (ident.valid & KIV_FINFO_IDENT) == KIV_FINFO_IDENT;
    if (ident_known) {
        for (const Level *l = parent; l != nullptr; l = l->parent) {
            if (l->ident_known && l->inode == ident.inode && l->device == ident.device) {
                return kLoop;
            }
        }
    }
    kiv_pool_t *pool = nullptr;
    if (kiv_pool_create(&pool, walk->pool) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    auto *level = static_cast<Level *>(kiv_pcalloc(pool, sizeof(Level)));
    const char *own_path = kiv_pstrdup(pool, path);
    const char *own_name = kiv_pstrdup(pool, name);
    if (level == nullptr || own_path == nullptr || own_name == nullptr) {
        kiv_pool_destroy(pool);
        return KIV_ENOMEM;
    }
    kiv_dir_t *dir = nullptr;
    if (const kiv_status_t rv = kiv_dir_open(&dir, path, pool); rv != KIV_SUCCESS) {
        kiv_pool_destroy(pool);
        return rv;
    }
    level->pool = pool;
    level->dir = dir;
    level->path = own_path;
    level->name = own_name;
    level->depth = parent != nullptr ? parent->depth + 1 : 1;
    level->ident_known = ident_known;
    level->inode = ident.inode;
    level->device = ident.device;
    level->parent = parent;
    *out = level;
    return KIV_SUCCESS;
}

// The last component of a path, for naming the top directory.
const char *last_component(const char *path) noexcept {
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if ((*p == '/' || *p == '\\') && p[1] != '\0' && p[1] != '/' && p[1] != '\\') {
            name = p + 1;
        }
    }
    return name;
}

bool is_dot_entry(const char *name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the entry just read leads into a directory to walk: a directory,
// or with KIV_DIR_WALK_FOLLOW a link whose target is one. *rv gets the
// status of looking a link's target up when that fails.
bool leads_to_directory(const kiv_finfo_t &entry, const char *path, kiv_dir_walk_t *walk,
                        kiv_status_t *rv) noexcept {
    if (entry.filetype == KIV_DIR) {
        return true;
    }
    if (entry.filetype != KIV_LNK || !(walk->flags & KIV_DIR_WALK_FOLLOW)) {
        return false;
    }
    kiv_finfo_t target;
    *rv = kiv_stat(&target, path, KIV_FINFO_TYPE, walk->scratch);
    return *rv == KIV_SUCCESS && target.filetype == KIV_DIR;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_dir_walk_open(kiv_dir_walk_t **walk, const char *dirname, kiv_int32_t flags, kiv_pool_t *pool) {
    *walk = nullptr;
    auto *w = static_cast<kiv_dir_walk_t *>(kiv_pcalloc(pool, sizeof(kiv_dir_walk_t)));
    if (w == nullptr || kiv_pool_create(&w->scratch, pool) != KIV_SUCCESS) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    w->pool = pool;
    w->flags = flags;
    Level *top = nullptr;
    if (const kiv_status_t rv = open_level(&top, dirname, last_component(dirname), nullptr, w);
        rv != KIV_SUCCESS) {
        kiv_pool_destroy(w->scratch);
        return rv;
    }
    w->top = top;
    *walk = w;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_dir_walk_read(kiv_finfo_t *finfo, kiv_int32_t wanted, kiv_dir_walk_t *walk) {
    kiv_pool_clear(walk->scratch);
    if (walk->pending != nullptr) {
        walk->top = walk->pending;
        walk->pending = nullptr;
    }
    while (walk->top != nullptr) {
        Level *level = walk->top;
        // Links are always told apart, so that they are followed only when
        // asked.
        const kiv_status_t rv = kiv_dir_read(finfo, wanted | KIV_FINFO_TYPE | KIV_FINFO_LINK, level->dir);
        if (rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) {
            const bool end = rv == KIV_FROM_OS_ERROR(ERROR_NO_MORE_FILES);
            // A listing that fails on the way ends there; the failure names
            // the directory, and the walk goes on above it.
            if (!end) {
                std::memset(finfo, 0, sizeof(*finfo));
                finfo->pool = walk->scratch;
                finfo->filetype = KIV_DIR;
                finfo->valid = KIV_FINFO_TYPE | KIV_FINFO_NAME;
                finfo->fname = kiv_pstrdup(walk->scratch, level->path);
                finfo->name = kiv_pstrdup(walk->scratch, level->name);
                walk->depth = level->depth - 1;
            }
            end_level(walk);
            if (end) {
                continue;
            }
            return rv;
        }
        if (is_dot_entry(finfo->name)) {
            continue;
        }
        const char *path = join(level->path, finfo->name, walk->scratch);
        if (path == nullptr) {
            kiv::report_nomem(walk->scratch);
            return KIV_ENOMEM;
        }
        finfo->fname = path;
        walk->depth = level->depth;
        kiv_status_t follow = KIV_SUCCESS;
        if (leads_to_directory(*finfo, path, walk, &follow)) {
            // Opened now, so that a directory that cannot be listed is
            // reported with its entry rather than after it.
            Level *below = nullptr;
            if (const kiv_status_t open_rv = open_level(&below, path, finfo->name, level, walk);
                open_rv != KIV_SUCCESS) {
                return open_rv;
            }
            walk->pending = below;
        } else if (follow != KIV_SUCCESS) {
            return follow;
        }
        return rv;
    }
    walk->depth = 0;
    return KIV_EOF;
}

KIV_DECLARE(kiv_status_t) kiv_dir_walk_skip(kiv_dir_walk_t *walk) {
    if (walk->pending != nullptr) {
        kiv_pool_destroy(walk->pending->pool);
        walk->pending = nullptr;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_int32_t) kiv_dir_walk_depth(const kiv_dir_walk_t *walk) {
    return walk->depth;
}

KIV_DECLARE(kiv_status_t) kiv_dir_walk_close(kiv_dir_walk_t *walk) {
    kiv_dir_walk_skip(walk);
    while (walk->top != nullptr) {
        end_level(walk);
    }
    walk->depth = 0;
    return KIV_SUCCESS;
}

}  // extern "C"

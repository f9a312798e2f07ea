// Directory walks: every entry once, depth first, with the names and kinds
// that kiv_dir_read gives for each directory (the oracle), skipping, the
// paths handed out, and failures on one entry that do not end the walk: a
// link loop (made from the Unix side under Wine, where links are
// transparent) and links that are followed only when asked.
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "kiv_test.h"
#include "scratch.h"

namespace {

struct Entry {
    kiv_status_t status;
    std::string rel;  // the path below the walked directory, '/' between names
    std::string name;
    kiv_filetype_e type;
    kiv_int32_t depth;
};

class DirWalk : public kiv_test::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        for (const char *d : {"a", "a\\b", "f", "g", "g\\h", "g\\h\\i"}) {
            ASSERT_TRUE(CreateDirectoryW(wpath(d).c_str(), nullptr)) << d;
        }
        for (const char *f : {"a\\b\\c.txt", "a\\d.txt", "e.txt", "g\\h\\i\\j.txt", "\xC3\xBC name.txt"}) {
            put(f, "x");
        }
    }

    // Every entry of a walk of root (whose paths start with prefix), up to
    // the end; skip_rel names directories whose contents are skipped.
    std::vector<Entry> walk(const std::string &root, const std::string &prefix, kiv_int32_t flags = 0,
                            const std::set<std::string> &skip_rel = {}) {
        std::vector<Entry> out;
        kiv_dir_walk_t *w = nullptr;
        EXPECT_KIV_OK(kiv_dir_walk_open(&w, root.c_str(), flags, pool));
        if (w == nullptr) {
            return out;
        }
        EXPECT_EQ(kiv_dir_walk_depth(w), 0);
        for (int i = 0; i < 1000; ++i) {
            kiv_finfo_t info;
            const kiv_status_t rv = kiv_dir_walk_read(&info, KIV_FINFO_MIN, w);
            if (rv == KIV_EOF) {
                EXPECT_EQ(kiv_dir_walk_depth(w), 0);
                EXPECT_KIV_STATUS(KIV_EOF, kiv_dir_walk_read(&info, KIV_FINFO_MIN, w));
                return out;
            }
            const std::string fname = info.fname != nullptr ? info.fname : "";
            EXPECT_EQ(fname.compare(0, prefix.size(), prefix), 0) << fname;
            Entry e{rv, fname.substr(prefix.size()), info.name != nullptr ? info.name : "", info.filetype,
                    kiv_dir_walk_depth(w)};
            out.push_back(e);
            if (skip_rel.count(e.rel)) {
                EXPECT_KIV_OK(kiv_dir_walk_skip(w));
            }
        }
        ADD_FAILURE() << "the walk did not end";
        return out;
    }

    // The names and kinds kiv_dir_read gives for one directory.
    std::set<std::pair<std::string, int>> listing(const std::string &dir) {
        std::set<std::pair<std::string, int>> out;
        kiv_dir_t *d = nullptr;
        EXPECT_KIV_OK(kiv_dir_open(&d, dir.c_str(), pool));
        kiv_finfo_t info;
        kiv_status_t rv;
        while ((rv = kiv_dir_read(&info, KIV_FINFO_MIN | KIV_FINFO_LINK, d)) == KIV_SUCCESS ||
               rv == KIV_INCOMPLETE) {
            const std::string name = info.name;
            if (name != "." && name != "..") {
                out.insert({name, info.filetype});
            }
        }
        EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << rv;
        kiv_dir_close(d);
        return out;
    }
};

std::string parent_of(const std::string &rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// Each entry's directory was handed out before it, and a directory's
// contents follow it without a break: the entries under a directory that
// has been left never come back.
void expect_depth_first(const std::vector<Entry> &entries) {
    std::vector<std::string> open;  // the directories from the top down to the current one
    for (const Entry &e : entries) {
        const std::string parent = parent_of(e.rel);
        while (!open.empty() && open.back() != parent) {
            open.pop_back();
        }
        EXPECT_TRUE(parent.empty() || (!open.empty() && open.back() == parent))
            << e.rel << " comes outside the contents of " << parent;
        EXPECT_EQ(e.depth, static_cast<kiv_int32_t>(std::count(e.rel.begin(), e.rel.end(), '/') + 1))
            << e.rel;
        EXPECT_EQ(e.name, e.rel.substr(e.rel.rfind('/') + 1)) << e.rel;
        if (e.type == KIV_DIR) {
            open.push_back(e.rel);
        }
    }
}

TEST_F(DirWalk, EveryEntryDepthFirstWithTheListingsNamesAndKinds) {
    const std::vector<Entry> entries = walk(dir_, dir_ + "/");
    std::set<std::string> rels;
    for (const Entry &e : entries) {
        EXPECT_KIV_OK(e.status) << e.rel;
        EXPECT_TRUE(rels.insert(e.rel).second) << "twice: " << e.rel;
    }
    const std::set<std::string> expected = {
        "a",   "a/b",   "a/b/c.txt",   "a/d.txt",          "e.txt", "f", "g",
        "g/h", "g/h/i", "g/h/i/j.txt", "\xC3\xBC name.txt"};
    EXPECT_EQ(rels, expected);
    expect_depth_first(entries);
    // Each directory's entries, as kiv_dir_read lists them.
    std::map<std::string, std::set<std::pair<std::string, int>>> walked;
    walked[""];
    for (const Entry &e : entries) {
        walked[parent_of(e.rel)].insert({e.name, e.type});
        if (e.type == KIV_DIR) {
            walked[e.rel];
        }
    }
    for (const auto &[rel, children] : walked) {
        SCOPED_TRACE("directory " + rel);
        std::string windows = rel;
        for (char &c : windows) {
            c = c == '/' ? '\\' : c;
        }
        EXPECT_EQ(children, listing(rel.empty() ? dir_ : path(windows)));
    }
}

TEST_F(DirWalk, SkippedDirectoriesKeepTheirContents) {
    const std::vector<Entry> entries = walk(dir_, dir_ + "/", 0, {"a", "g/h"});
    std::set<std::string> rels;
    for (const Entry &e : entries) {
        rels.insert(e.rel);
    }
    EXPECT_EQ(rels, (std::set<std::string>{"a", "e.txt", "f", "g", "g/h", "\xC3\xBC name.txt"}));
    expect_depth_first(entries);
}

TEST_F(DirWalk, PathsJoinTheDirectoryAsGiven) {
    // A trailing separator is not doubled; backslashes in the name given
    // stay as they are.
    for (const std::string &root : {dir_ + "\\", dir_ + "/"}) {
        SCOPED_TRACE(root);
        const std::vector<Entry> entries = walk(root, root);
        EXPECT_EQ(entries.size(), 11u);
    }
    // The current directory: paths are relative.
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(kiv_test::widen(path("g")).c_str()));
    const std::vector<Entry> entries = walk("", "");
    SetCurrentDirectoryW(saved);
    std::set<std::string> rels;
    for (const Entry &e : entries) {
        rels.insert(e.rel);
    }
    EXPECT_EQ(rels, (std::set<std::string>{"h", "h/i", "h/i/j.txt"}));
}

TEST_F(DirWalk, OpenAndCloseAndEmptyDirectories) {
    kiv_dir_walk_t *w = reinterpret_cast<kiv_dir_walk_t *>(1);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(kiv_dir_walk_open(&w, path("missing").c_str(), 0, pool)));
    EXPECT_EQ(w, nullptr);
    // An empty directory: the end at once.
    ASSERT_KIV_OK(kiv_dir_walk_open(&w, path("f").c_str(), 0, pool));
    kiv_finfo_t info;
    EXPECT_KIV_STATUS(KIV_EOF, kiv_dir_walk_read(&info, 0, w));
    // Closed half-way: the end, and the listings are gone.
    ASSERT_KIV_OK(kiv_dir_walk_open(&w, dir_.c_str(), 0, pool));
    ASSERT_KIV_OK(kiv_dir_walk_read(&info, 0, w));
    ASSERT_KIV_OK(kiv_dir_walk_close(w));
    EXPECT_KIV_STATUS(KIV_EOF, kiv_dir_walk_read(&info, 0, w));
    EXPECT_EQ(kiv_dir_walk_depth(w), 0);
    EXPECT_KIV_OK(kiv_dir_walk_close(w));
    EXPECT_KIV_OK(kiv_dir_walk_skip(w));
}

// A directory listed in its parent whose own listing cannot be opened (its
// path leaves no room for the search pattern): its entry comes with the
// failure, its contents are left out, and the walk goes on.
TEST_F(DirWalk, ADirectoryThatCannotBeListedIsOneFailure) {
    const std::string prefix = dir_ + "\\";
    ASSERT_LT(prefix.size(), 200u);
    const std::string name(257 - prefix.size(), 'z');
    const std::wstring full = L"\\\\?\\" + kiv_test::widen(prefix + name);
    ASSERT_TRUE(CreateDirectoryW(full.c_str(), nullptr)) << GetLastError();
    HANDLE inside =
        CreateFileW((full + L"\\inside.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(inside, INVALID_HANDLE_VALUE);
    CloseHandle(inside);
    std::set<std::string> rels;
    bool reported = false;
    for (const Entry &e : walk(dir_, dir_ + "/")) {
        rels.insert(e.rel);
        if (e.rel == name) {
            EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, e.status);
            EXPECT_EQ(e.type, KIV_DIR);
            EXPECT_EQ(e.depth, 1);
            reported = true;
        } else {
            EXPECT_KIV_OK(e.status) << e.rel;
        }
    }
    EXPECT_TRUE(reported);
    EXPECT_FALSE(rels.count(name + "/inside.txt"));
    EXPECT_EQ(rels.size(), 12u);  // the eleven others and this one
    DeleteFileW((full + L"\\inside.txt").c_str());
    RemoveDirectoryW(full.c_str());
}

// Runs a shell command on the Unix side (Wine starts Unix programs given by
// a Unix path) and waits, bounded, for the file it makes at the end.
bool run_unix(const std::string &command, const std::wstring &done) {
    std::wstring cmd = L"/bin/sh -c " + kiv_test::quote_argument(kiv_test::widen(command));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hProcess);
    }
    if (pi.hThread != nullptr) {
        CloseHandle(pi.hThread);
    }
    for (int i = 0; i < 1000; ++i) {
        if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

std::string unix_path(const std::string &windows) {
    using ToUnix = char *(CDECL *)(LPCWSTR);
    const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) {
        return "";
    }
    char *p = to_unix(kiv_test::widen(windows).c_str());
    const std::string out = p != nullptr ? p : "";
    HeapFree(GetProcessHeap(), 0, p);
    return out;
}

// A link to a directory: made with the system's call where it makes one,
// else (under Wine, whose call makes none, and which shows Unix links as
// reparse points) from the Unix side. at is the link's place below the
// scratch directory, target its target relative to the link's directory.
// The function removing it is stored for the test's end: the fixture's
// clean-up would otherwise follow a loop.
class DirWalkLinks : public DirWalk {
protected:
    bool make_link(const std::string &at, const std::string &target) {
        std::string windows_target = target;
        for (char &c : windows_target) {
            c = c == '/' ? '\\' : c;
        }
        const std::wstring link = kiv_test::widen(path(at));
        const std::string dir = path(at).substr(0, path(at).rfind('\\'));
        if (CreateSymbolicLinkW(link.c_str(), kiv_test::widen(dir + "\\" + windows_target).c_str(),
                                SYMBOLIC_LINK_FLAG_DIRECTORY) &&
            (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
            windows_links_.push_back(link);
            return true;
        }
        const std::string unix_dir = unix_path(dir);
        if (unix_dir.empty()) {
            return false;
        }
        const std::string name = at.substr(at.rfind('\\') + 1);
        const std::string made = name + ".made";
        if (!run_unix("ln -s '" + target + "' '" + unix_dir + "/" + name + "' && touch '" + unix_dir + "/" +
                          made + "'",
                      kiv_test::widen(dir + "\\" + made))) {
            return false;
        }
        DeleteFileW(kiv_test::widen(dir + "\\" + made).c_str());
        unix_links_.push_back(unix_dir + "/" + name);
        return true;
    }
    void TearDown() override {
        for (const std::wstring &link : windows_links_) {
            RemoveDirectoryW(link.c_str());
        }
        for (const std::string &link : unix_links_) {
            EXPECT_TRUE(run_unix("rm -f '" + link + "' && touch '" + link + ".removed'",
                                 kiv_test::widen(dos_path(link + ".removed"))))
                << "the link " << link << " could not be removed";
        }
        DirWalk::TearDown();
    }
    static std::string dos_path(const std::string &unix) {
        using ToDos = WCHAR *(CDECL *)(const char *);
        const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
        if (to_dos == nullptr) {
            return "";
        }
        WCHAR *p = to_dos(unix.c_str());
        const std::string out = p != nullptr ? kiv_test::narrow(p) : "";
        HeapFree(GetProcessHeap(), 0, p);
        return out;
    }
    std::vector<std::wstring> windows_links_;
    std::vector<std::string> unix_links_;
};

// A link to a directory is handed out as KIV_LNK and entered only with
// KIV_DIR_WALK_FOLLOW.
TEST_F(DirWalkLinks, LinksAreFollowedOnlyWhenAsked) {
    if (!make_link("link", "g")) {
        GTEST_SKIP() << "no directory link can be made here (Windows needs the right to make links)";
    }
    std::set<std::string> plain;
    for (const Entry &e : walk(dir_, dir_ + "/")) {
        plain.insert(e.rel);
        EXPECT_KIV_OK(e.status) << e.rel;
        if (e.rel == "link") {
            EXPECT_EQ(e.type, KIV_LNK);
        }
    }
    EXPECT_TRUE(plain.count("link"));
    EXPECT_FALSE(plain.count("link/h"));
    const std::vector<Entry> followed_entries = walk(dir_, dir_ + "/", KIV_DIR_WALK_FOLLOW);
    std::set<std::string> followed;
    for (const Entry &e : followed_entries) {
        followed.insert(e.rel);
        EXPECT_KIV_OK(e.status) << e.rel;
    }
    for (const char *below : {"link/h", "link/h/i", "link/h/i/j.txt"}) {
        EXPECT_TRUE(followed.count(below)) << below;
    }
    EXPECT_EQ(followed.size(), plain.size() + 3);
}

// A directory that leads back to one above it is reported and not entered,
// and the walk goes on: it ends, with every other entry.
TEST_F(DirWalkLinks, ALoopIsOneFailureAndTheWalkGoesOn) {
    if (!make_link("g\\h\\loop", "../..")) {
        GTEST_SKIP() << "no directory link can be made here (Windows needs the right to make links)";
    }
    const std::vector<Entry> entries = walk(dir_, dir_ + "/", KIV_DIR_WALK_FOLLOW);
    std::set<std::string> rels;
    bool loop_reported = false;
    for (const Entry &e : entries) {
        rels.insert(e.rel);
        if (e.rel == "g/h/loop") {
            EXPECT_EQ(e.status, KIV_FROM_OS_ERROR(ERROR_CANT_RESOLVE_FILENAME));
            EXPECT_EQ(e.name, "loop");
            EXPECT_EQ(e.type, KIV_LNK);
            loop_reported = true;
        } else {
            EXPECT_KIV_OK(e.status) << e.rel;
        }
    }
    EXPECT_TRUE(loop_reported);
    EXPECT_EQ(rels, (std::set<std::string>{"a", "a/b", "a/b/c.txt", "a/d.txt", "e.txt", "f", "g", "g/h",
                                           "g/h/i", "g/h/i/j.txt", "g/h/loop", "\xC3\xBC name.txt"}));
}

}  // namespace

// The DLL exports exactly the kiv_ names that the public headers declare:
// nothing missing, nothing stray (no C++ names, no runtime symbols, no @N
// decorations).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kiv_test.h"

namespace {

// Reads the export table from the loaded image. The module handle is its base address, and the
// offsets in the headers count from there. Exports that have only an ordinal do not appear among
// the names.
std::set<std::string> dll_exports(HMODULE module) {
    std::set<std::string> names;
    auto *base = reinterpret_cast<const unsigned char *>(module);
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0) {
        return names;
    }
    auto *exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    // The name table holds offsets to strings, not the strings themselves, so each entry needs the
    // base added too.
    auto *rvas = reinterpret_cast<const DWORD *>(base + exp->AddressOfNames);
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
        names.insert(reinterpret_cast<const char *>(base + rvas[i]));
    }
    return names;
}

// Block comments go first: a "//" inside one would otherwise swallow its closing mark. The space
// left behind keeps neighbouring words apart.
std::string strip_comments(const std::string &s) {
    static const std::regex block(R"(/\*[\s\S]*?\*/)");
    static const std::regex line(R"(//[^\n]*)");
    return std::regex_replace(std::regex_replace(s, block, " "), line, " ");
}

std::set<std::string> declared_names() {
    std::set<std::string> names;
    // The return type in the parentheses may itself hold one level of parentheses; the kiv_ name
    // must follow, then an opening parenthesis.
    const std::regex function(R"(KIV_DECLARE(?:_NONSTD)?\((?:[^()]|\([^()]*\))*\)\s*(kiv_\w+)\s*\()");
    // Data has no parameter list, so the name is the word before any array bounds and the
    // semicolon.
    const std::regex data(R"(KIV_DECLARE_DATA\s[^;()]*?\b(kiv_\w+)\s*(?:\[[^\]]*\]\s*)*;)");
    const std::filesystem::path include = std::filesystem::path("Z:" KIV_SOURCE_DIR) / "include";
    for (const auto &entry : std::filesystem::directory_iterator(include)) {
        if (entry.path().extension() != ".h") {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = strip_comments(text.str());
        for (const std::regex *re : {&function, &data}) {
            for (std::sregex_iterator it(source.begin(), source.end(), *re), end; it != end; ++it) {
                names.insert((*it)[1].str());
            }
        }
    }
    return names;
}

TEST(Exports, ExactlyTheDeclaredNames) {
    HMODULE dll = GetModuleHandleA("libkiv-0.dll");
    ASSERT_NE(dll, nullptr);
    const std::set<std::string> exported = dll_exports(dll);
    const std::set<std::string> declared = declared_names();
    // An empty set means the headers were not read, and would report each export as stray.
    ASSERT_FALSE(declared.empty());

    for (const std::string &name : declared) {
        EXPECT_TRUE(exported.count(name)) << "declared but not exported: " << name;
    }
    for (const std::string &name : exported) {
        EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
    }
}

}  // namespace

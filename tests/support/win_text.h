// Test-side text helpers that go through the system itself: UTF-8 and
// UTF-16 conversion, and names that no other process on the Wine prefix can
// be using (named kernel objects, pipes and scratch directories are shared
// by every process there). Windows only.
#pragma once

#include <string>

namespace kiv_test {

// UTF-8 to UTF-16 and back with MultiByteToWideChar / WideCharToMultiByte:
// an oracle the library did not write.
std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &wide);

// "kiv-test-<stem>-<process id>-<counter>": unique to this process and to
// this call.
std::string unique_name(const std::string &stem);

}  // namespace kiv_test
